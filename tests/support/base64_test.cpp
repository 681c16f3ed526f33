/*
 * Runs a strict and a lenient base64 decoder over tables of texts with fixed results. Strict mode
 * must give the exact bytes or the exact error text, while lenient mode skips foreign characters
 * and stops once a pad completes a quantum. The last test sends the same text through both modes,
 * folding bytes or error into one string so that a single row can state both outcomes.
 */
#include "support/base64.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quor_skill {
namespace {

struct Base64Case {
  std::string text;
  std::string decoded;  // when error is empty
  // Empty marks a row that must decode, so the first row expects success with no bytes, not a
  // failure.
  std::string error;
};

// Expected values are base64.b64decode(text, validate=True) of current CPython.
TEST(Base64, DecodesStrictlyLikePython) {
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
      // Reached only when the call returned, so a text that should be refused cannot pass
      // silently.
      ADD_FAILURE() << c.text << " decoded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
}

TEST(Base64, LenientModeSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    std::string input;
    std::string expected;
    const char* why;
  };
  // In "a=GVsbA==" the first pad follows a single data character, where no quantum can end, so it
  // is skipped and the rest reads as "aGVsbA==".
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello", "a padded quantum"},
      {"aGVs\nbG8=", "hello", "line breaks are skipped"},
      {"aGVsbG8=trailing", "hello", "a completing pad ends the data"},
      {"aGVsbA==", "hell", "two pads"},
      {"a=GVsbA==", "hell", "a pad too early is ignored"},
      {"", "", "nothing"},
      {"!!!!", "", "only foreign characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.input), c.expected) << c.why;
  // Six characters leave two over after the first quantum, and those need "==" to end. Lenient
  // mode forgives foreign characters, not missing padding.
  EXPECT_THROW(base64_decode_lenient("aGVsbG"), std::invalid_argument);
}

// "=" and the bytes, or "!" and the error text.
std::string outcome(std::string (*decode)(std::string_view), const std::string& text) {
  std::string out = "=";
  try {
    out += decode(text);
  } catch (const std::invalid_argument& e) {
    // Assigned, not appended: the "=" set at the start must not stay in front of the error text.
    out = "!";
    out += e.what();
  }
  return out;
}

// Expected values are binascii.a2b_base64(text, strict_mode=...) of current
// CPython: one decoder, so the modes part only where strict mode refuses.
TEST(Base64, ModesDecodeTheSameDataAndPartOnlyWhereStrictModeRefuses) {
  struct Case {
    std::string text;
    std::string strict;
    std::string lenient;
    const char* why;
  };
  // The count covers data characters only: "Y!W!J!j!Z" is nine characters long but holds five of
  // data, so lenient mode reports 5 for it just as for "YWJjZ=".
  const std::string five = "!Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4";
  const Case cases[] = {
      {"aGVsbG8=", "=hello", "=hello", "valid data"},
      {"aGk", "!Incorrect padding", "!Incorrect padding", "a missing pad in both"},
      {"YWJjZ=", five, five, "one data character too many in both"},
      {"Y!W!J!j!Z", "!Only base64 data is allowed", five, "skipped characters are not counted as data"},
      {"aGVs\nbG8=", "!Only base64 data is allowed", "=hello", "a line break"},
      {"\xFF" "aGk=", "!Only base64 data is allowed", "=hi", "a byte beyond ASCII"},
      {"=aGk=", "!Leading padding not allowed", "=hi", "a leading pad"},
      {"YWJj=", "!Excess padding not allowed", "=abc", "a pad after a complete quantum"},
      {"aGk=aGk=", "!Excess data after padding", "=hi", "data after the completing pad"},
      {"Y=Q=", "!Discontinuous padding not allowed", "!Incorrect padding", "data after a pad that completes nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(base64_decode_strict, c.text), c.strict) << c.why;
    EXPECT_EQ(outcome(base64_decode_lenient, c.text), c.lenient) << c.why;
  }
}

}  // namespace
}  // namespace quor_skill
