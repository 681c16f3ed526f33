// JSON Schema patterns mean what ECMA-262 (Unicode mode) says: PCRE2-only
// syntax is refused by check_schema, and where Python's re and ECMA-262
// agree the verdicts are Python's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_skill/jsonschema/validator.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill::jsonschema {
namespace {

// Wraps each pattern alone in a schema and asks the validator two things: whether check_schema
// refuses it, and whether a compiled schema accepts a given string. Two tables fix the answers
// where ECMA-262 differs from other regex dialects. A last test sends patterns and subjects to
// Python's re.search in one batch and compares every verdict; it is skipped without Python.
// Patterns are searched for anywhere in the subject, so rows that mean the whole string carry
// their own ^ and $.
Json pattern_schema(const std::string& pattern) { return Json{{"pattern", pattern}}; }

// Only SchemaError counts as a refusal; an exception of another type escapes and fails the test
// instead of passing for one.
bool refused(const std::string& pattern) {
  try {
    check_schema(pattern_schema(pattern));
    return false;
  } catch (const SchemaError&) {
    return true;
  }
}

bool matches(const std::string& pattern, const std::string& subject) {
  return CompiledSchema::compile(pattern_schema(pattern)).is_valid(subject);
}

TEST(EcmaPattern, RefusesWhatEcma262Refuses) {
  // Backslashes are doubled for C++, so "\\Z" is the pattern \Z. Where a row combines two escapes,
  // only one is at fault: in "\\cJ\\c1" the first is valid and the digit after the second \c is
  // refused.
  const struct {
    const char* pattern;
    const char* why;
  } cases[] = {
      {"[[:alpha:]]", "a class, then a lone ]: POSIX classes are not classes"},
      {"^[[:digit:]]$", "the same inside anchors"},
      {"a\\Z", "\\Z is no escape"},
      {"^a\\z", "\\z is no escape"},
      {"\\A", "\\A is no escape"},
      {"\\h", "\\h is no escape"},
      {"\\Qa.b\\E", "\\Q...\\E is no quoting"},
      {"^\\x{e9}$", "\\x takes exactly two hex digits"},
      {"\\x4", "a short \\x"},
      {"\\u12", "a short \\u"},
      {"\\u{110000}", "beyond U+10FFFF"},
      {"\\cJ\\c1", "\\c takes a letter"},
      {"\\07", "no octal escapes"},
      {"\\1", "a back-reference to no group"},
      {"(a)\\2", "a back-reference beyond the groups"},
      {"\\k<x>", "a name no group has"},
      {"(?<x>a)(?<x>b)", "a name given twice"},
      {"a**", "a quantifier repeated"},
      {"a*+", "no possessive quantifiers"},
      {"a{2,1}", "bounds out of order"},
      {"a{,3}", "no lower bound"},
      {"{", "a lone brace"},
      {"a}", "a lone closing brace"},
      {"]", "a lone closing bracket"},
      {"(a", "an unclosed group"},
      {"a)", "an unopened group"},
      {"*a", "nothing to repeat"},
      {"^*", "an assertion takes no quantifier"},
      {"(?=a)*", "nor a look-ahead"},
      {"(?i)a", "no inline options"},
      {"(?P<n>a)", "no Python group syntax"},
      {"[b-a]", "a range out of order"},
      {"[\\d-z]", "a class escape cannot bound a range"},
      {"[\\B]", "\\B in a class"},
      {"\\p{Lx}", "an unknown property"},
      {"\\p{sc=greek}", "property values are case-sensitive"},
      {"\\p{L", "an unclosed property"},
      {"\\e", "\\e is no escape"},
      {"\\-", "\\- only inside a class"},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(c.pattern)) << c.pattern << ": " << c.why;
}

TEST(EcmaPattern, MatchesAsEcma262Says) {
  const struct {
    const char* pattern;
    std::string subject;
    bool matched;
    const char* why;
  } cases[] = {
      {"^a$", "a\n", false, "$ is the end only"},
      {"^.$", "\r", false, ". excludes CR"},
      {"^.$", "\u2028", false, ". excludes U+2028"},
      {"^.$", "\u00e9", true, ". is one code point"},
      {"^\\s$", "\x1c", false, "U+001C is no ECMA-262 white space (it is in Python's re)"},
      {"^\\s$", "\ufeff", true, "U+FEFF is ECMA-262 white space"},
      {"^\\S$", "\x1c", true, "the complement, likewise"},
      {"^\\w$", "\u00e9", false, "\\w is ASCII"},
      {"a\\b", "a\u00e9", true, "\\b is ASCII: \u00e9 is no word character"},
      {"^\\p{L}+$", "\u00e9t\u00e9", true, "a property class (an error in Python's re)"},
      {"^\\p{Script=Greek}$", "\u03b1", true, "a script"},
      {"^\\P{Assigned}$", "\U000E0080", true, "an unassigned code point"},
      {"^(a)?\\1b$", "b", true, "a reference to a group that did not match matches empty"},
      {"^\\k<x>(?<x>a)$", "a", true, "a named reference before its group"},
      {"^\\uD83D\\uDC32$", "\U0001F432", true, "a surrogate pair is one code point"},
      {"^[\\uD83D\\uDC32]$", "\U0001F432", true, "also inside a class"},
      {"\\uD83D", "\U0001F432", false, "a lone surrogate matches nothing in UTF-8 text"},
      {"^[^]$", "\n", true, "[^] is any code point"},
      {"[]", "a", false, "[] is none"},
      {"^\\cJ\\0$", std::string("\n\0", 2), true, "control and NUL escapes"},
      {"^[\\b]$", "\b", true, "\\b in a class is backspace"},
      {"^[a-]$", "-", true, "a dash at the end of a class"},
      {"^[\\w-]+$", "a-b", true, "a class escape beside a dash"},
      {"^\\/\\$$", "/$", true, "identity escapes of syntax characters and /"},
      {"^a{2}$", "aa", true, "a counted repeat"},
  };
  for (const auto& c : cases) {
    // Asserted first, so a pattern that is wrongly refused is reported as such with its reason,
    // before matches() compiles it.
    ASSERT_FALSE(refused(c.pattern)) << c.pattern << ": " << c.why;
    EXPECT_EQ(matches(c.pattern, c.subject), c.matched) << c.pattern << ": " << c.why;
  }
}

// Patterns that mean the same in ECMA-262 and Python's re get Python's
// verdict on every subject.
TEST(EcmaPattern, AgreesWithPythonWhereBothMeanTheSame) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // The two dialects differ on \s, \w, the dot and a $ before a final newline, so none of these
  // patterns uses the first three outside a class, and no subject has a newline. \d and \b are
  // Unicode-aware in Python, which makes no difference on the ASCII subjects below.
  const std::vector<std::string> patterns = {
      "^[a-z]+$", "^(ab|cd)*e?$", "x{2,3}", "^[^0-9]*$", "(?<=a)b", "(?<!a)b", "a(?=b)", "a(?!b)",
      "^(?:a|b)+?c$", "^([a-c])\\1$", "\\bfoo\\b", "^[\\-.]$", "^\\d{3}-\\d{4}$", "^[A-Za-z_][A-Za-z0-9_]*$",
  };
  const std::vector<std::string> subjects = {"", "abc", "abab e", "cde", "xx", "xxx", "ab", "cb", "b", "aac",
                                             "aa", "ab ", "a foo b", "foobar", "-", ".", "555-1234", "_x9", "9x"};
  // Both lists travel as JSON on standard input, so no pattern has to be quoted for a shell or for
  // Python source.
  Json input = {{"patterns", patterns}, {"subjects", subjects}};
  const std::optional<std::string> output = testing::run_python(
      "import json, re, sys\n"
      "d = json.load(sys.stdin)\n"
      "print(json.dumps([[bool(re.search(p, s)) for s in d['subjects']] for p in d['patterns']]))\n",
      input.dump());
  ASSERT_TRUE(output);
  const Json expected = Json::parse(*output);
  // Row i of the answer belongs to pattern i and column j to subject j, as the nested Python lists
  // build it. For example "(?<!a)b" is false on "ab" and true on "cb". Together 14 patterns and 19
  // subjects give 266 verdicts.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const CompiledSchema compiled = CompiledSchema::compile(pattern_schema(patterns[i]));
    for (std::size_t j = 0; j < subjects.size(); ++j) {
      EXPECT_EQ(compiled.is_valid(subjects[j]), expected[i][j].get<bool>())
          << patterns[i] << " on " << Json(subjects[j]).dump();
    }
  }
}

}  // namespace
}  // namespace quor_skill::jsonschema
