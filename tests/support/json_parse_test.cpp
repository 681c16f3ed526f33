/*
 * Checks which texts parse_json accepts and how it words its refusals. Accepted texts must keep
 * member order, number kinds and the full 64-bit integer range; refused ones must throw
 * JsonTextError with a fixed prefix and a recognisable reason. Both sides of the nesting bound are
 * tested, MAX_JSON_DEPTH levels and one more.
 */
#include "quor_skill/support/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/canonical_json.hpp"

namespace quor_skill {
namespace {

// A depth of 3 gives "[[[]]]"; the innermost array is empty.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, KeepsKindsOrderAndExactIntegers) {
  const Json value = parse_json(
      R"( {"b": [1, -9223372036854775808, 18446744073709551615, 1.5, 1e2, true, null], "a": "\u00e9\u0000", "b": 2} )");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.begin().key(), "b") << "a duplicate key keeps its first position";
  EXPECT_EQ(value["b"], Json(2)) << "and its last value";
  // The length is given because the expected text ends in a NUL: two bytes for the accented letter
  // and one for the NUL, which a plain C string would lose.
  EXPECT_EQ(value["a"].get<std::string>(), std::string("\xc3\xa9\0", 3));
  const Json items = parse_json(R"([1, -9223372036854775808, 18446744073709551615, 1.5, 1e2])");
  EXPECT_TRUE(items[0].is_number_integer());
  EXPECT_EQ(items[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(items[2].is_number_unsigned());
  // Too large for a signed 64-bit integer, so it must be kept as unsigned instead of turning into
  // a float that would lose digits.
  EXPECT_EQ(items[2].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(items[3].is_number_float());
  EXPECT_TRUE(items[4].is_number_float()) << "an exponent makes a float";
  EXPECT_EQ(parse_json("\"x\""), Json("x"));
}

TEST(ParseJson, AcceptsNestingUpToTheBound) {
  const Json value = parse_json(nested_arrays(MAX_JSON_DEPTH));
  // Counting starts at 1 for the outermost array and adds one per step inwards until the empty
  // array: "[[]]" gives 2.
  std::size_t depth = 1;
  for (const Json* at = &value; !at->empty(); at = &(*at)[0]) ++depth;
  EXPECT_EQ(depth, MAX_JSON_DEPTH);
}

struct RefusedCase {
  std::string text;
  std::string reason;
  std::string why;
};

TEST(ParseJson, RefusesTextsThatAreNotSafeJson) {
  const std::string deep_object = [] {
    std::string text;
    // The loop runs to MAX_JSON_DEPTH inclusive, so it opens one object more than allowed.
    for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) text += "{\"k\":";
    return text + "1" + std::string(MAX_JSON_DEPTH + 1, '}');
  }();
  // Texts with a NUL byte carry an explicit length, or they would end at that byte; the reported
  // position counts from zero, so "[1]" puts it at 3. The 200 KB of brackets are never closed, yet
  // the reason must be the depth, not the missing end. The messages spell out 1000 and must change
  // together with MAX_JSON_DEPTH.
  const RefusedCase cases[] = {
      {nested_arrays(MAX_JSON_DEPTH + 1), "nesting deeper than 1000 levels", "one level too deep"},
      {deep_object, "nesting deeper than 1000 levels", "objects count as levels"},
      {std::string(200 * 1024, '['), "nesting deeper than 1000 levels", "200 KB of open arrays"},
      {std::string("[1]\0[2]", 7), "NUL byte at byte 3", "a NUL byte hides trailing data"},
      {std::string("{\"a\":\"x\0\"}", 10), "NUL byte at byte 7", "a raw NUL byte inside a string"},
      {"[1] [2]", "expected end of input", "trailing data"},
      {"{\"a\": 1} x", "expected end of input", "trailing garbage"},
      {"\"\xff\"", "ill-formed UTF-8", "a byte that is never UTF-8"},
      {"\"\xc0\xaf\"", "ill-formed UTF-8", "an overlong encoding"},
      {"\"\xed\xa0\x80\"", "ill-formed UTF-8", "an encoded surrogate"},
      {R"("\ud800")", "surrogate", "an unpaired surrogate escape"},
      {"18446744073709551616", "integer beyond the 64-bit range: 18446744073709551616", "2**64"},
      {"[-9223372036854775809]", "integer beyond the 64-bit range: -9223372036854775809", "below -2**63"},
      {"", "unexpected end of input", "empty text"},
      {"[1,]", "syntax error", "a trailing comma"},
      {"// c\n1", "syntax error", "comments are not JSON"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const JsonTextError& error) {
      const std::string what = error.what();
      // rfind from position 0 can match only at the start, so this asks whether the text begins
      // with the prefix.
      EXPECT_EQ(what.rfind("invalid JSON: ", 0), 0u) << c.why << ": " << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.why << ": " << what;
      // The JSON library's own exception tag must not show through in the message.
      EXPECT_EQ(what.find("[json.exception"), std::string::npos) << c.why << ": " << what;
    }
  }
}

TEST(ParseJson, ItsErrorIsAnInvalidArgument) {
  // Callers that catch std::invalid_argument also get parse failures, without naming
  // JsonTextError.
  EXPECT_THROW(parse_json("nope"), std::invalid_argument);
}

}  // namespace
}  // namespace quor_skill
