/*
 * Pins the canonical form of JSON values, the text written from it and the schema digest hashed
 * from that text. Values first have equivalent numbers brought to one form, keeping member order;
 * the text then sorts the keys, and the digest covers the text of an input and output schema pair.
 * Failures are kept apart by type: bad values, kinds JSON lacks and excessive depth. Where python3
 * is present, texts and digests are also compared with what Python computes from the same input.
 */
#include "support/canonical_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/digest.hpp"
#include "quor_skill/support/errors.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill {
namespace {

// Keeps the number kind as spelled: "1.0" becomes a float and "1" an integer.
Json parse(const std::string& text) { return Json::parse(text); }

// The depth counts the innermost empty array too: 1 gives [] and 3 gives [[[]]]. Moving the value
// at each step avoids copying the whole nest again.
Json nested_arrays(std::size_t depth) {
  Json value = Json::array();
  for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(CanonicalJson, GivesEquivalentNumbersOneForm) {
  struct Case {
    Json input;
    Json expected;
    const char* why;
  };
  // 2**63 is one above the largest signed 64-bit integer, so it must become unsigned, while -2**63
  // is exactly the smallest signed one.
  const std::vector<Case> cases = {
      {Json(1.0), Json(1), "an integral float becomes an integer"},
      {Json(-0.0), Json(0), "negative zero becomes the integer 0"},
      {Json(2.5), Json(2.5), "a non-integral float stays"},
      {Json(true), Json(true), "a boolean is not a number"},
      {Json(std::uint64_t{18446744073709551615u}), Json(std::uint64_t{18446744073709551615u}),
       "a wide integer is unchanged"},
      {Json(9223372036854775808.0), Json(std::uint64_t{9223372036854775808u}), "2**63 fits the unsigned kind"},
      {Json(-9223372036854775808.0), Json(std::int64_t{std::numeric_limits<std::int64_t>::min()}),
       "-2**63 fits the signed kind"},
      {parse(R"({"b":[1.0,{"c":-0.0}],"a":null})"), parse(R"({"b":[1,{"c":0}],"a":null})"), "nested containers"},
  };
  for (const auto& c : cases) {
    // From a copy, and in place of a value given up.
    for (const Json& out : {canonical_json(c.input), canonical_json(Json(c.input))}) {
      // A signed and an unsigned integer of equal value dump alike, so the text alone would miss a
      // wrong kind.
      EXPECT_EQ(out.type(), c.expected.type()) << c.why;
      EXPECT_EQ(out.dump(), c.expected.dump()) << c.why << ": member order and number kinds";
    }
  }
}

TEST(CanonicalJson, KeepsKeyOrderAndLeavesTheSourceAlone) {
  const Json source = parse(R"({"z":1.0,"a":[2.0]})");
  Json out = canonical_json(source);
  EXPECT_EQ(out.dump(), R"({"z":1,"a":[2]})");
  // Would show through in the source if the two shared storage.
  out["z"] = "changed";
  EXPECT_EQ(source.dump(), R"({"z":1.0,"a":[2.0]})");
}

TEST(CanonicalJson, RefusesNonFiniteNumbersWithTheGivenText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last value hides its NaN in an array inside an object, so checking only the top level is
  // not enough.
  for (const Json& value : {Json(nan), Json(inf), Json(-inf), Json{{"a", Json::array({1, nan})}}}) {
    for (const bool in_place : {false, true}) {
      try {
        if (in_place) {
          // A temporary copy is given up here, which leaves `value` whole for the message below.
          canonical_json(Json(value));
        } else {
          canonical_json(value);
        }
        ADD_FAILURE() << "accepted " << value.dump();
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "non-finite JSON number");
      }
    }
  }
  try {
    canonical_json_text(Json(nan), false, "schema JSON contains a non-finite number");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "schema JSON contains a non-finite number");
  }
}

TEST(CanonicalJson, RefusesTooDeepValuesWithAnUnexpectedKindOfError) {
  // The limit is inclusive: MAX_JSON_DEPTH levels pass and one more is refused.
  EXPECT_NO_THROW(canonical_json(nested_arrays(MAX_JSON_DEPTH)));
  const Json deep = nested_arrays(MAX_JSON_DEPTH + 1);
  EXPECT_THROW(canonical_json(deep), JsonDepthError);
  EXPECT_THROW(canonical_json(Json(deep)), JsonDepthError) << "in place";
  // Plain recursion over a million levels could exhaust the stack, so the depth has to be refused
  // on the way down.
  EXPECT_THROW(canonical_json(nested_arrays(1000000)), JsonDepthError) << "in place, far too deep";
  // Other unsuitable values make json_compatible return false; excessive depth is thrown instead
  // of being given as an answer.
  EXPECT_THROW(json_compatible(deep), JsonDepthError);
  // EXPECT_THROW would still pass if JsonDepthError derived from std::invalid_argument. Here that
  // handler comes first, so such a base class would be caught and reported.
  try {
    canonical_json(deep);
  } catch (const std::invalid_argument&) {
    ADD_FAILURE() << "a depth failure must not read as a value error";
  } catch (const JsonDepthError&) {
  }
}

TEST(CanonicalJson, WritesIntegralDoublesAsTheirExactIntegers) {
  struct Case {
    double value;
    const char* expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {1e23, "99999999999999991611392", "the double nearest 1e23 is below it"},
      {-1e23, "-99999999999999991611392", "the sign is kept"},
      {18446744073709551616.0, "18446744073709551616", "2**64, just beyond the unsigned kind"},
      {4.0, "4", "a small value"},
      {0.0, "0", "zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::exact_integer_text(c.value), c.expected) << c.why;
  // 10**300 has 301 digits, and the nearest double departs from it only well after the leading
  // ones, so length and prefix are enough.
  const std::string big = canonical_json_text(Json(1e300));
  EXPECT_EQ(big.size(), 301u);
  EXPECT_EQ(big.substr(0, 6), "100000");
}

TEST(CanonicalJson, TextIsSortedCompactAndUnescapedByDefault) {
  EXPECT_EQ(canonical_json_text(parse(R"({"b":1.0,"a":"é","c":[true,null]})")), R"({"a":"é","b":1,"c":[true,null]})");
  EXPECT_EQ(canonical_json_text(parse(R"({"a":"é"})"), true), R"({"a":"\u00e9"})");
  // A lone 0xff byte is a string with invalid UTF-8, hence a value error; binary is a kind JSON
  // has no form for, hence a type error.
  EXPECT_THROW(canonical_json_text(Json(std::string("\xff"))), std::invalid_argument);
  EXPECT_THROW(canonical_json_text(Json::binary({1, 2})), TypeError);
}

// The canonical texts, both with and without ASCII escaping, equal Python's
// json.dumps of the canonical value.
TEST(CanonicalJson, TextsMatchPythonJsonDumps) {
  if (!testing::python_available()) GTEST_SKIP() << "no python3";
  // The object with the keys "😀" and "ﬀ" tells code point order from UTF-16 order: U+1F600 sorts
  // after U+FB00, though its first surrogate, 0xD83D, is the smaller number.
  const std::vector<std::string> inputs = {
      "1e23",
      "1.5e-07",
      "1e-05",
      "0.0001",
      "123456.789",
      "1e16",
      "1e300",
      "-1e300",
      "1.7976931348623157e308",
      "9223372036854775807",
      "-0.0",
      R"("é")",
      R"("😀")",
      "\"\x7f\"",
      R"("\u0000\u001f\b\f\n\r\t\"\\/")",
      "\"\xe2\x80\xa8\"",
      R"({"é":1,"e":2,"z":3,"😀":4,"ﬀ":5,"A":6})",
      R"({"b":{"y":1.0,"x":[1.0,2.5,-0.0]},"a":[]})",
      R"([1e22,1e21,12345678901234567890.0,3.0e19,-4.5e18])",
  };
  // One JSON text per line, so an input must not contain a raw newline; the one in the control
  // character case is an escape.
  std::string input;
  for (const auto& text : inputs) input += text + "\n";
  // Prints two lines per input, unescaped and then ASCII-escaped. It splits on "\n" alone because
  // splitlines() would also break at the raw U+2028 in one input.
  const std::string script = R"PY(
import json, math, sys
def canon(v):
    if isinstance(v, float):
        if not math.isfinite(v): raise ValueError("non-finite JSON number")
        if v == 0: return 0
        return int(v) if v.is_integer() else v
    if isinstance(v, dict): return {k: canon(x) for k, x in v.items()}
    if isinstance(v, list): return [canon(x) for x in v]
    return v
out = []
for line in sys.stdin.buffer.read().decode("utf-8").split("\n")[:-1]:
    c = canon(json.loads(line))
    for ea in (False, True):
        out.append(json.dumps(c, sort_keys=True, separators=(",", ":"), ensure_ascii=ea, allow_nan=False))
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
)PY";
  const auto output = testing::run_python(script, input);
  // Must stop the test here, since reading an empty optional below would be undefined.
  ASSERT_TRUE(output.has_value());
  std::istringstream lines(*output);
  for (const auto& text : inputs) {
    // Read in the order the script writes them; skipping one would shift every later comparison.
    std::string unicode, ascii;
    std::getline(lines, unicode);
    std::getline(lines, ascii);
    const Json value = parse(text);
    EXPECT_EQ(canonical_json_text(value), unicode) << text;
    EXPECT_EQ(canonical_json_text(value, true), ascii) << text;
  }
}

TEST(SchemaDigest, HashesTheCompactPairOfBothSchemas) {
  const Json object_schema = {{"type", "object"}};
  const std::string text = R"({"input_schema":{"type":"object"},"output_schema":{"type":"object"}})";
  // Guards the literal against stray spaces: each {"type":"object"} takes 17 characters and the
  // wrapper 34.
  EXPECT_EQ(text.size(), 68u);
  EXPECT_EQ(schema_digest(object_schema, object_schema), sha256_hex(text));
}

TEST(SchemaDigest, IgnoresMemberOrderAndIntegralSpelling) {
  const Json a = parse(R"({"type":"object","properties":{"n":{"maximum":10}}})");
  // Differs from `a` in member order and in writing 10 as 10.0, both of which canonical text
  // removes.
  const Json b = parse(R"({"properties":{"n":{"maximum":10.0}},"type":"object"})");
  const Json out = parse(R"({"type":"string"})");
  const std::string digest = schema_digest(a, out);
  EXPECT_EQ(digest, schema_digest(b, out));
  // Swapping the schemas puts each under the other key, so the digest depends on their roles.
  EXPECT_NE(digest, schema_digest(out, a));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SchemaDigest, HashesNonAsciiAsUtf8AndRefusesWhatJsonCannotHold) {
  const Json schema = {{"description", "é"}};
  EXPECT_EQ(schema_digest(schema, Json::object()),
            sha256_hex(R"({"input_schema":{"description":"é"},"output_schema":{}})"));
  EXPECT_THROW(schema_digest(Json::array(), Json::object()), TypeError);
  EXPECT_THROW(schema_digest({{"maximum", std::numeric_limits<double>::infinity()}}, Json::object()),
               std::invalid_argument);
  EXPECT_THROW(schema_digest({{"x", Json::binary({1})}}, Json::object()), TypeError);
}

TEST(SchemaDigest, MatchesPythonForTheSamePair) {
  if (!testing::python_available()) GTEST_SKIP() << "no python3";
  const std::string in = R"({"type":"object","required":["é"],"properties":{"é":{"maximum":1e23,"minimum":-0.0}}})";
  const std::string out = R"({"type":"array","items":{"const":"😀\u007f"}})";
  const std::string script = R"PY(
import hashlib, json, math, sys
def canon(v):
    if isinstance(v, float):
        if v == 0: return 0
        return int(v) if v.is_integer() else v
    if isinstance(v, dict): return {k: canon(x) for k, x in v.items()}
    if isinstance(v, list): return [canon(x) for x in v]
    return v
a, b = sys.stdin.buffer.read().decode("utf-8").split("\n")[:2]
text = json.dumps(canon({"input_schema": json.loads(a), "output_schema": json.loads(b)}),
                  sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)PY";
  const auto output = testing::run_python(script, in + "\n" + out + "\n");
  ASSERT_TRUE(output.has_value());
  // Python's print ends the digest with a newline, so one is added before comparing.
  EXPECT_EQ(schema_digest(parse(in), parse(out)) + "\n", *output);
}

TEST(JsonCompatible, RefusesOnlyWhatJsonDumpsRefuses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(json_compatible(parse(R"({"a":[1,2.5,null,true,"é"],"b":{}})")));
  EXPECT_TRUE(json_compatible(Json(std::uint64_t{18446744073709551615u})));
  EXPECT_FALSE(json_compatible({{"a", Json::array({nan})}}));
  EXPECT_FALSE(json_compatible(Json::binary({1})));
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed; it must be refused as a value
  // and, below, as a key.
  EXPECT_FALSE(json_compatible({{"a", std::string("\xc3")}}));
  EXPECT_FALSE(json_compatible({{std::string("\xc3"), 1}}));
}

}  // namespace
}  // namespace quor_skill
