/*
 * Runs the two C entry points and expects 0, not a step number.
 */
#include <gtest/gtest.h>

extern "C" int tarvex_c_api_smoke(void);
extern "C" int tarvex_c_api_policy(void);

TEST(CApi, HeadersCompileAsCAndTheInterfaceIsCallable) { EXPECT_EQ(tarvex_c_api_smoke(), 0); }

TEST(CApi, RequiredPoliciesAndTheAccessCheckFromC) { EXPECT_EQ(tarvex_c_api_policy(), 0); }
