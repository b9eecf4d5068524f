// The internal log call.
#include <stdio.h>

#include "core/internal.h"

tarvex_result tarvex_log(const tarvex_context *context, uint32_t level, const char *format, ...) {
  if (context == nullptr || format == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->log_callback == nullptr || context->log_threshold > level) return TARVEX_OK;
  char line[1024];
  va_list args;
  va_start(args, format);
  int written = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A negative result is an error; a long line is dropped, never cut.
  if (written < 0 || static_cast<unsigned>(written) > sizeof line - 1) {
    return TARVEX_ERR_NO_MEMORY;
  }
  context->log_callback(const_cast<tarvex_context *>(context), level, line,
                        static_cast<size_t>(written), context->log_userdata);
  return TARVEX_OK;
}
