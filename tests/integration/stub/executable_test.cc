// The scenario file format and the tarvex-stub program that serves one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace stubtest {
namespace {

// The sizes are checked with ASSERT before indexing, because reading past the end of a vector is
// undefined and could crash the whole program instead of failing one test.
TEST(StubScenario, ReadsTheExampleFile) {
  stub::Scenario s = stub::Scenario::from_file(TARVEX_STUB_EXAMPLE);
  ASSERT_EQ(s.services.size(), 4u);
  EXPECT_EQ(s.services[0].name, "orders");
  ASSERT_EQ(s.services[0].instances.size(), 2u);
  EXPECT_EQ(s.services[0].instances[1].key_count, 1u);
  EXPECT_TRUE(s.services[2].multi_tenant);
  EXPECT_EQ(s.services[1].customers, std::vector<std::string>{"acme"});
  ASSERT_EQ(s.administrators.size(), 1u);
  EXPECT_FALSE(s.administrators[0].customers[1].full_access);
  ASSERT_EQ(s.policies.size(), 2u);
  EXPECT_EQ(s.policies[1].identities[1].type, "group");
  ASSERT_EQ(s.tokens.size(), 4u);
  EXPECT_EQ(s.tokens[0].token.groups_form, stub::GroupsForm::compressed);
  EXPECT_EQ(s.tokens[1].token.customers_truncated, true);
  // As a Unix time this lies in 2001, so the token has long expired.
  EXPECT_EQ(s.tokens[3].token.exp, 1000000000);
  // No key material is shipped: every key is generated at start.
  EXPECT_TRUE(s.trust_keys.empty());
  for (const stub::Service &svc : s.services) EXPECT_TRUE(svc.keys.empty());
}

TEST(StubScenario, RejectsMisspeltMembersAndWrongTypes) {
  // Each text has one defect, paired with a part of the message it must cause. The third expects
  // the path to the member, so that the author of a scenario file can find the place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"service": []})", "unknown member \"service\""},
      {R"({"services": [{"name": "a", "multitenant": true}]})", "unknown member \"multitenant\""},
      {R"({"services": [{"name": 3}]})", "scenario.services[0].name"},
      {R"({"services": [{}]})", "a service needs a name"},
      {R"({"tokens": [{"name": "t", "groupsForm": "zip"}]})", "groupsForm"},
      {R"({"policies": [{"identities": [{"type": "user", "id": "u"}]}]})", "type"},
      {"{", "not JSON"},
  };
  for (const auto &[text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      stub::Scenario::from_json(text);
      // Reached when parsing did not throw. An exception of a type not derived from runtime_error
      // is not caught here and fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  stub::Token t = stub::token_from_json(
      R"({"userId": "u", "displayName": "N", "claims": {"ctx_groups": ["g"]}, "omitExp": true})");
  // The input has no "name", so the expected "N" comes from displayName.
  EXPECT_EQ(t.name, "N");
  ASSERT_EQ(t.raw_claims.size(), 1u);
  // The claim is kept as JSON text, not as a parsed value, so it is compared with its brackets and
  // quotes.
  EXPECT_EQ(t.raw_claims[0].second, R"(["g"])");
}

// tarvex-stub run as a child process; its standard output is read until the
// state document is complete.
class StubProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvex-stub-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Runs when the folder exists and the program has not started yet, so a derived fixture can
    // put files in its way.
    before_start();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    // The child keeps just the copy of the write end on its standard output. If exec fails it
    // exits with 127, the parent reads end of file, and the check after the loop fails with an
    // empty text.
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::string port_file = dir + "/port", state_file = dir + "/state.json";
      execl(TARVEX_STUB_EXECUTABLE, "tarvex-stub", "--port-file", port_file.c_str(), "--state-file",
            state_file.c_str(), "--control", TARVEX_STUB_EXAMPLE, static_cast<char *>(nullptr));
      _exit(127);
    }
    // The parent must close its write end before reading: as long as it is open, read would not
    // report end of file when the child dies early, and the test would hang.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The program keeps running and holds the pipe open, so waiting for end of file would not end.
    // The text is tested after each piece instead, since one read may bring part of the document;
    // an empty text is not valid JSON, so at least one read happens.
    while (!json::accept(text)) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    ASSERT_TRUE(json::accept(text)) << text;
    state = json::parse(text);
  }

  void TearDown() override {
    // TearDown also runs when SetUp failed, possibly before the fork. The check matters because
    // kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      // The program has to catch SIGTERM and end with status 0; being killed by the signal makes
      // WIFEXITED false and fails the test.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::filesystem::remove_all(dir);
  }

  virtual void before_start() {}

  // A file that cannot be opened gives an empty string, not an error.
  static std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir;
  pid_t pid = -1;
  json state;
};

TEST_F(StubProgram, ServesTheScenarioFileOnTheReportedPort) {
  std::string url = state["urlTemplate"];
  // rfind with position 0 tests whether the text starts with the prefix. The prefix has 17
  // characters (7 for the scheme, 9 for the address, 1 for the colon), so the port begins at index
  // 17, and stoi stops at the first character that is not a digit.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  int port = std::stoi(url.substr(17));
  EXPECT_EQ(std::stoi(read_file(dir + "/port")), port);

  httplib::Client c("127.0.0.1", port);
  c.set_tcp_nodelay(true);
  auto keys = c.Get("/trust/acme/publickeys/orders/orders-1");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->status, 200);
  EXPECT_EQ(json::parse(keys->body)["items"][0], state["services"][0]["keys"][0]["publicKey"]);
  EXPECT_EQ(json::parse(keys->body)["serviceProfile"], "retail");

  // The named tokens and the blacklist of the file.
  auto query = [&](const std::string &token) {
    auto res = c.Post("/trust/acme/tokens/blacklist/query", json{{"bearerToken", token}}.dump(),
                      "application/json");
    return res ? res->body : "no answer";
  };
  EXPECT_EQ(query(state["tokens"]["revoked"]), "true");
  EXPECT_EQ(query(state["tokens"]["member"]), "false");

  // Standard output has no private key; the state file (mode 0600) has them.
  EXPECT_FALSE(state["trustKeys"][0].contains("privateKey"));
  json full = json::parse(read_file(dir + "/state.json"));
  EXPECT_TRUE(full["trustKeys"][0].contains("privateKey"));
  struct stat st;
  ASSERT_EQ(stat((dir + "/state.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Verifier verify;
  std::string token = state["tokens"]["admin"];
  // The last dot parts the signature from the signed text: in "h.p.s" it is at index 3, so "s" is
  // verified over "h.p".
  size_t dot = token.rfind('.');
  EXPECT_TRUE(verify.raw(unbase64url(token.substr(dot + 1)), token.substr(0, dot),
                         state["trustKeys"][0]["publicKey"]));
  EXPECT_TRUE(state["proofs"].contains("orders/orders-2"));
}

// A link left at the state file's temporary path, pointing at a readable file.
class StubProgramWithPlantedTemporary : public StubProgram {
 protected:
  void before_start() override {
    std::ofstream(dir + "/planted").close();
    chmod((dir + "/planted").c_str(), 0644);
    // The link sits at the state file's name plus ".tmp". Opening that path without care would
    // write the private keys into a file with mode 0644.
    ASSERT_EQ(symlink((dir + "/planted").c_str(), (dir + "/state.json.tmp").c_str()), 0);
  }
};

TEST_F(StubProgramWithPlantedTemporary, StateFileIsWrittenAfreshNotThroughTheLink) {
  EXPECT_TRUE(read_file(dir + "/planted").empty()) << "the state went through the link";
  struct stat st;
  // lstat does not follow links, so a link that had been moved to state.json would show as a link
  // here and fail the next check.
  ASSERT_EQ(lstat((dir + "/state.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(json::parse(read_file(dir + "/state.json"))["trustKeys"][0].contains("privateKey"));
}

TEST_F(StubProgram, ControlRoutesSetFaultsAndReportCounters) {
  int port = std::stoi(std::string(state["urlTemplate"]).substr(17));
  httplib::Client c("127.0.0.1", port);
  c.set_tcp_nodelay(true);
  // The fault is good for one request, so the first of the two identical requests below gets 503
  // and the second the normal answer.
  auto put = c.Put("/_stub/faults/customers", R"({"status": 503, "times": 1})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  auto unknown = c.Put("/_stub/faults/nowhere", "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);

  auto first = c.Get("/customers/acme/customers/acme", {{"Norvel-Tarvex-Version", "v"}});
  auto second = c.Get("/customers/acme/customers/acme");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(second->status, 200);

  auto stats = c.Get("/_stub/stats");
  ASSERT_TRUE(stats);
  json s = json::parse(stats->body)["customers"];
  // A request answered by a fault still counts as a request, so the counters read 2 requests and 1
  // fault.
  EXPECT_EQ(s["requests"], 2);
  EXPECT_EQ(s["faults"], 1);
  EXPECT_EQ(s["last"]["target"], "/customers/acme/customers/acme");

  auto minted =
      c.Post("/_stub/tokens", R"({"userId": "u-new", "trustKey": 0})", "application/json");
  ASSERT_TRUE(minted);
  ASSERT_EQ(minted->status, 200);
  std::string token = minted->body;
  size_t a = token.find('.'), b = token.rfind('.');
  // The payload lies between the two dots: for "h.ppp.s" a is 1 and b is 5, so 3 characters are
  // taken from index 2.
  EXPECT_EQ(json::parse(unbase64url(token.substr(a + 1, b - a - 1)))["user_id"], "u-new");
  // This route takes the bare token as text, while the query below wraps it in JSON. The query
  // must then see the new entry while the same process is running.
  auto listed = c.Post("/_stub/blacklist", token, "text/plain");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 204);
  auto query = c.Post("/trust/acme/tokens/blacklist/query", json{{"bearerToken", token}}.dump(),
                      "application/json");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->body, "true");
}

}  // namespace
}  // namespace stubtest
