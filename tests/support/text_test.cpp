/*
 * Checks the text helpers against hand-written tables and, where an interpreter is at hand,
 * against Python's own string methods. A table test pairs an input with its expected result and a
 * reason that is printed on failure. An oracle test joins a range of code points into one UTF-8
 * string, feeds it to a Python script, and compares the line printed for each character with the
 * C++ answer. The oracle tests skip themselves without Python and end with a lower bound on the
 * number of comparisons, so that empty or cut-off output cannot pass.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/utf8.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill {
namespace {

// Keep the code points in ascending order: MatchesPythonIsspaceOnEveryCodePoint collects its
// matches in that order and compares the two strings as wholes.
const std::u32string WHITESPACE = U"\u0009\u000a\u000b\u000c\u000d\u001c\u001d\u001e\u001f\u0020\u0085\u00a0"
                                   U"\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
                                   U"\u2028\u2029\u202f\u205f\u3000";

TEST(Text, StripsTheTwentyNineWhitespaceCodePoints) {
  ASSERT_EQ(WHITESPACE.size(), 29u);
  for (char32_t cp : WHITESPACE) {
    EXPECT_TRUE(is_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
    // Many of these take several bytes in UTF-8 (U+3000 takes three), so stripping has to remove
    // whole code points. The space inside "a b" must survive.
    const std::string ws = encode_utf8(std::u32string(1, cp));
    EXPECT_EQ(strip_whitespace(ws + "a b" + ws), "a b") << std::hex << static_cast<unsigned>(cp);
  }
  const std::string all = encode_utf8(WHITESPACE);
  EXPECT_EQ(strip_whitespace(all + "x" + all), "x");
  EXPECT_EQ(lstrip_whitespace(all + "x" + all), "x" + all);
  EXPECT_EQ(rstrip_whitespace(all + "x" + all), all + "x");
  EXPECT_TRUE(is_blank(all));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" \u200b "));
}

TEST(Text, KeepsZeroWidthSpaceAndByteOrderMark) {
  // Three format characters and NUL: they show nothing on screen, yet Python's isspace is false
  // for them.
  for (char32_t cp : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}, char32_t{0x0000}}) {
    EXPECT_FALSE(is_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Stripping stops at the first character that is not whitespace, so the invisible characters at
  // both ends shield the spaces behind them.
  EXPECT_EQ(strip_whitespace("\u200b x \ufeff"), "\u200b x \ufeff");
}

TEST(Text, MatchesPythonIsspaceOnEveryCodePoint) {
  std::u32string expected;
  // Surrogates are included, since is_whitespace takes a bare number and nothing is encoded here.
  // Comparing the whole collection catches an extra code point as well as a missing one.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_whitespace(cp)) expected.push_back(cp);
  }
  EXPECT_EQ(expected, WHITESPACE);
}

// One input with both results of split_lines: `lines` without the terminators, `with_ends` with
// them. The pieces of `with_ends` joined together give `text` again.
struct LinesCase {
  std::string text;
  std::vector<std::string> lines;
  std::vector<std::string> with_ends;
  std::string why;
};

TEST(Text, SplitsLinesAtPythonsBoundaries) {
  // Some literals are split, as in "c\x0b" "d", because a hex escape takes in every hex digit that
  // follows: unsplit, the d would become part of the escape.
  const LinesCase cases[] = {
      {"a\r\nb\u2028c", {"a", "b", "c"}, {"a\r\n", "b\u2028", "c"}, "CR LF counts once; U+2028"},
      {"a\rb\nc\x0b" "d\x0c" "e\x1c" "f\x1d" "g\x1e" "h\u0085i\u2029j",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       {"a\r", "b\n", "c\x0b", "d\x0c", "e\x1c", "f\x1d", "g\x1e", "h\u0085", "i\u2029", "j"},
       "every boundary"},
      {"a\x1f" "b", {"a\x1f" "b"}, {"a\x1f" "b"}, "U+001F is no boundary"},
      {"a\n", {"a"}, {"a\n"}, "no empty last line"},
      {"a\n\nb", {"a", "", "b"}, {"a\n", "\n", "b"}, "empty inner line"},
      {"a\n\r", {"a", ""}, {"a\n", "\r"}, "LF CR is two boundaries"},
      {"", {}, {}, "no lines"},
      {"\r\n", {""}, {"\r\n"}, "one empty line"},
  };
  for (const auto& c : cases) {
    const auto lines = split_lines(c.text);
    // Rebuilding the result as a vector of std::string lets it be compared with the table whatever
    // container and element type split_lines returns.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.why;
    const auto with_ends = split_lines(c.text, true);
    EXPECT_EQ(std::vector<std::string>(with_ends.begin(), with_ends.end()), c.with_ends) << c.why;
  }
  // U+001F and tab are whitespace for stripping but do not end a line, so the two sets must stay
  // separate.
  EXPECT_FALSE(is_line_boundary(0x1F));
  EXPECT_FALSE(is_line_boundary(0x09));
}

TEST(Text, CountsCodePoints) {
  EXPECT_EQ(code_point_length(""), 0u);
  // One, two and four bytes: seven in all, but three code points.
  EXPECT_EQ(code_point_length("h\u00e9\U0001F600"), 3u);
}

// Shared by the tests of quoted and of text_or_bytes_repr, so `expected` has enclosing quotes in
// the first and none in the second.
struct QuotedCase {
  std::string text;
  std::string expected;
  std::string why;
};

TEST(Text, QuotesAsPythonRepr) {
  const QuotedCase cases[] = {
      {"ab'c", "\"ab'c\"", "a single quote selects double quotes"},
      {"abc", "'abc'", "plain"},
      {"", "''", "empty"},
      {"a'b\"c", "'a\\'b\"c'", "both quotes: single, with the single escaped"},
      {"a\"b", "'a\"b'", "double quote stands"},
      {"a\\b", "'a\\\\b'", "backslash"},
      {"\t\n\r", "'\\t\\n\\r'", "named escapes"},
      {std::string("\0\x1f", 2), "'\\x00\\x1f'", "C0 controls"},
      {"\x7f", "'\\x7f'", "DEL"},
      {"\u0085", "'\\x85'", "NEL is a C1 control"},
      {"\u00a0", "'\\xa0'", "no-break space is Zs"},
      {"\u00e9\u4e00\U0001F600", "'\u00e9\u4e00\U0001F600'", "printable characters stand"},
      {"\u200b\u2028\ufeff", "'\\u200b\\u2028\\ufeff'", "format and separator characters"},
      {"\U000E0001", "'\\U000e0001'", "a non-printable astral character"},
      {"\U0010FFFF", "'\\U0010ffff'", "unassigned"},
      {"a\xff" "b", "'a\\xffb'", "an undecodable byte"},
      {"\xe2\x82", "'\\xe2\\x82'", "a truncated sequence, byte by byte"},
      {"\xed\xa0\x80", "'\\xed\\xa0\\x80'", "an encoded surrogate"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.expected) << c.why;
}

// Valid UTF-8 stands; anything else is written as the body of Python's repr
// of its bytes, so the result is text and different bytes stay different.
TEST(Text, NamesThatAreNotUtf8AreShownByTheirBytesEscapes) {
  // A single bad byte switches the whole name to escapes. The three bytes a, backslash, FF come
  // out as a, two backslashes and \xff, while the valid name a\b keeps its one backslash.
  const QuotedCase cases[] = {
      {"caf\u00e9.txt", "caf\u00e9.txt", "valid UTF-8 is kept, backslash-free"},
      {"a\\b", "a\\b", "a valid name keeps its backslash"},
      {"caf\xe9.txt", "caf\\xe9.txt", "a Latin-1 byte"},
      {"\xc3\xa9\xff", "\\xc3\\xa9\\xff", "valid sequences inside an invalid name are bytes too"},
      {"a\\\xff", "a\\\\\\xff", "backslash doubled once escapes are in use"},
      {"\t\n\r\x01\x7f\xff", "\\t\\n\\r\\x01\\x7f\\xff", "named escapes and controls"},
      {"'\"\xff", "'\"\\xff", "quotes stand: there are no enclosing quotes"},
  };
  for (const auto& c : cases) {
    const std::string shown = text_or_bytes_repr(c.text);
    EXPECT_EQ(shown, c.expected) << c.why;
    // The result has to be valid UTF-8 even where the input is not.
    EXPECT_TRUE(is_valid_utf8(shown)) << c.why;
  }
}

TEST(Text, QuotesEveryCodePointLikePython) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // Unicode versions may differ between the interpreter and our tables; only
  // characters assigned in the interpreter's version are compared.
  std::string input;
  // Every code point below U+3000 and each seventh one above it: some 38,000 characters before
  // Python drops the unassigned ones.
  for (char32_t cp = 1; cp < 0x30000; cp += (cp < 0x3000 ? 1 : 7)) {
    // Surrogates have no valid UTF-8 form, and Python's strict decode would raise an error on them
    // and lose the whole run.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    append_utf8(input, cp);
  }
  const auto output = testing::run_python(
      "import sys, unicodedata\n"
      "for ch in sys.stdin.buffer.read().decode('utf-8'):\n"
      "    if unicodedata.category(ch) == 'Cn': continue\n"
      "    print('%x %d %d %s' % (ord(ch), ch.isalnum(), ch.isprintable(),"
      " repr(ch).encode('unicode_escape').decode('ascii')))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  std::string hex, repr;
  int alnum = 0, printable = 0;
  std::size_t compared = 0;
  // The repr comes last and may itself hold a space, as the one for U+0020 does. So exactly one
  // separator is taken with get() and the rest of the line is read whole; >> would stop inside the
  // repr.
  while (lines >> hex >> alnum >> printable && lines.get() == ' ' && std::getline(lines, repr)) {
    const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    std::string ours;
    append_utf8(ours, cp);
    // Python's repr escaped once more so it fits on a line; do the same.
    std::string escaped;
    // Mirrors Python's unicode_escape on the decoded text. U+00E9 is printable, so quoted leaves
    // it alone and it becomes \xe9 here; U+0085 already leaves quoted as \x85, and its backslash
    // is doubled here. Control characters need no branch, since quoted has turned them into
    // escapes by now.
    for (char32_t c : decode_utf8(quoted(ours))) {
      if (c == '\\') escaped += "\\\\";
      else if (c < 0x80) escaped.push_back(static_cast<char>(c));
      else {
        // The longest form, \U with eight digits, takes eleven bytes with its terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x",
                      static_cast<unsigned>(c));
        escaped += buf;
      }
    }
    // ASSERT ends the test at the first mismatch; a systematic difference would otherwise print
    // thousands of failures.
    ASSERT_EQ(escaped, repr) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(is_alnum(cp), alnum != 0) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(is_printable(cp), printable != 0) << std::hex << static_cast<unsigned>(cp);
    ++compared;
  }
  EXPECT_GT(compared, 20000u);
}

TEST(Text, ClassifiesAlphanumericAndPrintableTexts) {
  EXPECT_TRUE(is_alnum("abc123"));
  EXPECT_TRUE(is_alnum("\u00e9\u0661\u2167\u00bd\u4e00"));  // letter, Arabic digit, Roman numeral, fraction, CJK
  // Empty text is not alphanumeric but, below, is printable, as in Python.
  EXPECT_FALSE(is_alnum(""));
  EXPECT_FALSE(is_alnum("a-b"));
  EXPECT_FALSE(is_alnum("a\u0301"));  // combining mark
  EXPECT_TRUE(is_printable(""));
  EXPECT_TRUE(is_printable("a b\u00e9"));
  EXPECT_FALSE(is_printable("a\tb"));
  // The ASCII space is the only space separator that counts as printable.
  EXPECT_FALSE(is_printable("a\u3000b"));
  // These predicates throw on malformed UTF-8, whereas quoted escapes the bad bytes.
  EXPECT_THROW(is_alnum("\xff"), std::invalid_argument);
  EXPECT_THROW(is_printable("\xff"), std::invalid_argument);
}

// Also used by the upper-case table, where `expected` is the answer of is_upper.
struct IdentifierCase {
  std::string text;
  bool expected;
  std::string why;
};

TEST(Text, RecognisesIdentifiersLikePython) {
  // U+2118 and U+00B7 are a symbol and a punctuation mark by category and are admitted only
  // through the exception properties named beside them. U+309B is the reverse: its compatibility
  // form begins with a space, so the XID rules shut it out.
  const IdentifierCase cases[] = {
      {"name", true, "ASCII"},
      {"_x1", true, "underscore start"},
      {"1x", false, "digit start"},
      {"", false, "empty"},
      {"a-b", false, "hyphen"},
      {"\u00e9t\u00e9", true, "Latin letters"},
      {"\u0661", false, "Arabic digit cannot start"},
      {"x\u0661", true, "but continues"},
      {"\u2118", true, "Other_ID_Start"},
      {"a\u00b7", true, "Other_ID_Continue"},
      {"\u309b", false, "not XID_Start though ID_Start"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_identifier(c.text), c.expected) << c.why;
}

TEST(Text, TellsUpperCaseTextsLikePython) {
  // The text needs at least one upper-case character and no lower-case or title-case one. Category
  // alone does not decide: U+2160 is a letter number and U+00AA an "other letter", yet one counts
  // as upper case and the other as lower.
  const IdentifierCase cases[] = {
      {"HOME", true, "ASCII capitals"},
      {"A1_", true, "digits and underscore are uncased"},
      {"\u00c9T\u00c9", true, "Latin-1 capitals"},
      {"Path", false, "one lower-case letter"},
      {"1", false, "no cased character"},
      {"", false, "empty"},
      {"A\u01c5", false, "title-case letter"},
      {"\u2160", true, "Roman numeral: Other_Uppercase"},
      {"A\u00aa", false, "feminine ordinal: Other_Lowercase"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_upper(c.text), c.expected) << c.why;
}

TEST(Text, TellsUpperCaseOfEveryCodePointLikePython) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // Each assigned code point alone and after "A", so that uncased, lower-case
  // and title-case characters are all told apart.
  std::string input;
  for (char32_t cp = 1; cp < 0x20000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    append_utf8(input, cp);
  }
  const auto output = testing::run_python(
      "import sys, unicodedata\n"
      "print(unicodedata.unidata_version)\n"
      "for ch in sys.stdin.buffer.read().decode('utf-8'):\n"
      "    if unicodedata.category(ch) == 'Cn': continue\n"
      "    print('%x %d %d' % (ord(ch), ch.isupper(), ('A' + ch).isupper()))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  std::string version;
  lines >> version;
  // Unicode 15.0 made these modifier letters Other_Lowercase; an older
  // interpreter's tables still call them uncased.
  const std::set<char32_t> lowercase_since_15 = {0x10FC, 0xA7F2, 0xA7F3, 0xA7F4, 0xAB69};
  // rfind at position 0 is a prefix test, so "14.0.0" matches. Under any other version the listed
  // letters are compared like the rest.
  const bool older_tables = version.rfind("14.", 0) == 0 || version.rfind("13.", 0) == 0;
  std::string hex;
  int alone = 0, after_capital = 0;
  std::size_t compared = 0;
  while (lines >> hex >> alone >> after_capital) {
    const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    std::string ch;
    append_utf8(ch, cp);
    // Here the expected answer is not the interpreter's: a lower-case letter after "A" must make
    // the text not upper case. These letters are not counted as compared.
    if (older_tables && lowercase_since_15.count(cp)) {
      EXPECT_FALSE(is_upper("A" + ch)) << hex;
      continue;
    }
    ASSERT_EQ(is_upper(ch), alone == 1) << hex;
    // The flags are 1 and 1 for B, 0 and 1 for the digit 1, and 0 and 0 for a; only the second
    // tells uncased from lower case.
    ASSERT_EQ(is_upper("A" + ch), after_capital == 1) << hex;
    ++compared;
  }
  EXPECT_GT(compared, 80000u);
}

struct LowerCase {
  std::string text;
  std::string expected;
  std::string why;
};

TEST(Text, LowerCasesWithFullMappings) {
  // A capital sigma becomes the final form U+03C2 when a cased letter comes before it and none
  // after it, with case-ignorable characters such as U+0301 and the full stop passed over;
  // otherwise it becomes U+03C3. The byte length can change both ways: U+0130 grows from two bytes
  // to three, U+1E9E shrinks from three to two.
  const LowerCase cases[] = {
      {"ABC xyz", "abc xyz", "ASCII"},
      {"\u0130", "i\u0307", "dotted capital I expands"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9", "Latin-1"},
      {"\u0391\u03a3", "\u03b1\u03c2", "final sigma"},
      {"\u03a3", "\u03c3", "lone sigma"},
      {"\u0391\u03a3\u0391", "\u03b1\u03c3\u03b1", "inner sigma"},
      {"\u0391\u03a3.", "\u03b1\u03c2.", "final before punctuation"},
      {"\u0391\u0301\u03a3", "\u03b1\u0301\u03c2", "case-ignorable mark skipped"},
      {"\U00010400", "\U00010428", "Deseret"},
      {"\u1e9e", "\u00df", "capital sharp s"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.expected) << c.why;
}

TEST(Text, LowerCasesEveryCodePointLikePython) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::string input;
  for (char32_t cp = 1; cp < 0x20000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    append_utf8(input, cp);
  }
  // Python reports only the characters that lower-casing changes, hence the small bound at the
  // end. Each stands alone, so sigma in context is left to the table above.
  const auto output = testing::run_python(
      "import sys, unicodedata\n"
      "for ch in sys.stdin.buffer.read().decode('utf-8'):\n"
      "    if unicodedata.category(ch) == 'Cn' or ch.lower() == ch: continue\n"
      "    print('%x %s' % (ord(ch), ch.lower().encode('utf-8').hex()))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  std::string hex, lower;
  std::size_t compared = 0;
  while (lines >> hex >> lower) {
    std::string ch;
    append_utf8(ch, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
    std::string ours_hex;
    // With a signed plain char, a byte above 7F would be sign-extended and print as eight digits,
    // too many for the buffer.
    for (unsigned char c : to_lower(ch)) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", c);
      ours_hex += buf;
    }
    ASSERT_EQ(ours_hex, lower) << hex;
    ++compared;
  }
  EXPECT_GT(compared, 1000u);
}

TEST(Text, NormalisesToNfkcKeepingCase) {
  EXPECT_EQ(nfkc("\uff21\uff42"), "Ab");          // full-width letters
  EXPECT_EQ(nfkc("\ufb01"), "fi");                 // ligature
  EXPECT_EQ(nfkc("e\u0301"), "\u00e9");            // composition
  EXPECT_EQ(nfkc("\u2460"), "1");                  // circled digit
  EXPECT_EQ(nfkc(""), "");
  EXPECT_THROW(nfkc("\xff"), std::invalid_argument);
}

TEST(Text, GroupsThousands) {
  // Digits are grouped from the right and the sign is not counted, so -999 gets no comma.
  // INT64_MIN has no positive counterpart in 64 bits, so plainly negating it before formatting
  // would overflow.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(group_thousands(value), expected);
}

}  // namespace
}  // namespace quor_skill
