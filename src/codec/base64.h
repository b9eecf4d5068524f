// Base64 block coder (standard alphabet, "=" padding, no line breaks) under
// tarvex_base64_encode/tarvex_base64_decode, and the base64url segment decoder.
#ifndef TARVEX_SRC_CODEC_BASE64_H
#define TARVEX_SRC_CODEC_BASE64_H

#include "core/internal.h"
#include "tarvex/codec.h"

// Both states start zero-filled: `tarvex_base64_encodestate state{};`.
struct tarvex_base64_encodestate {
  int step;              // bytes of the current 3-byte group consumed: 0, 1 or 2
  unsigned char result;  // bits of the next output character gathered so far (0..63)
};

struct tarvex_base64_decodestate {
  int step;                 // characters of the current 4-character group consumed: 0..3
  unsigned char plainchar;  // the partly filled output byte
};

// Encodes length bytes into output, which must hold 4 * (length / 3 + 1)
// characters; writes no NUL. An unfinished group stays in state. Returns the
// number of characters written.
size_t tarvex_base64_encode_block(const void *input, size_t length, char *output,
                                  tarvex_base64_encodestate *state);
// Writes the pending character and padding of an unfinished group ("==" after
// one byte, "=" after two) and clears state. Returns 0, 2 or 3.
size_t tarvex_base64_encode_blockend(char *output, tarvex_base64_encodestate *state);

// Table value of a character: 0..63 for the alphabet, -2 for "=", else -1.
int tarvex_base64_decode_value(char c);
// Decodes the alphabet characters of input, skipping every other character
// (the caller validates first). The partial byte of an unfinished group is
// written at the next output position, uncounted, so output must hold
// (alphabet characters * 3 / 4) + 1 bytes. Returns the complete bytes written.
size_t tarvex_base64_decode_block(const char *input, size_t length, void *output,
                                  tarvex_base64_decodestate *state);

// Decodes one base64url segment (length TARVEX_NUL_TERMINATED: a string):
// "-" and "_" read as "+" and "/", missing padding is supplied, then the strict
// decoder runs. *out (a new buffer with an uncounted NUL, NULL for an empty
// segment) and *count (optional) as for tarvex_base64_decode. Returns
// TARVEX_OK; TARVEX_ERR_FAILED for a length of 4k+1; TARVEX_ERR_BAD_ARGUMENT
// for NULL out or NULL segment, or text that is not base64;
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_jwt_decode_segment(const char *segment, size_t length, char **out,
                                        size_t *count);

#endif
