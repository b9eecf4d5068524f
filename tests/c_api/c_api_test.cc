#include <gtest/gtest.h>

extern "C" int tarvex_c_api_smoke(void);

TEST(CApi, HeadersCompileAsCAndTheInterfaceIsCallable) { EXPECT_EQ(tarvex_c_api_smoke(), 0); }
