// RSA key texts <-> OpenSSL keys, PEM/DER conversions and key generation.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <array>
#include <cctype>
#include <climits>

#include "internal.h"

// Converts RSA keys between the library's key text, OpenSSL's EVP_PKEY and PEM or DER, and
// generates new ones. tarvex_rsaparams is the meeting point: a key text decodes into this record,
// and a table of member pointers lets the same helpers move each number between the record and
// OpenSSL. Incoming PEM is reduced to DER, the DER is sorted by structure, and only public
// structures go on to OpenSSL's decoder. Outgoing keys take the reverse path through encode_key,
// which reports the structure it wrote so that the PEM label can follow. The functions share no
// mutable state, and results go to the caller, who owns them.
TARVEX_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
TARVEX_DELETER(OSSL_PARAM, OSSL_PARAM_free);
TARVEX_DELETER(OSSL_DECODER_CTX, OSSL_DECODER_CTX_free);
TARVEX_DELETER(OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free);

namespace tarvex::openssl {
namespace {

// RSA keys above 16384 bits have signatures that the library cannot hold.
constexpr int kMaxModulusBits = 16384;

// One number of a key: where it lives in the record and its OpenSSL name.
struct Number {
  // Pointers to members name a field without naming a record; the record is supplied at use, as in
  // params.*n.length. One helper can therefore serve all eight numbers.
  unsigned char *tarvex_rsaparams::*bytes;
  uint64_t tarvex_rsaparams::*length;
  const char *name;
};

constexpr Number kModulus{&tarvex_rsaparams::modulus, &tarvex_rsaparams::modulus_length,
                          OSSL_PKEY_PARAM_RSA_N};
constexpr Number kExponent{&tarvex_rsaparams::exponent, &tarvex_rsaparams::exponent_length,
                           OSSL_PKEY_PARAM_RSA_E};
// Kept apart from the five below because D alone decides whether a key counts as private, both for
// a decoded text and for an EVP_PKEY.
constexpr Number kPrivateExponent{&tarvex_rsaparams::d, &tarvex_rsaparams::d_length,
                                  OSSL_PKEY_PARAM_RSA_D};
// The five numbers of the Chinese remainder form, which OpenSSL needs for speed.
constexpr std::array<Number, 5> kCrtNumbers{{
    {&tarvex_rsaparams::p, &tarvex_rsaparams::p_length, OSSL_PKEY_PARAM_RSA_FACTOR1},
    {&tarvex_rsaparams::q, &tarvex_rsaparams::q_length, OSSL_PKEY_PARAM_RSA_FACTOR2},
    {&tarvex_rsaparams::dp, &tarvex_rsaparams::dp_length, OSSL_PKEY_PARAM_RSA_EXPONENT1},
    {&tarvex_rsaparams::dq, &tarvex_rsaparams::dq_length, OSSL_PKEY_PARAM_RSA_EXPONENT2},
    {&tarvex_rsaparams::inverse_q, &tarvex_rsaparams::inverse_q_length,
     OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
}};

// Only overwrites the bytes. The pointer and length stay as they are, so a caller that frees the
// buffer must wipe first, while both still describe it.
void wipe_number(tarvex_rsaparams *params, const Number &n) noexcept {
  unsigned char *&bytes = params->*n.bytes;
  if (bytes != nullptr) OPENSSL_cleanse(bytes, params->*n.length);
}

// Adds one number of the record to the builder. Private numbers go through
// secure BIGNUMs so that OpenSSL wipes its copies when it frees them.
tarvex_result push_number(OSSL_PARAM_BLD *bld, const tarvex_rsaparams &params, const Number &n,
                          bool secret, Ptr<BIGNUM> *holder) noexcept {
  // A missing number shows up here as a null pointer or zero length. That is how a text with D but
  // without, say, P is refused when its private part is wanted. The upper bound protects the cast
  // to int that BN_bin2bn needs.
  uint64_t length = params.*n.length;
  if (params.*n.bytes == nullptr || length == 0 || length > INT_MAX) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // The BIGNUM goes to the caller's holder, not a local one, because the builder keeps only a
  // reference to it after this function returns.
  holder->reset(secret ? BN_secure_new() : BN_new());
  if (!*holder) return TARVEX_ERR_FAILED;
  if (BN_bin2bn(params.*n.bytes, static_cast<int>(length), holder->get()) == nullptr ||
      OSSL_PARAM_BLD_push_BN(bld, n.name, holder->get()) != 1) {
    return TARVEX_ERR_FAILED;
  }
  return TARVEX_OK;
}

// Stores one number of key into the record, big-endian, at least `width`
// bytes wide. Returns TARVEX_OK, TARVEX_ERR_UNSUPPORTED when the key lacks it,
// TARVEX_ERR_NO_MEMORY.
tarvex_result take_number(const EVP_PKEY *key, const Number &n, int width,
                          tarvex_rsaparams *params) noexcept {
  Ptr<BIGNUM> number;
  if (EVP_PKEY_get_bn_param(key, n.name, tarvex::out(number)) != 1) return TARVEX_ERR_UNSUPPORTED;
  int bytes = BN_num_bytes(number.get());
  // A BIGNUM of zero has no bytes, so a zero number is treated like one the key lacks.
  if (bytes == 0) return TARVEX_ERR_UNSUPPORTED;
  // width is a minimum: a shorter number gets leading zeros, a longer one keeps its full size, and
  // 0 asks for the shortest form. A D of 255 bytes with width 256 is stored as one zero byte
  // followed by its 255 bytes.
  if (bytes < width) bytes = width;
  auto *buffer = static_cast<unsigned char *>(tarvex_alloc(static_cast<size_t>(bytes)));
  if (buffer == nullptr) return TARVEX_ERR_NO_MEMORY;
  // Cannot run out of room, since bytes is at least the number's own size.
  BN_bn2binpad(number.get(), buffer, bytes);
  params->*n.bytes = buffer;
  params->*n.length = static_cast<uint64_t>(bytes);
  return TARVEX_OK;
}

// OpenSSL accepts any numbers into a key and then answers "not valid" for a
// modulus it cannot compute with; such a key text is malformed instead.
bool plausible_public_numbers(const BIGNUM *modulus, const BIGNUM *exponent) noexcept {
  // Zero is even, so a zero modulus or exponent fails here too. An exponent of 3 or 65537 passes
  // with a normal modulus; 1 is refused because it would leave the message unchanged. The size
  // limit matches the one for generated keys.
  return BN_is_odd(modulus) && BN_num_bits(modulus) <= kMaxModulusBits && BN_is_odd(exponent) &&
         !BN_is_one(exponent) && BN_cmp(exponent, modulus) < 0;
}

// OpenSSL answers by handing out a copy of the number, which for D or a prime is secret; the
// holder clears that copy on return.
bool has_number(const EVP_PKEY *key, const char *name) noexcept {
  Ptr<BIGNUM> number;
  return EVP_PKEY_get_bn_param(key, name, tarvex::out(number)) == 1;
}

// Never prompts: an encrypted key fails to decode instead.
int refuse_passphrase(char *, size_t, size_t *, const OSSL_PARAM[], void *) { return 0; }

// The key text of a public key in DER, read by OpenSSL.
tarvex_result text_from_public_der(const unsigned char *der, size_t length,
                                   char **key_text) noexcept {
  // The decoder context keeps the address of raw and fills it during OSSL_DECODER_from_data, so
  // raw must stay in place until decoding is over. The null structure name in the next call lets
  // one decoder take both PKCS#1 and SubjectPublicKeyInfo.
  EVP_PKEY *raw = nullptr;
  Ptr<OSSL_DECODER_CTX> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder ||
      OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refuse_passphrase, nullptr) != 1) {
    return TARVEX_ERR_FAILED;
  }
  const unsigned char *cursor = der;
  size_t remaining = length;
  int decoded = OSSL_DECODER_from_data(decoder.get(), &cursor, &remaining);
  // Ownership is taken before the result is checked, so a key left in raw is freed on the failure
  // path as well.
  Ptr<EVP_PKEY> key(raw);
  if (decoded != 1 || !key) return TARVEX_ERR_BAD_ARGUMENT;
  return text_from_key(key.get(), key_text);
}

// The key text of a DER encoding of one of the four structures. Private keys
// never reach OpenSSL's decoders.
tarvex_result text_from_der(const unsigned char *der, size_t length, DerKind kind,
                            char **key_text) noexcept {
  // kOther ends in the default branch, so encrypted keys and unrecognised data are refused before
  // any parser sees them.
  switch (kind) {
    case DerKind::kPkcs1Private:
    case DerKind::kPkcs8Private:
      return text_from_private_der(der, length, kind, key_text);
    case DerKind::kPkcs1Public:
    case DerKind::kSpki:
      return text_from_public_der(der, length, key_text);
    default:
      return TARVEX_ERR_BAD_ARGUMENT;
  }
}

// PEM labels of the four structures.
struct PemForm {
  std::string_view label;
  DerKind kind;
};
// Read in both directions: label to kind when reading PEM, kind to label when writing it. Labels
// and kinds must each stay unique, or the first match would hide the others.
constexpr PemForm kPemForms[] = {
    {"RSA PRIVATE KEY", DerKind::kPkcs1Private},
    {"PRIVATE KEY", DerKind::kPkcs8Private},
    {"RSA PUBLIC KEY", DerKind::kPkcs1Public},
    {"PUBLIC KEY", DerKind::kSpki},
};

// Returning data() as a C string works only because each label views a whole string literal, which
// ends in NUL. A label cut out of a longer string would break this. The result is null for kOther.
const char *pem_label(DerKind kind) noexcept {
  for (const PemForm &form : kPemForms) {
    if (form.kind == kind) return form.label.data();
  }
  return nullptr;
}

// The DER encoding of a key text in format. Private structures are written
// here; OpenSSL writes the public ones. *kind tells which was written.
// Returns what tarvex_openssl_rsakey_to_der returns.
tarvex_result encode_key(const char *key_text, uint32_t format, SecretPtr<unsigned char> *der,
                         DerKind *kind) noexcept {
  // The names are those OpenSSL's encoders use for their output structures; "type-specific" means
  // PKCS#1 for an RSA key.
  const char *structure = nullptr;
  switch (format) {
    case TARVEX_OPENSSL_PKCS1:
      structure = "type-specific";
      break;
    case TARVEX_OPENSSL_PKCS8:
      structure = "PrivateKeyInfo";
      break;
    case TARVEX_OPENSSL_SPKI:
      structure = "SubjectPublicKeyInfo";
      break;
    default:
      return TARVEX_ERR_BAD_ARGUMENT;
  }
  ErrorScope errors;
  Ptr<EVP_PKEY> key;
  bool is_private = false;
  // Also checks that OpenSSL takes the numbers as a key.
  KeyPart part = format == TARVEX_OPENSSL_SPKI ? KeyPart::kPublic : KeyPart::kAsGiven;
  // is_private reports what the text holds, not what went into the key. With SPKI, a private text
  // therefore still sets it although only the public numbers were loaded, which is why the tests
  // below look at format as well.
  tarvex_result rc = key_from_text(key_text, part, &key, &is_private);
  if (rc != TARVEX_OK) return rc;
  // PKCS#8 here is a private key structure, so a public text has nothing to put in it. PKCS#1 has
  // a form for each, and a public text falls through to the public one.
  if (format == TARVEX_OPENSSL_PKCS8 && !is_private) return TARVEX_ERR_BAD_ARGUMENT;
  if (is_private && format != TARVEX_OPENSSL_SPKI) {
    // The text is decoded a second time because private_der works from the plain numbers, not from
    // the EVP_PKEY. The CRT numbers are known to be present: key_from_text would have failed
    // without them.
    SecretPtr<tarvex_rsaparams> params;
    rc = tarvex_decode_rsakey(key_text, tarvex::out(params));
    if (rc != TARVEX_OK) return rc;
    if (!params) return TARVEX_ERR_FAILED;
    *kind = format == TARVEX_OPENSSL_PKCS8 ? DerKind::kPkcs8Private : DerKind::kPkcs1Private;
    return private_der(*params, format == TARVEX_OPENSSL_PKCS8, der);
  }
  *kind = format == TARVEX_OPENSSL_SPKI ? DerKind::kSpki : DerKind::kPkcs1Public;
  Ptr<OSSL_ENCODER_CTX> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "DER", structure, nullptr));
  // Must start as null: that tells OSSL_ENCODER_to_data to allocate the buffer itself.
  unsigned char *data = nullptr;
  size_t length = 0;
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) {
    return TARVEX_ERR_FAILED;
  }
  *der = make_secret_block(length);
  // The result is copied because data belongs to OpenSSL's allocator and must go back through
  // OPENSSL_free, while callers receive memory from tarvex_alloc. The copy's outcome is judged
  // only after data is freed, so running out of memory does not leak it.
  if (*der) std::memcpy(der->get(), data, length);
  OPENSSL_free(data);
  return *der ? TARVEX_OK : TARVEX_ERR_NO_MEMORY;
}

}  // namespace

// The mark and the pop work as a pair: errors raised after the mark are dropped, and those the
// calling thread had queued earlier remain. Scopes may nest, since each pop stops at the latest
// mark.
ErrorScope::ErrorScope() noexcept { ERR_set_mark(); }
ErrorScope::~ErrorScope() { ERR_pop_to_mark(); }

// *rc is written only when memory ran out, so the caller must set it beforehand and check it
// before relying on a false result.
bool has_private_element(const char *text, tarvex_result *rc) noexcept {
  char *decoded = nullptr;
  size_t length = 0;
  tarvex_result decoded_rc = tarvex_base64_decode(text, TARVEX_NUL_TERMINATED, &decoded, &length);
  // The document may hold private numbers: wiped before it goes.
  SecretPtr<unsigned char> document(reinterpret_cast<unsigned char *>(decoded));
  document.get_deleter().length = length;
  if (decoded_rc == TARVEX_ERR_NO_MEMORY) *rc = decoded_rc;
  if (decoded_rc != TARVEX_OK || decoded == nullptr) return false;
  // The tags that the library's key text reader looks for, in any case.
  static constexpr std::string_view kTags[] = {"<p>", "<q>", "<dp>", "<dq>", "<inverseq>", "<d>"};
  std::string_view xml(decoded, length);
  // Each '<' is tried as the start of a tag. The closing '>' is part of the comparison, so "<DP>"
  // matches "<dp>" but not "<d>", and an end tag such as "</D>" matches none.
  for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    for (std::string_view tag : kTags) {
      // Keeps the comparison inside the document when it ends in the middle of a tag.
      if (xml.size() - at < tag.size()) continue;
      bool same = true;
      for (size_t i = 0; i < tag.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(xml[at + i])) == tag[i];
      }
      if (same) return true;
    }
  }
  return false;
}

tarvex_result key_from_text(const char *text, KeyPart part, Ptr<EVP_PKEY> *out,
                            bool *had_private) noexcept {
  // The old key is released first, so *out is empty after any failure.
  out->reset();
  if (had_private != nullptr) *had_private = false;
  if (text == nullptr || *text == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  SecretPtr<tarvex_rsaparams> params;
  tarvex_result rc = tarvex_decode_rsakey(text, tarvex::out(params));
  if (rc != TARVEX_OK) return rc;
  if (!params) return TARVEX_ERR_FAILED;
  // D decides alone; CRT numbers without a D leave the text public, and they are then ignored.
  bool is_private = params->d_length != 0;
  if (had_private != nullptr) *had_private = is_private;
  if (part == KeyPart::kPrivate && !is_private) return TARVEX_ERR_BAD_ARGUMENT;
  bool use_private = is_private && part != KeyPart::kPublic;

  Ptr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder) return TARVEX_ERR_FAILED;
  // The builder refers to the BIGNUMs until the parameters are made.
  std::array<Ptr<BIGNUM>, 8> numbers;
  // Eight slots cover the largest case: modulus, exponent, D and the five CRT numbers. Modulus and
  // exponent must be pushed first, as the plausibility check reads slots 0 and 1.
  size_t used = 0;
  rc = push_number(builder.get(), *params, kModulus, false, &numbers[used++]);
  if (rc == TARVEX_OK) rc = push_number(builder.get(), *params, kExponent, false, &numbers[used++]);
  if (rc == TARVEX_OK && use_private) {
    rc = push_number(builder.get(), *params, kPrivateExponent, true, &numbers[used++]);
    for (const Number &n : kCrtNumbers) {
      if (rc == TARVEX_OK) rc = push_number(builder.get(), *params, n, true, &numbers[used++]);
    }
  }
  if (rc != TARVEX_OK) return rc;
  if (!plausible_public_numbers(numbers[0].get(), numbers[1].get())) return TARVEX_ERR_BAD_ARGUMENT;
  // Copies the numbers out of the BIGNUMs into one parameter array, after which the builder no
  // longer needs them.
  Ptr<OSSL_PARAM> ossl_params(OSSL_PARAM_BLD_to_param(builder.get()));
  tarvex::Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ossl_params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
    return TARVEX_ERR_FAILED;
  }
  EVP_PKEY *key = nullptr;
  // The selection must agree with the numbers pushed above, as it tells OpenSSL which of them to
  // import.
  int selection = use_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(context.get(), &key, selection, ossl_params.get()) != 1) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  out->reset(key);
  return TARVEX_OK;
}

tarvex_result text_from_key(const EVP_PKEY *key, char **out) noexcept {
  *out = nullptr;
  if (EVP_PKEY_is_a(key, "RSA") != 1) return TARVEX_ERR_BAD_ARGUMENT;
  auto params = make_secret_record<tarvex_rsaparams>();
  if (!params) return TARVEX_ERR_NO_MEMORY;
  // The modulus is read first because its stored length sets the widths of the private numbers.
  // For a 2048-bit key it is 256 bytes, so D takes 256 and each CRT number (256 + 1) / 2 = 128. A
  // 1025-bit modulus takes 129 bytes, and rounding up gives the CRT numbers 65.
  tarvex_result rc = take_number(key, kModulus, 0, params.get());
  if (rc == TARVEX_OK) rc = take_number(key, kExponent, 0, params.get());
  if (rc != TARVEX_OK) return rc;
  if (has_number(key, OSSL_PKEY_PARAM_RSA_D)) {
    // The key text holds two primes only.
    if (has_number(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) return TARVEX_ERR_UNSUPPORTED;
    // Private numbers are written at fixed width (D as wide as the modulus,
    // the others half as wide), as strict readers of key texts expect.
    int modulus_width = static_cast<int>(params->modulus_length);
    rc = take_number(key, kPrivateExponent, modulus_width, params.get());
    for (const Number &n : kCrtNumbers) {
      if (rc == TARVEX_OK) rc = take_number(key, n, (modulus_width + 1) / 2, params.get());
    }
    if (rc != TARVEX_OK) return rc;
  }
  // Without D, the private fields were never filled, so the record encodes as a public text.
  return tarvex_encode_rsakey(params.get(), out);
}

}  // namespace tarvex::openssl

using namespace tarvex::openssl;

extern "C" {

tarvex_result tarvex_openssl_generate_rsakey(uint32_t bits, char **private_key_text) {
  if (private_key_text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *private_key_text = nullptr;
  if (bits == 0) bits = 2048;
  // Checked after 0 has become 2048, so the default passes through the same limits as an explicit
  // size.
  if (bits < 1024 || bits > static_cast<uint32_t>(kMaxModulusBits)) return TARVEX_ERR_BAD_ARGUMENT;
  ErrorScope errors;
  // The cast matters: EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so passing
  // the 32-bit value directly would be undefined where the widths differ.
  tarvex::Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) return TARVEX_ERR_FAILED;
  return text_from_key(key.get(), private_key_text);
}

// Works on the decoded record alone: the private numbers are removed and the rest is encoded
// again. No EVP_PKEY is built, and a text that is already public goes through the same steps.
tarvex_result tarvex_openssl_public_rsakey(const char *key_text, char **public_key_text) {
  if (public_key_text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *public_key_text = nullptr;
  if (key_text == nullptr || *key_text == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::SecretPtr<tarvex_rsaparams> params;
  tarvex_result rc = tarvex_decode_rsakey(key_text, tarvex::out(params));
  if (rc != TARVEX_OK) return rc;
  if (!params) return TARVEX_ERR_FAILED;
  for (const Number *n : {&kPrivateExponent, &kCrtNumbers[0], &kCrtNumbers[1], &kCrtNumbers[2],
                          &kCrtNumbers[3], &kCrtNumbers[4]}) {
    // The order is fixed: wipe while pointer and length are valid, then free, then clear both. The
    // cleared fields keep the encoder, and the record's later release, from touching freed memory.
    wipe_number(params.get(), *n);
    tarvex_free(params.get()->*n->bytes);
    params.get()->*n->bytes = nullptr;
    params.get()->*n->length = 0;
  }
  return tarvex_encode_rsakey(params.get(), public_key_text);
}

tarvex_result tarvex_openssl_pem_to_rsakey(const char *pem, size_t length, char **key_text) {
  if (key_text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *key_text = nullptr;
  if (pem != nullptr && length == TARVEX_NUL_TERMINATED) length = std::strlen(pem);
  if (pem == nullptr || length == 0) return TARVEX_ERR_BAD_ARGUMENT;
  ErrorScope errors;
  // A view into pem, not a copy, so it is usable only while the caller's text is.
  std::string_view label;
  tarvex::SecretPtr<unsigned char> der;
  tarvex_result rc = der_from_pem(pem, length, &label, &der);
  if (rc != TARVEX_OK) return rc;
  for (const PemForm &form : kPemForms) {
    if (form.label != label) continue;
    // The label is only a claim, so the structure must confirm it: a "PUBLIC KEY" block whose body
    // is a PKCS#8 private key is refused, not read as private.
    if (classify_der(der.get(), size_of(der)) != form.kind) return TARVEX_ERR_BAD_ARGUMENT;
    return text_from_der(der.get(), size_of(der), form.kind, key_text);
  }
  // Reached for a label outside the table, such as "CERTIFICATE" or "ENCRYPTED PRIVATE KEY".
  return TARVEX_ERR_BAD_ARGUMENT;
}

tarvex_result tarvex_openssl_der_to_rsakey(const unsigned char *der, size_t length,
                                           char **key_text) {
  if (key_text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *key_text = nullptr;
  if (der == nullptr || length == 0) return TARVEX_ERR_BAD_ARGUMENT;
  ErrorScope errors;
  // DER carries no label, so its outer structure alone chooses the reader.
  return text_from_der(der, length, classify_der(der, length), key_text);
}

tarvex_result tarvex_openssl_rsakey_to_pem(const char *key_text, uint32_t format, char **pem) {
  if (pem == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *pem = nullptr;
  tarvex::SecretPtr<unsigned char> der;
  DerKind kind = DerKind::kOther;
  tarvex_result rc = encode_key(key_text, format, &der, &kind);
  if (rc != TARVEX_OK) return rc;
  tarvex::SecretPtr<unsigned char> text;
  // encode_key set kind to one of the four table entries when it succeeded, so pem_label does not
  // return null here. The label follows the key as well as the format: PKCS#1 gives "RSA PRIVATE
  // KEY" for a private text and "RSA PUBLIC KEY" for a public one.
  rc = pem_from_der(der.get(), size_of(der), pem_label(kind), &text);
  if (rc != TARVEX_OK) return rc;
  *pem = reinterpret_cast<char *>(text.release());
  return TARVEX_OK;
}

tarvex_result tarvex_openssl_rsakey_to_der(const char *key_text, uint32_t format,
                                           unsigned char **der, size_t *length) {
  // Each output is cleared before the arguments are judged, so a caller that passes only one of
  // them still finds it reset.
  if (der != nullptr) *der = nullptr;
  if (length != nullptr) *length = 0;
  if (der == nullptr || length == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::SecretPtr<unsigned char> encoded;
  DerKind kind = DerKind::kOther;
  tarvex_result rc = encode_key(key_text, format, &encoded, &kind);
  // From here the order matters: the length lives in the holder's deleter and size_of reports 0
  // once the block is released, so it is read before ownership passes to the caller.
  if (rc != TARVEX_OK) return rc;
  *length = size_of(encoded);
  *der = encoded.release();
  return TARVEX_OK;
}

}  // extern "C"
