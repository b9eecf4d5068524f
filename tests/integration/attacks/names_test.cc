// Names that would change a request's path if they were pasted into it:
// "/", "?", "#", "%", dot segments and control characters in the service,
// instance, customer and user fields. Each must stay inside its one path
// segment or query value, as sent by the library and as received by the
// stub, synchronously and asynchronously.
#include <string>
#include <vector>

#include "attacks.h"

namespace tarvex::test {
namespace {

const std::vector<std::string> kNames = {
    "a/b", "a?b=c", "a#b", "a%2Fb", "..", ".", "../..", "a\x01z", "a\r\nX-Injected: 1", "a b\t",
};

std::string shown(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A name as the stub writes it into a token's JSON: the library reads claims
// without decoding escapes, so this is the user id it goes on with.
std::string json_written(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Whether sent is the beginning of expected: a stub that cannot route a
// name answers with an error, and the validation ends there.
bool begins(const std::vector<std::string> &expected, const std::vector<std::string> &sent) {
  if (sent.empty() || sent.size() > expected.size()) return false;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != expected[i]) return false;
  }
  return true;
}

// "METHOD target" of each recorded request.
std::vector<std::string> targets(const std::vector<std::string> &requests) {
  std::vector<std::string> out;
  for (const std::string &r : requests) out.push_back(r.substr(0, r.find(' ', 5)));
  return out;
}

class Names : public Attacks {
 protected:
  // Validates value both ways; the requests must be the expected ones, the
  // same in both forms, and the stub must have received each route's last
  // one unchanged.
  Verdict check(const std::string &value, const std::vector<std::string> &expected) {
    std::vector<Verdict> verdicts;
    for (Form form : kBothForms) {
      SCOPED_TRACE(form_name(form));
      fresh();
      verdicts.push_back(validate(form, value));
      const std::vector<std::string> sent = targets(StubHost::take_requests());
      EXPECT_TRUE(begins(expected, sent)) << ::testing::PrintToString(sent);
      received_as_sent(sent);
    }
    EXPECT_EQ(verdicts[0], verdicts[1]) << "the forms disagree";
    return verdicts[0];
  }

  static void received_as_sent(const std::vector<std::string> &sent) {
    for (stub::Route route : stub::all_routes) {
      auto last = attack_server().last_request(route);
      if (!last) continue;
      const std::string received = last->method + " " + last->target;
      bool found = false;
      for (const std::string &s : sent) found = found || s == received;
      EXPECT_TRUE(found) << "the stub received " << shown(received);
    }
  }

  std::vector<std::string> key_with(int field, const std::string &name) const {
    char *key = nullptr;
    EXPECT_EQ(tarvex_parse_autheader(servicekey_header().c_str(), nullptr, &key), TARVEX_OK);
    std::vector<std::string> f = fields(unbase64(take(key)));
    f[field] = name;
    return f;
  }

  static std::string value_of(const std::vector<std::string> &key_text) {
    std::string text;
    for (size_t i = 0; i < key_text.size(); ++i) text += (i ? ";" : "") + key_text[i];
    char *value = nullptr;
    EXPECT_EQ(tarvex_create_autheader(nullptr, base64(text).c_str(), 1, &value), TARVEX_OK);
    return take(value);
  }
};

TEST_F(Names, ServiceAndInstanceNamesStayInTheirSegment) {
  for (const std::string &name : kNames) {
    SCOPED_TRACE("service " + shown(name));
    Verdict v =
        check(value_of(key_with(4, name)),
              {"GET /trust/acme/capabilities/servicekeys", "GET /trust/acme/publickeys/trust",
               "GET /trust/acme/publickeys/" + encoded(name) + "/orders-1"});
    EXPECT_EQ(v.status, TARVEX_STATUS_BAD_SERVICEKEY) << v;
  }
  for (const std::string &name : kNames) {
    SCOPED_TRACE("instance " + shown(name));
    Verdict v =
        check(value_of(key_with(5, name)),
              {"GET /trust/acme/capabilities/servicekeys", "GET /trust/acme/publickeys/trust",
               "GET /trust/acme/publickeys/orders/" + encoded(name)});
    EXPECT_EQ(v.status, TARVEX_STATUS_BAD_SERVICEKEY) << v;
  }
}

TEST_F(Names, CustomerNamesStayInTheirSegment) {
  for (const std::string &name : kNames) {
    SCOPED_TRACE("customer " + shown(name));
    requirement_.customer = name.c_str();
    const std::string c = encoded(name);
    Verdict v = check(
        servicekey_header(),
        {"GET /trust/" + c + "/capabilities/servicekeys", "GET /trust/" + c + "/publickeys/trust",
         "GET /trust/" + c + "/publickeys/orders/orders-1",
         "GET /customers/" + c + "/customers/" + c, "GET /trust/" + c + "/publickeys/billing"});
    EXPECT_TRUE(v.rc != TARVEX_OK || v.status == TARVEX_STATUS_NOT_AUTHORIZED)
        << v << ": no such customer";

    // A member of that customer with a bearer token.
    stub::Token shape;
    shape.user_id = "u-member";
    shape.user = stub::UserContext{"o-1", "", "member@acme", "", {"cust:/vmq/" + name}};
    shape.exp = kNow + 3600;
    requirement_.customer_checks = 2;
    requirement_.include_user = 1;
    v = check(
        "Bearer " + attack_server().mint_token(shape),
        {"GET /trust/" + c + "/publickeys/trust", "POST /trust/" + c + "/tokens/blacklist/query"});
    requirement_.customer_checks = 0;
    requirement_.include_user = 0;
  }
}

TEST_F(Names, UserNamesStayInTheirQueryValue) {
  requirement_.customer_checks = 1;
  for (const std::string &name : kNames) {
    SCOPED_TRACE("user " + shown(name));
    stub::Token shape = admin_token(name, "initech");
    shape.customers_truncated = true;
    Verdict v =
        check("Bearer " + attack_server().mint_token(shape),
              {"GET /trust/acme/publickeys/trust", "POST /trust/acme/tokens/blacklist/query",
               "GET /delegatedadministration/acme/administrators/customers/?id=" +
                   encoded(json_written(name))});
    EXPECT_TRUE(v.rc != TARVEX_OK || v.status == TARVEX_STATUS_NOT_AUTHORIZED) << v;
    if (v.rc == TARVEX_OK) {
      EXPECT_EQ(v.user_id, json_written(name));
    }
  }
}

TEST_F(Names, AccessQueryNamesStayInTheirSegmentAndTheBody) {
  tarvex::Ptr<tarvex_policy> required;
  {
    const char *permissions[] = {"QX:acme:orders:read"};
    const char *scopes[] = {"QX:acme:*"};
    tarvex_policy shape{};
    ASSERT_EQ(tarvex_alloc_array(permissions, 1, &shape.permissions), TARVEX_OK);
    ASSERT_EQ(tarvex_alloc_array(scopes, 1, &shape.scopes), TARVEX_OK);
    ASSERT_EQ(tarvex_required_policy(&shape, nullptr, nullptr, nullptr, tarvex::out(required)),
              TARVEX_OK);
    tarvex_reset_policy(&shape);
  }
  for (const std::string &name : kNames) {
    SCOPED_TRACE("names " + shown(name));
    tarvex_access_query query{};
    query.customer = name.c_str();
    query.user = name.c_str();
    query.service = name.c_str();
    query.instance = name.c_str();
    std::vector<Access> outcomes;
    for (Form form : kBothForms) {
      SCOPED_TRACE(form_name(form));
      fresh();
      outcomes.push_back(host_->check_access(form, required.get(), 1, query));
      const std::vector<std::string> sent = StubHost::take_requests();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(targets(sent)[0], "POST /policysets/" + encoded(name) + "/policysets/query");
      received_as_sent(targets(sent));
      // A stub that cannot route the customer's segment answers 404 unrecorded.
      auto received = attack_server().last_request(stub::Route::policies);
      if (received) {
        EXPECT_EQ("POST " + received->target + " " + received->body, sent[0])
            << "the body arrived as sent";
      }
      for (unsigned char c : sent[0]) {
        EXPECT_GE(c, 0x20) << "a control byte left unescaped in the request";
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_TRUE(outcomes[0].rc != TARVEX_OK || outcomes[0].status == TARVEX_ACCESS_DENIED);
  }
}

}  // namespace
}  // namespace tarvex::test
