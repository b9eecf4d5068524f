// Access checks asked for more than the policy service grants: another
// customer, another service, permissions and scopes of another customer, a
// permission beside a granted one. Each row runs synchronously and
// asynchronously and must give the same outcome and the same request.
#include <string>
#include <vector>

#include "attacks.h"

namespace tarvex::test {
namespace {

// The shape holds its two allocated arrays only while tarvex_required_policy reads them and is
// reset once that call returns; the caller owns the result. Failures are reported with EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
tarvex::Ptr<tarvex_policy> policy(const std::vector<const char *> &permissions,
                                  const std::vector<const char *> &scopes) {
  tarvex_policy shape{};
  tarvex::Ptr<tarvex_policy> required;
  EXPECT_EQ(tarvex_alloc_array(permissions.data(), permissions.size(), &shape.permissions),
            TARVEX_OK);
  EXPECT_EQ(tarvex_alloc_array(scopes.data(), scopes.size(), &shape.scopes), TARVEX_OK);
  EXPECT_EQ(tarvex_required_policy(&shape, nullptr, nullptr, nullptr, tarvex::out(required)),
            TARVEX_OK);
  tarvex_reset_policy(&shape);
  return required;
}

using AccessAttacks = Attacks;

// The first row is the control: were it denied, the denials after it would prove nothing. A denial
// is a normal answer, so each row expects TARVEX_OK from the call and finds the decision in
// status.
TEST_F(AccessAttacks, AccessBeyondWhatIsGrantedIsDenied) {
  // The stub grants "QX:acme:orders:read" in "QX:acme:*" to the service
  // orders and the administrators u-admin and u-custom, for acme only.
  struct Row {
    const char *why;
    // Each row sets exactly one of user and service and leaves the other null, so a query names a
    // single subject.
    const char *customer, *user, *service;
    std::vector<const char *> permissions, scopes;
    uint32_t status;
  };
  // The acmex row keeps the customer acme but asks in "QX:acmex:*", which a comparison stopping at
  // the prefix "QX:acme" would let through; the longer permission tries the same behind
  // "QX:acme:orders:read". The row with read and write shows that one permission without a grant
  // denies the whole list.
  const Row rows[] = {
      {"the granted permission",
       "acme",
       nullptr,
       "orders",
       {"QX:acme:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_GRANTED},
      {"the same for another customer",
       "globex",
       nullptr,
       "orders",
       {"QX:acme:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
      {"another customer's permission",
       "acme",
       nullptr,
       "orders",
       {"QX:globex:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
      {"another customer's scope",
       "acme",
       nullptr,
       "orders",
       {"QX:acme:orders:read"},
       {"QX:globex:*"},
       TARVEX_ACCESS_DENIED},
      {"a customer whose name begins with the granted one",
       "acme",
       nullptr,
       "orders",
       {"QX:acmex:orders:read"},
       {"QX:acmex:*"},
       TARVEX_ACCESS_DENIED},
      {"a permission beside the granted one",
       "acme",
       nullptr,
       "orders",
       {"QX:acme:orders:read", "QX:acme:orders:write"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
      {"a longer permission",
       "acme",
       nullptr,
       "orders",
       {"QX:acme:orders:read:all"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
      {"another service",
       "acme",
       nullptr,
       "shop",
       {"QX:acme:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
      {"an administrator of acme",
       "acme",
       "u-admin",
       nullptr,
       {"QX:acme:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_GRANTED},
      {"an administrator of acme for globex",
       "globex",
       "u-admin",
       nullptr,
       {"QX:acme:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
      {"an administrator of globex for acme",
       "acme",
       "u-globex",
       nullptr,
       {"QX:acme:orders:read"},
       {"QX:acme:*"},
       TARVEX_ACCESS_DENIED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    tarvex::Ptr<tarvex_policy> required = policy(row.permissions, row.scopes);
    tarvex_access_query query{};
    query.customer = row.customer;
    query.user = row.user;
    query.service = row.service;
    std::vector<Access> outcomes;
    std::vector<std::vector<std::string>> seen;
    for (Form form : kBothForms) {
      SCOPED_TRACE(form_name(form));
      // With the caches left filled, the second form could be answered from the first one's result
      // and would send no request to compare.
      fresh();
      outcomes.push_back(host_->check_access(form, required.get(), 1, query));
      seen.push_back(StubHost::take_requests());
      // Ends the test on a mismatch, because the next check indexes the first request.
      ASSERT_EQ(seen.back().size(), 1u);
      // The search starts at 5, just past "POST ", so it finds the space behind the target; for
      // acme this leaves "POST /policysets/acme/policysets/query".
      EXPECT_EQ(seen.back()[0].substr(0, seen.back()[0].find(' ', 5)),
                std::string("POST /policysets/") + row.customer + "/policysets/query");
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(outcomes[0].rc, TARVEX_OK);
    EXPECT_EQ(outcomes[0].status, row.status);
  }
}

}  // namespace
}  // namespace tarvex::test
