/*
 * Checks how a document is split into frontmatter and body, and whether the "platforms" entry of a
 * frontmatter admits the running system. The parsing tests are tables of texts passed to
 * parse_frontmatter, covering framing, values built from YAML, and the line-by-line reading used
 * when YAML fails. The platform tests run one table through the JSON, YAML and list forms of the
 * matcher, outside and inside Termux. They depend on the process-wide variables TERMUX_VERSION and
 * PREFIX, which a fixture clears before each of its tests and restores afterwards. The expected
 * answers hold for a build whose running platform is "linux".
 */
#include "quor_skill/metadata.hpp"

#include <gtest/gtest.h>

#include "loader/local/frontmatter_common.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/json.hpp"
#include "metadata/skill_metadata_internal.hpp"

namespace quor_skill::metadata {
namespace {

using yaml::Value;
using yaml::ValueKind;

// The str -> str entries of a mapping, in order; fails the test on others.
std::vector<std::pair<std::string, std::string>> str_entries(const Value& mapping) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : mapping.mapping().entries()) {
    EXPECT_TRUE(k.is_str() && v.is_str());
    // The expectation above records a failure but does not stop, so the test is repeated here to
    // keep as_str from being called on a value of another kind. Such an entry is left out of the
    // result.
    if (k.is_str() && v.is_str()) out.emplace_back(k.as_str(), v.as_str());
  }
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ParseFrontmatter, FramesTheBlockLikeTheLanternFormat) {
  struct Case {
    std::string text;
    Entries frontmatter;  // str values (the YAML here yields only text)
    std::string body;
    const char* why;
  };
  // In the "--- # note" row the block runs on to the last "---" and so holds two YAML documents,
  // which a single load refuses. The line reading takes over: the line without a colon is skipped,
  // and the second name replaces the first, leaving only y.
  const std::vector<Case> cases = {
      {"---\nname: x\n---\nbody\n", {{"name", "x"}}, "body\n", "a plain block"},
      {"# Title\nname: x\n", {}, "# Title\nname: x\n", "no opening line"},
      {"\xEF\xBB\xBF# Title\n", {}, "# Title\n", "a byte-order mark is dropped from an unframed text too"},
      {"\xEF\xBB\xBF---\nname: x\n---\nbody", {{"name", "x"}}, "body", "a byte-order mark before a block"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: x\n---\nbody", {}, "\xEF\xBB\xBF---\nname: x\n---\nbody",
       "only one byte-order mark is dropped"},
      {"---\nname: x\nmore: y\n", {}, "---\nname: x\nmore: y\n", "no closing line"},
      {"---\nname: x\n---", {}, "---\nname: x\n---", "a closing line without a line feed does not close"},
      {"---\nname: x\n---   ", {}, "---\nname: x\n---   ", "nor one followed by spaces only"},
      {"---\n---\nbody", {}, "body", "an empty block yields None: empty frontmatter"},
      {"---\nname: x\n---  \n\n \t\n  indented body\n", {{"name", "x"}}, "  indented body\n",
       "blank lines after the closing line are dropped, the indentation kept"},
      {"---\nname: x\n--- # note\nname: y\n---\nbody", {{"name", "y"}}, "body",
       "a closing line with more than white space does not close"},
      {"---\r\nname: x\r\n---\r\nbody\r\n", {{"name", "x"}}, "body\r\n", "CR LF line ends"},
      {"---\nname: x\n---\xE3\x80\x80\nbody", {{"name", "x"}}, "body", "Unicode white space after the hyphens"},
      {"---\nname: x\n----\nname: y\n---\nbody", {{"name", "y"}}, "body", "four hyphens do not close"},
      {"--- name: x\n---\nbody", {{"name", "x"}}, "body", "the opening line may carry YAML"},
      {"---\n- a\n- b\n---\nbody", {}, "body", "a list document leaves the frontmatter empty"},
      {"---\njust text\n---\nbody", {}, "body", "a scalar document too"},
      {"---\n# a comment\n---\nbody", {}, "body", "a comment-only block yields None"},
  };
  for (const auto& c : cases) {
    ParsedFrontmatter parsed = parse_frontmatter(c.text);
    // The frontmatter is a mapping even when the block held nothing, a list or plain text. This
    // has to be settled before str_entries, which goes straight to mapping().
    ASSERT_EQ(parsed.frontmatter.kind(), ValueKind::MAPPING) << c.why;
    EXPECT_EQ(str_entries(parsed.frontmatter), c.frontmatter) << c.why;
    EXPECT_EQ(parsed.body, c.body) << c.why;
  }
}

TEST(ParseFrontmatter, KeepsWhatTheSafeLoaderBuilt) {
  ParsedFrontmatter parsed =
      parse_frontmatter("---\nwhen: 2001-12-14\nn: 0x1f\nok: yes\nlist: &l [a]\nagain: *l\n---\nbody");
  const yaml::Mapping& m = parsed.frontmatter.mapping();
  // A date, a number and a boolean show that the YAML loader read the block: the line fallback
  // would have left "2001-12-14", "0x1f" and "yes" as text.
  EXPECT_EQ(m.find("when")->kind(), ValueKind::DATE);
  EXPECT_EQ(m.find("n")->as_int(), 31);
  EXPECT_TRUE(m.find("ok")->as_bool());
  EXPECT_EQ(m.find("list")->identity(), m.find("again")->identity());
  EXPECT_EQ(parsed.body, "body");
}

TEST(ParseFrontmatter, ValuesJsonCannotHoldKeepTheirPythonKindForTheLoaderToRefuse) {
  struct Case {
    const char* yaml;
    const char* type_name;
  };
  // The refusal names the innermost value at fault: !!omap builds a list of pairs, and the message
  // says "tuple", not "list". The last row is an ordinary int in Python but is refused because it
  // does not fit 64 bits.
  const std::vector<Case> cases = {
      {"v: 2001-12-14", "date"},
      {"v: 2001-12-14 21:59:43", "datetime"},
      {"v: !!binary aGVsbG8=", "bytes"},
      {"v: !!set {a}", "set"},
      {"v: !!omap [a: 1]", "tuple"},
      {"v: 12345678901234567890123", "int"},
  };
  for (const auto& c : cases) {
    ParsedFrontmatter parsed = parse_frontmatter(std::string("---\n") + c.yaml + "\n---\nbody");
    try {
      // parse_frontmatter accepts all these values; the refusal comes only from this later step,
      // so the parser must hand them on unconverted.
      loader::detail::normalize_frontmatter(parsed.frontmatter, loader::LoadLimits{});
      ADD_FAILURE() << c.yaml << ": normalised";
    } catch (const loader::LoadError& e) {
      EXPECT_EQ(e.message(), std::string("Frontmatter value is not JSON-compatible: ") + c.type_name) << c.yaml;
      EXPECT_EQ(e.code(), "invalid_document");
    }
  }
}

TEST(ParseFrontmatter, FallsBackToKeyColonValueLinesWhenYamlFails) {
  struct Case {
    std::string text;
    Entries frontmatter;
    const char* why;
  };
  // Each text has to be invalid for the YAML loader, or the fallback would not run. In the "---x"
  // row the rest of the opening line is read as a line too, and "x" is skipped for want of a
  // colon. In the last row the two bytes E2 80 become two replacement characters, one for each
  // byte.
  const std::vector<Case> cases = {
      {"---\nname: my: skill\n---\nb", {{"name", "my: skill"}}, "split at the first colon only"},
      {"---\nname: a: b\n  nested: x\n- item\n\nname: second\n---\nb",
       {{"name", "second"}, {"nested", "x"}},
       "indented lines count, lines without a colon are skipped, a later key wins in the first place"},
      {"---\nbad: [\n:lead\ntrail:\n---\nb", {{"bad", "["}, {"", "lead"}, {"trail", ""}},
       "a leading colon gives the empty key, a trailing one the empty value"},
      {"---x\nname: x\n---\nb", {{"name", "x"}}, "a word after the opening hyphens spoils the YAML"},
      {"---\nwhen: 2001-13-01\n---\nb", {{"when", "2001-13-01"}}, "a construction error falls back too"},
      {"---\ntag: !foo x\n---\nb", {{"tag", "!foo x"}}, "an unknown tag"},
      {"---\r\nk: [\r\nname: x\r\n---\r\nb", {{"k", "["}, {"name", "x"}}, "white space, CR included, is stripped"},
      {"---\nk: \xff\n \xe2\x80: v\n---\nb", {{"k", "\xef\xbf\xbd"}, {"\xef\xbf\xbd\xef\xbf\xbd", "v"}},
       "bytes that are not UTF-8 make YAML fail and read as U+FFFD"},
  };
  for (const auto& c : cases) {
    ParsedFrontmatter parsed = parse_frontmatter(c.text);
    EXPECT_EQ(str_entries(parsed.frontmatter), c.frontmatter) << c.why;
    EXPECT_EQ(parsed.body, "b") << c.why;
  }
}

TEST(ParseFrontmatter, NestingBeyondTheComposerBoundFallsBackInsteadOfFailing) {
  const std::string text = "---\nk: " + std::string(3000, '[') + std::string(3000, ']') + "\n---\nbody";
  ParsedFrontmatter parsed = parse_frontmatter(text);
  ASSERT_EQ(parsed.frontmatter.mapping().size(), 1U);
  // 3000 opening and 3000 closing brackets make 6000 characters, so the value was kept whole as
  // text and not cut at the bound.
  EXPECT_EQ(parsed.frontmatter.mapping().find("k")->as_str().size(), 6000U);
  EXPECT_EQ(parsed.body, "body");
}

// Sets or unsets the Termux variables for one test and restores them.
class TermuxEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are removed even if the tests themselves run inside Termux, so each test
    // starts from the outside state and sets only what it needs.
    for (const char* name : {"TERMUX_VERSION", "PREFIX"}) {
      const char* v = std::getenv(name);
      // The value is copied before the variable is removed, as the pointer from getenv may not
      // survive that. nullopt records a variable that was not set, which differs from one set to
      // empty text.
      saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was absent is removed again; restoring it as empty text would leave the
      // process with a variable it did not have.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The final 1 lets setenv replace an existing value, which the tables need when one row follows
  // another.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct PlatformCase {
  const char* platforms;  // JSON; nullptr: no "platforms" key
  bool outside;           // the Linux build outside Termux
  bool inside;            // inside Termux
  const char* why;
};

const std::vector<PlatformCase>& platform_cases() {
  // An empty value of any kind means no requirement. The list holding one empty name is not empty:
  // it matches through the prefix test, in which the identifier must begin with the entry. So "l"
  // matches "linux", while "linux2" is longer than the identifier and cannot.
  static const std::vector<PlatformCase> cases = {
      {nullptr, true, true, "no requirement"},
      {"null", true, true, "None"},
      {"[]", true, true, "an empty list"},
      {"\"\"", true, true, "empty text"},
      {"false", true, true, "false"},
      {"0", true, true, "zero"},
      {"{}", true, true, "an empty mapping"},
      {"[\"macos\"]", false, false, "macOS stands for darwin"},
      {"[\"macos\", \"linux\"]", true, true, "one entry is enough"},
      {"\"linux\"", true, true, "a text is a list of itself"},
      {"\"linux, macos\"", false, false, "a comma-separated text is one name"},
      {"[\"windows\"]", false, false, "windows stands for win32"},
      {"[\"darwin\"]", false, false, "another identifier"},
      {"[1, true, [\"linux\"]]", false, false, "entries that are not text never match"},
      {"{\"linux\": 1}", false, false, "a mapping is one entry, not text"},
      {"[\"\"]", true, true, "the empty name is a beginning of every identifier"},
      {"[\"  LINUX \\t\"]", true, true, "lower-cased and stripped"},
      {"[\"l\"]", true, true, "a prefix test: any beginning of the identifier matches"},
      {"[\"Lin\"]", true, true, "also in upper case"},
      {"[\"linux2\"]", false, false, "a longer name does not"},
      {"[\"L\\u0130NUX\"]", false, false, "full case mapping: U+0130 lowers to two code points"},
      {"[\"android\"]", false, true, "android only inside Termux"},
      {"[\"Termux\"]", false, true, "termux only inside Termux"},
      {"[\"macos\", \"ANDROID\"]", false, true, "any entry may match"},
  };
  return cases;
}

void expect_platform_table(bool inside) {
  for (const auto& c : platform_cases()) {
    Json frontmatter = Json::object();
    // A null pointer leaves the key out, whereas the text "null" stores an explicit null. Both
    // mean no requirement, but they reach the matcher by different ways.
    if (c.platforms != nullptr) frontmatter["platforms"] = Json::parse(c.platforms);
    const bool expected = inside ? c.inside : c.outside;
    EXPECT_EQ(skill_matches_platform(frontmatter), expected) << c.why << " (JSON)";
    // The same value as the safe loader builds it (JSON is YAML).
    Value parsed = yaml_load(frontmatter.dump());
    EXPECT_EQ(skill_matches_platform(parsed), expected) << c.why << " (YAML)";
    if (c.platforms != nullptr) {
      // The list form takes the value itself, so the row without a "platforms" key has nothing to
      // pass.
      EXPECT_EQ(skill_matches_platform_list(frontmatter["platforms"]), expected) << c.why << " (list)";
    }
  }
}

TEST_F(TermuxEnvironment, PlatformTableOutsideTermux) { expect_platform_table(false); }

TEST_F(TermuxEnvironment, PlatformTableWithTermuxVersion) {
  set("TERMUX_VERSION", "0.118.0");
  expect_platform_table(true);
}

// PREFIX is enough by itself: SetUp has removed TERMUX_VERSION and this test does not set it.
TEST_F(TermuxEnvironment, PlatformTableWithTermuxPrefix) {
  set("PREFIX", "/data/data/com.termux/files/usr");
  expect_platform_table(true);
}

TEST_F(TermuxEnvironment, DetectsTermuxFromEitherVariable) {
  struct Case {
    const char* version;  // nullptr: unset
    const char* prefix;
    bool termux;
    const char* why;
  };
  // The prefix is searched for "com.termux/files/usr" anywhere in it, so a longer path still
  // counts, while one that ends at "files" does not. An empty version is treated like an unset one
  // and leaves the decision to the prefix.
  const std::vector<Case> cases = {
      {nullptr, nullptr, false, "neither set"},
      {"", nullptr, false, "an empty version is not Termux"},
      {"0.118", nullptr, true, "a version"},
      {"", "/data/data/com.termux/files/usr", true, "the Termux prefix"},
      {nullptr, "/x/com.termux/files/usr/local", true, "a prefix containing it"},
      {nullptr, "/usr/local", false, "another prefix"},
      {nullptr, "/data/data/com.termux/files", false, "a part of it"},
  };
  for (const auto& c : cases) {
    // Each row puts both variables into a definite state, or a value set by the row before would
    // leak into this one. The cast to void gives both branches the same type.
    c.version != nullptr ? set("TERMUX_VERSION", c.version) : (void)::unsetenv("TERMUX_VERSION");
    c.prefix != nullptr ? set("PREFIX", c.prefix) : (void)::unsetenv("PREFIX");
    EXPECT_EQ(skill_metadata::detail::is_termux(), c.termux) << c.why;
  }
}

TEST_F(TermuxEnvironment, ReadsTheEnvironmentAtEveryCall) {
  const Json frontmatter = {{"platforms", {"android"}}};
  // The same frontmatter gives no, yes and no again as the variable comes and goes, so the answer
  // must not be cached between calls.
  EXPECT_FALSE(skill_matches_platform(frontmatter));
  set("TERMUX_VERSION", "1");
  EXPECT_TRUE(skill_matches_platform(frontmatter));
  ::unsetenv("TERMUX_VERSION");
  EXPECT_FALSE(skill_matches_platform(frontmatter));
}

TEST_F(TermuxEnvironment, MatchesTheParsedFrontmatterOfALanternSkill) {
  EXPECT_TRUE(skill_matches_platform(parse_frontmatter("---\nplatforms: [macos, linux]\n---\nbody").frontmatter));
  EXPECT_FALSE(skill_matches_platform(parse_frontmatter("---\nplatforms: [macos]\n---\nbody").frontmatter));
  // The second colon makes the line invalid YAML. The text kept instead is no known platform name,
  // and "linux" does not begin with it, so the skill is refused.
  EXPECT_FALSE(skill_matches_platform(parse_frontmatter("---\nplatforms: macos: x\n---\nbody").frontmatter))
      << "the line fallback keeps the text \"macos: x\"";
}

TEST(SkillMatchesPlatform, RefusesAFrontmatterThatIsNotAMapping) {
  // Only the outer kind is refused with an exception. A mapping without "platforms" is a valid
  // frontmatter and matches everywhere.
  EXPECT_THROW(skill_matches_platform(Json::array()), TypeError);
  EXPECT_THROW(skill_matches_platform(Value::new_list()), TypeError);
}

TEST(PlatformMap, MapsTheThreeNamesAndKeepsOthers) {
  EXPECT_EQ(skill_metadata::detail::map_platform_name("macos"), "darwin");
  EXPECT_EQ(skill_metadata::detail::map_platform_name("windows"), "win32");
  EXPECT_EQ(skill_metadata::detail::map_platform_name("linux"), "linux");
  // A name without a mapping passes through unchanged and is not an error; it simply fails to
  // match unless the identifier begins with it.
  EXPECT_EQ(skill_metadata::detail::map_platform_name("freebsd"), "freebsd");
  // The expected columns of the platform table rest on this value; a build with another identifier
  // would need other answers there.
  EXPECT_EQ(skill_metadata::detail::RUNNING_PLATFORM, "linux");
}

}  // namespace
}  // namespace quor_skill::metadata
