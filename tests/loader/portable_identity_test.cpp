/*
 * Checks the portability rules for a Skill's frontmatter in two modes: strict, which throws a
 * LoadError, and relaxed, which records or logs each violation and still returns a name. Tables of
 * cases feed expect_identity, which runs both modes on the same input, so one row pins the relaxed
 * labels, the returned name and, through strict_message_for, the strict message. Later tests cover
 * field positions, given zero-based and reported one-based, then the rejector by itself and the
 * exact log text. Log tests create a LocalLogCapture before the first warning, since they compare
 * what its sink has collected.
 */
#include "loader/local/portable_identity.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capturing_sink.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/logging.hpp"

namespace quor_skill::loader::detail {
namespace {

// Satisfies the description rule, so a case that uses it can fail only on the field it varies.
constexpr const char* VALID_DESCRIPTION = "Does one thing well.";

// Attaches a capturing sink to the local loader's logger for one test.
class LocalLogCapture {
 public:
  LocalLogCapture()
      : sink_(quor_skill::testing::CapturingSink::attach("quor_skill.loader.local")) {}

  // Every captured message; each must be a warning of the local logger.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : sink_->records()) {
      // These checks are non-fatal: a record of another logger or level fails the test, but its
      // message still joins the list and shows up in the caller's comparison.
      EXPECT_EQ(record.logger, "quor_skill.loader.local") << record.message;
      EXPECT_EQ(record.level, spdlog::level::warn) << record.message;
      out.push_back(record.message);
    }
    return out;
  }

 private:
  quor_skill::testing::CapturingSink::Attachment sink_;
};

// An empty optional leaves the name key out, while Json(nullptr) stores an explicit null. The name
// table needs both, because the validator must report them alike.
Json frontmatter_with(std::optional<Json> name, std::string description = VALID_DESCRIPTION) {
  Json fm = Json::object();
  if (name) fm["name"] = *name;
  fm["description"] = description;
  return fm;
}

// Keeps the order of recording, so comparing the result with a list also checks the order in which
// rules are applied.
std::vector<std::string> details_of(const RelaxationSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink) out.push_back(r.detail);
  return out;
}

// The strict message that goes with each relaxation label of a field check.
std::string strict_message_for(const std::string& detail, const std::string& ref) {
  // Keys must equal the validator's labels exactly. A new label needs an entry here before a
  // failing case can use it, because the at() lookup below throws on an unknown key.
  static const std::map<std::string, std::string> messages = {
      {"name is missing or empty", "Skill frontmatter name is required"},
      {"name is not a portable identifier",
       "Skill frontmatter name must be a 1-64 character lowercase Unicode alphanumeric/hyphen "
       "identifier"},
      {"name does not match the directory name",
       "Skill frontmatter name must match directory name "},
      {"name is unbounded, control-carrying or path-shaped",
       "Skill frontmatter name is unbounded, control-carrying or path-shaped"},
      {"description is missing or empty", "Skill frontmatter description is required"},
      {"description exceeds the portable length limit",
       "Skill frontmatter description must be at most 1024 characters"},
      {"compatibility is not a string", "Skill frontmatter compatibility must be a string"},
      {"compatibility exceeds the portable length limit",
       "Skill frontmatter compatibility must be at most 500 characters"},
  };
  std::string message = messages.at(detail);
  // The only message that depends on the input: with ref "my-skill" it ends in "must match
  // directory name 'my-skill'".
  if (detail == "name does not match the directory name") message += "'" + ref + "'";
  return message;
}

// Runs both modes and checks them against one expectation.
void expect_identity(const Json& fm, const std::string& ref,
                     const std::vector<std::string>& relaxed_details,
                     const std::string& relaxed_name, const std::string& why) {
  // Table rows all fail at the same source lines in this helper, so the trace is what tells which
  // row broke.
  SCOPED_TRACE(why);
  RelaxationSink sink;
  EXPECT_EQ(validate_portable_identity(fm, ref, nullptr, {.strict = false, .sink = &sink}),
            relaxed_name);
  EXPECT_EQ(details_of(sink), relaxed_details);
  // Each record must carry the identity code, so this helper does not suit frontmatter with
  // unexpected top-level fields, which are recorded as nonportable_frontmatter.
  for (const auto& r : sink) {
    EXPECT_EQ(r.ref, ref);
    EXPECT_EQ(r.code, "nonportable_identity");
  }

  // An empty label list means the input is portable, so strict mode must accept it and return the
  // same name as relaxed mode.
  if (relaxed_details.empty()) {
    EXPECT_EQ(validate_portable_identity(fm, ref), relaxed_name);
    return;
  }
  try {
    validate_portable_identity(fm, ref);
    // Reached only when nothing was thrown; without it a strict mode that accepts bad input would
    // pass unnoticed.
    ADD_FAILURE() << "strict validation passed";
  } catch (const LoadError& e) {
    // Strict mode stops at the first violation, so only the first label counts. A row with {N2,
    // N4} expects the message of N2, and the N4 message is not seen in strict mode.
    EXPECT_EQ(e.message(), strict_message_for(relaxed_details.front(), ref));
    EXPECT_EQ(e.code(), "invalid_document");
    EXPECT_FALSE(e.line().has_value());
    EXPECT_FALSE(e.column().has_value());
  }
}

// These labels double as lookup keys in strict_message_for, so a change of wording must be made in
// both places.
constexpr const char* N1 = "name is missing or empty";
constexpr const char* N2 = "name is not a portable identifier";
constexpr const char* N3 = "name does not match the directory name";
constexpr const char* N4 = "name is unbounded, control-carrying or path-shaped";

// One row of the name table. The labels in relaxed stand in recording order, and published is the
// name the validator returns, which is either the stripped name or the ref.
struct NameCase {
  std::optional<Json> name;  // none: the key is absent
  std::string ref;
  std::vector<std::string> relaxed;
  std::string published;
  const char* why;
};

// The rows form four groups. Portable names have no label; N2 or N3 alone still returns the given
// name; N2 with N4 returns the ref instead; N1 returns the ref because there is no usable name. N2
// and N3 never occur together, since the match with the ref is tested only on a portable name:
// "-abc" against "abc" gives N2 alone.
TEST(PortableNameTest, RulesInStrictAndRelaxedMode) {
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  // Fits the limit of 64 as written but not once normalised, so a check that counted before NFKC
  // would wrongly accept it.
  std::string fi33;
  for (int i = 0; i < 33; ++i) fi33 += "\uFB01";  // 33 code points, 66 after NFKC
  const std::vector<NameCase> cases = {
      {"my-skill", "my-skill", {}, "my-skill", "portable and equal to the ref"},
      {" my-skill ", "my-skill", {}, "my-skill", "published stripped"},
      {"\u3000my-skill\u2028", "my-skill", {}, "my-skill", "stripping covers Unicode whitespace"},
      {"\uFF4D\uFF59\uFF0D\uFF53\uFF4B\uFF49\uFF4C\uFF4C", "my-skill", {},
       "\uFF4D\uFF59\uFF0D\uFF53\uFF4B\uFF49\uFF4C\uFF4C", "full-width name published as written"},
      {"\uFB01le", "file", {}, "\uFB01le", "ligature is NFKC-equal to the ref"},
      {"file", "\uFB01le", {}, "file", "the ref is NFKC-normalised too"},
      {"e\u0301te\u0301", "\u00e9t\u00e9", {}, "e\u0301te\u0301",
       "decomposed name equals precomposed ref"},
      {"skill-\u00b2", "skill-2", {}, "skill-\u00b2", "superscript digit NFKC-equal to the ref"},
      {"\u217b", "xii", {}, "\u217b", "small roman numeral becomes letters"},
      {a64, a64, {}, a64, "64 code points is the limit"},
      {"\u6280\u80fd", "\u6280\u80fd", {}, "\u6280\u80fd", "Han letters have no case"},
      {"\u043d\u0430\u0432\u044b\u043a-2", "\u043d\u0430\u0432\u044b\u043a-2", {},
       "\u043d\u0430\u0432\u044b\u043a-2", "Cyrillic letters and a digit"},
      {"\u0645\u0647\u0627\u0631\u0629", "\u0645\u0647\u0627\u0631\u0629", {},
       "\u0645\u0647\u0627\u0631\u0629", "Arabic letters"},
      {"skill-\u0661\u0662", "skill-\u0661\u0662", {}, "skill-\u0661\u0662",
       "Arabic-Indic digits are alphanumeric"},
      {"\u03b4\u03b5\u03be\u03b9\u03cc\u03c4\u03b7\u03c4\u03b1", "\u03b4\u03b5\u03be\u03b9\u03cc\u03c4\u03b7\u03c4\u03b1",
       {}, "\u03b4\u03b5\u03be\u03b9\u03cc\u03c4\u03b7\u03c4\u03b1", "Greek lowercase"},
      {"\u00df", "\u00df", {}, "\u00df", "sharp s is lowercase"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9", {}, "\u00e9t\u00e9", "accented Latin"},
      {"ab1", "ab1", {}, "ab1", "digits are allowed"},

      {"My-Skill", "my-skill", {N2}, "My-Skill", "uppercase: the ref match is not tested"},
      {"\u0394\u03b5", "\u03b4\u03b5", {N2}, "\u0394\u03b5", "Greek capital"},
      {"\u0130", "i\u0307", {N2}, "\u0130", "lowering U+0130 changes its length"},
      {"-abc", "abc", {N2}, "-abc", "leading hyphen"},
      {"abc-", "abc", {N2}, "abc-", "trailing hyphen"},
      {"a--b", "a-b", {N2}, "a--b", "double hyphen"},
      {"a_b", "a-b", {N2}, "a_b", "underscore"},
      {"a.b", "a-b", {N2}, "a.b", "dot"},
      {"my skill", "my-skill", {N2}, "my skill", "inner space is published"},
      {"skill-\u00bd", "skill-1", {N2}, "skill-\u00bd", "NFKC of a fraction holds U+2044"},
      {"\u0915\u094c", "\u0915\u094c", {N2}, "\u0915\u094c", "a spacing vowel sign is not alphanumeric"},
      {"other-skill", "my-skill", {N3}, "other-skill", "differs from the directory"},
      {"my-skill2", "my-skill", {N3}, "my-skill2", "a prefix is not a match"},

      {a65, "my-skill", {N2, N4}, "my-skill", "65 code points"},
      {fi33, "my-skill", {N2, N4}, "my-skill", "length counts after NFKC"},
      {"a/b", "a-b", {N2, N4}, "a-b", "slash"},
      {"a\\b", "a-b", {N2, N4}, "a-b", "backslash"},
      {"\uFF41\uFF0F\uFF42", "a-b", {N2, N4}, "a-b", "full-width slash collapses to /"},
      {"..", "my-skill", {N2, N4}, "my-skill", "dot segment"},
      {"c:", "c", {N2, N4}, "c", "drive"},
      {"c:x", "c", {N2, N4}, "c", "drive-qualified"},
      {"my\u200bskill", "my-skill", {N2, N4}, "my-skill", "zero width space (Cf)"},
      {"my-skill\u200b", "my-skill", {N2, N4}, "my-skill", "U+200B is not stripped"},
      {"my\u0085skill", "my-skill", {N2, N4}, "my-skill", "C1 control inside"},
      {"my\u2028skill", "my-skill", {N2, N4}, "my-skill", "line separator inside"},

      {std::nullopt, "my-skill", {N1}, "my-skill", "absent"},
      {Json(nullptr), "my-skill", {N1}, "my-skill", "null reads as absent"},
      {"", "my-skill", {N1}, "my-skill", "empty"},
      {"   ", "my-skill", {N1}, "my-skill", "blank"},
      {Json::array({"my-skill"}), "my-skill", {N1}, "my-skill", "a list"},
      {Json(7), "my-skill", {N1}, "my-skill", "a number"},
  };
  for (const auto& c : cases) {
    expect_identity(frontmatter_with(c.name), c.ref, c.relaxed, c.published, c.why);
  }
}

TEST(PortableNameTest, PortableNamePredicate) {
  struct Case {
    std::string name;
    bool expected;
    const char* why;
  };
  // The predicate takes raw text and no ref, so it must cope with input that was neither
  // normalised nor decoded: the invalid byte has to give false, not an exception.
  const std::vector<Case> cases = {
      {"a-b", true, "hyphen inside"},
      {"\uFF41\uFF42", true, "normalises its argument itself"},
      {"", false, "empty"},
      {"\u00AD", false, "soft hyphen is a format character"},
      {"ab\xff", false, "not valid UTF-8"},
      {std::string(64, 'x'), true, "at the limit"},
      {std::string(65, 'x'), false, "one past the limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_portable_skill_name(c.name), c.expected) << c.why;
}

// The two predicates are tested side by side on each text to show that they are independent: no
// row is true for both.
TEST(PortableNameTest, PathShapedAndUnsafePredicates) {
  struct Case {
    std::string text;
    bool path_shaped;
    bool unsafe;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"..", true, false, "dot dot"},
      {".", true, false, "dot"},
      {".hidden", false, false, "a leading dot alone"},
      {"C:tools", true, false, "drive letter"},
      {"\u00e9:x", true, false, "any letter counts as a drive"},
      {"1:x", false, false, "a digit is not a letter"},
      {"ab:c", false, false, "colon not second"},
      {"my skill", false, false, "spaces"},
      {"a\\b", true, false, "backslash"},
      {"a\tb", false, true, "C0 control"},
      {"a\x7f", false, true, "DEL"},
      {"a\u009f", false, true, "last C1 control"},
      {"a\u00a0", false, false, "no-break space is safe"},
      {"a\u2029", false, true, "paragraph separator"},
      {"a\u202e", false, true, "bidi override (Cf)"},
      {"", false, false, "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_path_shaped(c.text), c.path_shaped) << c.why;
    EXPECT_EQ(has_unsafe_name_characters(c.text), c.unsafe) << c.why;
  }
}

TEST(PortableDescriptionTest, PresenceAndLengthBoundaries) {
  constexpr const char* D1 = "description is missing or empty";
  constexpr const char* D2 = "description exceeds the portable length limit";
  // 1024 code points but 2048 bytes in UTF-8, so a limit that counted bytes would reject it.
  std::string e1024;
  for (int i = 0; i < 1024; ++i) e1024 += "\u00e9";
  // Stripped, this text would have 1023 code points and pass. Expecting D2 shows that the length
  // is taken from the text as written, 1025, unlike the presence check, which treats blank text as
  // missing.
  std::string padded(1025, 'x');  // 1023 code points between two spaces
  padded.front() = ' ';
  padded.back() = ' ';
  struct Case {
    std::optional<Json> description;
    std::vector<std::string> relaxed;
    const char* why;
  };
  const std::vector<Case> cases = {
      {std::string(1024, 'x'), {}, "exactly at the limit"},
      {e1024, {}, "the limit counts code points, not bytes"},
      {std::string(1025, 'x'), {D2}, "one past the limit"},
      {e1024 + "\u00e9", {D2}, "one code point past the limit"},
      {padded, {D2}, "surrounding whitespace is measured"},
      {std::nullopt, {D1}, "absent"},
      {Json(nullptr), {D1}, "null"},
      {"", {D1}, "empty"},
      {" \t\u3000", {D1}, "blank"},
      {Json::object({{"a", "b"}}), {D1}, "a mapping"},
  };
  for (const auto& c : cases) {
    Json fm = {{"name", "my-skill"}};
    // Without a value the key stays absent, which is a different input from the row that stores
    // null.
    if (c.description) fm["description"] = *c.description;
    // A bad description must not affect the returned name, so every row expects "my-skill".
    expect_identity(fm, "my-skill", c.relaxed, "my-skill", c.why);
  }
}

// Compatibility is optional, so null, empty and blank values pass here, while the same values
// count as missing for a description.
TEST(PortableCompatibilityTest, KindAndLengthBoundaries) {
  constexpr const char* C1 = "compatibility is not a string";
  constexpr const char* C2 = "compatibility exceeds the portable length limit";
  // 500 code points in 1000 bytes, again to tell the two ways of counting apart.
  std::string e500;
  for (int i = 0; i < 500; ++i) e500 += "\u00e9";
  struct Case {
    Json compatibility;
    std::vector<std::string> relaxed;
    const char* why;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), {}, "null reads as absent"},
      {"", {}, "empty text passes"},
      {"   ", {}, "blank text passes"},
      {std::string(500, 'x'), {}, "exactly at the limit"},
      {e500, {}, "code points, not bytes"},
      {std::string(501, 'x'), {C2}, "one past the limit"},
      {Json::array({"linux"}), {C1}, "a list"},
      {Json::object({{"os", "linux"}}), {C1}, "a mapping"},
      {Json(true), {C1}, "a boolean"},
      {Json(3), {C1}, "a number"},
  };
  for (const auto& c : cases) {
    Json fm = {{"name", "my-skill"}, {"description", VALID_DESCRIPTION}};
    fm["compatibility"] = c.compatibility;
    expect_identity(fm, "my-skill", c.relaxed, "my-skill", c.why);
  }
  // The table always sets the key, so the absent field needs a call of its own.
  expect_identity(frontmatter_with("my-skill"), "my-skill", {}, "my-skill", "absent passes");
}

TEST(PortableIdentityTest, UnknownFieldsSortedByCodePointAndLocatedAtTheFirst) {
  Json fm = {{"name", "my-skill"}, {"description", VALID_DESCRIPTION}, {"version", "1"},
             {"\u00e4", "x"},      {"author", "me"},                     {"Zeta", "z"},
             {"license", "MIT"},   {"metadata", Json::object()},         {"allowed-tools", "x"}};
  const FieldLocations locations = {{"version", {3, 0}}, {"Zeta", {6, 2}}, {"author", {5, 0}}};
  const std::string message =
      "Nonportable Skill frontmatter: unexpected top-level fields Zeta, author, version, \u00e4; "
      "move vendor-specific string values under metadata";

  try {
    validate_portable_identity(fm, "my-skill", &locations);
    ADD_FAILURE() << "strict validation passed";
  } catch (const LoadError& e) {
    // The position appears twice, as a suffix of the message and in the error's own fields;
    // without a location table, as in the next call, both are gone.
    EXPECT_EQ(e.message(), message + " at line 7, column 3");
    EXPECT_EQ(e.code(), "nonportable_frontmatter");
    EXPECT_EQ(e.line(), 7);
    EXPECT_EQ(e.column(), 3);
  }
  try {
    validate_portable_identity(fm, "my-skill");
    ADD_FAILURE() << "strict validation passed";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_FALSE(e.line().has_value());
    EXPECT_FALSE(e.column().has_value());
  }

  RelaxationSink sink;
  EXPECT_EQ(validate_portable_identity(fm, "my-skill", &locations,
                                       {.strict = false, .sink = &sink}),
            "my-skill");
  // Four unexpected fields make a single record, and its detail leaves out their names, which only
  // the strict message lists.
  EXPECT_EQ(sink, (RelaxationSink{{"my-skill", "nonportable_frontmatter",
                                   "unexpected top-level fields", 7, 3}}));
}

TEST(PortableIdentityTest, RelaxedRecordsEveryViolationInOrderWithOneBasedPositions) {
  // Breaks four rules at once: an extra field, a nonportable name, no description and a list for
  // compatibility.
  Json fm = {{"name", "My Skill"}, {"extra", "x"}, {"compatibility", Json::array()}};
  const FieldLocations locations = {{"name", {1, 0}}, {"extra", {2, 0}}, {"compatibility", {3, 4}}};
  RelaxationSink sink;
  EXPECT_EQ(validate_portable_identity(fm, "my-skill", &locations,
                                       {.strict = false, .sink = &sink}),
            "My Skill");
  // The order follows the rules, not the document: extra is reported before name although it
  // stands one line lower. The missing description has no location to look up, so its record
  // carries no position.
  const RelaxationSink expected = {
      {"my-skill", "nonportable_frontmatter", "unexpected top-level fields", 3, 1},
      {"my-skill", "nonportable_identity", "name is not a portable identifier", 2, 1},
      {"my-skill", "nonportable_identity", "description is missing or empty", std::nullopt,
       std::nullopt},
      {"my-skill", "nonportable_identity", "compatibility is not a string", 4, 5},
  };
  EXPECT_EQ(sink, expected);

  // Strict: unknown fields come first, then the name, description and
  // compatibility in that order.
  fm.erase("extra");
  // Three violations remain after the erase, and the name's must be the one thrown.
  try {
    validate_portable_identity(fm, "my-skill", &locations);
    ADD_FAILURE() << "strict validation passed";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.message(), strict_message_for(N2, "my-skill"));
    // The table does hold an entry for name, yet a strict identity error carries no position; only
    // the relaxed record does.
    EXPECT_FALSE(e.line().has_value());
  }
}

TEST(PortableIdentityTest, EmptyLocationTableYieldsNoPositions) {
  Json fm = {{"name", "Other"}, {"x-vendor", 1}};
  // A table that is present but empty, as opposed to the null pointer used elsewhere; lookups in
  // it must find nothing without failing.
  const FieldLocations none;
  RelaxationSink sink;
  validate_portable_identity(fm, "my-skill", &none, {.strict = false, .sink = &sink});
  // Expects one record each for x-vendor, the uppercase name and the missing description. The
  // assertion is fatal because the loop below would pass on an empty sink without checking
  // anything.
  ASSERT_EQ(sink.size(), 3u);
  for (const auto& r : sink) {
    EXPECT_FALSE(r.line.has_value()) << r.detail;
    EXPECT_FALSE(r.column.has_value()) << r.detail;
  }
}

TEST(PortabilityRejectorTest, StrictRaisesTheGivenCodeAndRecordsNothing) {
  const FieldLocations marks = {{"name", {1, 0}}};
  RelaxationSink sink;
  // The rejector is the step that turns one violation into an exception or a record, chosen by the
  // last argument. Here it gets a sink as well, to show that strict mode leaves it untouched.
  auto reject = make_portability_rejector(marks, "my-skill", &sink, true);
  try {
    // No code is given, so the error must fall back to "invalid_document". The mark for name
    // exists but must not reach the error.
    reject({.message = "Skill frontmatter name is required", .detail = "d", .field = "name"});
    ADD_FAILURE() << "no error";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.message(), "Skill frontmatter name is required");
    EXPECT_EQ(e.code(), "invalid_document");
    EXPECT_FALSE(e.line().has_value());
    EXPECT_FALSE(e.column().has_value());
  }
  try {
    reject({.message = "m", .code = "other_code", .detail = "d"});
    ADD_FAILURE() << "no error";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "other_code");
  }
  // Checked after both calls, so neither the default code nor an explicit one may leave a record
  // behind.
  EXPECT_TRUE(sink.empty());
}

TEST(PortabilityRejectorTest, RelaxedRecordsIdentityCodeWhateverCodeIsPassed) {
  FieldLocations marks = {{"name", {1, 0}}};
  RelaxationSink sink;
  auto reject = make_portability_rejector(marks, "my-skill", &sink, false);
  marks.clear();  // the rejector keeps its own copy
  // The code passed in matters only in strict mode; the record must read "nonportable_identity"
  // all the same.
  reject({.message = "m", .code = "other_code", .detail = "label", .field = "name"});
  // A field without a mark and, in the next call, no field at all are two ways to end up without a
  // position.
  reject({.message = "m", .detail = "label2", .field = "description"});
  reject({.message = "m", .detail = "label3"});
  const RelaxationSink expected = {
      {"my-skill", "nonportable_identity", "label", 2, 1},
      {"my-skill", "nonportable_identity", "label2", std::nullopt, std::nullopt},
      {"my-skill", "nonportable_identity", "label3", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(sink, expected);
}

TEST(RelaxationLogTest, WarnWithoutSinkLogsBothFormatsExactly) {
  LocalLogCapture capture;
  warn_nonportable("my-skill", "nonportable_frontmatter", "unexpected top-level fields", {4, 1});
  warn_nonportable("my-skill", "nonportable_frontmatter", "unexpected top-level fields",
                   {4, std::nullopt});
  warn_nonportable("my-skill", "nonportable_identity", "ref is not a portable skill name");
  // A ref that contains an apostrophe is logged in double quotes, where the others get single
  // quotes.
  warn_nonportable("it's", "nonportable_identity", "x", {std::nullopt, 2});
  EXPECT_EQ(capture.warnings(),
            (std::vector<std::string>{
                "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: "
                "unexpected top-level fields) at line 4, column 1",
                "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: "
                "unexpected top-level fields)",
                "Skill 'my-skill' loaded with relaxed portability (nonportable_identity: ref is "
                "not a portable skill name)",
                "Skill \"it's\" loaded with relaxed portability (nonportable_identity: x)",
            }));
}

TEST(RelaxationLogTest, NothingIsLoggedBelowTheLoggersLevel) {
  LocalLogCapture capture;
  auto logger = module_logger("quor_skill.loader.local");
  const auto saved = logger->level();
  // Level err lies above warn, so the logger must drop the warning.
  logger->set_level(spdlog::level::err);
  warn_nonportable("my-skill", "nonportable_identity", "x", {1, 1});
  // Restored before the check, because the logger is looked up by name and the raised level would
  // otherwise carry over into later tests.
  logger->set_level(saved);
  EXPECT_TRUE(capture.warnings().empty());
}

TEST(RelaxationLogTest, SinkBuffersAndEmitLogsInOrderLeavingTheListUnchanged) {
  LocalLogCapture capture;
  RelaxationSink sink;
  // An empty list must emit nothing; the check for no warnings further down covers this call too.
  emit_relaxations(sink);
  warn_nonportable("my-skill", "nonportable_frontmatter", "frontmatter is outside the portable profile",
                   {3, 5}, &sink);
  // Adds the record for the missing description between the two direct warnings, so the final
  // comparison shows that both routes share one sink in call order.
  validate_portable_identity(Json{{"name", "my-skill"}}, "my-skill", nullptr,
                             {.strict = false, .sink = &sink});
  warn_nonportable("my-skill", "nonportable_frontmatter", "compatibility scalar required quoting",
                   {12, 1}, &sink);
  EXPECT_TRUE(capture.warnings().empty()) << "buffering logs nothing";

  // Emitting does not drain the list, so a caller that goes on using the sink still holds the
  // records already logged.
  const RelaxationSink before = sink;
  emit_relaxations(sink);
  EXPECT_EQ(sink, before);
  EXPECT_EQ(capture.warnings(),
            (std::vector<std::string>{
                "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: "
                "frontmatter is outside the portable profile) at line 3, column 5",
                "Skill 'my-skill' loaded with relaxed portability (nonportable_identity: "
                "description is missing or empty)",
                "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: "
                "compatibility scalar required quoting) at line 12, column 1",
            }));
}

TEST(RelaxationLogTest, RelaxedValidationWithoutSinkLogsAtOnceAndNeverFrontmatterText) {
  LocalLogCapture capture;
  // The name, description and token hold marked texts, so any leak would break the exact
  // comparison of the messages below. The name may appear in the return value, but not in the log.
  const Json fm = {{"name", "SECRET-NAME"}, {"description", "secret text"}, {"token", "hunter2"}};
  const FieldLocations locations = {{"name", {1, 0}}, {"token", {3, 0}}};
  EXPECT_EQ(validate_portable_identity(fm, "my-skill", &locations, {.strict = false}),
            "SECRET-NAME");
  const auto warnings = capture.warnings();
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Skill 'my-skill' loaded with relaxed portability (nonportable_frontmatter: "
                "unexpected top-level fields) at line 4, column 1",
                "Skill 'my-skill' loaded with relaxed portability (nonportable_identity: name is "
                "not a portable identifier) at line 2, column 1",
            }));
}

}  // namespace
}  // namespace quor_skill::loader::detail
