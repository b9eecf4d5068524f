// RSA key texts and small helpers shared by the core tests.
#ifndef TARVEX_TESTS_CORE_FIXTURES_H
#define TARVEX_TESTS_CORE_FIXTURES_H

#include <string>

#include "core/internal.h"
#include "support.h"

namespace tarvex::test {

// Public keys in the key text form (base64 of an "<RSAKeyValue>" document).
inline constexpr char kPublicKeyA[] =
    "PFJTQUtleVZhbHVlPjxNb2R1bHVzPkFRQUI8L01vZHVsdXM+PEV4cG9uZW50PkFRQUI8L0V4cG9uZW50PjwvUlNBS2V5"
    "VmFsdWU+";
inline constexpr char kPublicKeyB[] =
    "PFJTQUtleVZhbHVlPjxNb2R1bHVzPkFRSURCQT09PC9Nb2R1bHVzPjxFeHBvbmVudD5BUUFCPC9FeHBvbmVudD48L1JT"
    "QUtleVZhbHVlPg==";
// Decodes as base64 but lacks the Exponent element.
inline constexpr char kKeyWithoutExponent[] =
    "PFJTQUtleVZhbHVlPjxNb2R1bHVzPkFRQUI8L01vZHVsdXM+PC9SU0FLZXlWYWx1ZT4=";

}  // namespace tarvex::test

#endif
