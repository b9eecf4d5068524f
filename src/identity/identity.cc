// Release functions of the identity record and its claim records.
#include "tarvex/identity.h"
#include "core/internal.h"

namespace {

// Takes the address of the field so that it can be cleared after the release; a second reset of
// the same record then finds null and does not free the text twice.
void release_string(char **field) {
  tarvex_free(*field);
  *field = nullptr;
}

void release_array(tarvex_array **field) {
  tarvex_free_array(*field);
  *field = nullptr;
}

}  // namespace

extern "C" {

// Releases what the record holds but not the record itself, so it also serves a record that the
// caller goes on using.
TARVEX_EXPORT void tarvex_reset_user_claims(tarvex_user_claims *claims) {
  if (claims == nullptr) return;
  release_string(&claims->sid);
  release_string(&claims->oid);
  release_string(&claims->upn);
  release_string(&claims->email);
  release_array(&claims->customers);
}

TARVEX_EXPORT void tarvex_free_user_claims(tarvex_user_claims *claims) {
  // The contents go first, while the record that points to them still exists; a null record passes
  // straight through the reset.
  tarvex_reset_user_claims(claims);
  tarvex_free(claims);
}

TARVEX_EXPORT void tarvex_reset_directory_claims(tarvex_directory_claims *claims) {
  if (claims == nullptr) return;
  release_string(&claims->forest);
  release_string(&claims->domain);
  release_string(&claims->identity_provider);
  release_string(&claims->tenant);
}

TARVEX_EXPORT void tarvex_free_directory_claims(tarvex_directory_claims *claims) {
  tarvex_reset_directory_claims(claims);
  tarvex_free(claims);
}

TARVEX_EXPORT void tarvex_reset_admin_claims(tarvex_admin_claims *claims) {
  if (claims == nullptr) return;
  release_array(&claims->groups);
}

TARVEX_EXPORT void tarvex_free_admin_claims(tarvex_admin_claims *claims) {
  tarvex_reset_admin_claims(claims);
  tarvex_free(claims);
}

// The nested claim records are freed whole, so their pointers are cleared here by hand; the two
// helpers cover only texts and arrays. Fields that are not released here, such as status, keep
// their values.
TARVEX_EXPORT void tarvex_reset_identity(tarvex_identity *identity) {
  if (identity == nullptr) return;
  release_string(&identity->customer);
  release_string(&identity->user_id);
  release_string(&identity->principal);
  release_string(&identity->name);
  release_string(&identity->sub);
  release_array(&identity->amr);
  tarvex_free_user_claims(identity->user_claims);
  identity->user_claims = nullptr;
  tarvex_free_directory_claims(identity->directory_claims);
  identity->directory_claims = nullptr;
  release_array(&identity->groups);
  tarvex_free_admin_claims(identity->admin_claims);
  identity->admin_claims = nullptr;
  release_string(&identity->service);
  release_string(&identity->instance);
  release_string(&identity->service_profile);
  release_string(&identity->bearer_token);
  release_string(&identity->servicekey);
}

TARVEX_EXPORT void tarvex_free_identity(tarvex_identity *identity) {
  tarvex_reset_identity(identity);
  tarvex_free(identity);
}

}  // extern "C"
