/*
 * Tests the conversion of an RSA parameter record to a key text and back. A key text is the base64
 * form of an RSAKeyValue document whose elements in turn hold base64 numbers, so data passes
 * through two layers of encoding. Key supplies the sample numbers, a record pointing at them and
 * the documents expected from them, while pair and pairs turn a record into strings that can be
 * compared. The tests go from single XML elements to whole keys, then to the copying and resetting
 * of record fields, and end with allocation failures. Success, malformed input and bad arguments
 * are told apart by exact result codes.
 */
#include "codec/rsakey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using tarvex::test::base64;
using tarvex::test::take;
using tarvex::test::unbase64;

// Stands for an absent value. The expected lists below use it both for a failed text lookup and
// for a record field with neither bytes nor length.
const char *const kNone = "<null>";

// Builds the element by plain concatenation rather than through tarvex_xml_element, so expected
// documents do not depend on the function under test.
std::string element(const std::string &name, const std::string &bytes) {
  return "<" + name + ">" + base64(bytes) + "</" + name + ">";
}

// The key numbers of a test key, as byte strings, with a record that borrows them.
struct Key {
  // The explicit length of 3 is needed because the middle byte is zero and would end a plain C
  // string. In base64 these bytes read AQAB, the text several tests look for.
  std::string exponent = std::string("\x01\x00\x01", 3);
  std::string modulus = "\xc3\x1f\x00\x9a modulus bytes";
  // The values all differ, so two fields swapped by the encoder or decoder would show up in a
  // comparison.
  std::string p = "p", q = "qq", dp = "dpd", dq = "dqdq", inverse_q = "iq", d = "\x80private";

  // The record points into this Key's strings and owns nothing. The Key must outlive it and stay
  // unmodified, and the record must not go to tarvex_reset_rsaparams or tarvex_free_rsaparams,
  // which would free memory held by std::string.
  tarvex_rsaparams borrowed(bool with_private) const {
    // Zero initialisation matters for public keys: the six private pairs stay NULL with length 0,
    // and the encoder refuses a public record in which one of them is half set.
    tarvex_rsaparams r{};
    auto set = [](unsigned char **b, uint64_t *l, const std::string &s) {
      *b = reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()));
      *l = s.size();
    };
    set(&r.exponent, &r.exponent_length, exponent);
    set(&r.modulus, &r.modulus_length, modulus);
    if (with_private) {
      set(&r.p, &r.p_length, p);
      set(&r.q, &r.q_length, q);
      set(&r.dp, &r.dp_length, dp);
      set(&r.dq, &r.dq_length, dq);
      set(&r.inverse_q, &r.inverse_q_length, inverse_q);
      set(&r.d, &r.d_length, d);
    }
    return r;
  }

  // The encoder's output is compared with this text byte for byte, so the element order, Modulus
  // before Exponent, and the lack of white space are part of the contract.
  std::string public_document() const {
    return "<RSAKeyValue>" + element("Modulus", modulus) + element("Exponent", exponent) +
           "</RSAKeyValue>";
  }
  std::string private_document() const {
    return "<RSAKeyValue>" + element("Modulus", modulus) + element("Exponent", exponent) +
           element("P", p) + element("Q", q) + element("DP", dp) + element("DQ", dq) +
           element("InverseQ", inverse_q) + element("D", d) + "</RSAKeyValue>";
  }
};

// Keeps three states apart: bytes, a clean absence (kNone), and a NULL pointer whose length is not
// 0. The last gets its own text so that a stale length cannot pass for an absent field.
std::string pair(const unsigned char *bytes, uint64_t length) {
  if (bytes == nullptr) return length == 0 ? kNone : "<null with a length>";
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

// The eight pairs of a record in document order.
std::vector<std::string> pairs(const tarvex_rsaparams &r) {
  // The order is fixed whatever the order of elements in the XML. The expected lists in the Decode
  // test and the index 7 used for D in the allocation test rely on it.
  return {pair(r.modulus, r.modulus_length),
          pair(r.exponent, r.exponent_length),
          pair(r.p, r.p_length),
          pair(r.q, r.q_length),
          pair(r.dp, r.dp_length),
          pair(r.dq, r.dq_length),
          pair(r.inverse_q, r.inverse_q_length),
          pair(r.d, r.d_length)};
}

TEST(RsaKey, XmlElement) {
  char *out = nullptr;
  ASSERT_EQ(tarvex_xml_element("Modulus", "AQAB", &out), TARVEX_OK);
  EXPECT_EQ(take(out), "<Modulus>AQAB</Modulus>");
  // NULL content is accepted and gives an empty element, whereas a NULL or empty name is refused
  // below.
  ASSERT_EQ(tarvex_xml_element("D", nullptr, &out), TARVEX_OK);
  EXPECT_EQ(take(out), "<D></D>");
  // A non-null marker that is never dereferenced. Finding NULL afterwards proves that the failing
  // call wrote to the output itself; the same trick returns in later tests.
  out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_xml_element("", "AQAB", &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tarvex_xml_element(nullptr, "AQAB", &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_xml_element("D", "AQAB", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(RsaKey, XmlElementText) {
  // Names of 20 and 21 characters sit on either side of the longest accepted length.
  const std::string name20(20, 'N');
  const std::string name21(21, 'N');
  const std::string tag20 = "<" + name20 + ">AQAB</" + name20 + ">";
  // TARVEX_ERR_FAILED means that the arguments were fine but no usable element was found; a bad
  // name or NULL gives TARVEX_ERR_BAD_ARGUMENT. The minimum of two characters applies after
  // trimming, so " A " fails although it is three characters long. The 21-character name is paired
  // with XML that lacks it, and the expected code shows that the name check decides, not the
  // search.
  struct Case {
    const char *why;
    const char *xml;
    const char *name;
    tarvex_result rc;
    const char *expected;
  } cases[] = {
      {"inside a root", "<r><Modulus>AQAB</Modulus></r>", "Modulus", TARVEX_OK, "AQAB"},
      {"name in another case", "<modulus>AQAB</modulus>", "Modulus", TARVEX_OK, "AQAB"},
      {"spaces trimmed at both ends", "<P> \n AQAB\t\r</P>", "P", TARVEX_OK, "AQAB"},
      {"inner spaces stay", "<P>AQ AB</P>", "P", TARVEX_OK, "AQ AB"},
      {"closing name not checked", "<P>AQAB</Q>", "P", TARVEX_OK, "AQAB"},
      {"first occurrence wins", "<P>AAAA</P><P>BBBB</P>", "P", TARVEX_OK, "AAAA"},
      {"two characters are enough", "<P>ab</P>", "P", TARVEX_OK, "ab"},
      {"a name of 20 characters", tag20.c_str(), name20.c_str(), TARVEX_OK, "AQAB"},
      {"tag missing", "<Q>AQAB</Q>", "P", TARVEX_ERR_FAILED, kNone},
      {"a longer tag is another tag", "<DP>AQAB</DP>", "P", TARVEX_ERR_FAILED, kNone},
      {"an attribute makes another tag", "<P a=\"1\">AQAB</P>", "P", TARVEX_ERR_FAILED, kNone},
      {"no closing tag", "<P>AQAB", "P", TARVEX_ERR_FAILED, kNone},
      {"one character", "<P> A </P>", "P", TARVEX_ERR_FAILED, kNone},
      {"empty content", "<P></P>", "P", TARVEX_ERR_FAILED, kNone},
      {"only spaces", "<P>   </P>", "P", TARVEX_ERR_FAILED, kNone},
      {"empty xml", "", "P", TARVEX_ERR_FAILED, kNone},
      {"name of 21 characters", "<x>", name21.c_str(), TARVEX_ERR_BAD_ARGUMENT, kNone},
      {"empty name", "<>AQAB</>", "", TARVEX_ERR_BAD_ARGUMENT, kNone},
      {"NULL name", "<P>AQAB</P>", nullptr, TARVEX_ERR_BAD_ARGUMENT, kNone},
      {"NULL xml", nullptr, "P", TARVEX_ERR_BAD_ARGUMENT, kNone},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_xml_element_text(c.xml, c.name, &out), c.rc);
    EXPECT_EQ(take(out), c.expected);
  }
  EXPECT_EQ(tarvex_xml_element_text("<P>AQAB</P>", "P", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(RsaKey, EncodePublicKey) {
  Key key;
  tarvex_rsaparams params = key.borrowed(false);
  char *text = nullptr;
  ASSERT_EQ(tarvex_encode_rsakey(&params, &text), TARVEX_OK);
  std::string document = unbase64(take(text));
  EXPECT_EQ(document, key.public_document());
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(document.rfind("<RSAKeyValue><Modulus>", 0), 0u);
  EXPECT_NE(document.find("<Exponent>AQAB</Exponent>"), std::string::npos);
}

// The presence of D is what makes the key private: the document then carries all eight numbers,
// with D last.
TEST(RsaKey, EncodePrivateKey) {
  Key key;
  tarvex_rsaparams params = key.borrowed(true);
  char *text = nullptr;
  ASSERT_EQ(tarvex_encode_rsakey(&params, &text), TARVEX_OK);
  EXPECT_EQ(unbase64(take(text)), key.private_document());
}

TEST(RsaKey, EncodeRefusesIncompleteParameters) {
  Key key;
  // Declared outside the lambdas because one record keeps a pointer to it until the loop below has
  // run.
  unsigned char byte = 1;
  // Each lambda runs at once and spoils one field of a fresh record. Together the cases set the
  // rule: modulus and exponent need both bytes and a length; without D the other private fields
  // must be wholly empty; with D they must all be present. A pointer without a length, or a length
  // without a pointer, counts as incomplete.
  struct Case {
    const char *why;
    tarvex_rsaparams params;
  } cases[] = {
      {"no exponent",
       [&] {
         auto r = key.borrowed(false);
         r.exponent_length = 0;
         return r;
       }()},
      {"modulus without bytes",
       [&] {
         auto r = key.borrowed(false);
         r.modulus = nullptr;
         return r;
       }()},
      {"modulus of length 0",
       [&] {
         auto r = key.borrowed(false);
         r.modulus_length = 0;
         return r;
       }()},
      {"public key with P",
       [&] {
         auto r = key.borrowed(false);
         r.p = &byte;
         r.p_length = 1;
         return r;
       }()},
      {"public key with an InverseQ length",
       [&] {
         auto r = key.borrowed(false);
         r.inverse_q_length = 1;
         return r;
       }()},
      {"private key without InverseQ",
       [&] {
         auto r = key.borrowed(true);
         r.inverse_q = nullptr;
         r.inverse_q_length = 0;
         return r;
       }()},
      {"private key with a DP of length 0",
       [&] {
         auto r = key.borrowed(true);
         r.dp_length = 0;
         return r;
       }()},
      {"D length without D bytes",
       [&] {
         auto r = key.borrowed(true);
         r.d = nullptr;
         return r;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_encode_rsakey(&c.params, &out), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
  }
  // A NULL record still has to clear the output, while a NULL output pointer can only be reported
  // through the result code.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_encode_rsakey(nullptr, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  tarvex_rsaparams params = key.borrowed(false);
  EXPECT_EQ(tarvex_encode_rsakey(&params, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// Encodes and decodes in turn, comparing contents rather than pointers: the decoded record is
// owned by its Ptr, while params merely borrows from key.
TEST(RsaKey, DecodeGivesBackWhatWasEncoded) {
  Key key;
  for (bool with_private : {false, true}) {
    SCOPED_TRACE(with_private ? "private" : "public");
    tarvex_rsaparams params = key.borrowed(with_private);
    tarvex::Ptr<char> text;
    ASSERT_EQ(tarvex_encode_rsakey(&params, tarvex::out(text)), TARVEX_OK);
    tarvex::Ptr<tarvex_rsaparams> decoded;
    EXPECT_EQ(tarvex_decode_rsakey(text.get(), tarvex::out(decoded)), TARVEX_OK);
    // Must be an ASSERT, since the next line dereferences the record and the EXPECT above does not
    // stop the test.
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(pairs(*decoded), pairs(params));
  }
}

TEST(RsaKey, Decode) {
  Key key;
  const std::string exponent = element("Exponent", key.exponent);
  const std::string modulus = element("Modulus", key.modulus);
  const std::string parts = element("P", key.p) + element("Q", key.q) + element("DP", key.dp) +
                            element("DQ", key.dq) + element("InverseQ", key.inverse_q);
  const std::string d = element("D", key.d);
  // Listed in the order of pairs(), modulus first, not in the order in which a case writes its
  // elements.
  const std::vector<std::string> public_pairs = {key.modulus, key.exponent, kNone, kNone,
                                                 kNone,       kNone,        kNone, kNone};
  const std::vector<std::string> private_pairs = {key.modulus, key.exponent, key.p,         key.q,
                                                  key.dp,      key.dq,       key.inverse_q, key.d};
  // The cases show how differently the elements are treated. An unreadable D quietly yields a
  // public key, and P to InverseQ are then left out of the record even if present. Once D is
  // readable, the other private numbers are required: a missing one gives TARVEX_ERR_FAILED, one
  // that is not base64 gives TARVEX_ERR_BAD_ARGUMENT. "P!" has the two characters the element
  // lookup needs, so it fails only at base64 decoding, and being first it hides the valid P in
  // parts. The root element is not required.
  struct Case {
    const char *why;
    std::string document;  // base64-encoded before decoding
    tarvex_result rc;
    std::vector<std::string> expected;  // empty: no record
  } cases[] = {
      {"public key", "<RSAKeyValue>" + modulus + exponent + "</RSAKeyValue>", TARVEX_OK,
       public_pairs},
      {"private key in another order", d + parts + exponent + modulus, TARVEX_OK, private_pairs},
      {"element names in lower case",
       "<rsakeyvalue><modulus>" + base64(key.modulus) + "</modulus><exponent>" +
           base64(key.exponent) + "</exponent></rsakeyvalue>",
       TARVEX_OK, public_pairs},
      {"spaces around the contents",
       "<Modulus>\n  " + base64(key.modulus) + "\n</Modulus>" + "<Exponent> AQAB </Exponent>",
       TARVEX_OK, public_pairs},
      {"D that is not base64 makes a public key", modulus + exponent + "<D>not base64!</D>" + parts,
       TARVEX_OK, public_pairs},
      {"D of one character makes a public key", modulus + exponent + "<D>A</D>", TARVEX_OK,
       public_pairs},
      {"exponent written by hand",
       modulus + "<Exponent>AQAC</Exponent>",
       TARVEX_OK,
       {key.modulus, std::string("\x01\x00\x02", 3), kNone, kNone, kNone, kNone, kNone, kNone}},
      {"exponent missing", modulus, TARVEX_ERR_FAILED, {}},
      {"modulus missing", exponent, TARVEX_ERR_FAILED, {}},
      {"modulus of one character", exponent + "<Modulus>A</Modulus>", TARVEX_ERR_FAILED, {}},
      {"modulus without a closing tag",
       exponent + "<Modulus>" + base64(key.modulus),
       TARVEX_ERR_FAILED,
       {}},
      {"exponent split over two lines",
       modulus + "<Exponent>AQ\nAB</Exponent>",
       TARVEX_ERR_BAD_ARGUMENT,
       {}},
      {"D with InverseQ missing",
       modulus + exponent + d + element("P", key.p) + element("Q", key.q) + element("DP", key.dp) +
           element("DQ", key.dq),
       TARVEX_ERR_FAILED,
       {}},
      {"D with a P that is not base64",
       modulus + exponent + d + "<P>P!</P>" + parts,
       TARVEX_ERR_BAD_ARGUMENT,
       {}},
      {"the document ends at a NUL byte",
       exponent + std::string(1, '\0') + modulus,
       TARVEX_ERR_FAILED,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_rsaparams *params = reinterpret_cast<tarvex_rsaparams *>(1);
    EXPECT_EQ(tarvex_decode_rsakey(base64(c.document).c_str(), &params), c.rc);
    // Takes ownership before the checks so that a record is released even if one fails. The marker
    // value 1 is filtered out because freeing it would be invalid if the call had left the output
    // untouched.
    tarvex::Ptr<tarvex_rsaparams> owned(params == reinterpret_cast<tarvex_rsaparams *>(1) ? nullptr
                                                                                          : params);
    if (c.expected.empty()) {
      EXPECT_EQ(params, nullptr);
    } else {
      ASSERT_NE(params, nullptr);
      EXPECT_EQ(pairs(*params), c.expected);
    }
  }
}

// These texts fail at the outer base64 layer, before any element is looked up, hence
// TARVEX_ERR_BAD_ARGUMENT throughout. Empty text counts as a bad argument too, not as a document
// without elements.
TEST(RsaKey, DecodeRefusesTextsThatAreNotKeyTexts) {
  Key key;
  struct Case {
    const char *why;
    const char *text;
  } cases[] = {
      {"the XML document itself", "<RSAKeyValue><Modulus>AQAB</Modulus></RSAKeyValue>"},
      {"not base64", "!!!!"},
      {"base64 with a line break", "PFJT\nQUtl"},
      {"empty text", ""},
      {"NULL text", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_rsaparams *params = reinterpret_cast<tarvex_rsaparams *>(1);
    EXPECT_EQ(tarvex_decode_rsakey(c.text, &params), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(params, nullptr);
  }
  EXPECT_EQ(tarvex_decode_rsakey("AQAB", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(RsaKey, ResetFreesBytesAndKeepsLengths) {
  // The record itself lives on the stack, so it may only be reset; tarvex_copy_rsaparam gives it
  // byte buffers of its own that the reset can free.
  tarvex_rsaparams params{};
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_EQ(tarvex_copy_rsaparam(&params.modulus, &params.modulus_length, bytes, 3), TARVEX_OK);
  ASSERT_EQ(tarvex_copy_rsaparam(&params.d, &params.d_length, bytes, 2), TARVEX_OK);
  tarvex_reset_rsaparams(&params);
  EXPECT_EQ(params.modulus, nullptr);
  EXPECT_EQ(params.d, nullptr);
  // Because lengths survive, a reset record is not an empty one. Here D is NULL with length 2, a
  // combination the encoder refuses, so clear the lengths before filling such a record again as a
  // public key.
  EXPECT_EQ(params.modulus_length, 3u);
  EXPECT_EQ(params.d_length, 2u);
  // Both clean-up functions accept NULL.
  tarvex_reset_rsaparams(nullptr);
  tarvex_free_rsaparams(nullptr);
}

TEST(RsaKey, CopyParam) {
  // The field must start as NULL or as an owned buffer, because a copy releases whatever the field
  // held before.
  unsigned char *field = nullptr;
  uint64_t length = 0;
  const unsigned char bytes[] = {9, 8, 7, 6};
  ASSERT_EQ(tarvex_copy_rsaparam(&field, &length, bytes, 4), TARVEX_OK);
  EXPECT_EQ(pair(field, length), pair(bytes, 4));
  // The field must hold a copy, not the caller's pointer.
  EXPECT_NE(field, bytes);
  // Replacing frees the old bytes (LeakSanitizer would see them otherwise).
  ASSERT_EQ(tarvex_copy_rsaparam(&field, &length, bytes + 1, 2), TARVEX_OK);
  EXPECT_EQ(pair(field, length), pair(bytes + 1, 2));
  // Length 0 gives 2 and leaves the pointer NULL and the length as it was.
  EXPECT_EQ(tarvex_copy_rsaparam(&field, &length, bytes, 0), TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(field, nullptr);
  EXPECT_EQ(length, 2u);
  // With length 0 the result is the same for NULL bytes; only NULL bytes with a non-zero length
  // are a bad argument.
  EXPECT_EQ(tarvex_copy_rsaparam(&field, &length, nullptr, 0), TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(tarvex_copy_rsaparam(&field, &length, nullptr, 3), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_copy_rsaparam(nullptr, &length, bytes, 3), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_copy_rsaparam(&field, nullptr, bytes, 3), TARVEX_ERR_BAD_ARGUMENT);
  // The refused calls left the field NULL, so the test has nothing to free at its end.
  EXPECT_EQ(field, nullptr);
}

// Runs each operation through alloc_sweep and checks that a result exists exactly when the call
// reports success. The expected counts, 2 and 10, are tied to the number of allocations, so a
// change in how the codec allocates must update them.
TEST(RsaKey, AllocationFailures) {
  Key key;
  const std::string private_text = base64(key.private_document());
  for (bool with_private : {false, true}) {
    SCOPED_TRACE(with_private ? "private" : "public");
    const tarvex_rsaparams params = key.borrowed(with_private);
    long encode = tarvex::test::alloc_sweep([&] {
      // Local to the lambda, so every run starts with an empty pointer and frees its own result.
      tarvex::Ptr<char> text;
      tarvex_result rc = tarvex_encode_rsakey(&params, tarvex::out(text));
      EXPECT_EQ(rc == TARVEX_OK, text != nullptr);
      return rc;
    });
    EXPECT_EQ(encode, 2);  // the document and its base64 form
  }
  // Decoding a private key: the outer text, the record and the eight numbers.
  // A failure while reading D must not pass for a public key.
  long decode = tarvex::test::alloc_sweep([&] {
    tarvex::Ptr<tarvex_rsaparams> params;
    tarvex_result rc = tarvex_decode_rsakey(private_text.c_str(), tarvex::out(params));
    EXPECT_EQ(rc == TARVEX_OK, params != nullptr);
    if (params != nullptr) {
      // Index 7 is D. Had a failed allocation for D been taken for an unreadable D, the call would
      // succeed with a public key and this entry would be kNone.
      EXPECT_EQ(pairs(*params)[7], key.d);
    }
    return rc;
  });
  // One for the outer text, one for the record and eight for the numbers make 10.
  EXPECT_EQ(decode, 10);
  tarvex::test::alloc_sweep([&] {
    tarvex::Ptr<unsigned char> field;
    uint64_t length = 0;
    return tarvex_copy_rsaparam(tarvex::out(field), &length,
                                reinterpret_cast<const unsigned char *>(key.modulus.data()),
                                key.modulus.size());
  });
  tarvex::test::alloc_sweep([] {
    tarvex::Ptr<char> text;
    tarvex_result rc = tarvex_xml_element_text("<P> AQAB </P>", "P", tarvex::out(text));
    tarvex::Ptr<char> element;
    // Runs only if the lookup succeeded, so the returned code is that of the first call to fail.
    if (rc == TARVEX_OK) rc = tarvex_xml_element("P", "AQAB", tarvex::out(element));
    return rc;
  });
}

}  // namespace
