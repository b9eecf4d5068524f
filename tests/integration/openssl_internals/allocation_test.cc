// The adapter's conversions and signatures when the library's allocations
// fail one after another: result 2 each time, nothing handed out, no leak.
#include <gtest/gtest.h>

#include <string>

#include "internal.h"
#include "support.h"
#include "test_keys.h"

namespace tarvex_openssl_test {
namespace {

std::string pem_of(const std::string &text, uint32_t format) {
  tarvex::Ptr<char> pem;
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem(text.c_str(), format, tarvex::out(pem)), TARVEX_OK);
  return tarvex::test::str(pem.get());
}

TEST(OpenSslAllocationFailures, ConversionsGiveNoMemory) {
  const std::string &text = small_key(0).private_text;
  const std::string pkcs1 = pem_of(text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8 = pem_of(text, TARVEX_OPENSSL_PKCS8);
  const std::string spki = pem_of(text, TARVEX_OPENSSL_SPKI);
  for (const std::string *pem : {&pkcs1, &pkcs8, &spki}) {
    SCOPED_TRACE(pem->substr(0, 30));
    tarvex::test::alloc_sweep([pem] {
      tarvex::Ptr<char> converted;
      tarvex_result rc =
          tarvex_openssl_pem_to_rsakey(pem->c_str(), pem->size(), tarvex::out(converted));
      EXPECT_EQ(!converted, rc != TARVEX_OK);
      return rc;
    });
  }
  for (uint32_t format : {TARVEX_OPENSSL_PKCS1, TARVEX_OPENSSL_PKCS8, TARVEX_OPENSSL_SPKI}) {
    SCOPED_TRACE(format);
    tarvex::test::alloc_sweep([&text, format] {
      tarvex::Ptr<char> pem;
      tarvex_result rc = tarvex_openssl_rsakey_to_pem(text.c_str(), format, tarvex::out(pem));
      EXPECT_EQ(!pem, rc != TARVEX_OK);
      if (rc != TARVEX_OK) return rc;
      tarvex::Ptr<unsigned char> der;
      size_t length = 0;
      rc = tarvex_openssl_rsakey_to_der(text.c_str(), format, tarvex::out(der), &length);
      EXPECT_EQ(!der, rc != TARVEX_OK);
      if (rc != TARVEX_OK) return rc;
      tarvex::Ptr<char> back;
      return tarvex_openssl_der_to_rsakey(der.get(), length, tarvex::out(back));
    });
  }
}

// A signature whose key cannot be read or kept for want of memory fails
// (the callback reports 0 bytes, tarvex_sign gives 1) or still succeeds.
TEST(OpenSslAllocationFailures, SigningFailsCleanly) {
  tarvex::Ptr<tarvex_context> ctx = make_signing_context(small_key(0).private_text.c_str());
  ASSERT_TRUE(ctx);
  tarvex::test::alloc_sweep(
      [&ctx] {
        tarvex_openssl_global_deinit();
        tarvex::Ptr<unsigned char> signature;
        tarvex_result rc =
            tarvex_sign(ctx.get(), "data", TARVEX_NUL_TERMINATED, tarvex::out(signature));
        EXPECT_EQ(!signature, rc != TARVEX_OK);
        return rc;
      },
      {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED});
}

}  // namespace
}  // namespace tarvex_openssl_test
