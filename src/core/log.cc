// The internal log call.
#include <stdio.h>

#include "core/internal.h"

namespace {

constexpr size_t kLineSize = 1024;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Writes the line into out with every control byte as \xNN, so that a value
// from outside (a service name, a URL) cannot start a line of its own or
// drive the host's terminal. Returns the length, or kLineSize when the
// escaped line does not fit.
size_t escape_controls(const char *line, size_t length, char (&out)[kLineSize]) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    const size_t width = is_control(c) ? 4 : 1;
    if (used + width > kLineSize - 1) return kLineSize;
    if (width == 1) {
      out[used++] = static_cast<char>(c);
    } else {
      out[used++] = '\\';
      out[used++] = 'x';
      out[used++] = kHex[c >> 4];
      out[used++] = kHex[c & 0x0F];
    }
  }
  out[used] = '\0';
  return used;
}

}  // namespace

tarvex_result tarvex_log(const tarvex_context *context, uint32_t level, const char *format, ...) {
  if (context == nullptr || format == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->log_callback == nullptr || context->log_threshold > level) return TARVEX_OK;
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  int written = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A negative result is an error; a long line is dropped, never cut.
  if (written < 0 || static_cast<unsigned>(written) > sizeof line - 1) {
    return TARVEX_ERR_NO_MEMORY;
  }
  const char *message = line;
  size_t length = static_cast<size_t>(written);
  char escaped[kLineSize];
  for (size_t i = 0; i < length; ++i) {
    if (!is_control(static_cast<unsigned char>(line[i]))) continue;
    // The limit holds for the line as delivered.
    length = escape_controls(line, length, escaped);
    if (length == kLineSize) return TARVEX_ERR_NO_MEMORY;
    message = escaped;
    break;
  }
  context->log_callback(const_cast<tarvex_context *>(context), level, message, length,
                        context->log_userdata);
  return TARVEX_OK;
}
