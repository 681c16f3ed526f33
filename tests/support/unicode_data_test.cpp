/*
 * Checks the character lookups (names in both directions, categories and numeric types) on chosen
 * examples and then against Python's unicodedata. The oracle tests have a script print one record
 * per character or name, split it at the semicolons and compare the fields. The full run also
 * feeds each name back through lookup_unicode_name, so both directions must agree. Without Python
 * these tests are skipped, and a minimum count guards against short output.
 */
#include "support/unicode_data.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill {
namespace {

struct NameCase {
  char32_t cp;
  std::optional<std::string> name;
  std::string why;
};

TEST(UnicodeData, NamesCharacters) {
  const NameCase cases[] = {
      {0x2022, "BULLET", "listed name"},
      {0x41, "LATIN CAPITAL LETTER A", "ASCII"},
      {0x4E00, "CJK UNIFIED IDEOGRAPH-4E00", "algorithmic ideograph"},
      {0x20000, "CJK UNIFIED IDEOGRAPH-20000", "five hex digits"},
      {0xAC00, "HANGUL SYLLABLE GA", "algorithmic syllable"},
      {0xD7A3, "HANGUL SYLLABLE HIH", "last syllable"},
      {0xAC01, "HANGUL SYLLABLE GAG", "syllable with a final"},
      {0xF900, "CJK COMPATIBILITY IDEOGRAPH-F900", "listed ideograph"},
      {0x1F600, "GRINNING FACE", "astral"},
      {0x0000, std::nullopt, "controls have no name"},
      {0xE000, std::nullopt, "private use"},
      {0x0378, std::nullopt, "unassigned"},
      {0x17000, std::nullopt, "Tangut ideographs are unnamed, as in Python"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_name(c.cp), c.name) << c.why;
}

// `expected` is a string because a named sequence stands for several code points.
// `named_sequences` is passed on to the lookup and decides whether such sequences are found at
// all.
struct LookupCase {
  std::string name;
  std::optional<std::u32string> expected;
  bool named_sequences;
  std::string why;
};

TEST(UnicodeData, LooksUpNamesAliasesAndSequences) {
  // There are two rules for case: listed names and aliases ignore it, while the algorithmic
  // ideograph and syllable names must match exactly. In "HANGUL SYLLABLE IH" the initial is the
  // silent one, which has no letter in the name: offset 7055 = 11*588 + 20*28 + 27. The result for
  // "null" is built with a count, since a literal holding just NUL would convert to an empty
  // string.
  const LookupCase cases[] = {
      {"BULLET", U"\u2022", true, "name"},
      {"bullet", U"\u2022", true, "names ignore case"},
      {"LATIN CAPITAL LETTER GHA", U"\u01a2", true, "correction alias"},
      {"BOM", U"\ufeff", true, "abbreviation alias"},
      {"null", std::u32string(1, U'\0'), false, "control alias"},
      {"LATIN SMALL LETTER R WITH TILDE", U"r\u0303", true, "named sequence"},
      {"LATIN SMALL LETTER R WITH TILDE", std::nullopt, false, "sequences only when asked"},
      {"CJK UNIFIED IDEOGRAPH-4E00", U"\u4e00", true, "algorithmic ideograph"},
      {"CJK UNIFIED IDEOGRAPH-4e00", std::nullopt, true, "algorithmic names need upper-case hex"},
      {"cjk unified ideograph-4E00", std::nullopt, true, "and an upper-case prefix"},
      {"CJK UNIFIED IDEOGRAPH-E000", std::nullopt, true, "not an ideograph"},
      {"HANGUL SYLLABLE GAG", U"\uac01", true, "algorithmic syllable"},
      {"HANGUL SYLLABLE IH", U"\uc78f", true, "syllable without an initial consonant"},
      {"hangul syllable ga", std::nullopt, true, "syllables are matched upper case"},
      {"HANGUL SYLLABLE GX", std::nullopt, true, "no such syllable"},
      {"LATIN SMALL LETTER A ", std::nullopt, true, "no trimming"},
      {"NO SUCH CHARACTER", std::nullopt, true, "unknown"},
      {"", std::nullopt, true, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_unicode_name(c.name, c.named_sequences), c.expected) << c.why;
}

TEST(UnicodeData, GivesNumericTypesAndCategories) {
  // The types are nested: a decimal character is also a digit, and a digit is also numeric. The
  // narrowest that applies is returned.
  EXPECT_EQ(numeric_type(U'7'), NumericType::DECIMAL);
  EXPECT_EQ(numeric_type(0x0661), NumericType::DECIMAL);  // Arabic-Indic one
  EXPECT_EQ(numeric_type(0x00B2), NumericType::DIGIT);    // superscript two
  EXPECT_EQ(numeric_type(0x2460), NumericType::DIGIT);    // circled one
  EXPECT_EQ(numeric_type(0x00BD), NumericType::NUMERIC);  // one half
  EXPECT_EQ(numeric_type(0x2167), NumericType::NUMERIC);  // Roman numeral eight
  EXPECT_EQ(numeric_type(U'a'), NumericType::NONE);
  EXPECT_EQ(general_category(U'A'), "Lu");
  EXPECT_EQ(general_category(0x0378), "Cn");
  EXPECT_EQ(general_category(0xE000), "Co");
  EXPECT_EQ(general_category(0x2028), "Zl");
  // One past the last code point: the answer is "unassigned", not an error.
  EXPECT_EQ(general_category(0x110000), "Cn");
}

// Every code point assigned in the interpreter's Unicode version: name,
// category, numeric type, identifier characters, and the round trip of each
// name through lookup.
TEST(UnicodeData, MatchesPythonUnicodedata) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // The script tries decimal, digit and numeric in that order, so the narrowest type wins, and it
  // compares with None because a value of zero is false in Python. Surrogates are left out, since
  // each character is encoded as UTF-8 below.
  const auto output = testing::run_python(
      "import sys, unicodedata as u\n"
      "for c in range(0x110000):\n"
      "    ch = chr(c)\n"
      "    cat = u.category(ch)\n"
      "    if cat == 'Cn' or cat == 'Cs': continue\n"
      "    t = 'decimal' if u.decimal(ch, None) is not None else 'digit' if u.digit(ch, None) is not None "
      "else 'numeric' if u.numeric(ch, None) is not None else 'none'\n"
      "    print('%x;%s;%s;%d%d;%s' % (c, cat, t, ch.isidentifier(), ('a' + ch).isidentifier(), u.name(ch, '')))\n",
      "");
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  std::string line;
  std::size_t compared = 0;
  // Indexed by the value of the enumerator, so the order must follow that of NumericType.
  const char* TYPES[] = {"none", "decimal", "digit", "numeric"};
  while (std::getline(lines, line)) {
    // The name comes last and is read to the end of the line; for a character without one it stays
    // empty.
    std::istringstream fields(line);
    std::string hex, category, type, ident, name;
    std::getline(fields, hex, ';');
    std::getline(fields, category, ';');
    std::getline(fields, type, ';');
    std::getline(fields, ident, ';');
    std::getline(fields, name);
    const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    ASSERT_EQ(general_category(cp), category) << hex;
    // Unihan numeric values (e.g. U+4E07) are not among the generated tables.
    if (type != "numeric" || general_category(cp) != "Lo") {
      ASSERT_EQ(TYPES[static_cast<int>(numeric_type(cp))], type) << hex;
    }
    std::string text;
    append_utf8(text, cp);
    // The first flag tells whether the character can start an identifier, the second whether it
    // can continue one. U+0661 gives "01".
    ASSERT_EQ(is_identifier(text), ident[0] == '1') << hex;
    ASSERT_EQ(is_identifier("a" + text), ident[1] == '1') << hex;
    // Python's script prints an empty name where unicode_name returns nullopt.
    ASSERT_EQ(unicode_name(cp).value_or(""), name) << hex;
    if (!name.empty()) {
      ASSERT_EQ(lookup_unicode_name(name), std::u32string(1, cp)) << name;
    }
    ++compared;
  }
  EXPECT_GT(compared, 140000u);
}

TEST(UnicodeData, FindsEveryAliasAndSequenceLikePython) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // Reads the aliases and sequences from the system's Unicode files. Names that the interpreter
  // does not know raise KeyError and are dropped, so its tables may be older than the files.
  const auto output = testing::run_python(
      "import unicodedata as u\n"
      "for path, seq in (('/usr/share/unicode/NameAliases.txt', False), ('/usr/share/unicode/NamedSequences.txt', True)):\n"
      "    for line in open(path):\n"
      "        if not line.strip() or line.startswith('#'): continue\n"
      "        name = (line.split(';')[1] if not seq else line.split(';')[0]).strip()\n"
      "        try: print('%s;%s' % (name, u.lookup(name).encode('utf-8').hex()))\n"
      "        except KeyError: pass\n",
      "");
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  std::string line;
  std::size_t compared = 0;
  while (std::getline(lines, line)) {
    const auto semi = line.find(';');
    const std::string name = line.substr(0, semi);
    std::string expected;
    // Turns pairs of hex digits back into bytes: "c6a2", the answer for LATIN CAPITAL LETTER GHA,
    // becomes the two bytes of U+01A2.
    for (std::size_t i = semi + 1; i + 1 < line.size(); i += 2) {
      expected.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    // The second argument is left out, so this relies on the default that includes named
    // sequences.
    const auto found = lookup_unicode_name(name);
    ASSERT_TRUE(found) << name;
    ASSERT_EQ(encode_utf8(*found), expected) << name;
    ++compared;
  }
  EXPECT_GT(compared, 900u);
}

}  // namespace
}  // namespace quor_skill
