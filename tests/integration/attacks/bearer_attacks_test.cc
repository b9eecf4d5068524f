// Hostile bearer tokens against a real host: other signing algorithms,
// signatures stripped, cut and respelled, tokens changed after signing,
// revoked tokens, tokens of other customers, custom administrators where
// they are not allowed, and a compressed group claim that would inflate to
// gigabytes. Every row runs synchronously and asynchronously and must give
// the same verdict and the same requests.
#include <zlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "attacks.h"
#include "bearer/claims.h"

namespace tarvex::test {
namespace {

// Requests are compared as exact ordered lists, so they show how far a validation got: none when
// the token is refused on its form or algorithm, the keys alone when it fails at the signature,
// and the blacklist query after that.
const std::vector<std::string> kKeysAndBlacklist = {"GET /trust/acme/publickeys/trust",
                                                    "POST /trust/acme/tokens/blacklist/query"};
const std::vector<std::string> kKeys = {"GET /trust/acme/publickeys/trust"};

// Only the group "cust:/vmq/" plus the customer varies. A token for globex therefore differs from
// one for acme in its membership and not in its user or principal.
stub::Token member_token(const std::string &customer) {
  stub::Token t;
  t.user_id = "u-member";
  t.principal = "member@acme.example";
  t.user = stub::UserContext{"o-1", "", "member@acme", "", {"cust:/vmq/" + customer}};
  t.exp = kNow + 3600;
  return t;
}

std::vector<std::string> segments(const std::string &token) {
  // Starting with one empty part keeps empty segments: "a.b." gives "a", "b" and "", and n dots
  // always give n + 1 parts. Thus joined restores the exact text, and a row changes nothing but
  // what it means to change.
  std::vector<std::string> out(1);
  for (char c : token) {
    if (c == '.') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

std::string from_base64url(std::string text) {
  // Maps the two characters in which the alphabets differ, then pads to a multiple of four, so a
  // text of 342 characters gets two "=" before unbase64 sees it.
  for (char &c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return unbase64(text);
}

class BearerAttacks : public Attacks {
 protected:
  void SetUp() override {
    // The base must run first, as the lines after it adjust the requirement it has prepared.
    Attacks::SetUp();
    requirement_.customer_checks = 2;  // a member of the customer
    // Puts the user's claims into the verdict, so that rows can check that a rejected token yields
    // none.
    requirement_.include_user = 1;
  }

  // Runs the Authorization value both ways from empty caches.
  Verdict both_ways(const std::string &value, std::vector<std::string> *requests = nullptr) {
    // Both forms run before anything is compared, each from empty caches, because a cached key set
    // or verdict would shorten the second request list. A disagreement is reported without
    // stopping, and the caller then judges the first form's verdict.
    std::vector<Verdict> verdicts;
    std::vector<std::vector<std::string>> seen;
    for (Form form : kBothForms) {
      SCOPED_TRACE(form_name(form));
      fresh();
      verdicts.push_back(validate(form, value));
      seen.push_back(StubHost::take_requests());
    }
    EXPECT_EQ(verdicts[0], verdicts[1]) << "the forms disagree";
    EXPECT_EQ(seen[0], seen[1]) << "the forms asked differently";
    if (requests != nullptr) {
      // Method and target; the bodies carry the token.
      requests->clear();
      // Both "POST " and "GET /" are five characters long, so a search from 5 skips the space
      // after the method and stops at the one behind the target.
      for (const std::string &r : seen[0]) requests->push_back(r.substr(0, r.find(' ', 5)));
    }
    return verdicts[0];
  }
};

// The name is matched without regard to case but otherwise exactly: "rs256" passes, "RS256 " with
// its trailing space does not. Every refused name expects an empty request list, so the algorithm
// is judged before keys are fetched.
TEST_F(BearerAttacks, OnlyTheConfiguredAlgorithmIsAccepted) {
  struct Row {
    const char *alg;
    uint32_t status;
    std::vector<std::string> requests;
  };
  const Row rows[] = {
      {"RS256", TARVEX_STATUS_ACCEPTED, kKeysAndBlacklist},
      {"rs256", TARVEX_STATUS_ACCEPTED, kKeysAndBlacklist},
      {"Rs256", TARVEX_STATUS_ACCEPTED, kKeysAndBlacklist},
      {"none", TARVEX_STATUS_BAD_BEARER_TOKEN, {}},
      {"HS256", TARVEX_STATUS_BAD_BEARER_TOKEN, {}},
      {"RS512", TARVEX_STATUS_BAD_BEARER_TOKEN, {}},
      {"RS256 ", TARVEX_STATUS_BAD_BEARER_TOKEN, {}},
      {"", TARVEX_STATUS_BAD_BEARER_TOKEN, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string("alg \"") + row.alg + "\"");
    stub::Token shape = member_token("acme");
    shape.alg = row.alg;
    std::vector<std::string> requests;
    Verdict v = both_ways("Bearer " + attack_server().mint_token(shape), &requests);
    EXPECT_EQ(v.rc, TARVEX_OK) << v;
    EXPECT_EQ(v.status, row.status) << v;
    EXPECT_EQ(requests, row.requests);
  }
  // Checked once after the loop, for the log recorder still holds what the HS256 row wrote.
  EXPECT_TRUE(log_.contains("Could not validate the bearer token signing algorithm: HS256."));

  // A header of "none" with the signature left off altogether.
  stub::Token shape = member_token("acme");
  shape.alg = "none";
  std::vector<std::string> parts = segments(attack_server().mint_token(shape));
  // Clears the text but not the dot, so the token keeps three segments and ends in ".".
  parts[2].clear();
  Verdict v = both_ways("Bearer " + joined(parts));
  EXPECT_EQ(v.status, TARVEX_STATUS_BAD_BEARER_TOKEN) << v;
}

TEST_F(BearerAttacks, ChangedStrippedCutAndRespelledTokensAreRejected) {
  using Change = std::function<std::string(std::vector<std::string>)>;
  // Wraps a function on the signature text into a Change on the whole token, leaving header and
  // payload untouched. Each Change takes its segments by value and so cannot affect another row.
  auto signature = [](std::function<std::string(std::string)> respell) -> Change {
    return [respell](std::vector<std::string> p) {
      p[2] = respell(p[2]);
      return joined(p);
    };
  };
  // Minted by the same server, so its signature is genuine but covers another payload.
  const std::string other_token = attack_server().mint_token(member_token("globex"));
  struct Row {
    const char *why;
    Change change;
    // When rc is an error, the row's status of 0 is only a filler and is not compared.
    tarvex_result rc;
    uint32_t status;
    std::vector<std::string> requests;
  };
  // Rows with an empty request list are refused on their spelling alone. Those with kKeys get as
  // far as the signature: cut by two characters, 342 become 340, which decode to 255 bytes instead
  // of 256, so the token is merely bad. Cut by one, 341 is 4 * 85 + 1, a length no base64 text can
  // have, and the call itself fails.
  const Row rows[] = {
      {"untouched", [](std::vector<std::string> p) { return joined(p); }, TARVEX_OK,
       TARVEX_STATUS_ACCEPTED, kKeysAndBlacklist},
      {"signature stripped with its dot",
       [](std::vector<std::string> p) { return p[0] + "." + p[1]; },
       TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       {}},
      {"signature stripped, its dot kept",
       [](std::vector<std::string> p) { return p[0] + "." + p[1] + "."; },
       TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       {}},
      {"signature cut by two characters",
       signature([](std::string s) { return s.substr(0, s.size() - 2); }), TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN, kKeys},
      // A signature segment that does not decode fails the validation.
      {"signature cut by one character: no base64url length",
       signature([](std::string s) { return s.substr(0, s.size() - 1); }), TARVEX_ERR_FAILED, 0,
       kKeys},
      {"signature with padding",
       signature([](std::string s) { return s + "=="; }),
       TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       {}},
      {"signature in the standard alphabet",
       signature([](std::string s) {
         // The reverse of base64url: the bytes stay the same and only the spelling changes, which
         // must be enough for a refusal.
         for (char &c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
         return s;
       }),
       TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       {}},
      {"signature with the unused bits of its last character set",
       signature([](std::string s) {
         // 256 bytes: 342 characters, the last one carrying 4 unused bits.
         EXPECT_EQ(s.size() % 4, 2u);
         static constexpr char kAlphabet[] =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         const size_t value = std::string(kAlphabet).find(s.back());
         // 342 characters carry 2052 bits for 2048 bits of signature, so the last value is a
         // multiple of 16, one of A, Q, g or w. Setting the lowest bit turns "Q" (16) into "R"
         // (17). A lenient decoder would return the same 256 bytes for both, giving one token two
         // spellings.
         s.back() = kAlphabet[value | 1];
         return s;
       }),
       TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       {}},
      {"signature of another token",
       [&](std::vector<std::string> p) {
         p[2] = segments(other_token)[2];
         return joined(p);
       },
       TARVEX_OK, TARVEX_STATUS_BAD_BEARER_TOKEN, kKeys},
      {"payload changed after signing",
       [](std::vector<std::string> p) {
         std::string payload = from_base64url(p[1]);
         const size_t at = payload.find("u-member");
         EXPECT_NE(at, std::string::npos);
         // The replacement has the same eight characters in length, so the JSON stays well formed
         // and the signature is what gives the change away.
         payload.replace(at, 8, "u-admin1");
         p[1] = stub::base64url(payload);
         return joined(p);
       },
       TARVEX_OK, TARVEX_STATUS_BAD_BEARER_TOKEN, kKeys},
      {"header respelled after signing",
       [](std::vector<std::string> p) {
         // The same algorithm is named, so the token passes that check and keys are fetched. It
         // then fails because the signature covers the encoded text and not the meaning of the
         // JSON.
         p[0] = stub::base64url("{\"alg\":\"RS256\", \"typ\":\"JWT\"}");
         return joined(p);
       },
       TARVEX_OK, TARVEX_STATUS_BAD_BEARER_TOKEN, kKeys},
      {"a fourth segment",
       [](std::vector<std::string> p) { return joined(p) + ".AAAA"; },
       TARVEX_OK,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       {}},
  };
  const std::string token = attack_server().mint_token(member_token("acme"));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::string> requests;
    Verdict v = both_ways("Bearer " + row.change(segments(token)), &requests);
    EXPECT_EQ(v.rc, row.rc) << v;
    // A rejected token still yields an identity object that carries the status; it is absent only
    // when the call itself fails.
    EXPECT_EQ(v.identity, row.rc == TARVEX_OK) << v;
    if (row.rc == TARVEX_OK) {
      EXPECT_EQ(v.status, row.status) << v;
      // A status of 0 is taken as accepted here.
      EXPECT_EQ(v.user_id, row.status == 0 ? "u-member" : "<null>") << "no claim of a bad token";
    }
    EXPECT_EQ(requests, row.requests);
  }
}

// Each row sets its own checks and custom-administrator setting, and its request list pins the
// order of the steps. Membership is judged before the blacklist is asked, so a member of globex
// costs only the key request; an administrator of globex is turned away after both. The policy
// query comes last, and only for administrators who are let in.
TEST_F(BearerAttacks, RevokedTokensOtherCustomersAndCustomAdministrators) {
  const std::string revoked = attack_server().mint_token(member_token("acme"));
  attack_server().add_to_blacklist(revoked);
  std::vector<std::string> revoked_padded = segments(revoked);
  // Padding would make the text differ from the blacklisted entry. The row expects a refusal with
  // no request at all, so the respelled token never gets as far as a blacklist lookup.
  revoked_padded[2] += "==";
  // The token lists only initech and says its list is cut short, so acme cannot be ruled out from
  // the token and the DA has to be asked.
  stub::Token truncated_custom = admin_token("u-custom", "initech");
  truncated_custom.customers_truncated = true;
  struct Row {
    const char *why;
    std::string token;
    // 2 asks for a member of the customer, 1 for an administrator.
    uint32_t checks;
    // 0 refuses custom administrators, 1 allows them and -1 leaves it to the context's default,
    // which refuses here.
    int32_t allow_custom_admin;
    uint32_t status;
    // 0 is no administrator access, 1 full and 2 custom.
    uint32_t admin_access;
    std::vector<std::string> requests;
  };
  const std::string da = "GET /delegatedadministration/acme/administrators/customers/?id=u-custom";
  const std::string policies = "POST /policysets/acme/policysets/query";
  const Row rows[] = {
      {"a revoked token", revoked, 2, -1, TARVEX_STATUS_BAD_BEARER_TOKEN, 0, kKeysAndBlacklist},
      {"a revoked token respelled",
       joined(revoked_padded),
       2,
       -1,
       TARVEX_STATUS_BAD_BEARER_TOKEN,
       0,
       {}},
      {"a member of another customer", attack_server().mint_token(member_token("globex")), 2, -1,
       TARVEX_STATUS_NOT_AUTHORIZED, 0, kKeys},
      {"an administrator of another customer",
       attack_server().mint_token(admin_token("u-globex", "globex")), 1, -1,
       TARVEX_STATUS_NOT_AUTHORIZED, 0, kKeysAndBlacklist},
      {"a full administrator",
       attack_server().mint_token(admin_token("u-admin", "acme")),
       1,
       -1,
       TARVEX_STATUS_ACCEPTED,
       1,
       {kKeys[0], kKeysAndBlacklist[1], policies}},
      {"a custom administrator, custom refused",
       attack_server().mint_token(admin_token("u-custom", "acme", "custom")), 1, 0,
       TARVEX_STATUS_NOT_AUTHORIZED, 0, kKeysAndBlacklist},
      {"a custom administrator, the context's default refuses",
       attack_server().mint_token(admin_token("u-custom", "acme", "Custom")), 1, -1,
       TARVEX_STATUS_NOT_AUTHORIZED, 0, kKeysAndBlacklist},
      {"a custom administrator, custom allowed",
       attack_server().mint_token(admin_token("u-custom", "acme", "custom")),
       1,
       1,
       TARVEX_STATUS_ACCEPTED,
       2,
       {kKeys[0], kKeysAndBlacklist[1], policies}},
      {"a custom administrator found at the DA, custom refused",
       attack_server().mint_token(truncated_custom),
       1,
       0,
       TARVEX_STATUS_NOT_AUTHORIZED,
       0,
       {kKeys[0], kKeysAndBlacklist[1], da}},
      {"a custom administrator found at the DA, custom allowed",
       attack_server().mint_token(truncated_custom),
       1,
       1,
       TARVEX_STATUS_ACCEPTED,
       2,
       {kKeys[0], kKeysAndBlacklist[1], da, policies}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    requirement_.customer_checks = row.checks;
    requirement_.allow_custom_admin = row.allow_custom_admin;
    std::vector<std::string> requests;
    Verdict v = both_ways("Bearer " + row.token, &requests);
    EXPECT_EQ(v.rc, TARVEX_OK) << v;
    EXPECT_EQ(v.status, row.status) << v;
    EXPECT_EQ(v.admin_access, row.admin_access) << v;
    EXPECT_EQ(requests, row.requests);
  }
}

// Live bytes of the library's allocations and their peak, from the
// allocation functions' block observer.
class LiveBytes {
 public:
  LiveBytes() {
    // The observer keeps the address of this object, so the object must stay in place until the
    // destructor unregisters it.
    observer_ = {allocated, releasing, this};
    tarvex::testing::observe_blocks(&observer_);
  }
  ~LiveBytes() { tarvex::testing::observe_blocks(nullptr); }
  // Counting starts at construction, so freeing older blocks can take live_ below zero. Peaks
  // therefore mean something only relative to a level, which this sets anew.
  void restart() { peak_.store(live_.load()); }
  // Measured against what is live at the time of the call, not at restart: with a peak of 700 and
  // 150 still held, the rise is 550.
  long long rise() const { return peak_.load() - live_.load(); }
  long long peak() const { return peak_.load(); }
  long long live() const { return live_.load(); }

 private:
  static void allocated(const void *, size_t usable, void *userdata) {
    auto *self = static_cast<LiveBytes *>(userdata);
    // fetch_add returns the value before the addition, so the size is added again to get the new
    // total.
    const long long now =
        self->live_.fetch_add(static_cast<long long>(usable)) + static_cast<long long>(usable);
    long long peak = self->peak_.load();
    // Raises the peak without a lock. A failed exchange reloads peak, and the loop ends once this
    // total is stored or another thread has stored one at least as high.
    while (now > peak && !self->peak_.compare_exchange_weak(peak, now)) {
    }
  }
  static void releasing(const void *, size_t usable, void *userdata) {
    static_cast<LiveBytes *>(userdata)->live_.fetch_sub(static_cast<long long>(usable));
  }
  tarvex::testing::BlockObserver observer_{};
  std::atomic<long long> live_{0}, peak_{0};
};

// Raw DEFLATE data of inflated bytes of zeros, made in pieces.
std::string deflate_zeros(size_t inflated) {
  z_stream z{};
  // Negative window bits make zlib write raw DEFLATE data, without its header and checksum.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // These are the digit '0', not null bytes. The one block of 1 MiB is fed again and again, so the
  // full text never has to be in memory.
  const std::string zeros(size_t{1} << 20, '0');
  std::string out;
  std::string buffer(size_t{1} << 16, '\0');
  size_t left = inflated;
  int flush = Z_NO_FLUSH;
  do {
    const size_t piece = left < zeros.size() ? left : zeros.size();
    left -= piece;
    // Only the last piece may finish the stream. For 2 GiB that is piece 2048; for a size of zero
    // it is the first and empty one.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    // A full output buffer means that more output may be pending, so deflate is called again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef *>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A member's token whose "ctx_user_groups" claim holds compressed data (its
// base64 text) and whose "ctx_groups" claim names one group.
std::string token_with_compressed_groups(const std::string &value) {
  stub::Token shape = member_token("acme");
  // The claim is a JSON string that itself holds JSON, so the inner quotes reach the token as \"
  // and the outer quotes are added below. Base64 text has no character that would need escaping.
  const std::string groups =
      "{\\\"type\\\":\\\"compressed\\\",\\\"alg\\\":\\\"deflate\\\","
      "\\\"value\\\":\\\"" +
      value + "\\\"}";
  shape.raw_claims = {{"ctx_user_groups", "\"" + groups + "\""}, {"ctx_groups", "[\"g-plain\"]"}};
  return attack_server().mint_token(shape);
}

TEST_F(BearerAttacks, ACompressedGroupClaimOfGigabytesIsJudgedWithoutIt) {
  requirement_.include_groups = 1;
  // 2 GiB of inflated text in about 2 MB of DEFLATE data.
  const std::string bomb = base64(deflate_zeros(size_t{2} << 30));
  ASSERT_LT(bomb.size(), size_t{4} << 20);
  // The same length of data that does not inflate: what the token itself costs.
  const std::string plain(bomb.size(), 'A');
  const std::string bomb_token = token_with_compressed_groups(bomb);
  const std::string plain_token = token_with_compressed_groups(plain);
  ASSERT_EQ(bomb_token.size(), plain_token.size());
  // Four characters hold three bytes; padding makes this at most two bytes too high.
  const long long decoded = static_cast<long long>(bomb.size() / 4 * 3);
  // The inflater's state and window besides the output buffer.
  constexpr long long kInflaterState = 64 << 10;
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    LiveBytes bytes;
    // Empties the caches before the level is taken, so that blocks freed here are not counted
    // against the validation.
    fresh();
    bytes.restart();
    Verdict reference = validate(form, "Bearer " + plain_token);
    const long long reference_rise = bytes.rise();
    fresh();
    bytes.restart();
    Verdict verdict = validate(form, "Bearer " + bomb_token);
    const long long rise = bytes.rise();
    EXPECT_EQ(verdict.rc, TARVEX_OK) << verdict;
    EXPECT_EQ(verdict.status, TARVEX_STATUS_ACCEPTED) << verdict;
    EXPECT_EQ(verdict.groups, "[g-plain]") << "judged with the plain groups only";
    EXPECT_EQ(verdict.status, reference.status);
    EXPECT_EQ(verdict.groups, reference.groups);
    // Beyond the reference, the compressed claim may cost its decoded bytes, one output buffer of
    // the permitted size and the inflater. Inflating the whole 2 GiB would exceed this by far.
    EXPECT_LE(rise, reference_rise + decoded + static_cast<long long>(TARVEX_MAX_INFLATED_CLAIM) +
                        kInflaterState)
        << "peak above the token's own cost: " << rise - reference_rise << " bytes";
    // Covers the second validation alone, since fresh discarded the requests of the reference run.
    EXPECT_EQ(StubHost::take_requests().size(), 2u) << "the Trust keys and the blacklist";
    RecordProperty(std::string(form_name(form)) + "_peak_over_reference",
                   std::to_string(rise - reference_rise));
    RecordProperty(std::string(form_name(form)) + "_reference_peak",
                   std::to_string(reference_rise));
  }
}

}  // namespace
}  // namespace tarvex::test
