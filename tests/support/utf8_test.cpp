#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "support/python_oracle.hpp"

namespace quor_skill {
namespace {

struct DecodeFailure {
  std::string input;
  std::string expected;
  std::string why;
};

TEST(Utf8, ReportsFailuresInPythonsWording) {
  const DecodeFailure cases[] = {
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", "F5..FF never start"},
      {"a\xf5\x80\x80\x80", "'utf-8' codec can't decode byte 0xf5 in position 1: invalid start byte", "above U+13FFFF"},
      {"\x80", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte", "lone continuation"},
      {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte", "overlong NUL"},
      {"\xc1\xbf", "'utf-8' codec can't decode byte 0xc1 in position 0: invalid start byte", "overlong two-byte"},
      {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte",
       "overlong three-byte"},
      {"\xf0\x80\x80\x80", "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte",
       "overlong four-byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte", "surrogate"},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte",
       "above U+10FFFF"},
      {"ab\xe2\x82", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data", "truncated"},
      {"ab\xe2", "'utf-8' codec can't decode byte 0xe2 in position 2: unexpected end of data", "truncated lead"},
      {"\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data", "truncated four"},
      {"\xed\xa0", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte",
       "truncated surrogate is still a bad continuation"},
      {"\xe2\x82\x41", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte",
       "bad third byte"},
      {"\xf0\x9f\x98\x41", "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte",
       "bad fourth byte"},
      {"\xf0\x9f\x41", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte",
       "bad third byte of a truncated sequence"},
      {"\xc3\x28", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte", "two-byte"},
  };
  for (const auto& c : cases) {
    try {
      decode_utf8(c.input);
      ADD_FAILURE() << c.why << ": decoded";
    } catch (const UnicodeDecodeError& e) {
      EXPECT_EQ(e.what(), c.expected) << c.why;
    }
    EXPECT_FALSE(is_valid_utf8(c.input)) << c.why;
    EXPECT_THROW(validate_utf8(c.input), UnicodeDecodeError) << c.why;
  }
}

TEST(Utf8, ExposesTheFailingSpan) {
  try {
    validate_utf8("ab\xe2\x82");
    FAIL();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.start(), 2u);
    EXPECT_EQ(e.end(), 4u);
    EXPECT_EQ(e.reason(), "unexpected end of data");
  }
}

TEST(Utf8, RoundTripsEveryScalarValueBoundary) {
  const std::u32string cps = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  const std::string bytes = encode_utf8(cps);
  EXPECT_TRUE(is_valid_utf8(bytes));
  EXPECT_EQ(decode_utf8(bytes), cps);
  std::size_t pos = 0;
  for (char32_t cp : cps) EXPECT_EQ(next_code_point(bytes, pos), cp);
  EXPECT_EQ(pos, bytes.size());
}

TEST(Utf8, EncodesSurrogatesAndOutOfRangeAsReplacement) {
  EXPECT_EQ(encode_utf8(U"\xD800"), "\xef\xbf\xbd");
  EXPECT_EQ(encode_utf8(std::u32string(1, char32_t{0x110000})), "\xef\xbf\xbd");
}

TEST(Utf8, ConvertsBetweenByteAndCodePointOffsets) {
  const std::string text = "h\xc3\xa9\xf0\x9f\x98\x80!";  // h, é, 😀, !
  EXPECT_EQ(code_points_before(text, 0), 0u);
  EXPECT_EQ(code_points_before(text, 3), 2u);
  EXPECT_EQ(code_points_before(text, 7), 3u);
  EXPECT_EQ(byte_offset_of(text, 2), 3u);
  EXPECT_EQ(byte_offset_of(text, 3), 7u);
  EXPECT_EQ(byte_offset_of(text, 4), 8u);
  EXPECT_EQ(byte_offset_of(text, 9), 8u);
}

// Short random byte strings biased to UTF-8 lead and continuation bytes,
// checked against Python's own decoder.
TEST(Utf8, MatchesPythonOnRandomBytes) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937 rng(42);
  const unsigned char pool[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::vector<std::string> inputs;
  std::string input_text;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    inputs.push_back(s);
    input_text += testing::hex_of(s) + "\n";
  }
  const auto output = testing::run_python(
      "import sys\n"
      "for line in sys.stdin.read().split():\n"
      "    try:\n"
      "        bytes.fromhex(line).decode('utf-8'); print('ok')\n"
      "    except UnicodeDecodeError as e:\n"
      "        print(e)\n",
      input_text);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (const auto& s : inputs) {
    std::string expected;
    std::getline(lines, expected);
    std::string actual = "ok";
    try {
      decode_utf8(s);
    } catch (const UnicodeDecodeError& e) {
      actual = e.what();
    }
    ASSERT_EQ(actual, expected);
  }
}

// errors="replace": one U+FFFD per span the strict decoder would report, the
// same random inputs as above checked against Python's own replacement.
TEST(Utf8, ReplacesEachMaximalInvalidSequenceAsPythonDoes) {
  const std::pair<std::string, std::string> fixed[] = {
      {"ab\xe2\x82", "ab\xef\xbf\xbd"},                  // a character cut at the end is one replacement
      {"\xe2\x82\x41", "\xef\xbf\xbd" "A"},              // a truncated prefix before ASCII is one
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},          // two invalid start bytes are two
      {"h\xc3\xa9", "h\xc3\xa9"},                        // valid text is unchanged
      {"", ""},
  };
  for (const auto& [input, expected] : fixed) EXPECT_EQ(decode_utf8_replace(input), expected);

  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::vector<std::string> inputs;
  std::string input_text;
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    inputs.push_back(s);
    input_text += testing::hex_of(s) + "\n";
  }
  const auto output = testing::run_python(
      "import sys\n"
      "for line in sys.stdin.read().split():\n"
      "    print(bytes.fromhex(line).decode('utf-8', 'replace').encode('utf-8').hex())\n",
      input_text);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (const auto& s : inputs) {
    std::string expected;
    std::getline(lines, expected);
    ASSERT_EQ(testing::hex_of(decode_utf8_replace(s)), expected);
  }
}

// Validation takes blocks of ASCII at a time: a bad byte or a valid
// sequence at any offset of a run, and at its end, is still seen.
TEST(Utf8, ValidatesAtEveryOffsetOfAsciiRuns) {
  const std::string text(20, 'a');
  for (std::size_t at = 0; at <= 20; ++at) {
    // Appended piece by piece: GCC 12 misreads an insert into a copy as an overlapping copy.
    auto with = [&](std::string_view piece) {
      std::string out;
      out.reserve(text.size() + piece.size());
      out.append(text, 0, at).append(piece).append(text, at, std::string::npos);
      return out;
    };
    EXPECT_FALSE(is_valid_utf8(with("\xff"))) << "a bad byte at " << at;
    EXPECT_FALSE(is_valid_utf8(with("\xc3"))) << "a cut sequence at " << at;
    EXPECT_TRUE(is_valid_utf8(with("\xc3\xa9"))) << "a valid sequence at " << at;
    EXPECT_FALSE(is_valid_utf8(with("\xed\xa0\x80"))) << "a surrogate at " << at;
  }
}

// Whether the strict decoder, which walks one code point at a time, accepts
// `bytes`: the reference for the block-wise validation.
bool decodes(std::string_view bytes) {
  try {
    decode_utf8(bytes);
    return true;
  } catch (const UnicodeDecodeError&) {
    return false;
  }
}

// Every lead byte followed by second bytes of every class the rules tell
// apart (ASCII, the continuation ranges split where overlong forms,
// surrogates and U+10FFFF split them, leads, never-valid bytes) and by
// continuation or other bytes, placed so that it straddles the end of a
// block and ends the text, validates exactly as the strict decoder decides.
TEST(Utf8, BlockValidationAgreesWithTheDecoderOnEverySequence) {
  const unsigned char seconds[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                   0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xf0, 0xf4, 0xf5, 0xff};
  const unsigned char laters[] = {0x41, 0x80, 0xbf, 0xc0};
  std::size_t disagreements = 0;
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (const unsigned char second : seconds) {
      for (const unsigned char third : laters) {
        for (const unsigned char fourth : laters) {
          const char sequence[] = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                   static_cast<char>(fourth)};
          const auto check = [&](std::size_t before, std::size_t length, std::size_t after) {
            std::string text(before, 'a');
            text.append(sequence, length);
            text.append(after, 'b');
            if (is_valid_utf8(text) != decodes(text)) ++disagreements;
          };
          for (const std::size_t before : {0, 13, 14, 15}) check(before, 4, 20);
          for (const std::size_t length : {1, 2, 3}) check(15, length, 0);
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

// Long texts of valid code points of every length with one fault planted at
// each offset around the block boundaries.
TEST(Utf8, BlockValidationFindsAFaultAtAnyOffset) {
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"};
  const std::string faults[] = {"\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xff"};
  std::string text;
  while (text.size() < 200) text += pieces[rng() % std::size(pieces)];
  ASSERT_TRUE(is_valid_utf8(text));
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // only at code point boundaries
    for (const std::string& fault : faults) {
      std::string broken;
      broken.reserve(text.size() + fault.size());
      broken.append(text, 0, at).append(fault).append(text, at, std::string::npos);
      ASSERT_FALSE(is_valid_utf8(broken)) << "fault " << ::testing::PrintToString(fault) << " at " << at;
      ASSERT_FALSE(is_valid_utf8(std::string_view(broken).substr(0, at + fault.size()))) << "at the end, " << at;
    }
  }
}

}  // namespace
}  // namespace quor_skill
