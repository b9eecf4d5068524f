// Hostile service keys against a real host: replays (also from many threads
// at once), keys at the edges of their age, signatures stripped, cut and
// respelled, keys and requests changed after signing, a bearer token behind
// a bad service key, and proofs of the wrong keys. Every row runs
// synchronously and asynchronously and must give the same verdict and the
// same requests.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attacks.h"

namespace tarvex::test {
namespace {

// The fields of the key text inside an Authorization value, and back.
std::vector<std::string> key_fields(const std::string &value) {
  // Undoes value_of: the header is parsed, the key taken out of it is base64-decoded, and the text
  // is split into its fields. The check is an EXPECT because an ASSERT returns without a value and
  // so cannot stand in a function that returns one; after a failed parse the code still goes on to
  // decode.
  char *key = nullptr;
  EXPECT_EQ(tarvex_parse_autheader(value.c_str(), nullptr, &key), TARVEX_OK);
  return fields(unbase64(take(key)));
}

// Joins the fields with ";", so {"not", "a", "key", "x"} becomes "not;a;key;x" before it is
// encoded. An empty field keeps its separators: a stripped signature leaves the later fields at
// their indexes. Nothing is signed here, so an edited field keeps the signature made for the old
// text.
std::string value_of(const std::vector<std::string> &key_text, const std::string &bearer = {}) {
  std::string text;
  for (size_t i = 0; i < key_text.size(); ++i) text += (i ? ";" : "") + key_text[i];
  char *value = nullptr;
  // An empty bearer is passed as null, which asks for a header with the service key alone.
  EXPECT_EQ(tarvex_create_autheader(bearer.empty() ? nullptr : bearer.c_str(), base64(text).c_str(),
                                    1, &value),
            TARVEX_OK);
  return take(value);
}

// Fields of the current layout.
enum { kAlgorithm, kTime, kNonce, kSignature, kService, kInstance };

// What a validation asks for by the time it can check a signature of orders/orders-1. Rows that
// end at the signature expect exactly this list; the accepted key goes on to the customer lookup.
// Rows that change the service or the instance reuse the first two entries and replace the third.
const std::vector<std::string> kKeysOfOrders = {"GET /trust/acme/capabilities/servicekeys",
                                                "GET /trust/acme/publickeys/trust",
                                                "GET /trust/acme/publickeys/orders/orders-1"};

// Gives the tests one comparison of the two forms, so a table row states a single expected verdict
// and a single request list for both.
class ServiceKeyAttacks : public Attacks {
 protected:
  // Runs value both ways from empty caches; expects the same verdict and the
  // same requests, and gives the synchronous ones.
  Verdict both_ways(const std::function<std::string()> &make,
                    std::vector<std::string> *requests = nullptr) {
    std::vector<Verdict> verdicts;
    std::vector<std::vector<std::string>> seen;
    for (Form form : kBothForms) {
      SCOPED_TRACE(form_name(form));
      fresh();
      // make is a function and not a ready header, so that each form validates a key made for it
      // after fresh(). One header shared by both runs would be a replay in the second. The
      // recorded requests are taken right after each run, which keeps the two lists apart.
      verdicts.push_back(validate(form, make()));
      seen.push_back(StubHost::take_requests());
    }
    EXPECT_EQ(verdicts[0], verdicts[1]) << "the forms disagree";
    EXPECT_EQ(seen[0], seen[1]) << "the forms asked differently";
    if (requests != nullptr) *requests = seen[0];
    return verdicts[0];
  }
};

TEST_F(ServiceKeyAttacks, ChangedStrippedCutAndRespelledKeysAreRejected) {
  using Change = std::function<void(std::vector<std::string> &)>;
  // A row with an error in rc expects status 0 and no identity. A rejected key is different: the
  // call itself succeeds and the status carries the rejection.
  struct Row {
    const char *why;
    Change change;
    tarvex_result rc;
    uint32_t status;
    std::vector<std::string> requests;
  };
  auto set = [](int field, std::string text) {
    // Both values are captured by copy, because the returned function runs long after set has
    // returned.
    return [field, text](std::vector<std::string> &f) { f[field] = text; };
  };
  auto with_signature = [](std::function<std::string(std::string)> respell) {
    return [respell](std::vector<std::string> &f) { f[kSignature] = respell(f[kSignature]); };
  };
  // The signature rows differ by whether the text is still base64. A 256-byte signature, for
  // example, is 344 characters: cut by four it has 340, still whole groups of four, so it decodes
  // and is rejected as a bad key. Cut by one it has 343, which does not decode and ends in an
  // error. Reversing moves any "=" padding to the front.
  const Row rows[] = {
      {"untouched",
       [](std::vector<std::string> &) {},
       TARVEX_OK,
       TARVEX_STATUS_ACCEPTED,
       {kKeysOfOrders[0], kKeysOfOrders[1], kKeysOfOrders[2],
        "GET /customers/acme/customers/acme"}},
      {"signature stripped", set(kSignature, ""), TARVEX_OK, TARVEX_STATUS_BAD_SERVICEKEY,
       kKeysOfOrders},
      {"signature cut to its first half",
       with_signature([](std::string s) { return s.substr(0, s.size() / 2); }), TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY, kKeysOfOrders},
      {"signature without its last four characters",
       with_signature([](std::string s) { return s.substr(0, s.size() - 4); }), TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY, kKeysOfOrders},
      // A signature that is no base64 text fails its verification: the
      // validation ends with that failure, before the key's age and nonce.
      {"signature in the URL-safe alphabet", with_signature([](std::string s) {
         // The length stays the same and just two characters of the alphabet are swapped, so the
         // row tests that the decoder takes the standard alphabet and not both.
         for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return s;
       }),
       TARVEX_ERR_BAD_ARGUMENT, 0, kKeysOfOrders},
      {"signature without its last character",
       with_signature([](std::string s) { return s.substr(0, s.size() - 1); }),
       TARVEX_ERR_BAD_ARGUMENT, 0, kKeysOfOrders},
      {"signature in other letter case", with_signature([](std::string s) {
         // Digits, "+", "/" and "=" pass through unchanged, so the text remains well-formed base64
         // but stands for other bytes. That is why this row expects a rejected key where the
         // URL-safe row expects an error.
         for (char &c : s) c = islower(c) ? toupper(c) : tolower(c);
         return s;
       }),
       TARVEX_OK, TARVEX_STATUS_BAD_SERVICEKEY, kKeysOfOrders},
      {"signature reversed",
       with_signature([](std::string s) { return std::string(s.rbegin(), s.rend()); }),
       TARVEX_ERR_BAD_ARGUMENT, 0, kKeysOfOrders},
      {"time stamp moved by a second after signing",
       [](std::vector<std::string> &f) { f[kTime] = std::to_string(std::stoll(f[kTime]) - 1); },
       TARVEX_OK, TARVEX_STATUS_BAD_SERVICEKEY, kKeysOfOrders},
      {"nonce changed after signing", set(kNonce, std::string(32, 'a')), TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY, kKeysOfOrders},
      {"legacy algorithm named over a current signature", set(kAlgorithm, "QX-RSA-SHA256"),
       TARVEX_OK, TARVEX_STATUS_BAD_SERVICEKEY, kKeysOfOrders},
      {"instance changed: the keys of another instance",
       set(kInstance, "orders-2"),
       TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY,
       {kKeysOfOrders[0], kKeysOfOrders[1], "GET /trust/acme/publickeys/orders/orders-2"}},
      {"service changed to one of the same profile",
       [](std::vector<std::string> &f) {
         // The instance is the last field, so pop_back leaves a key of five fields that names a
         // service without an instance. The key request then ends at the service name.
         f[kService] = "shop";
         f.pop_back();
       },
       TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY,
       {kKeysOfOrders[0], kKeysOfOrders[1], "GET /trust/acme/publickeys/shop"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::string> requests;
    Verdict verdict = both_ways(
        [&] {
          std::vector<std::string> f = key_fields(servicekey_header());
          // The changes index the fields by the enum above, which holds only for a key of six
          // fields.
          EXPECT_EQ(f.size(), 6u);
          row.change(f);
          return value_of(f);
        },
        &requests);
    EXPECT_EQ(verdict.rc, row.rc) << verdict;
    // An identity is expected exactly when the call succeeds, so also for a rejected key.
    EXPECT_EQ(verdict.identity, row.rc == TARVEX_OK) << verdict;
    EXPECT_EQ(verdict.status, row.status) << verdict;
    EXPECT_EQ(requests, row.requests);
  }
}

TEST_F(ServiceKeyAttacks, ARequestChangedAfterSigningIsRejected) {
  struct Row {
    const char *why;
    const char *url;  // the URL the receiving service saw
  };
  // The signature covers the URL as written, not what it means. "%34%32" decodes to "42" and host
  // names ignore case, so those two rows name the same resource as the signed URL and must be
  // rejected all the same.
  const Row rows[] = {
      {"another path", "https://billing.example.test/v1/invoices/43?expand=lines"},
      {"a query added", "https://billing.example.test/v1/invoices/42?expand=lines&all=1"},
      {"a fragment added", "https://billing.example.test/v1/invoices/42?expand=lines#x"},
      {"the path percent-encoded", "https://billing.example.test/v1/invoices/%34%32?expand=lines"},
      {"the host in upper case", "https://BILLING.example.test/v1/invoices/42?expand=lines"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::string> requests;
    Verdict verdict = both_ways(
        [&] {
          // Signing and validation both read request_. The signed URL has to be set again first,
          // because the run of the other form left row.url there; the switch after signing makes
          // the validation see the changed URL.
          request_.url = const_cast<char *>(kUrl);
          std::string value = servicekey_header();
          request_.url = const_cast<char *>(row.url);
          return value;
        },
        &requests);
    request_.url = const_cast<char *>(kUrl);
    EXPECT_EQ(verdict.rc, TARVEX_OK);
    EXPECT_EQ(verdict.status, TARVEX_STATUS_BAD_SERVICEKEY);
    EXPECT_EQ(requests, kKeysOfOrders);
    // Bad signature, age and nonce share one status, so the log message is what shows which check
    // rejected the key.
    EXPECT_TRUE(log_.contains("Rejecting service key with invalid signature."));
  }
}

TEST_F(ServiceKeyAttacks, KeysAtTheEdgesOfTheirAge) {
  struct Row {
    const char *why;
    uint32_t max_age, clock_skew;
    time_t made;  // when the caller made the key, relative to its use
    uint32_t status;
  };
  // Both ends of the range are inclusive: a key passes from max_age plus skew in the past to skew
  // in the future. With 1800 and 300 that is -2100 to 300, so -2101 and 301 fail. With 0 and 0
  // only a key made in the same second passes.
  const Row rows[] = {
      {"old by max_age and the skew", 1800, 300, -2100, TARVEX_STATUS_ACCEPTED},
      {"a second older", 1800, 300, -2101, TARVEX_STATUS_BAD_SERVICEKEY},
      {"ahead by the skew", 1800, 300, 300, TARVEX_STATUS_ACCEPTED},
      {"a second further ahead", 1800, 300, 301, TARVEX_STATUS_BAD_SERVICEKEY},
      {"no skew: old by max_age", 1800, 0, -1800, TARVEX_STATUS_ACCEPTED},
      {"no skew: a second older", 1800, 0, -1801, TARVEX_STATUS_BAD_SERVICEKEY},
      {"no skew: a second ahead", 1800, 0, 1, TARVEX_STATUS_BAD_SERVICEKEY},
      {"no age at all: made now", 0, 0, 0, TARVEX_STATUS_ACCEPTED},
      {"no age at all: a second old", 0, 0, -1, TARVEX_STATUS_BAD_SERVICEKEY},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    tarvex_servicekey_requirement requirement{row.max_age, row.clock_skew};
    ASSERT_EQ(tarvex_config(host_->context(), TARVEX_CONFIG_SERVICEKEY_REQUIREMENT, &requirement),
              TARVEX_OK);
    std::vector<std::string> requests;
    Verdict verdict = both_ways(
        [&] {
          // The key is stamped with the clock at signing, so the clock is moved for that one call
          // and put back before the validation. Without the second set_clock the key would have
          // age zero and pass in each row.
          tarvex::testing::set_clock(kNow + row.made);
          const std::string value = servicekey_header();
          tarvex::testing::set_clock(kNow);
          return value;
        },
        &requests);
    EXPECT_EQ(verdict.rc, TARVEX_OK);
    EXPECT_EQ(verdict.status, row.status);
  }
  EXPECT_TRUE(log_.contains("Rejecting service key with expired signature."));
}

// The nonce record ended in the very second in which the key was still
// accepted for the last time, so a replay in that second got through.
TEST_F(ServiceKeyAttacks, AReplayInTheLastSecondOfTheKeysValidityIsRejected) {
  struct Row {
    const char *why;
    uint32_t max_age, clock_skew;
    time_t made;      // when the caller made the key, relative to its first use
    time_t replayed;  // when it is presented again
  };
  // replayed is made + max_age + clock_skew, the last second in which the age check still passes:
  // 0 + 1800 + 300 = 2100, 300 + 2100 = 2400, -100 + 2100 = 2000. In that second the nonce record
  // alone can reject the key.
  const Row rows[] = {
      {"made at its first use", 1800, 300, 0, 2100},
      {"made ahead of the clock by the skew", 1800, 300, 300, 2400},
      {"made 100 seconds before its first use", 1800, 300, -100, 2000},
      {"no skew", 600, 0, 0, 600},
      {"no age and no skew", 0, 0, 0, 0},
  };
  for (const Row &row : rows) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(row.why) + ", " + form_name(form));
      fresh();
      tarvex_servicekey_requirement requirement{row.max_age, row.clock_skew};
      ASSERT_EQ(tarvex_config(host_->context(), TARVEX_CONFIG_SERVICEKEY_REQUIREMENT, &requirement),
                TARVEX_OK);
      tarvex::testing::set_clock(kNow + row.made);
      const std::string value = servicekey_header();
      tarvex::testing::set_clock(kNow);
      // The first use must be accepted, or the next one would not be a replay; hence an ASSERT.
      ASSERT_EQ(validate(form, value).status, TARVEX_STATUS_ACCEPTED);
      tarvex::testing::set_clock(kNow + row.replayed);
      // Cleared so that the message found below comes from the second use.
      log_.clear();
      Verdict again = validate(form, value);
      EXPECT_EQ(again.rc, TARVEX_OK);
      EXPECT_EQ(again.status, TARVEX_STATUS_BAD_SERVICEKEY);
      EXPECT_TRUE(log_.contains("Rejecting service key with invalid nonce."))
          << "rejected as a replay, not for its age";
      // A second later the key itself is too old.
      tarvex::testing::set_clock(kNow + row.replayed + 1);
      // Cleared again, since the status is the same as for the replay and only a new message shows
      // that the age check has taken over. In the first row the nonce rejects at 2100 and the age
      // at 2101.
      log_.clear();
      EXPECT_EQ(validate(form, value).status, TARVEX_STATUS_BAD_SERVICEKEY);
      EXPECT_TRUE(log_.contains("Rejecting service key with expired signature."));
    }
  }
}

TEST_F(ServiceKeyAttacks, AKeyReplayedFromManyThreadsIsAcceptedOnceInThreads) {
  // Half the threads validate synchronously, half asynchronously, each run
  // with and without the answers already cached.
  constexpr int kThreads = 24;
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "answers cached" : "nothing cached");
    fresh();
    if (cached) {
      // Fills the caches with a different key. The key shared by the threads is made afterwards,
      // so its nonce is still unused when they start.
      ASSERT_EQ(validate(Form::kSync, servicekey_header()).status, 0u);
    }
    const std::string value = servicekey_header();
    // Errors are counted apart from rejections, so that a thread that failed for another reason
    // cannot pass as a rejected replay. The three counts add up to the 24 threads: 1, 23 and 0.
    std::atomic<int> accepted{0}, rejected{0}, other{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by copy because the loop changes it while the threads run. The rest is
      // captured by reference, which holds because the threads are joined before these locals go
      // out of scope. The threads spin on go so that they start validating close together, not in
      // the order of their creation.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        Verdict v = validate(i % 2 == 0 ? Form::kSync : Form::kAsync, value);
        if (v.rc == TARVEX_OK && v.status == TARVEX_STATUS_ACCEPTED) {
          accepted++;
        } else if (v.rc == TARVEX_OK && v.status == TARVEX_STATUS_BAD_SERVICEKEY) {
          rejected++;
        } else {
          other++;
        }
      });
    }
    go.store(true);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(rejected.load(), kThreads - 1);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST_F(ServiceKeyAttacks, ABearerTokenBehindAnInvalidServiceKeyIsNotExamined) {
  // The token is a valid administrator's, so if it were examined its claims would show in the
  // verdict.
  const std::string token = attack_server().mint_token(admin_token("u-admin", "acme"));
  struct Row {
    const char *why;
    std::function<std::string()> value;
    std::vector<std::string> requests;
  };
  const Row rows[] = {
      {"a service key with a stripped signature",
       [&] {
         std::vector<std::string> f = key_fields(servicekey_header());
         f[kSignature] = "";
         return value_of(f, token);
       },
       kKeysOfOrders},
      {"a service key that does not decode",
       [&] {
         // Encodes cleanly as base64 but has four fields that form no key, so it is rejected
         // before any key is requested.
         return value_of({"not", "a", "key", "x"}, token);
       },
       {}},
      {"a replayed service key", [&] { return servicekey_header(token); }, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    // The row is recognized by its text: whoever rewords it in the table must reword it here too,
    // or the first use is skipped.
    const bool replay = std::string(row.why) == "a replayed service key";
    std::vector<Verdict> verdicts;
    std::vector<std::vector<std::string>> seen;
    for (Form form : kBothForms) {
      SCOPED_TRACE(form_name(form));
      fresh();
      const std::string value = row.value();
      if (replay) {
        // The first use rightly examines the token. Its recorded requests and the stub's counters
        // are therefore cleared, so that the checks below count the replay alone.
        ASSERT_EQ(validate(form, value).status, TARVEX_STATUS_ACCEPTED) << "first use";
        StubHost::take_requests();
        attack_server().reset_stats();
      }
      verdicts.push_back(validate(form, value));
      seen.push_back(StubHost::take_requests());
      EXPECT_EQ(seen.back(), row.requests);
      EXPECT_EQ(attack_server().requests(stub::Route::trust_blacklist), 0u) << "token examined";
      EXPECT_EQ(attack_server().requests(stub::Route::policies), 0u) << "token examined";
    }
    EXPECT_EQ(verdicts[0], verdicts[1]);
    EXPECT_EQ(verdicts[0].rc, TARVEX_OK);
    EXPECT_EQ(verdicts[0].status, TARVEX_STATUS_BAD_SERVICEKEY);
    EXPECT_EQ(verdicts[0].user_id, "<null>") << "no claim of the token taken";
    EXPECT_EQ(verdicts[0].admin_access, 0u);
  }
}

TEST_F(ServiceKeyAttacks, ProofsOfOtherKeysAreRefused) {
  // Only the synchronous validation takes a proof.
  stub::ProofOptions options;
  options.customer = "acme";
  // The proof names the same service and instance as the caller's key. The rows below depart from
  // it one point at a time.
  const std::string own = attack_server().mint_proof("orders", "orders-1", options);
  // An impostor's key, and the caller's proof changed to publish it.
  const stub::KeyPair impostor = stub::pooled_key(2048, 7);
  // Claims the same service and instance as the real caller and differs in its private key alone,
  // so nothing but the signature can give it away.
  tarvex::Ptr<tarvex_context> impostor_caller =
      StubHost::caller("orders", "orders-1", impostor.private_key);
  auto changed = [&](const std::function<void(nlohmann::ordered_json &)> &change) {
    // Edits the signed proof and encodes it again without signing it anew. ordered_json keeps the
    // members in their order, where plain json would sort them by name and change more of the text
    // than the edit.
    nlohmann::ordered_json proof = nlohmann::ordered_json::parse(unbase64(own));
    change(proof);
    return base64(proof.dump());
  };
  struct Row {
    const char *why;
    std::string proof;
    bool impostor;  // the service key is the impostor's
    tarvex_result rc;
    uint32_t status;
  };
  const Row rows[] = {
      {"the caller's own proof", own, false, TARVEX_OK, TARVEX_STATUS_ACCEPTED},
      {"the caller's own proof with an impostor's service key", own, true, TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY},
      {"a proof for another service", attack_server().mint_proof("shop", {}, options), false,
       TARVEX_ERR_PROOF_MISMATCH, 0},
      {"a proof for another instance", attack_server().mint_proof("orders", {}, options), false,
       TARVEX_ERR_PROOF_MISMATCH, 0},
      {"a proof with a thumbprint of no Trust key",
       [&] {
         // A copy, so that the options shared by the other rows keep their values.
         stub::ProofOptions o = options;
         o.thumbprint = "no-such-thumbprint";
         return attack_server().mint_proof("orders", "orders-1", o);
       }(),
       false, TARVEX_ERR_PROOF_SIGNATURE, 0},
      {"a proof signed by the caller instead of the Trust service",
       [&] {
         // The signing key is a genuine one of the caller's service, so the proof is refused for
         // who signed it and not for a malformed signature.
         stub::ProofOptions o = options;
         o.signing_key =
             stub::service_keys(attack_server().scenario(), "orders", "orders-1")[0].private_key;
         return attack_server().mint_proof("orders", "orders-1", o);
       }(),
       false, TARVEX_ERR_PROOF_SIGNATURE, 0},
      {"the proof's keys swapped for an impostor's after signing",
       changed([&](nlohmann::ordered_json &p) {
         // The row's service key is signed by the impostor and would match this list, so the
         // proof's own signature is the only thing in its way. The error expected is therefore the
         // proof's, not a rejected service key.
         p["publicKeys"]["items"] = nlohmann::ordered_json::array({impostor.public_key});
       }),
       true, TARVEX_ERR_PROOF_SIGNATURE, 0},
      {"an impostor's key added to the proof's keys after signing",
       changed([&](nlohmann::ordered_json &p) {
         p["publicKeys"]["items"].push_back(impostor.public_key);
       }),
       true, TARVEX_ERR_PROOF_SIGNATURE, 0},
      {"the proof's profile changed after signing",
       changed([](nlohmann::ordered_json &p) { p["publicKeys"]["serviceProfile"] = "wholesale"; }),
       false, TARVEX_ERR_PROOF_SIGNATURE, 0},
      {"the proof made multi-tenant after signing",
       changed([](nlohmann::ordered_json &p) { p["publicKeys"]["isMultiTenantService"] = true; }),
       false, TARVEX_ERR_PROOF_SIGNATURE, 0},
      {"the proof's expiration moved after signing", changed([](nlohmann::ordered_json &p) {
         // One day later, in seconds.
         p["expiration"] = p["expiration"].get<int64_t>() + 86400;
       }),
       false, TARVEX_ERR_PROOF_SIGNATURE, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    fresh();
    const std::string value =
        row.impostor ? StubHost::header(impostor_caller.get(), request_) : servicekey_header();
    Verdict v = validate(Form::kSync, value, row.proof.c_str());
    EXPECT_EQ(v.rc, row.rc) << v;
    EXPECT_EQ(v.identity, row.rc == TARVEX_OK);
    // Error rows carry status 0, which is not compared.
    if (row.rc == TARVEX_OK) {
      EXPECT_EQ(v.status, row.status);
    }
    EXPECT_EQ(attack_server().requests(stub::Route::trust_publickeys), 1u)
        << "only the Trust keys, never the caller's published ones";
    // A refused proof leaves nothing behind for the next validation.
    if (row.rc != TARVEX_OK) {
      attack_server().reset_stats();
      // Now without a proof: the impostor's key has to be judged by the published keys, which do
      // not include it. Had a refused proof left its keys in the cache, the two rows that carry
      // the impostor's key would be accepted here.
      EXPECT_EQ(validate(Form::kSync, StubHost::header(impostor_caller.get(), request_)).status,
                TARVEX_STATUS_BAD_SERVICEKEY)
          << "the impostor's key was cached from the proof";
    }
  }
}

}  // namespace
}  // namespace tarvex::test
