/* Prints TARVEX_VERSION after checking that the installed version header agrees
 * with itself and with the package's version. */
#include <stdio.h>
#include <string.h>
#include <tarvex/version.h>

#if TARVEX_VERSION_MAJOR != EXPECTED_MAJOR || TARVEX_VERSION_MINOR != EXPECTED_MINOR || \
    TARVEX_VERSION_PATCH != EXPECTED_PATCH
#error "tarvex/version.h does not match the package version"
#endif
#if TARVEX_VERSION_NUMBER != \
    ((TARVEX_VERSION_MAJOR << 16) | (TARVEX_VERSION_MINOR << 8) | TARVEX_VERSION_PATCH)
#error "TARVEX_VERSION_NUMBER does not match its parts"
#endif

int main(void) {
  char text[64];
  snprintf(text, sizeof text, "tarvex-core-%d.%d.%d", TARVEX_VERSION_MAJOR, TARVEX_VERSION_MINOR,
           TARVEX_VERSION_PATCH);
  if (strcmp(text, TARVEX_VERSION) != 0) {
    fprintf(stderr, "TARVEX_VERSION is \"%s\", its parts say \"%s\"\n", TARVEX_VERSION, text);
    return 1;
  }
  puts(TARVEX_VERSION);
  return 0;
}
