// RSA key texts: decoding arbitrary text, and decode/encode/decode round trips.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/ptr.h"
#include "tarvex.h"

namespace {

bool same_pair(const unsigned char *a, uint64_t al, const unsigned char *b, uint64_t bl) {
  if (al != bl) return false;
  return al == 0 || (a != nullptr && b != nullptr && memcmp(a, b, al) == 0);
}

bool same(const tarvex_rsaparams &a, const tarvex_rsaparams &b) {
  return same_pair(a.exponent, a.exponent_length, b.exponent, b.exponent_length) &&
         same_pair(a.modulus, a.modulus_length, b.modulus, b.modulus_length) &&
         same_pair(a.p, a.p_length, b.p, b.p_length) &&
         same_pair(a.q, a.q_length, b.q, b.q_length) &&
         same_pair(a.dp, a.dp_length, b.dp, b.dp_length) &&
         same_pair(a.dq, a.dq_length, b.dq, b.dq_length) &&
         same_pair(a.inverse_q, a.inverse_q_length, b.inverse_q, b.inverse_q_length) &&
         same_pair(a.d, a.d_length, b.d, b.d_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Inputs are either key texts as they are, or XML documents that get the
  // outer base64 layer first (first byte selects), so both layers are reached.
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  input = input.c_str();  // the decoder takes a NUL-terminated text
  std::string text = input;
  if (data[0] & 1) {
    tarvex::Ptr<char> encoded;
    if (tarvex_base64_encode(input.data(), input.size(), tarvex::out(encoded)) != TARVEX_OK) {
      abort();
    }
    text = encoded != nullptr ? encoded.get() : "";
  }
  tarvex_rsaparams *params = reinterpret_cast<tarvex_rsaparams *>(1);
  tarvex_result rc = tarvex_decode_rsakey(text.c_str(), &params);
  if (rc != TARVEX_OK) {
    if (params != nullptr) abort();
    return 0;
  }
  tarvex::Ptr<tarvex_rsaparams> owned(params);
  // A decoded record is always complete enough to be written again.
  tarvex::Ptr<char> again;
  if (tarvex_encode_rsakey(params, tarvex::out(again)) != TARVEX_OK) abort();
  if (again == nullptr) abort();
  tarvex::Ptr<tarvex_rsaparams> back;
  if (tarvex_decode_rsakey(again.get(), tarvex::out(back)) != TARVEX_OK) abort();
  if (!same(*params, *back)) abort();
  return 0;
}
