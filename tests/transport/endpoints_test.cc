// Service URLs, URL hosts, percent-encoding and the library's own headers.
#include <string.h>

#include <string>

#include "support/support.h"
#include "transport/endpoints.h"

namespace {

using tarvex::test::take;

using tarvex::test::alloc_sweep;
using tarvex::test::make_context;

// Checks the URL builder, the host finder, the two string encoders and the header writers by
// feeding them literal inputs and comparing the exact text and result code. Tests using the
// fixture start with a fresh context; set() stores settings in it that later calls read, so a
// setting has to be made before the call that depends on it. Tables carry a reason string that
// becomes the trace label of a failing row. Output pointers often start at the bogus address 1, so
// a function that forgets to write its output is noticed. take() turns a returned string into a
// comparable value, with "<null>" standing for a null pointer.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = make_context(); }
  // The ASSERT inside leaves this helper alone, not the calling test, which carries on with the
  // failure recorded.
  void set(uint32_t option, const char *value) {
    ASSERT_EQ(tarvex_config_string(context_.get(), option, value), TARVEX_OK);
  }
  tarvex::Ptr<tarvex_context> context_;
};

TEST_F(EndpointsTest, ServiceUrlJoinsTemplateAndPaths) {
  struct Case {
    const char *template_url;
    const char *service;
    const char *path;
    // Null leaves the second part out, while an empty string still adds its slash.
    const char *second;
    tarvex_result rc;
    const char *url;
    const char *reason;
  };
  // Each path that is given adds a slash and then its text: "a" and "b" become "/a/b", and two
  // empty paths become "//". An empty service turns the template "[service]" into nothing, which
  // is refused instead of yielding "/a".
  const Case cases[] = {
      {"https://[service].example.com", "trust", "capabilities/servicekeys", nullptr, TARVEX_OK,
       "https://trust.example.com/capabilities/servicekeys", "placeholder in the host"},
      {"https://api.example.com/[service]", "policysets", "publickeys", "", TARVEX_OK,
       "https://api.example.com/policysets/publickeys/", "empty second path adds a slash"},
      {"https://[service].example.com", "trust", "", "", TARVEX_OK, "https://trust.example.com//",
       "two empty paths give two trailing slashes"},
      {"https://x/[service]/[service]", "customers", "a", "b", TARVEX_OK,
       "https://x/customers/[service]/a/b", "only the first placeholder is replaced"},
      {"[service]", "", "a", nullptr, TARVEX_ERR_FAILED, nullptr,
       "nothing left after substitution"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    set(TARVEX_CONFIG_SERVICE_URL, c.template_url);
    // The last row fails yet expects "<null>", so the function has to clear the output on failure
    // too.
    char *url = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_service_url(context_.get(), c.service, c.path, c.second, &url), c.rc);
    EXPECT_EQ(take(url), c.url != nullptr ? c.url : "<null>");
  }
}

TEST_F(EndpointsTest, ServiceUrlRejectsMissingInput) {
  char *url = reinterpret_cast<char *>(1);
  // This has to run before the service URL is set: all arguments are valid here, so the missing
  // setting is the sole cause of the error.
  EXPECT_EQ(tarvex_service_url(context_.get(), "trust", "p", nullptr, &url),
            TARVEX_ERR_NO_SERVICE_URL);
  EXPECT_EQ(url, nullptr);
  set(TARVEX_CONFIG_SERVICE_URL, "https://[service].example.com");
  EXPECT_EQ(tarvex_service_url(nullptr, "trust", "p", nullptr, &url), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_service_url(context_.get(), nullptr, "p", nullptr, &url),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_service_url(context_.get(), "trust", nullptr, nullptr, &url),
            TARVEX_ERR_BAD_ARGUMENT);
  // The pointer was null before the three refused calls, so none of them may have stored anything
  // in it.
  EXPECT_EQ(url, nullptr);
  EXPECT_EQ(tarvex_service_url(context_.get(), "trust", "p", nullptr, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(EndpointsTest, ServiceUrlIntoTheCallersBuffer) {
  set(TARVEX_CONFIG_SERVICE_URL, "https://[service].example.com");
  // This is 29 characters long, so 30 bytes is the smallest buffer that can take it with its NUL.
  const std::string expected = "https://trust.example.com/a/b";
  char buffer[64];
  size_t length = 0;
  for (size_t capacity : {expected.size() + 1, sizeof buffer}) {
    SCOPED_TRACE(capacity);
    // Filling with 'x' leaves no stray zero byte behind, so the terminator that ends the string
    // below must come from the call itself.
    memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(tarvex_service_url_into(context_.get(), "trust", "a", "b", buffer, capacity, &length),
              TARVEX_OK);
    EXPECT_EQ(std::string(buffer), expected);
    // The reported length leaves out the NUL, so a caller needs length + 1 bytes.
    EXPECT_EQ(length, expected.size());
  }
  // Too small, even by the NUL alone: measured, nothing written.
  memset(buffer, 'x', sizeof buffer);
  // A capacity of 29 holds the characters but not the NUL. The call still reports 29, which lets a
  // caller allocate 30 and try again.
  EXPECT_EQ(
      tarvex_service_url_into(context_.get(), "trust", "a", "b", buffer, expected.size(), &length),
      TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(buffer[0], 'x');
  // A null buffer with capacity 0 is a plain way to measure: same result code, same length.
  EXPECT_EQ(tarvex_service_url_into(context_.get(), "trust", "a", "b", nullptr, 0, &length),
            TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(length, expected.size());
  // The length pointer is required even when the buffer is large enough.
  EXPECT_EQ(
      tarvex_service_url_into(context_.get(), "trust", "a", "b", buffer, sizeof buffer, nullptr),
      TARVEX_ERR_BAD_ARGUMENT);
}

TEST(UrlHost, FindsHostWithPort) {
  struct Case {
    const char *url;
    const char *host;
    const char *without_scheme;
    const char *reason;
  };
  const Case cases[] = {
      {"https://trust.example.com/publickeys", "trust.example.com", "trust.example.com/publickeys",
       "host ends at the first slash"},
      {"http://localhost:8080/a/b", "localhost:8080", "localhost:8080/a/b", "port included"},
      {"https://example.com", "example.com", "example.com", "no path"},
      {"example.com/x", "example.com", "example.com/x", "no scheme"},
      {"https:///path", "", "/path", "empty host"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // No row has a host of 99 characters, so a length that was never written shows up.
    size_t length = 99;
    const char *host = tarvex_url_host(c.url, &length);
    EXPECT_EQ(std::string(host, length), c.host);
    // The length pointer is optional; without it the caller just gets the text after the scheme.
    EXPECT_STREQ(tarvex_url_host(c.url, nullptr), c.without_scheme);
  }
  size_t length = 99;
  EXPECT_EQ(tarvex_url_host(nullptr, &length), nullptr);
  // A null URL also resets the length, so a caller that uses the pair sees an empty range and not
  // a stale count.
  EXPECT_EQ(length, 0u);
}

// Letters, digits and "-", ".", "_", "~" pass through, and any other byte becomes a percent sign
// with two upper-case hex digits, so the output can be three times as long as the input. Values
// that are exactly "." or ".." are the exception: their dots are encoded, because URL
// normalisation would otherwise treat them as path steps.
TEST(PercentEncode, EncodesEverythingButUnreserved) {
  struct Case {
    // A std::string can hold the zero byte of one row. Its size is passed along, so the length
    // ends the value and not a terminator.
    std::string value;
    const char *encoded;
    const char *reason;
  };
  const Case cases[] = {
      {"Svc-1.name_x~", "Svc-1.name_x~", "ordinary names stay unchanged"},
      {"", "", "empty value"},
      {"a/b", "a%2Fb", "a slash cannot add a path segment"},
      {"../admin", "..%2Fadmin", "a dot segment stays inside one segment"},
      {".", "%2E", "a lone dot would be removed as a dot segment"},
      {"..", "%2E%2E", "two dots would remove the segment before"},
      {"...", "...", "three dots are no dot segment"},
      {".a", ".a", "a dot beside other characters stays"},
      {"a?b=c&d#e", "a%3Fb%3Dc%26d%23e", "query and fragment delimiters"},
      {"100% sure", "100%25%20sure", "the percent sign and space"},
      {"a+b:c@d", "a%2Bb%3Ac%40d", "sub-delimiters and gen-delimiters"},
      {"caf\xc3\xa9", "caf%C3%A9", "UTF-8 bytes, upper-case hex"},
      {std::string("a\0b", 3), "a%00b", "an embedded zero byte"},
      {"\r\n\x7f", "%0D%0A%7F", "control characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    char *out = reinterpret_cast<char *>(1);
    ASSERT_EQ(tarvex_percent_encode(c.value.data(), c.value.size(), &out), TARVEX_OK);
    EXPECT_EQ(take(out), c.encoded);
  }
  char *out = nullptr;
  // TARVEX_NUL_TERMINATED in place of a size makes the call stop at the NUL.
  ASSERT_EQ(tarvex_percent_encode("a b", TARVEX_NUL_TERMINATED, &out), TARVEX_OK);
  EXPECT_EQ(take(out), "a%20b");
  out = reinterpret_cast<char *>(1);
  // A null value is refused even with size 0, unlike the empty string in the table, and the output
  // is cleared.
  EXPECT_EQ(tarvex_percent_encode(nullptr, 0, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tarvex_percent_encode("a", 1, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// The result is the inside of a JSON string without the surrounding quotes, which the caller has
// to add. Quotes, backslashes and bytes below 0x20 are escaped and the rest is copied, so invalid
// JSON cannot arise from a quote in the value: a"b becomes a\"b.
TEST(JsonEscape, WritesJsonStringValues) {
  struct Case {
    std::string value;
    const char *escaped;
    const char *reason;
  };
  const Case cases[] = {
      {"eyJhbGciOiJSUzI1NiJ9.e30.c2ln-_", "eyJhbGciOiJSUzI1NiJ9.e30.c2ln-_",
       "a token's characters need nothing"},
      {"", "", "empty value"},
      {R"(a"b)", R"(a\"b)", "quotation mark"},
      {R"(a\b)", R"(a\\b)", "backslash"},
      {R"(\")", R"(\\\")", "backslash before a quotation mark: both escaped"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)", "the five short forms"},
      {std::string("a\0b", 3), R"(a\u0000b)", "an embedded zero byte"},
      {"\x01\x1f", R"(\u0001\u001f)", "other control characters, lower-case hex"},
      {"\x7f/", "\x7f/", "DEL and solidus need no escape"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8", "UTF-8 bytes are copied"},
      {R"("},"admin":true,"x":")", R"(\"},\"admin\":true,\"x\":\")",
       "a value cannot close its string and add members"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    char *out = reinterpret_cast<char *>(1);
    ASSERT_EQ(tarvex_json_escape(c.value.data(), c.value.size(), &out), TARVEX_OK);
    EXPECT_EQ(take(out), c.escaped);
  }
  char *out = nullptr;
  ASSERT_EQ(tarvex_json_escape("a\"b", TARVEX_NUL_TERMINATED, &out), TARVEX_OK);
  EXPECT_EQ(take(out), R"(a\"b)");
  out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_json_escape(nullptr, 0, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tarvex_json_escape("a", 1, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  // The lambda creates its own output holder on every run, so no string carries over from one run
  // to the next.
  alloc_sweep([] {
    tarvex::Ptr<char> escaped;
    return tarvex_json_escape("a\nb", TARVEX_NUL_TERMINATED, tarvex::out(escaped));
  });
}

TEST_F(EndpointsTest, VersionHeader) {
  // The header must start with null pointers, because filling it releases the value it already
  // holds.
  tarvex_kvpair header{nullptr, nullptr};
  ASSERT_EQ(tarvex_version_header(context_.get(), &header), TARVEX_OK);
  EXPECT_STREQ(header.key, "Norvel-Tarvex-Version");
  EXPECT_STREQ(header.value, TARVEX_VERSION);

  // Filling the same header again releases the previous value (ASan sees a leak otherwise).
  set(TARVEX_CONFIG_VERSION_SUFFIX, "host/2.0");
  ASSERT_EQ(tarvex_version_header(context_.get(), &header), TARVEX_OK);
  // A suffix is joined to the version with "; "; without one, as above, the version stands alone.
  EXPECT_STREQ(header.value, TARVEX_VERSION "; host/2.0");
  tarvex_release_header(&header);
  EXPECT_EQ(header.key, nullptr);
  EXPECT_EQ(header.value, nullptr);

  EXPECT_EQ(tarvex_version_header(nullptr, &header), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_version_header(context_.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(EndpointsTest, HeaderReleaseKeepsContentTypeConstant) {
  // Releasing a constant value would crash or corrupt the heap.
  auto *headers = static_cast<tarvex_kvpair *>(tarvex_zero_alloc(2 * sizeof(tarvex_kvpair)));
  ASSERT_NE(headers, nullptr);
  // Both strings are literals, cast just to fit the non-const fields. The release has to pass over
  // them while still freeing the value of the header beside them.
  headers[0].key = const_cast<char *>("Content-Type");
  headers[0].value = const_cast<char *>("application/json");
  ASSERT_EQ(tarvex_version_header(context_.get(), &headers[1]), TARVEX_OK);
  size_t count = 2;
  // Array and count go in by address, so the release can reset both. That is what makes the second
  // call below harmless.
  tarvex_release_headers(&headers, &count);
  EXPECT_EQ(headers, nullptr);
  EXPECT_EQ(count, 0u);
  tarvex_release_headers(&headers, &count);  // an empty array is fine
}

TEST_F(EndpointsTest, MetadataHeader) {
  struct Case {
    const char *service;
    const char *instance;
    uint32_t algorithm;
    const char *value;
    const char *reason;
  };
  // In the last row the instance is set but the service is not, and the callee is left wholly
  // empty, without "/eu-1". An algorithm number with no name gives empty text and the call still
  // succeeds.
  const Case cases[] = {
      {"billing", nullptr, 2,
       "operation/validate-service-key; callee=billing/*; algorithm=QX-RSA-SHA256-2",
       "no instance gives *"},
      {"billing", "eu-1", 1,
       "operation/validate-service-key; callee=billing/eu-1; algorithm=QX-RSA-SHA256",
       "instance and legacy algorithm"},
      {nullptr, "eu-1", 7,
       "operation/validate-service-key; callee=; algorithm=", "no service name, unknown algorithm"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // A shared context would keep the settings of earlier rows: the last row, which needs no
    // service name, would still see "billing".
    tarvex::Ptr<tarvex_context> context = make_context();
    if (c.service != nullptr) {
      ASSERT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_SERVICE_NAME, c.service),
                TARVEX_OK);
    }
    if (c.instance != nullptr) {
      ASSERT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_INSTANCE_NAME, c.instance),
                TARVEX_OK);
    }
    // The metadata holds a pointer to the algorithm, not its value, so the number has to outlive
    // the call.
    tarvex_metadata metadata{TARVEX_METADATA_VALIDATE_SERVICEKEY, &c.algorithm};
    tarvex_kvpair header{nullptr, nullptr};
    ASSERT_EQ(tarvex_metadata_header(context.get(), &metadata, &header), TARVEX_OK);
    EXPECT_STREQ(header.key, "Norvel-Tarvex-Metadata");
    EXPECT_STREQ(header.value, c.value);
    tarvex_release_header(&header);
  }
}

TEST_F(EndpointsTest, MetadataHeaderFailures) {
  uint32_t algorithm = 2;
  tarvex_metadata unknown{1, &algorithm};
  tarvex_kvpair header{nullptr, nullptr};
  // This puts a live value in the header, so the refused call below has something to release.
  ASSERT_EQ(tarvex_version_header(context_.get(), &header), TARVEX_OK);
  // The previous value is released even when the kind is refused.
  EXPECT_EQ(tarvex_metadata_header(context_.get(), &unknown, &header), TARVEX_ERR_FAILED);
  EXPECT_EQ(header.value, nullptr);

  // 7 + 247 + 1 + 1 = 256 characters: one over the item limit.
  set(TARVEX_CONFIG_SERVICE_NAME, std::string(247, 's').c_str());
  set(TARVEX_CONFIG_INSTANCE_NAME, "i");
  tarvex_metadata metadata{TARVEX_METADATA_VALIDATE_SERVICEKEY, &algorithm};
  EXPECT_EQ(tarvex_metadata_header(context_.get(), &metadata, &header), TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(header.value, nullptr);
  set(TARVEX_CONFIG_SERVICE_NAME, std::string(246, 's').c_str());
  // One character less gives 7 + 246 + 1 + 1 = 255, which is accepted.
  ASSERT_EQ(tarvex_metadata_header(context_.get(), &metadata, &header), TARVEX_OK);
  tarvex_release_header(&header);

  EXPECT_EQ(tarvex_metadata_header(nullptr, &metadata, &header), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_metadata_header(context_.get(), nullptr, &header), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_metadata_header(context_.get(), &metadata, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(EndpointsTest, AllocationFailures) {
  set(TARVEX_CONFIG_SERVICE_URL, "https://[service].example.com");
  set(TARVEX_CONFIG_SERVICE_NAME, "billing");
  set(TARVEX_CONFIG_VERSION_SUFFIX, "host/2.0");
  tarvex_context *context = context_.get();
  alloc_sweep([&] {
    tarvex::Ptr<char> url;
    return tarvex_service_url(context, "trust", "publickeys", "x", tarvex::out(url));
  });
  alloc_sweep(
      [&] {
        // Zeroed entries let the release below run over both headers even if the second was never
        // filled.
        tarvex_kvpair headers[2] = {};
        uint32_t algorithm = 2;
        tarvex_metadata metadata{TARVEX_METADATA_VALIDATE_SERVICEKEY, &algorithm};
        tarvex_result rc = tarvex_version_header(context, &headers[0]);
        // Skipping the second header after a failure keeps the first error as the one returned.
        if (rc == TARVEX_OK) rc = tarvex_metadata_header(context, &metadata, &headers[1]);
        tarvex_release_header_values(headers, 2);
        return rc;
      },
      {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED});  // a failed version header is 1
  alloc_sweep([&] {
    tarvex::Ptr<char> out;
    return tarvex_percent_encode("a/b c", TARVEX_NUL_TERMINATED, tarvex::out(out));
  });
}

}  // namespace
