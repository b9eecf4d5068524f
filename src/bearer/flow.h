// The bearer token flow that identity validation runs for the bearer token of
// an Authorization value, in both forms.
#ifndef TARVEX_SRC_BEARER_FLOW_H
#define TARVEX_SRC_BEARER_FLOW_H

#include "async/internal.h"

// Validates token for the requirement into *identity. A NULL token gives
// TARVEX_OK at once and creates nothing. When *identity is NULL a zero-filled
// identity is made and stored there (TARVEX_ERR_NO_MEMORY when that fails);
// its status becomes TARVEX_STATUS_BAD_BEARER_TOKEN first and then the
// outcome. A token that is merely not valid gives TARVEX_OK with a nonzero
// status. On any other result the caller releases the identity.
tarvex_result tarvex_validate_bearer_token(tarvex_context *context, const char *token,
                                           const tarvex_validation_requirement *requirement,
                                           tarvex_identity **identity);

// The same on a running result: the outcome is recorded on the operation that
// is on top when this is called (first error wins), and continuation is called
// exactly once, perhaps before this returns. token, requirement and identity
// must stay valid until then. Without a continuation it records
// TARVEX_ERR_BAD_ARGUMENT and returns.
void tarvex_async_validate_bearer_token(tarvex_async_result *result, const char *token,
                                        const tarvex_validation_requirement *requirement,
                                        tarvex_identity **identity, tarvex_async_step continuation);

#endif
