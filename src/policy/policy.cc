// Policy records, the required policy built from a template, and the checks of
// a query and of the required policies.
#include <atomic>

#include "codec/strings.h"
#include "policy/internal.h"

namespace {

// Looks at the table pointer and the count only; a null string inside the table still counts as an
// entry.
bool has_entries(const tarvex_array *array) {
  return array != nullptr && array->items != nullptr && array->count != 0;
}

// A zero-filled array record with a zero-filled table of count items.
tarvex_array *new_array(uint64_t count) {
  // Keeps the multiplication below from wrapping: with 8-byte pointers, a count above SIZE_MAX / 8
  // would give a small table that fill then writes past.
  if (count > SIZE_MAX / sizeof(char *)) return nullptr;
  tarvex::Ptr<tarvex_array> array = tarvex::make_record<tarvex_array>();
  if (!array) return nullptr;
  array->items = static_cast<char **>(tarvex_zero_alloc(size_t(count) * sizeof(char *)));
  if (array->items == nullptr) return nullptr;
  // The record still says count 0 although its table has room for count strings; fill raises it as
  // the strings arrive.
  return array.release();
}

// One template string with its placeholders replaced, in this order.
tarvex_result substitute(const char *text, const char *customer, const char *service,
                         const char *profile, char **out) {
  *out = nullptr;
  const struct {
    const char *placeholder;
    const char *value;
  } steps[] = {{"[customer]", customer}, {"[service]", service}, {"[profile]", profile}};
  tarvex::Ptr<char> current;
  // Each pass works on the result of the one before. With customer "c1" and service "s1",
  // "QX:[customer]:[service]" becomes "QX:c1:[service]" and then "QX:c1:s1"; the third pass finds
  // no placeholder and leaves that text in place.
  for (const auto &step : steps) {
    const char *from = current ? current.get() : text;
    char *replaced = nullptr;
    tarvex_result rc = tarvex_replace(from, step.placeholder, step.value, -1, &replaced);
    if (rc != TARVEX_OK) return rc;
    // NULL: no placeholder of this kind, the text stays as it is.
    if (replaced != nullptr) current.reset(replaced);
  }
  if (current) {
    *out = current.release();
    return TARVEX_OK;
  }
  // No placeholder occurred, so the text is copied: the new policy must own its strings and not
  // share those of the template.
  return tarvex_strdup(text, out);
}

// Needs a table in to with at least from->count slots, which new_array provides when given the
// same count.
tarvex_result fill(const tarvex_array *from, tarvex_array *to, const char *customer,
                   const char *service, const char *profile) {
  for (uint64_t i = 0; i < from->count; ++i) {
    tarvex_result rc = substitute(from->items[i], customer, service, profile, &to->items[i]);
    if (rc != TARVEX_OK) return rc;
    // Raised only once the string is stored. If the string at index 2 fails, count stays 2 and
    // covers exactly the two strings made so far, so releasing the half-filled array is well
    // defined.
    to->count = i + 1;
  }
  return TARVEX_OK;
}

}  // namespace

// shares counts the holders beyond the first, and fetch_sub returns the value from before the
// subtraction. With two holders it is 1: the first release reads 1 and returns false, the second
// reads 0 and returns true. The acquire-release order makes what the other holders did visible to
// the one that tears the set down.
bool tarvex_policy_set_release_share(tarvex_policy_set *set) {
  // The last holder sees 0 and releases the set; the others only let go.
  return std::atomic_ref<uint32_t>(set->shares).fetch_sub(1, std::memory_order_acq_rel) == 0;
}

void tarvex_free_policy_set(tarvex_policy_set *set) {
  if (set == nullptr || !tarvex_policy_set_release_share(set)) return;
  if (set->policies != nullptr) {
    // The policies lie by value in one table, so each gives up its arrays here and the table is
    // freed once afterwards.
    for (uint64_t i = 0; i < set->count; ++i) tarvex_reset_policy(&set->policies[i]);
  }
  tarvex_free(set->policies);
  tarvex_free(set);
}

tarvex_result tarvex_check_query(const tarvex_access_query *query) {
  if (query == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (query->customer == nullptr) return TARVEX_ERR_MISSING_DATA;
  if (query->user == nullptr && query->service == nullptr) return TARVEX_ERR_MISSING_DATA;
  // An empty instance counts as none. A named instance needs a service, so a query with user "u1"
  // and instance "i1" but no service passes the test above and is refused below.
  if (query->instance == nullptr || query->instance[0] == '\0') return TARVEX_OK;
  if (query->service == nullptr || query->service[0] == '\0') return TARVEX_ERR_MISSING_DATA;
  return TARVEX_OK;
}

tarvex_result tarvex_check_request(const tarvex_policy *required,
                                   const tarvex_access_query *query) {
  if (required == nullptr || query == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const tarvex_array *permissions = required->permissions;
  const tarvex_array *scopes = required->scopes;
  if (permissions == nullptr && scopes == nullptr) return TARVEX_ERR_MISSING_DATA;
  // One of the two lists may be absent, but a list that is present must have entries.
  if (permissions != nullptr && !has_entries(permissions)) return TARVEX_ERR_MISSING_DATA;
  if (scopes != nullptr && !has_entries(scopes)) return TARVEX_ERR_MISSING_DATA;
  return tarvex_check_query(query);
}

extern "C" {

// The pointers are cleared so that a second reset of the same record does not free the arrays
// again.
TARVEX_EXPORT void tarvex_reset_policy(tarvex_policy *policy) {
  if (policy == nullptr) return;
  tarvex_free_array(policy->permissions);
  policy->permissions = nullptr;
  tarvex_free_array(policy->scopes);
  policy->scopes = nullptr;
}

TARVEX_EXPORT void tarvex_free_policy(tarvex_policy *policy) {
  tarvex_reset_policy(policy);
  tarvex_free(policy);
}

TARVEX_EXPORT tarvex_result tarvex_required_policy(const tarvex_policy *template_policy,
                                                   const char *customer, const char *service,
                                                   const char *profile, tarvex_policy **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  // Stricter than tarvex_check_request: a template needs both lists, and both with entries.
  if (template_policy == nullptr || !has_entries(template_policy->permissions) ||
      !has_entries(template_policy->scopes)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex::Ptr<tarvex_policy> policy = tarvex::make_record<tarvex_policy>();
  if (!policy) return TARVEX_ERR_NO_MEMORY;
  // Each list is attached to the policy as soon as it exists, so an early return further down
  // releases it together with the policy.
  policy->permissions = new_array(template_policy->permissions->count);
  if (policy->permissions == nullptr) return TARVEX_ERR_NO_MEMORY;
  policy->scopes = new_array(template_policy->scopes->count);
  if (policy->scopes == nullptr) return TARVEX_ERR_NO_MEMORY;
  tarvex_result rc = fill(template_policy->scopes, policy->scopes, customer, service, profile);
  if (rc == TARVEX_OK) {
    rc = fill(template_policy->permissions, policy->permissions, customer, service, profile);
  }
  if (rc != TARVEX_OK) return rc;
  *out = policy.release();
  return TARVEX_OK;
}

}  // extern "C"
