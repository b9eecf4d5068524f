// Token claims: the claims record, the parser of the payload, the inflation
// of compressed group claims and the reader of group arrays.
#include "bearer/claims.h"

#include <limits.h>
#include <string.h>
#include <zlib.h>

#include "codec/base64.h"
#include "codec/json.h"
#include "codec/strings.h"

namespace {

using tarvex::Ptr;

constexpr char kOwnCustomerPrefix[] = "cust:/vmq/";

void release_string(char **field) {
  tarvex_free(*field);
  *field = nullptr;
}

// Logs that claim made the parse fail and passes its code on.
tarvex_result parse_failure(const tarvex_context *context, const char *claim, tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_ERROR, "Could not parse '%s' from token claims.", claim);
  return rc;
}

void read_warning(const tarvex_context *context, const char *claim) {
  tarvex_log(context, TARVEX_LOG_WARNING, "Could not read '%s' from token claims.", claim);
}

// Points *at the value of member key when it is of the kind that open ("[" or
// "{") begins: the first open or "," from the value onward decides, so that a
// plain string or number reads as absent.
tarvex_result find_opening(const char *text, const char *key, bool escaped, char open,
                           const char **at) {
  *at = nullptr;
  const char *match = nullptr;
  tarvex_result rc = tarvex_json_find_key(text, key, escaped, &match);
  if (rc != TARVEX_OK || match == nullptr) return rc;
  const char *value = strchr(match, ':') + 1;
  const char stops[] = {open, ',', '\0'};
  const char *hit = strpbrk(value, stops);
  if (hit != nullptr && *hit == open) *at = hit;
  return TARVEX_OK;
}

// Whether the object opening at open is written in escaped form: its first
// member name opens with \".
bool escaped_object(const char *open) {
  const char *p = open + 1;
  while (tarvex_is_space(*p)) ++p;
  return p[0] == '\\' && p[1] == '"';
}

// Copies the object opening at open, up to its own closing "}", into a new
// string. TARVEX_ERR_FAILED when it is not closed before the end of the text.
tarvex_result cut_object(const char *open, char **out) {
  *out = nullptr;
  const char *close = tarvex_json_object_end(open, escaped_object(open));
  if (close == nullptr) return TARVEX_ERR_FAILED;
  return tarvex_strndup(open, size_t(close - open) + 1, out);
}

// Reads the array opening at open into a new array record in *slot when it
// has at least one element (the previous record is released then).
tarvex_result store_array(const char *open, tarvex_array **slot) {
  tarvex::ArrayParts items;
  tarvex_result rc = tarvex_json_parse_array(open, items.get());
  if (rc != TARVEX_OK || items.count() == 0) return rc;
  Ptr<tarvex_array> record = tarvex::make_record<tarvex_array>();
  if (!record) return TARVEX_ERR_NO_MEMORY;
  rc = items.finish(record.get());
  if (rc != TARVEX_OK) return rc;
  tarvex_free_array(*slot);
  *slot = record.release();
  return TARVEX_OK;
}

// The array value of member key of text, when there is one, into *slot.
tarvex_result read_array_member(const char *text, const char *key, bool escaped,
                                tarvex_array **slot) {
  const char *open = nullptr;
  tarvex_result rc = find_opening(text, key, escaped, '[', &open);
  if (rc != TARVEX_OK || open == nullptr) return rc;
  return store_array(open, slot);
}

// zlib allocates through the library's allocator.
voidpf inflate_alloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return tarvex_alloc(size_t(items) * size);
}

void inflate_free(voidpf, voidpf p) { tarvex_free(p); }

// Ends the inflate stream at the end of the scope once it was initialised.
struct InflateStream {
  z_stream stream{};
  bool initialised = false;
  ~InflateStream() {
    if (initialised) inflateEnd(&stream);
  }
};

// Inflates raw DEFLATE data. *out stays NULL when the data does not inflate
// within TARVEX_MAX_INFLATED_CLAIM bytes; TARVEX_ERR_NO_MEMORY is the only failure.
tarvex_result inflate_raw(const unsigned char *data, size_t length, char **out,
                          size_t *out_length) {
  if (length > UINT_MAX) return TARVEX_OK;
  InflateStream z;
  z.stream.zalloc = inflate_alloc;
  z.stream.zfree = inflate_free;
  z.stream.opaque = Z_NULL;
  z.stream.next_in = const_cast<unsigned char *>(data);
  z.stream.avail_in = static_cast<uInt>(length);
  // Negative window bits: raw DEFLATE, without zlib header or checksum.
  int zrc = inflateInit2(&z.stream, -MAX_WBITS);
  if (zrc == Z_MEM_ERROR) return TARVEX_ERR_NO_MEMORY;
  if (zrc != Z_OK) return TARVEX_OK;
  z.initialised = true;

  // Room for one byte beyond the limit tells a claim that inflates to more.
  constexpr size_t kRoomLimit = TARVEX_MAX_INFLATED_CLAIM + 1;
  size_t room = length < kRoomLimit / 4 ? length * 4 : kRoomLimit;
  if (room < 256) room = 256;
  // Every buffer holds one byte more than its room, for the NUL.
  Ptr<char> buffer = tarvex::make_block<char>(room + 1);
  if (!buffer) return TARVEX_ERR_NO_MEMORY;
  size_t produced = 0;
  for (;;) {
    z.stream.next_out = reinterpret_cast<unsigned char *>(buffer.get()) + produced;
    z.stream.avail_out = static_cast<uInt>(room - produced);
    zrc = inflate(&z.stream, Z_NO_FLUSH);
    produced = room - z.stream.avail_out;
    if (zrc == Z_STREAM_END) break;
    if (zrc == Z_MEM_ERROR) return TARVEX_ERR_NO_MEMORY;
    if (zrc != Z_OK && zrc != Z_BUF_ERROR) return TARVEX_OK;  // corrupt data
    // With room left and no end, the input ran out: a truncated stream.
    if (z.stream.avail_out != 0) return TARVEX_OK;
    if (room == kRoomLimit) return TARVEX_OK;  // beyond the limit
    size_t grown = room < kRoomLimit / 2 ? room * 2 : kRoomLimit;
    if (!tarvex::resize(buffer, grown + 1)) return TARVEX_ERR_NO_MEMORY;
    room = grown;
  }
  if (produced > TARVEX_MAX_INFLATED_CLAIM) return TARVEX_OK;
  buffer.get()[produced] = '\0';
  *out = buffer.release();
  if (out_length != nullptr) *out_length = produced;
  return TARVEX_OK;
}

// The members of "ctx_user" while they are read.
struct UserRead {
  Ptr<char> oid, sid, upn, email;
  tarvex::ArrayParts customers;
};

// The parse of one payload into the claims record.
class ClaimsParser {
 public:
  ClaimsParser(const tarvex_context *context, const tarvex_validation_requirement &requirement,
               const char *payload, tarvex_token_claims *claims)
      : context_(context), requirement_(requirement), payload_(payload), claims_(claims) {}

  tarvex_result parse() {
    tarvex_result rc = read_names();
    if (rc == TARVEX_OK) rc = read_amr();
    if (rc == TARVEX_OK) rc = read_customers();
    if (rc == TARVEX_OK && (requirement_.include_user || requirement_.include_groups ||
                            requirement_.include_directory)) {
      rc = read_user();
    }
    if (rc == TARVEX_OK && requirement_.include_directory) rc = read_directory();
    if (rc == TARVEX_OK && requirement_.include_groups) rc = read_groups();
    if (rc == TARVEX_OK && requirement_.include_admin_groups) rc = read_admin_groups();
    return rc;
  }

 private:
  // A plain string claim into *field; a read failure fails the parse.
  tarvex_result read_plain(const char *key, char **field) {
    tarvex_result rc = tarvex_json_get_string(payload_, key, field);
    return rc == TARVEX_OK ? rc : parse_failure(context_, key, rc);
  }

  tarvex_result read_names() {
    tarvex_result rc = read_plain("user_id", &claims_->user_id);
    if (rc != TARVEX_OK) return rc;
    if (claims_->user_id == nullptr) read_warning(context_, "user_id");
    rc = read_plain("principal", &claims_->principal);
    if (rc != TARVEX_OK) return rc;
    if (claims_->principal == nullptr) {
      rc = read_plain("email", &claims_->principal);
      if (rc != TARVEX_OK) return rc;
      if (claims_->principal == nullptr) read_warning(context_, "principal");
    }
    for (auto [key, field] : {std::pair{"name", &claims_->name}, std::pair{"sub", &claims_->sub}}) {
      rc = read_plain(key, field);
      if (rc != TARVEX_OK) return rc;
      if (*field == nullptr) read_warning(context_, key);
    }
    return TARVEX_OK;
  }

  tarvex_result read_amr() {
    tarvex_result rc = read_array_member(payload_, "amr", false, &claims_->amr);
    return rc == TARVEX_OK ? rc : parse_failure(context_, "amr", rc);
  }

  tarvex_result read_customers() {
    Ptr<char> truncated;
    tarvex_result rc =
        tarvex_json_get_string(payload_, "customers_truncated", tarvex::out(truncated));
    if (rc != TARVEX_OK) return parse_failure(context_, "customers_truncated", rc);
    claims_->customers_truncated = tarvex_compare_nocase(truncated.get(), "True", SIZE_MAX) == 0;

    rc = read_customer_entries();
    return rc == TARVEX_OK ? rc : parse_failure(context_, "customers", rc);
  }

  // Each element of "customers" is a string that holds an escaped object.
  tarvex_result read_customer_entries() {
    const char *open = nullptr;
    tarvex_result rc = find_opening(payload_, "customers", false, '[', &open);
    if (rc != TARVEX_OK || open == nullptr) return rc;
    tarvex::ArrayParts elements;
    rc = tarvex_json_parse_array(open, elements.get());
    const uint64_t count = elements.count();
    if (rc != TARVEX_OK || count == 0) return rc;
    Ptr<tarvex_customer_entry> entries =
        tarvex::make_zeroed_block<tarvex_customer_entry>(static_cast<size_t>(count));
    if (!entries) return TARVEX_ERR_NO_MEMORY;
    // From here on the reset releases the entries and what they hold.
    claims_->customers = entries.release();
    for (uint64_t i = 0; i < count; ++i) {
      // Counted first, so that the reset releases what a failed entry holds.
      claims_->customer_count = i + 1;
      tarvex_customer_entry &entry = claims_->customers[i];
      const char *element = elements[i];
      rc = tarvex_json_get_escaped_string(element, "CustomerId", &entry.customer_id);
      if (rc == TARVEX_OK) {
        rc = tarvex_json_get_escaped_string(element, "ServiceProfile", &entry.service_profile);
      }
      if (rc == TARVEX_OK) {
        rc = tarvex_json_get_escaped_string(element, "AccessType", &entry.access_type);
      }
      if (rc != TARVEX_OK) return rc;
    }
    return TARVEX_OK;
  }

  // Cuts the object value of member key of the payload into *object (NULL
  // when the member is missing or holds no object).
  tarvex_result cut_claim(const char *key, char **object) {
    *object = nullptr;
    const char *open = nullptr;
    tarvex_result rc = find_opening(payload_, key, false, '{', &open);
    if (rc != TARVEX_OK || open == nullptr) return rc;
    return cut_object(open, object);
  }

  tarvex_result read_user() {
    Ptr<char> object;
    tarvex_result rc = cut_claim("ctx_user", tarvex::out(object));
    if (rc == TARVEX_OK && object) rc = read_user_object(object.get());
    return rc == TARVEX_OK ? rc : parse_failure(context_, "ctx_user", rc);
  }

  tarvex_result read_user_object(const char *object) {
    tarvex::JsonIndex index(object);
    UserRead user;
    tarvex_result rc = tarvex_json_get_escaped_string(object, "oid", tarvex::out(user.oid));
    if (rc != TARVEX_OK) return rc;
    bool unreadable = false;
    for (auto [key, field] : {std::pair{"sid", &user.sid}, std::pair{"upn", &user.upn},
                              std::pair{"email", &user.email}}) {
      if (unreadable) break;
      rc = tarvex_json_get_escaped_string(object, key, tarvex::out(*field));
      if (rc == TARVEX_ERR_NO_MEMORY) return rc;
      unreadable = rc != TARVEX_OK;
    }
    if (!unreadable) {
      const char *open = nullptr;
      rc = find_opening(object, "customers", true, '[', &open);
      if (rc == TARVEX_OK && open != nullptr) {
        rc = tarvex_json_parse_array(open, user.customers.get());
      }
      if (rc == TARVEX_ERR_NO_MEMORY) return rc;
      unreadable = rc != TARVEX_OK;
    }
    if (unreadable) {
      // Not a token without user claims: the member check must know.
      claims_->user_claims_unreadable = 1;
      return TARVEX_OK;
    }
    if (!user.oid && !user.sid && !user.upn && !user.email && user.customers.count() == 0) {
      return TARVEX_OK;
    }
    Ptr<tarvex_array> own;
    for (uint64_t i = 0; i < user.customers.count(); ++i) {
      const char *item = user.customers[i];
      if (item == nullptr ||
          tarvex_strncasecmp(item, kOwnCustomerPrefix, sizeof(kOwnCustomerPrefix) - 1) != 0) {
        continue;
      }
      rc = tarvex_alloc_array(&item, 1, tarvex::out(own));
      if (rc != TARVEX_OK) return rc;
      break;
    }
    Ptr<tarvex_user_claims> record = tarvex::make_record<tarvex_user_claims>();
    if (!record) return TARVEX_ERR_NO_MEMORY;
    record->oid = user.oid.release();
    record->sid = user.sid.release();
    record->upn = user.upn.release();
    record->email = user.email.release();
    record->customers = own.release();
    claims_->user_claims = record.release();
    return TARVEX_OK;
  }

  tarvex_result read_directory() {
    Ptr<char> object;
    tarvex_result rc = cut_claim("ctx_directory_context", tarvex::out(object));
    if (rc == TARVEX_OK && object) rc = read_directory_object(object.get());
    return rc == TARVEX_OK ? rc : parse_failure(context_, "ctx_directory_context", rc);
  }

  tarvex_result read_directory_object(const char *object) {
    tarvex_directory_claims read{};
    struct Scope {
      tarvex_directory_claims *read;
      ~Scope() { tarvex_reset_directory_claims(read); }
    } scope{&read};
    tarvex_result rc = TARVEX_OK;
    for (auto [key, field] : {std::pair{"forest", &read.forest}, std::pair{"domain", &read.domain},
                              std::pair{"identityProvider", &read.identity_provider},
                              std::pair{"tenant", &read.tenant}}) {
      rc = tarvex_json_get_escaped_string(object, key, field);
      if (rc != TARVEX_OK) return rc;
    }
    if (read.forest == nullptr && read.domain == nullptr && read.identity_provider == nullptr &&
        read.tenant == nullptr) {
      return TARVEX_OK;
    }
    Ptr<tarvex_directory_claims> record = tarvex::make_record<tarvex_directory_claims>();
    if (!record) return TARVEX_ERR_NO_MEMORY;
    *record = read;
    read = tarvex_directory_claims{};
    claims_->directory_claims = record.release();
    return TARVEX_OK;
  }

  tarvex_result read_groups() {
    Ptr<char> object;
    tarvex_result rc = cut_claim("ctx_user_groups", tarvex::out(object));
    if (rc == TARVEX_OK && object) rc = read_user_groups(object.get());
    if (rc != TARVEX_OK) return parse_failure(context_, "ctx_user_groups", rc);
    if (claims_->groups != nullptr) return TARVEX_OK;
    rc = read_array_member(payload_, "ctx_groups", false, &claims_->groups);
    return rc == TARVEX_OK ? rc : parse_failure(context_, "ctx_groups", rc);
  }

  tarvex_result read_user_groups(const char *object) {
    Ptr<char> type;
    tarvex_result rc = tarvex_json_get_escaped_string(object, "type", tarvex::out(type));
    if (rc != TARVEX_OK) return rc;
    if (tarvex_compare_nocase(type.get(), "plaintext", SIZE_MAX) == 0) {
      return tarvex_read_group_value(object, true, claims_);
    }
    if (tarvex_compare_nocase(type.get(), "compressed", SIZE_MAX) != 0) return TARVEX_OK;
    Ptr<char> alg;
    rc = tarvex_json_get_escaped_string(object, "alg", tarvex::out(alg));
    if (rc != TARVEX_OK) return rc;
    if (tarvex_compare_nocase(alg.get(), "deflate", SIZE_MAX) != 0) return TARVEX_OK;
    Ptr<char> value;
    rc = tarvex_json_get_escaped_string(object, "value", tarvex::out(value));
    if (rc != TARVEX_OK || !value) return rc;
    Ptr<char> inflated;
    rc = tarvex_inflate_claim(value.get(), TARVEX_NUL_TERMINATED, tarvex::out(inflated), nullptr);
    if (rc != TARVEX_OK || !inflated) return rc;
    return tarvex_read_group_value(inflated.get(), false, claims_);
  }

  tarvex_result read_admin_groups() {
    Ptr<tarvex_array> groups;
    tarvex_result rc = read_array_member(payload_, "ctx_admin_groups", false, tarvex::out(groups));
    if (rc == TARVEX_OK && groups) {
      Ptr<tarvex_admin_claims> record = tarvex::make_record<tarvex_admin_claims>();
      if (!record) {
        rc = TARVEX_ERR_NO_MEMORY;
      } else {
        record->groups = groups.release();
        claims_->admin_claims = record.release();
      }
    }
    return rc == TARVEX_OK ? rc : parse_failure(context_, "ctx_admin_groups", rc);
  }

  const tarvex_context *context_;
  const tarvex_validation_requirement &requirement_;
  const char *payload_;
  tarvex_token_claims *claims_;
};

}  // namespace

void tarvex_reset_token_claims(tarvex_token_claims *claims) {
  if (claims == nullptr) return;
  release_string(&claims->user_id);
  release_string(&claims->principal);
  release_string(&claims->name);
  release_string(&claims->sub);
  tarvex_free_array(claims->amr);
  claims->amr = nullptr;
  for (uint64_t i = 0; i < claims->customer_count; ++i) {
    tarvex_customer_entry &entry = claims->customers[i];
    release_string(&entry.customer_id);
    release_string(&entry.service_profile);
    release_string(&entry.access_type);
  }
  tarvex_free(claims->customers);
  claims->customers = nullptr;
  claims->customer_count = 0;
  tarvex_free_user_claims(claims->user_claims);
  claims->user_claims = nullptr;
  tarvex_free_array(claims->groups);
  claims->groups = nullptr;
  tarvex_free_directory_claims(claims->directory_claims);
  claims->directory_claims = nullptr;
  tarvex_free_admin_claims(claims->admin_claims);
  claims->admin_claims = nullptr;
}

tarvex_result tarvex_parse_token_claims(const tarvex_context *context,
                                        const tarvex_validation_requirement *requirement,
                                        const char *payload, tarvex_token_claims *claims) {
  if (claims == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_reset_token_claims(claims);
  claims->customers_truncated = 0;
  claims->user_claims_unreadable = 0;
  if (context == nullptr || requirement == nullptr || payload == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_result rc = ClaimsParser(context, *requirement, payload, claims).parse();
  if (rc != TARVEX_OK) {
    tarvex_reset_token_claims(claims);
    claims->customers_truncated = 0;
    claims->user_claims_unreadable = 0;
  }
  return rc;
}

tarvex_result tarvex_inflate_claim(const char *text, size_t length, char **out,
                                   size_t *out_length) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (out_length != nullptr) *out_length = 0;
  if (text == nullptr) return TARVEX_OK;
  Ptr<char> decoded;
  size_t count = 0;
  tarvex_result rc = tarvex_base64_decode(text, length, tarvex::out(decoded), &count);
  if (rc != TARVEX_OK || !decoded) return rc;
  return inflate_raw(reinterpret_cast<const unsigned char *>(decoded.get()), count, out,
                     out_length);
}

tarvex_result tarvex_read_group_value(const char *text, bool escaped, tarvex_token_claims *claims) {
  if (text == nullptr || claims == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  return read_array_member(text, "value", escaped, &claims->groups);
}
