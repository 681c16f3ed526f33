#include "quor_skill/support/digest.hpp"

#include <gtest/gtest.h>

namespace quor_skill {
namespace {

TEST(Digest, HashesSha256AsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

struct Base64Case {
  std::string text;
  std::string decoded;  // when error is empty
  std::string error;
};

// Expected values are base64.b64decode(text, validate=True) of current CPython.
TEST(Digest, DecodesBase64StrictlyLikePython) {
  const Base64Case cases[] = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"YR==", "a", ""},  // unused bits are not checked
      {"YWJj=", "", "Excess padding not allowed"},
      {"YQ===", "", "Excess data after padding"},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"YQ", "", "Incorrect padding"},
      {"YQ=", "", "Incorrect padding"},
      {"=", "", "Leading padding not allowed"},
      {"==", "", "Leading padding not allowed"},
      {"YQ==YQ==", "", "Excess data after padding"},
      {"YQ==\n", "", "Excess data after padding"},
      {"Y=Q=", "", "Discontinuous padding not allowed"},
      {"YW J", "", "Only base64 data is allowed"},
      {"YWJ\n", "", "Only base64 data is allowed"},
      {"YW-_", "", "Only base64 data is allowed"},
      {"Y", "", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
      {"YWJjZ=", "",
       "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(base64_decode_strict(c.text), c.decoded) << c.text;
      continue;
    }
    try {
      base64_decode_strict(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quor_skill
