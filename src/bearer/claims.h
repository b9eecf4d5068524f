// The claims of a bearer token: the payload's JSON text read into a claims
// record, from which the validation moves most members into the identity.
//
// The payload is read with the key search of the JSON reader (codec/json.h):
// member names match ignoring case and the first match anywhere wins. Claims
// that hold JSON of their own ("customers" entries, "ctx_user",
// "ctx_directory_context", "ctx_user_groups") carry it as JSON strings, so
// their members are read in escaped form; each such object is cut out of the
// payload at its own closing "}", never at the first "}" after it.
//
// Compressed group claims are base64 of raw DEFLATE data (RFC 1951, no zlib
// header). They are inflated with zlib through the library's allocator, to at
// most TARVEX_MAX_INFLATED_CLAIM bytes: a claim that inflates to more counts
// as one that does not inflate, so a small token cannot make the library
// allocate without limit.
#ifndef TARVEX_SRC_BEARER_CLAIMS_H
#define TARVEX_SRC_BEARER_CLAIMS_H

#include "core/internal.h"
#include "tarvex/identity.h"

// Largest inflated compressed group claim: 1 MiB.
inline constexpr size_t TARVEX_MAX_INFLATED_CLAIM = size_t{1} << 20;

// One entry of the "customers" claim: a customer the token's user administers.
struct tarvex_customer_entry {
  char *customer_id;      // "CustomerId"
  char *service_profile;  // "ServiceProfile"
  char *access_type;      // "AccessType"; "custom" (any case) marks limited administration
};
// A block of entries being made; the strings it holds are released by the
// claims record that takes the block over.
TARVEX_DELETER(tarvex_customer_entry, tarvex_free);

// The claims of one token. Every string, array and record is owned by the
// record until the validation moves it into an identity (and clears it here).
struct tarvex_token_claims {
  char *user_id;                     // "user_id"
  char *principal;                   // "principal", else "email"
  char *name;                        // "name"
  char *sub;                         // "sub"
  tarvex_array *amr;                 // "amr"; NULL for an empty array
  tarvex_customer_entry *customers;  // "customers", customer_count entries
  uint64_t customer_count;
  uint32_t customers_truncated;     // 1 when "customers_truncated" reads "True" in any case
  tarvex_user_claims *user_claims;  // "ctx_user"
  tarvex_array *groups;             // "ctx_user_groups" (plain or compressed), else "ctx_groups"
  tarvex_directory_claims *directory_claims;  // "ctx_directory_context"
  tarvex_admin_claims *admin_claims;          // "ctx_admin_groups"
  // 1 when the token carries a "ctx_user" object of which "sid", "upn",
  // "email" or "customers" could not be read, so that user_claims is NULL
  // although the token has user claims. The member check must not take such a
  // token for one without user claims: it then leaves the identity's status
  // at TARVEX_STATUS_NOT_AUTHORIZED.
  uint32_t user_claims_unreadable;
};

// Frees the four strings, amr, every entry's three strings and the entry
// block (customer_count becomes 0), user_claims, groups, directory_claims and
// admin_claims, and sets them NULL. customers_truncated and
// user_claims_unreadable keep their values. NULL is ignored.
void tarvex_reset_token_claims(tarvex_token_claims *claims);

// Reads the claims of payload (the decoded payload segment) into claims,
// which is reset first. Which of the larger claims are read is decided by the
// requirement: "ctx_user" with include_user, include_groups or
// include_directory; "ctx_directory_context" with include_directory; the
// group claims with include_groups; "ctx_admin_groups" with
// include_admin_groups. A missing "user_id", "principal" (and "email"),
// "name" or "sub" is only logged at level 2. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for a NULL argument; otherwise the failing read's
// code (TARVEX_ERR_FAILED for a malformed claim, TARVEX_ERR_BAD_ARGUMENT for
// compressed groups that are not base64, TARVEX_ERR_NO_MEMORY), after that
// claim's level-3 line ("Could not parse '<claim>' from token claims."); the
// record is then left empty.
tarvex_result tarvex_parse_token_claims(const tarvex_context *context,
                                        const tarvex_validation_requirement *requirement,
                                        const char *payload, tarvex_token_claims *claims);

// Decodes length characters of base64 text (TARVEX_NUL_TERMINATED: a string)
// and inflates them as raw DEFLATE data into a new string in *out, followed by
// a NUL that *out_length (optional) does not count; a stream of no bytes
// gives an empty text. NULL or empty text gives TARVEX_OK with *out NULL, and
// so does data that does not inflate: corrupt, truncated, or more than
// TARVEX_MAX_INFLATED_CLAIM bytes once inflated. Returns the decoder's code for
// text that is not base64 (TARVEX_ERR_BAD_ARGUMENT), TARVEX_ERR_BAD_ARGUMENT
// for a NULL out, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_inflate_claim(const char *text, size_t length, char **out, size_t *out_length);

// Finds member "value" of text (in escaped form when escaped is set) and, when
// the first "[" or "," from its value onward is a "[", reads that array; one
// with at least one element replaces claims->groups. Returns TARVEX_OK (also
// when there is no such array), the array reader's code, TARVEX_ERR_NO_MEMORY,
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments.
tarvex_result tarvex_read_group_value(const char *text, bool escaped, tarvex_token_claims *claims);

#endif
