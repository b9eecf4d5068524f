// Time values: seconds since 1970-01-01T00:00:00 UTC as a double, and their
// text form in whole seconds.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/internal.h"
#include "tarvex/codec.h"

extern "C" {

TARVEX_EXPORT double tarvex_now(void) {
  time_t now = tarvex::clock_seconds();
  if (now == time_t(-1)) return -1.0;
#if defined(__unix__) || defined(__APPLE__)
  // POSIX clocks count seconds since 1970 already. A clock outside the years
  // that struct tm can hold reads as unreadable, as the calendar made it.
  constexpr long long kFirst = -67768040609740800LL;  // year INT_MIN + 1900 begins
  constexpr long long kLast = 67768036191676799LL;    // year INT_MAX + 1900 ends
  const auto seconds = static_cast<long long>(now);
  return seconds >= kFirst && seconds <= kLast ? static_cast<double>(seconds) : -1.0;
#else
  // The detour through UTC calendar time gives seconds since 1970 whatever
  // the platform's clock counts from.
  struct tm calendar {};
  if (gmtime_r(&now, &calendar) == nullptr) return -1.0;
  time_t seconds = timegm(&calendar);
  struct tm epoch_calendar {};
  epoch_calendar.tm_year = 70;
  epoch_calendar.tm_mday = 1;
  time_t epoch = timegm(&epoch_calendar);
  if (seconds == time_t(-1) || epoch == time_t(-1)) return -1.0;
  return difftime(seconds, epoch);
#endif
}

TARVEX_EXPORT tarvex_result tarvex_format_seconds(char *buffer, size_t size, double value) {
  if (buffer == nullptr && size != 0) return TARVEX_ERR_FAILED;
  // Whole seconds below 2^53, which is what clocks and keys hold, are written
  // digit by digit: the text "%.0f" gives, without the floating-point printer.
  constexpr double kExact = 9007199254740992.0;
  if (buffer != nullptr && value == trunc(value) && fabs(value) < kExact) {
    char digits[24];
    char *start = digits + sizeof digits;
    uint64_t magnitude = static_cast<uint64_t>(fabs(value));
    do {
      *--start = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (signbit(value)) *--start = '-';
    const size_t length = size_t(digits + sizeof digits - start);
    if (length < size) {
      memcpy(buffer, start, length);
      buffer[length] = '\0';
      return TARVEX_OK;
    }
  }
  int length = snprintf(buffer, size, "%.0f", value);
  return length < 0 || size_t(length) >= size ? TARVEX_ERR_FAILED : TARVEX_OK;
}

}  // extern "C"
