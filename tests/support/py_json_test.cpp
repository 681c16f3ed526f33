/*
 * Compares the JSON and float writers with Python in two ways: tables of expected text, and
 * answers from a real interpreter reached through run_python. The interpreter tests are skipped
 * when there is none. They write their cases as lines of input, run one script over them and read
 * the answers back in the same order, so the writing and reading loops must stay in step.
 * Generators use fixed seeds, so the failing case comes back on the next run. Other tests cover
 * refused input, non-finite numbers and deep nesting.
 */
#include "quor_skill/support/py_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "quor_skill/support/errors.hpp"
#include "support/utf8.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill {
namespace {

struct ReprCase {
  double value;
  std::string expected;
  std::string why;
};

TEST(PyJson, WritesFloatReprLikePython) {
  const ReprCase cases[] = {
      {1e16, "1e+16", "exponent from 1e16"},
      {1e15, "1000000000000000.0", "positional below 1e16"},
      {1e-5, "1e-05", "exponent below 1e-4, two exponent digits"},
      {1e-4, "0.0001", "positional from 1e-4"},
      {0.1 + 0.2, "0.30000000000000004", "shortest round-trip digits"},
      {5e-324, "5e-324", "smallest subnormal"},
      {-0.0, "-0.0", "negative zero"},
      {0.0, "0.0", "zero"},
      {1e23, "1e+23", "shortest digits, not 9.999999999999999e+22"},
      {1.5e-07, "1.5e-07", "fractional mantissa"},
      {123456789012345680.0, "1.2345678901234568e+17", "long mantissa in exponent form"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "largest double"},
      {2.5, "2.5", "plain"},
      {100.0, "100.0", "integral"},
      {-1234.5678, "-1234.5678", "negative"},
      {std::nan(""), "nan", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "infinity"},
      {-std::numeric_limits<double>::infinity(), "-inf", "negative infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_repr(c.value), c.expected) << c.why;
}

TEST(PyJson, MatchesPythonReprOnRandomDoubles) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937_64 rng(2024);
  std::vector<double> values;
  std::string input;
  while (values.size() < 20000) {
    double v;
    // A raw 64-bit pattern can be any double, so exponents of every size turn up, most of them far
    // from 1.
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    // Every other value is an integer below 100000 scaled by 2**-60 to 2**59, for example 3 *
    // 2**-1 = 1.5. That brings in short fractions and magnitudes near the switch between
    // positional and exponent form, which raw patterns seldom hit.
    if (values.size() % 2 == 0) v = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 120) - 60);
    // Skipping leaves the size unchanged, so the next round tries again for the same slot.
    if (!std::isfinite(v)) continue;
    values.push_back(v);
    std::uint64_t stored = 0;
    // The bits are taken again from v, since ldexp may have replaced the value that the first
    // pattern gave.
    std::memcpy(&stored, &v, sizeof v);
    char hex[32];
    // Sixteen digits, most significant first, match the big-endian '>d' of the script: 1.0 travels
    // as 3ff0000000000000. Sending bits keeps decimal parsing out of the comparison.
    std::snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(stored));
    input += hex;
  }
  const auto output = testing::run_python(
      "import sys, struct\n"
      "for line in sys.stdin.read().split():\n"
      "    print(repr(struct.unpack('>d', bytes.fromhex(line))[0]))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (double v : values) {
    std::string expected;
    std::getline(lines, expected);
    ASSERT_EQ(py_float_repr(v), expected);
  }
}

TEST(PyJson, QuotesStringsLikeJsonDumps) {
  EXPECT_EQ(py_json_quote("\u00e9"), "\"\\u00e9\"");
  // Above U+FFFF the escape is a UTF-16 surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper
  // ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
  EXPECT_EQ(py_json_quote("\U0001F600"), "\"\\ud83d\\ude00\"");
  EXPECT_EQ(py_json_quote("\u00e9\U0001F600", false), "\"\u00e9\U0001F600\"");
  EXPECT_EQ(py_json_quote("\"\\\n\r\t\b\f\x01\x1f"), "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\"");
  // DEL is ASCII but lies outside the range from space to tilde that ensure_ascii leaves as it is.
  // With ensure_ascii off it is written raw, as in the next line.
  EXPECT_EQ(py_json_quote("\x7f"), "\"\\u007f\"");
  EXPECT_EQ(py_json_quote("\x7f", false), "\"\x7f\"");
  EXPECT_EQ(py_json_quote("/<>&'"), "\"/<>&'\"");
  EXPECT_THROW(py_json_quote("\xff"), std::invalid_argument);
}

// Options built by assignment: GCC 12 misreports designated initializers of
// std::optional members inside arrays as uninitialised.
DumpOptions options(bool sort_keys, std::optional<int> indent = std::nullopt,
                    std::optional<Separators> separators = std::nullopt, bool ensure_ascii = true) {
  DumpOptions o;
  o.sort_keys = sort_keys;
  o.indent = indent;
  o.separators = std::move(separators);
  o.ensure_ascii = ensure_ascii;
  return o;
}

// The document is parsed first, so an escape in it reaches the writer as the decoded character,
// and the expected text shows how the options write it back.
struct DumpCase {
  std::string document;
  DumpOptions options;
  std::string expected;
  std::string why;
};

TEST(PyJson, DumpsLikeJsonDumps) {
  const DumpOptions compact = options(true, std::nullopt, Separators{",", ":"}, false);
  // Without sort_keys, members keep the order of the document. With an indent and no separators
  // given, the comma loses its trailing space; explicit separators are used as they are, hence the
  // space before the line break in the "[1,2]" row. Sorting goes by code point: U+FFFF comes
  // before U+1F600, although the latter's first UTF-16 unit, d83d, is the smaller.
  const DumpCase cases[] = {
      {R"({"b":1,"a":[1,2.0,"x"],"c":null})", options(false), R"({"b": 1, "a": [1, 2.0, "x"], "c": null})", "defaults"},
      {R"({"b":1,"a":{"d":true,"c":false}})", compact, R"({"a":{"c":false,"d":true},"b":1})", "canonical"},
      {R"({"a":[1,{}],"b":[]})", options(false, 2), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}",
       "indent with empty containers"},
      {R"({"a":[1]})", options(false, 0), "{\n\"a\": [\n1\n]\n}", "indent 0 still breaks lines"},
      {R"([1,2])", options(false, 1, Separators{", ", ": "}), "[\n 1, \n 2\n]", "explicit separators"},
      {R"({"\u00e9":"\u00e9","e":"e"})", options(true), R"({"e": "e", "\u00e9": "\u00e9"})",
       "code-point key order and escapes"},
      {R"({"\ud83d\ude00":1,"\uffff":2})", options(true, std::nullopt, std::nullopt, false),
       "{\"\uffff\": 2, \"\U0001F600\": 1}", "astral keys sort after the BMP"},
      {R"([18446744073709551615,-9223372036854775808,1e16,1e-7])", options(false),
       "[18446744073709551615, -9223372036854775808, 1e+16, 1e-07]", "integers exact, float repr"},
      {R"([])", options(false), "[]", "empty array"},
      {R"("x")", options(false), "\"x\"", "scalar document"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_json_dumps(Json::parse(c.document), c.options), c.expected) << c.why;
}

TEST(PyJson, WritesNonFiniteFloatsOnlyWhenAllowed) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json value = Json::array({std::nan(""), inf, -inf});
  EXPECT_EQ(py_json_dumps(value), "[NaN, Infinity, -Infinity]");
  try {
    // The infinity sits in an array inside an object, so the check has to reach nested values.
    py_json_dumps(Json::object({{"a", Json::array({inf})}}), {.allow_nan = false});
    FAIL();
  } catch (const NonFiniteFloatError& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
  }
}

// The string writer copies runs between the bytes that need work and keeps
// escapes in a buffer: strings around the sizes where its paths change (the
// short-string path, the scan blocks, the run threshold, the buffer), with
// a byte of every escape class at the places where a block, a run or the
// string begins or ends, are written byte for byte as json.dumps writes
// them, with ensure_ascii on and off.
TEST(PyJson, QuotesStringsAtEveryBoundaryLikeJsonDumps) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\b", "\x01", "\x1f", "\x7f", "\xc3\xa9",
                                             "\xe2\x82\xac", "\xe2\x80\xa8", "\xef\xbf\xbf", "\xf0\x9f\x98\x80",
                                             "\xf4\x8f\xbf\xbf"};
  std::vector<std::string> texts;
  for (const std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 81, 4095, 4096, 4097, 9000}) {
    for (const std::string& special : specials) {
      // Fixed offsets aim at block edges, while the last two follow the length to hit the middle
      // and the final byte.
      for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{31},
                                   std::size_t{32}, std::size_t{65}, length / 2, length - 1}) {
        // For length 0, length - 1 wraps to the largest size_t and is skipped here. An offset
        // equal to the length stays in and puts the special character at the very end.
        if (at > length) continue;
        std::string text(length, 'a');
        // At most one 'a' gives way to the whole character. With length 16 and offset 15, a
        // three-byte character yields 18 bytes and lies across the 16-byte edge; at the end
        // nothing is replaced and the character is appended.
        text.replace(at, std::min<std::size_t>(1, length - at), special);
        texts.push_back(std::move(text));
      }
    }
  }
  // Every ASCII byte alone, and long mixtures of all classes (the buffer
  // fills and flushes many times, escapes cross block ends).
  for (int c = 0; c < 128; ++c) texts.emplace_back(1, static_cast<char>(c));
  std::mt19937 rng(5);
  for (int i = 0; i < 8; ++i) {
    std::string text;
    const std::size_t size = 3000 + rng() % 20000;
    while (text.size() < size) text += rng() % 3 == 0 ? specials[rng() % specials.size()] : std::string(rng() % 40, 'x');
    texts.push_back(std::move(text));
  }

  std::string input;
  // Hex keeps line breaks and quotes in the texts from disturbing the line format; the empty text
  // becomes an empty line.
  for (const std::string& text : texts) input += testing::hex_of(text) + "\n";
  // Splitting on '\n' and dropping the last piece keeps the line of the empty text, which a bare
  // split() would lose. The outer json.dumps puts each answer on a single ASCII line, and
  // Json::parse removes that layer below.
  const auto output = testing::run_python(
      "import sys, json\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    text = bytes.fromhex(line).decode('utf-8')\n"
      "    print(json.dumps(json.dumps(text)))\n"
      "    print(json.dumps(json.dumps(text, ensure_ascii=False)))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (const std::string& text : texts) {
    // True comes first because the script prints the ensure_ascii answer first for each text.
    for (const bool ensure_ascii : {true, false}) {
      std::string expected;
      std::getline(lines, expected);
      ASSERT_EQ(py_json_quote(text, ensure_ascii), Json::parse(expected).get<std::string>())
          << ::testing::PrintToString(text.substr(0, 80)) << " of " << text.size() << " bytes, ensure_ascii "
          << ensure_ascii;
    }
  }
}

// Invalid UTF-8 is refused with the strict decoder's own error (the first
// fault's span and reason), in a short string and at the places of a long
// one where the paths of the writer meet, in both modes.
TEST(PyJson, RefusesInvalidUtf8WithTheDecodersError) {
  // In order: a byte that UTF-8 never uses, a stray continuation byte, sequences cut off after one
  // and two bytes, an encoded surrogate, a code point above U+10FFFF, and a four-byte sequence
  // missing its last byte.
  const std::string faults[] = {"\xff", "\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xf0\x9f\x98"};
  for (const std::size_t length : {8, 40, 5000}) {
    for (const std::size_t at : {0, 1, 7, 15, 16, 17, 31, 32, 33, 39, 4096}) {
      if (at >= length) continue;
      for (const std::string& fault : faults) {
        // A valid escape before the fault, so that writing has begun.
        std::string text = "\n";
        text.append(length, 'a');
        // The offset moves by one for the leading line break. The count is clamped to what is
        // left, but the whole fault goes in: with length 40 and offset 39, the three-byte
        // surrogate replaces one byte and the text grows from 41 to 43.
        text.replace(at + 1, std::min(fault.size(), text.size() - at - 1), fault);
        std::string expected;
        try {
          validate_utf8(text);
        } catch (const UnicodeDecodeError& e) {
          expected = e.what();
        }
        // An empty string would mean that validate_utf8 accepted the fault, leaving nothing to
        // compare with.
        ASSERT_FALSE(expected.empty());
        for (const bool ensure_ascii : {true, false}) {
          try {
            py_json_quote(text, ensure_ascii);
            // Without this line, a call that throws nothing would pass unnoticed.
            ADD_FAILURE() << "accepted a fault at " << at << " of " << length;
          } catch (const UnicodeDecodeError& e) {
            EXPECT_EQ(e.what(), expected);
          }
        }
      }
    }
  }
}

TEST(PyJson, RefusesInvalidUtf8AndBinary) {
  EXPECT_THROW(py_json_dumps(Json("\xc3")), std::invalid_argument);
  // Object keys are checked as well as values.
  EXPECT_THROW(py_json_dumps(Json::object({{"\xc3", 1}})), std::invalid_argument);
  EXPECT_THROW(py_json_dumps(Json::binary({1, 2})), TypeError);
}

TEST(PyJson, DumpsDeepNestingWithoutRecursion) {
  Json deep = Json::array();
  for (int i = 0; i < 10000; ++i) deep = Json::array({std::move(deep)});
  const std::string text = py_json_dumps(deep);
  // One inner array plus 10000 wrappers make 10001 pairs of brackets, 20002 characters.
  EXPECT_EQ(text.size(), 2u * 10001);
  EXPECT_EQ(py_json_dumps(deep, {.indent = 1}).size() > text.size(), true);
}

// Documents and options written by Python's json.dumps, compared byte for byte.
TEST(PyJson, MatchesPythonJsonDumps) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<std::string> documents = {
      R"({"z": [1, 2.5, -0.0, 1e-5, 1e22, 123456789.123], "a": {"y": null, "x": true}, "m": "t\u00e9xt \ud83d\ude00"})",
      R"([[], {}, [[]], {"a": {}}, "", "\u0000\u001f\u007f\u0080\u2028\ufeff"])",
      R"({"k\"ey": "va\\lue\n", "\u00e9": 1, "e": 2, "\ud800\udc00": 3, "\uffee": 4})",
      R"([9223372036854775807, -9223372036854775808, 18446744073709551615, 0.1, 100.0, 5e-324])",
      R"({"nested": [{"a": [1, {"b": [2, {"c": []}]}]}]})",
  };
  // The same options twice: as DumpOptions for our writer and as a Python dict literal, which the
  // script turns into keyword arguments.
  struct Variant {
    DumpOptions options;
    std::string python;
  };
  const std::vector<Variant> variants = {
      {options(false), "{}"},
      {options(true), "{'sort_keys': True}"},
      {options(false, 2), "{'indent': 2}"},
      {options(true, 4, std::nullopt, false), "{'sort_keys': True, 'indent': 4, 'ensure_ascii': False}"},
      {options(true, std::nullopt, Separators{",", ":"}, false),
       "{'sort_keys': True, 'separators': (',', ':'), 'ensure_ascii': False}"},
      {options(false, 0, Separators{" ,", " : "}), "{'indent': 0, 'separators': (' ,', ' : ')}"},
  };
  std::string input;
  for (const auto& v : variants) {
    // A tab separates options from document. The documents are raw literals whose escapes are
    // still backslash sequences, so they hold no real tab or line break that would split a line
    // wrongly.
    for (const auto& d : documents) input += v.python + "\t" + d + "\n";
  }
  const auto output = testing::run_python(
      "import sys, json, ast\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n'):\n"
      "    if not line: continue\n"
      "    opts, doc = line.split('\\t', 1)\n"
      "    text = json.dumps(json.loads(doc), **ast.literal_eval(opts))\n"
      "    print(json.dumps(text))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (const auto& v : variants) {
    for (const auto& d : documents) {
      std::string expected;
      std::getline(lines, expected);
      const std::string ours = py_json_dumps(Json::parse(d), v.options);
      // The script quotes its result once more, since indented output spans several lines; parsing
      // that string gives back the exact text.
      EXPECT_EQ(Json::parse(expected).get<std::string>(), ours) << v.python << " " << d;
    }
  }
}

}  // namespace
}  // namespace quor_skill
