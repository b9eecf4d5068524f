// Policy records built from lists of strings, for the policy tests.
#ifndef TARVEX_TESTS_POLICY_POLICIES_H
#define TARVEX_TESTS_POLICY_POLICIES_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/internal.h"
#include "support.h"

namespace tarvex::test {

using Strings = std::vector<std::string>;
// A list that is absent (no array record at all) when empty-optional.
using List = std::optional<Strings>;

using PolicyPtr = tarvex::Ptr<tarvex_policy>;
using SetPtr = tarvex::Ptr<tarvex_policy_set>;

// An array record holding the strings; an empty list gives an empty record.
inline tarvex_array *make_array(const Strings &strings) {
  if (strings.empty()) return tarvex::make_record<tarvex_array>().release();
  std::vector<const char *> pointers;
  for (const std::string &s : strings) pointers.push_back(s.c_str());
  tarvex_array *filled = nullptr;
  EXPECT_EQ(tarvex_alloc_array(pointers.data(), pointers.size(), &filled), TARVEX_OK);
  return filled;
}

// Fills a policy record in place (for records stored one after the other).
inline void fill_policy(tarvex_policy *policy, const List &permissions, const List &scopes) {
  policy->permissions = permissions ? make_array(*permissions) : nullptr;
  policy->scopes = scopes ? make_array(*scopes) : nullptr;
}

inline PolicyPtr make_policy(const List &permissions, const List &scopes) {
  PolicyPtr policy = tarvex::make_record<tarvex_policy>();
  fill_policy(policy.get(), permissions, scopes);
  return policy;
}

struct PolicyLists {
  Strings permissions;
  Strings scopes;
};

// A set of granted policies; an empty list of policies gives no set.
inline SetPtr make_set(const std::vector<PolicyLists> &policies) {
  if (policies.empty()) return nullptr;
  SetPtr set = tarvex::make_record<tarvex_policy_set>();
  set->policies =
      static_cast<tarvex_policy *>(tarvex_zero_alloc(policies.size() * sizeof(tarvex_policy)));
  set->count = policies.size();
  for (size_t i = 0; i < policies.size(); ++i) {
    fill_policy(&set->policies[i], policies[i].permissions, policies[i].scopes);
  }
  return set;
}

// Required policies stored one after the other, as the checks take them.
class PolicyList {
 public:
  explicit PolicyList(const std::vector<std::pair<List, List>> &policies)
      : policies_(policies.size()) {
    for (size_t i = 0; i < policies.size(); ++i) {
      fill_policy(&policies_[i], policies[i].first, policies[i].second);
    }
  }
  ~PolicyList() {
    for (tarvex_policy &p : policies_) tarvex_reset_policy(&p);
  }
  PolicyList(const PolicyList &) = delete;
  PolicyList &operator=(const PolicyList &) = delete;
  const tarvex_policy *data() const { return policies_.data(); }
  uint64_t count() const { return policies_.size(); }

 private:
  std::vector<tarvex_policy> policies_;
};

inline Strings strings_of(const tarvex_array *array) {
  Strings out;
  if (array == nullptr) return out;
  for (uint64_t i = 0; i < array->count; ++i) out.push_back(str(array->items[i]));
  return out;
}

inline std::vector<PolicyLists> lists_of(const tarvex_policy_set *set) {
  std::vector<PolicyLists> out;
  if (set == nullptr) return out;
  for (uint64_t i = 0; i < set->count; ++i) {
    out.push_back({strings_of(set->policies[i].permissions), strings_of(set->policies[i].scopes)});
  }
  return out;
}

inline bool operator==(const PolicyLists &a, const PolicyLists &b) {
  return a.permissions == b.permissions && a.scopes == b.scopes;
}

}  // namespace tarvex::test

#endif
