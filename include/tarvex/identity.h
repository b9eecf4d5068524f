/* The identity record that validation hands out, and its claim records. */
#ifndef TARVEX_IDENTITY_H
#define TARVEX_IDENTITY_H

#include "tarvex/common.h"

TARVEX_BEGIN_DECLS

/* Values of tarvex_identity.status. */
#define TARVEX_STATUS_ACCEPTED 0u
#define TARVEX_STATUS_INCOMPLETE 1u
#define TARVEX_STATUS_BAD_SERVICEKEY 2u
#define TARVEX_STATUS_BAD_BEARER_TOKEN 3u
#define TARVEX_STATUS_NOT_AUTHORIZED 4u

typedef struct tarvex_user_claims {
  char *oid;
  char *sid;
  char *upn;
  char *email;
  tarvex_array *customers; /* at most one "cust:/vmq/" entry */
} tarvex_user_claims;

typedef struct tarvex_directory_claims {
  char *forest;
  char *domain;
  char *identity_provider;
  char *tenant;
} tarvex_directory_claims;

typedef struct tarvex_admin_claims {
  tarvex_array *groups;
} tarvex_admin_claims;

/* Every string, array and claim record is owned by the identity. */
typedef struct tarvex_identity {
  uint32_t status;
  char *customer;
  char *user_id;
  char *principal;
  char *name;
  char *sub;
  tarvex_array *amr;
  uint32_t admin_access; /* 0 own customer, 1 full administrator, 2 custom administrator */
  tarvex_user_claims *user_claims;
  tarvex_directory_claims *directory_claims;
  tarvex_array *groups;
  tarvex_admin_claims *admin_claims;
  char *service;
  char *instance;
  char *service_profile;
  uint32_t multi_tenant;
  char *bearer_token;
  char *servicekey;
} tarvex_identity;

/* Releases every string, array and claim record and sets them to NULL;
 * status, admin_access and multi_tenant stay. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset_identity(tarvex_identity *identity);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_identity(tarvex_identity *identity);
TARVEX_EXPORT void tarvex_reset_user_claims(tarvex_user_claims *claims);
TARVEX_EXPORT void tarvex_free_user_claims(tarvex_user_claims *claims);
TARVEX_EXPORT void tarvex_reset_directory_claims(tarvex_directory_claims *claims);
TARVEX_EXPORT void tarvex_free_directory_claims(tarvex_directory_claims *claims);
TARVEX_EXPORT void tarvex_reset_admin_claims(tarvex_admin_claims *claims);
TARVEX_EXPORT void tarvex_free_admin_claims(tarvex_admin_claims *claims);

TARVEX_END_DECLS

#endif
