/*
 * Pins down how loader failures become public error codes and how a load result is checked,
 * compared and written out, either as JSON or as tagged text. The result tests start from a valid
 * set of fields given by one of two builders, change a few of them and construct a
 * SkillLoadResult, whose constructor throws std::invalid_argument when the fields don't fit
 * together. The output is then compared as exact text, so key order, escaping and blank lines are
 * part of the contract. Since the builders return fresh values, tests share no mutable state and
 * can run in any order.
 */
#include "quor_skill/loader/result.hpp"
#include "loader/result_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor_skill::loader {
namespace {

using detail::public_error_code;

// Returns the keys in iteration order, without sorting, so a caller can check the order of the
// wire form as well as its content.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Keeps empty lines and always returns at least one element. Text ending in a newline gives a last
// empty string: "a\n" becomes {"a", ""}, so a stray final newline shows up in comparisons.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The condition both finds the next newline and stores its position; the step then moves just
  // past it. When none is left, start marks the remaining tail, which is added after the loop.
  for (std::size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1) {
    lines.push_back(text.substr(start, pos - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Turns a refusal into a string that can be compared. Only std::invalid_argument is caught, so
// another exception type escapes and fails the test instead of passing as a refusal.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // Reached when the action didn't throw. The text matches none of the expected messages, so a
  // missing check shows up as a readable mismatch.
  return "<no error>";
}

// Baseline for a valid success, with every optional part filled in, so that a test needs to change
// only what it is about. Several tests spell out these values in their expected output, so a
// change here has to be carried over to them.
SkillLoadResultFields ok_fields() {
  // Designated initializers must follow the order in which the struct declares its members. The
  // second resource leaves out its summary on purpose: the wire form test expects it to come out
  // as an empty string.
  return {
      .status = "ok",
      .contract_version = "2.0",
      .name = "pdf",
      .frontmatter = {{"name", "pdf"}, {"metadata", {{"tags", {"a", "b"}}}}},
      .provenance = ProvenanceInfo{"quor-skill-local", "1.0", "cd"},
      .skill_root = "skills/pdf",
      .instructions = "Use the tools.",
      .resources = {{.path = "scripts/a.py",
                     .kind = "script",
                     .size_bytes = 12,
                     .sha256 = "ab",
                     .summary = "Extracts text"},
                    {.path = "notes.md", .kind = "reference", .size_bytes = 3, .sha256 = "ef"}},
      .omitted_resources = {{"link", "symlink"}},
      .warnings = {std::string(SYMLINK_OMITTED_WARNING)},
  };
}

// Baseline for a valid failure. Only the public code varies; the message stays "Skill not found."
// for other codes too, so a test that cares about the message must set it itself.
SkillLoadResultFields error_fields(std::string code = "skill_not_found") {
  return {
      .status = "error",
      .contract_version = "2.0",
      .name = "pdf",
      .error = SkillLoadErrorInfo{code, "Skill not found.", "invalid_ref", "No skill 'pdf'"},
  };
}

// Builds numbered entries from skill-0 up to count - 1. Callers pass 50 and 51 to sit on either
// side of the limit on suggestions.
std::vector<AvailableSkill> suggestions(std::size_t count) {
  std::vector<AvailableSkill> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"skill-" + std::to_string(i), "Skill number " + std::to_string(i),
                   "skills/skill-" + std::to_string(i)});
  }
  return out;
}

// --- Public error codes ---------------------------------------------------

TEST(PublicErrorCodeTest, MapsLoaderFailuresByTheFirstMatchingRule) {
  using S = RaiseSite;
  using P = PublicErrorCode;
  struct Case {
    // An empty value means that no raise site is set on the error, which the mapping must handle
    // as a case of its own.
    std::optional<RaiseSite> site;
    const char* code;
    PublicErrorCode expected;
    const char* why;
  };
  // The first matching rule decides, so many rows pick a site and a code that would give another
  // answer under a later rule. For example, oversize at SKILL_FILE is SKILL_UNREADABLE, yet at
  // SKILL_ROOT_SCAN it is LOAD_FAILED because the site rule comes first. Reordering the rules
  // breaks such rows.
  const Case cases[] = {
      {S::SOURCE_URI, "invalid_ref", P::LOAD_FAILED,
       "rule 1: the source URI site wins over the code"},
      {S::SOURCE_URI, "symlink_escape", P::LOAD_FAILED, "rule 1"},
      {S::SOURCE_ROOT, "unsupported_platform", P::SKILL_INCOMPATIBLE, "rule 2"},
      {S::SOURCE_ROOT, "platform_mismatch", P::LOAD_FAILED, "rule 2: only unsupported_platform"},
      {S::SOURCE_ROOT, "missing_file", P::LOAD_FAILED, "rule 2 before rule 5"},
      {S::SOURCE_ROOT, "symlink_escape", P::LOAD_FAILED, "rule 2 before rule 9"},
      {S::SKILL_ROOT_SCAN, "oversize", P::LOAD_FAILED, "rule 3 before rule 7"},
      {S::SKILL_ROOT_SCAN, "symlink_escape", P::LOAD_FAILED, "rule 3"},
      {S::SKILL_ENTRY, "invalid_ref", P::SKILL_NOT_FOUND, "rule 4 at the skill entry"},
      {S::REF_SHAPE, "invalid_ref", P::INVALID_NAME, "rule 4 elsewhere"},
      {std::nullopt, "invalid_ref", P::INVALID_NAME, "rule 4 without a site"},
      {S::SKILL_DIRECTORY, "missing_file", P::SKILL_NOT_FOUND, "rule 5"},
      {S::SKILL_FILE, "missing_file", P::SKILL_UNREADABLE, "rule 5"},
      {S::RESOURCE, "missing_file", P::SKILL_UNREADABLE, "rule 5"},
      {std::nullopt, "missing_file", P::LOAD_FAILED, "rule 5 without a site"},
      {S::SKILL_ENTRY, "not_a_directory", P::SKILL_NOT_FOUND, "rule 6"},
      {S::SKILL_FILE, "encoding_error", P::SKILL_UNREADABLE, "rule 7"},
      {std::nullopt, "malformed_yaml", P::SKILL_UNREADABLE, "rule 7"},
      {std::nullopt, "nonportable_frontmatter", P::SKILL_UNREADABLE, "rule 7"},
      {std::nullopt, "invalid_document", P::SKILL_UNREADABLE, "rule 7"},
      {S::SKILL_FILE, "invalid_file_type", P::SKILL_UNREADABLE, "rule 7"},
      {S::SKILL_FILE, "oversize", P::SKILL_UNREADABLE, "rule 7"},
      {S::RESOURCE, "path_traversal", P::SKILL_REJECTED, "rule 8 at a resource"},
      {S::REF_SHAPE, "path_traversal", P::LOAD_FAILED, "rule 8 elsewhere"},
      {std::nullopt, "path_traversal", P::LOAD_FAILED, "rule 8 without a site"},
      {S::SKILL_DIRECTORY, "symlink_escape", P::SKILL_REJECTED, "rule 9"},
      {std::nullopt, "symlink_escape", P::SKILL_REJECTED, "rule 9 without a site"},
      {std::nullopt, "platform_mismatch", P::SKILL_INCOMPATIBLE, "rule 10"},
      {S::SKILL_FILE, "platform_mismatch", P::SKILL_INCOMPATIBLE, "rule 10 at another site"},
      {S::SKILL_DIRECTORY, "unsupported_platform", P::SKILL_INCOMPATIBLE, "rule 10"},
      {S::SKILL_DIRECTORY, "resolution_error", P::LOAD_FAILED, "rule 11"},
      {std::nullopt, "cancelled", P::LOAD_FAILED, "rule 11"},
      {S::RESOURCE, "no_such_code", P::LOAD_FAILED, "rule 11: unknown code"},
      {S::SKILL_ENTRY, "Invalid_Ref", P::LOAD_FAILED, "codes match case-sensitively"},
      {S::SKILL_FILE, "OVERSIZE", P::LOAD_FAILED, "codes match case-sensitively"},
  };
  for (const Case& c : cases) {
    // Message, line and column hold arbitrary values: the expected code depends on the code and
    // the site alone.
    LoadError error("message is not read", {.code = c.code, .line = 1, .column = 2});
    // Skipped for rows without a site, so the error keeps the state it was constructed with.
    if (c.site) error.set_raise_site(*c.site);
    // Comparing the text forms makes a failure print code names, and the streamed reason tells
    // which row and rule broke.
    EXPECT_EQ(to_text(public_error_code(error)), to_text(c.expected))
        << c.code << " at " << (c.site ? to_text(*c.site) : "no site") << ": " << c.why;
  }
}

TEST(PublicErrorCodeTest, CodesAndMessagesInDeclarationOrder) {
  // The order of the rows matters: row i is compared with entry i of the public table, so a
  // swapped pair fails even if each code still has its right message.
  const std::pair<PublicErrorCode, const char*> expected[] = {
      {PublicErrorCode::INVALID_NAME,
       "Invalid skill name. Use lowercase letters, digits, and single hyphens (max 64 "
       "characters)."},
      {PublicErrorCode::SKILL_NOT_FOUND, "Skill not found."},
      {PublicErrorCode::SKILL_UNREADABLE,
       "Skill could not be read. Its SKILL.md is missing or invalid."},
      {PublicErrorCode::SKILL_REJECTED, "Skill was rejected by the loader's safety checks."},
      {PublicErrorCode::SKILL_INCOMPATIBLE, "Skill is not compatible with this platform."},
      {PublicErrorCode::LOAD_FAILED, "Skill loading failed."},
  };
  // An ASSERT, because the loop below indexes six entries and must not run against a shorter
  // table.
  ASSERT_EQ(PUBLIC_ERROR_MESSAGES.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(PUBLIC_ERROR_MESSAGES[i].code, to_text(expected[i].first));
    EXPECT_EQ(PUBLIC_ERROR_MESSAGES[i].message, expected[i].second);
    // The lookup by enum value has to agree with the table entry, so the two can't drift apart.
    EXPECT_EQ(public_error_message(expected[i].first), expected[i].second);
  }
  EXPECT_EQ(to_text(PublicErrorCode::SKILL_INCOMPATIBLE), "skill_incompatible");
}

// These are the same two codes for which the constructor accepts available_skills.
TEST(PublicErrorCodeTest, OnlyInvalidNameAndSkillNotFoundAreRetryable) {
  EXPECT_TRUE(detail::is_retryable_code("invalid_name"));
  EXPECT_TRUE(detail::is_retryable_code("skill_not_found"));
  // The last entry differs from a retryable code only in its capital letter, which shows that
  // matching is case-sensitive.
  for (const char* code : {"skill_unreadable", "skill_rejected", "skill_incompatible",
                           "load_failed", "Skill_not_found"}) {
    EXPECT_FALSE(detail::is_retryable_code(code)) << code;
  }
}

// --- Construction -----------------------------------------------------------

TEST(SkillLoadResultTest, RefusesFieldsThatDoNotFitTheStatus) {
  struct Case {
    // Edits a fresh copy of the baseline in place. A change that breaks two rules at once shows
    // which check runs first.
    std::function<void(SkillLoadResultFields&)> change;
    SkillLoadResultFields (*base)();
    const char* message;
    const char* why;
  };
  // The unary plus turns each lambda into a plain function pointer to fit the base member.
  // error_fields needs the wrapper because its default argument isn't part of its type, so its own
  // address couldn't be called without arguments.
  const auto ok = +[] { return ok_fields(); };
  const auto err = +[] { return error_fields(); };
  const Case cases[] = {
      {[](auto& f) {
         // Both the version and the status are wrong here, and only the version message may
         // appear.
         f.contract_version = "1.0";
         f.status = "bad";
       },
       ok, "contract_version must be '2.0'", "the version is checked before the status"},
      {[](auto& f) { f.status = "OK"; }, ok, "status must be 'ok' or 'error'",
       "status is case-sensitive"},
      {[](auto& f) {
         // Provenance and skill_root are both missing; the provenance message has to win.
         f.provenance.reset();
         f.skill_root = "";
       },
       ok, "ok results require provenance", "provenance is checked first"},
      {[](auto& f) {
         // Pairs a forbidden error with an empty skill_root, so the expected message proves that
         // the error check comes earlier.
         f.error = error_fields().error;
         f.skill_root = "";
       },
       ok, "ok results forbid error and available_skills", "error before skill_root"},
      {[](auto& f) { f.available_skills = suggestions(1); }, ok,
       "ok results forbid error and available_skills", "no suggestions on success"},
      {[](auto& f) { f.skill_root = ""; }, ok, "ok results require a non-empty skill_root", ""},
      {[](auto& f) { f.error.reset(); }, err, "error results require an error", ""},
      {[](auto& f) { f.instructions = "x"; }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields", ""},
      {[](auto& f) {
         // The nested braces make a JSON object with one key, enough to count as non-empty
         // frontmatter.
         f.frontmatter = {{"a", 1}};
       },
       err, "error results require empty frontmatter, provenance, skill_root and resource fields",
       ""},
      {[](auto& f) { f.provenance = ok_fields().provenance; }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields", ""},
      {[](auto& f) { f.skill_root = "s"; }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields", ""},
      {[](auto& f) { f.resources = ok_fields().resources; }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields", ""},
      {[](auto& f) { f.omitted_resources = ok_fields().omitted_resources; }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields", ""},
      {[](auto& f) { f.warnings = {"w"}; }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields", ""},
      {[](auto& f) { f.document = std::make_shared<SkillDocumentData>(); }, err,
       "error results require empty frontmatter, provenance, skill_root and resource fields",
       "a failure holds no document"},
      {[](auto& f) {
         // One suggestion is well under the limit, so only the code can be the reason for the
         // refusal.
         f.error->code = "load_failed";
         f.available_skills = suggestions(1);
       },
       err, "available_skills are only allowed for invalid_name and skill_not_found", ""},
      {[](auto& f) {
         // Breaks two rules: the code doesn't allow suggestions, and 51 is over the limit. The
         // message about the code must come first.
         f.error->code = "load_failed";
         f.available_skills = suggestions(51);
       },
       err, "available_skills are only allowed for invalid_name and skill_not_found",
       "the code is checked before the count"},
      {[](auto& f) { f.available_skills = suggestions(51); }, err,
       "available_skills is limited to 50 entries", "51 is one too many"},
  };
  for (const Case& c : cases) {
    SkillLoadResultFields fields = c.base();
    c.change(fields);
    // The fields are valid before the change, so the message can come only from what the change
    // broke.
    EXPECT_EQ(message_of([&] { SkillLoadResult result(fields); }), c.message) << c.why;
  }
}

TEST(SkillLoadResultTest, AcceptsFiftySuggestionsAndInvalidNameWithoutAny) {
  // Fifty is the largest accepted count; the table above shows that 51 is refused.
  SkillLoadResultFields fifty = error_fields();
  fifty.available_skills = suggestions(50);
  EXPECT_EQ(SkillLoadResult(fifty).available_skills().size(), 50u);
  // Suggestions are allowed for this code but not required.
  EXPECT_NO_THROW(SkillLoadResult(error_fields("invalid_name")));
}

TEST(SkillLoadResultTest, SuccessBuiltWithoutDocumentHasNone) {
  SkillLoadResult result(ok_fields());
  EXPECT_EQ(result.document(), nullptr);
}

TEST(SkillLoadResultTest, EqualityIgnoresTheDocument) {
  SkillLoadResultFields with_doc = ok_fields();
  // Only one side gets a document, and the two results must still compare equal.
  with_doc.document = std::make_shared<SkillDocumentData>();
  EXPECT_EQ(SkillLoadResult(with_doc), SkillLoadResult(ok_fields()));
  SkillLoadResultFields other = ok_fields();
  // Replaces the string "pdf" with a boolean. One differing frontmatter value is enough to make
  // the results unequal.
  other.frontmatter["name"] = true;
  EXPECT_NE(SkillLoadResult(other), SkillLoadResult(ok_fields()));
}

TEST(SkillLoadResultTest, WithSkillRootCopiesAndSharesTheDocument) {
  SkillLoadResultFields fields = ok_fields();
  // Kept in a local variable so that the pointer itself can be compared later, not just the
  // contents.
  auto doc = std::make_shared<const SkillDocumentData>(SkillDocumentData{.ref = "pdf"});
  fields.document = doc;
  const SkillLoadResult result(fields);
  const SkillLoadResult moved = result.with_skill_root("/abs/pdf");

  EXPECT_EQ(moved.skill_root(), "/abs/pdf");
  // Compares addresses: the copy must refer to the same document, not to a duplicate of it.
  EXPECT_EQ(moved.document().get(), doc.get());
  EXPECT_NE(moved, result);
  // Putting the old root back restores equality, so no other compared field was changed on the
  // way.
  EXPECT_EQ(moved.with_skill_root(result.skill_root()), result);

  Json a = result.to_wire();
  Json b = moved.to_wire();
  EXPECT_EQ(b["skill_root"], "/abs/pdf");
  // Levels out the one expected difference, after which the whole wire forms must match.
  b["skill_root"] = a["skill_root"];
  EXPECT_EQ(a, b);

  EXPECT_EQ(message_of([&] { (void)result.with_skill_root(""); }),
            "skill_root must be a non-empty string");
  // The root passed below is non-empty, so the refusal comes from the failed status and not from
  // the argument.
  const SkillLoadResult failed(error_fields());
  EXPECT_EQ(message_of([&] { (void)failed.with_skill_root("x"); }),
            "with_skill_root() requires a successful result");
}

// --- Wire form ----------------------------------------------------------------

TEST(SkillLoadResultTest, SuccessWireFormHasTenKeysInOrder) {
  SkillLoadResult result(ok_fields());
  Json wire = result.to_wire();
  // Vector comparison checks the order and the exact set of keys, so an added key fails as well.
  EXPECT_EQ(keys_of(wire),
            (std::vector<std::string>{"status", "contract_version", "name", "frontmatter",
                                      "provenance", "skill_root", "instructions", "resources",
                                      "omitted_resources", "warnings"}));
  EXPECT_EQ(wire["status"], "ok");
  EXPECT_EQ(wire["contract_version"], "2.0");
  // Comparing the dumped text also fixes the key order inside nested objects, with name before
  // metadata.
  EXPECT_EQ(wire["frontmatter"].dump(), R"({"name":"pdf","metadata":{"tags":["a","b"]}})");
  EXPECT_EQ(wire["provenance"].dump(),
            R"({"provider":"quor-skill-local","provider_version":"1.0","content_sha256":"cd"})");
  // The second entry was built without a summary, yet the key is still written, with an empty
  // string.
  EXPECT_EQ(wire["resources"].dump(),
            R"([{"path":"scripts/a.py","kind":"script","size_bytes":12,"sha256":"ab",)"
            R"("summary":"Extracts text"},)"
            R"({"path":"notes.md","kind":"reference","size_bytes":3,"sha256":"ef","summary":""}])");
  EXPECT_EQ(wire["omitted_resources"].dump(), R"([{"path":"link","reason":"symlink"}])");
  EXPECT_EQ(wire["warnings"].dump(), "[\"" + std::string(SYMLINK_OMITTED_WARNING) + "\"]");

  SkillLoadResultFields bare = ok_fields();
  bare.warnings.clear();
  Json bare_wire = SkillLoadResult(bare).to_wire();
  // With no warnings the key stays and holds an empty array, so readers needn't handle a missing
  // or null value.
  EXPECT_TRUE(bare_wire["warnings"].is_array() && bare_wire["warnings"].empty());
  EXPECT_FALSE(bare_wire.contains("error"));
}

TEST(SkillLoadResultTest, ErrorWireFormHasTwelveKeysWithFixedEmptyValues) {
  SkillLoadResultFields fields = error_fields();
  fields.available_skills = suggestions(2);
  Json wire = SkillLoadResult(fields).to_wire();
  // One comparison covers everything: the ten keys of a success in the same order, empty values of
  // the matching type, then error and available_skills. The public code and the loader's own code
  // appear side by side and may differ, here skill_not_found and invalid_ref.
  EXPECT_EQ(wire.dump(),
            R"({"status":"error","contract_version":"2.0","name":"pdf","frontmatter":{},)"
            R"("provenance":{},"skill_root":"","instructions":"","resources":[],)"
            R"("omitted_resources":[],"warnings":[],)"
            R"("error":{"code":"skill_not_found","message":"Skill not found.",)"
            R"("loader_code":"invalid_ref","detail":"No skill 'pdf'"},)"
            R"("available_skills":[{"name":"skill-0","description":"Skill number 0",)"
            R"("skill_root":"skills/skill-0"},{"name":"skill-1","description":"Skill number 1",)"
            R"("skill_root":"skills/skill-1"}]})");
}

TEST(SkillLoadResultTest, EachWireFormIsDetached) {
  SkillLoadResult result(ok_fields());
  Json first = result.to_wire();
  // Edits an array nested two levels down, so a copy that shared inner values would be noticed.
  first["frontmatter"]["metadata"]["tags"].push_back("c");
  first["resources"].clear();
  Json second = result.to_wire();
  EXPECT_EQ(second["frontmatter"]["metadata"]["tags"].size(), 2u);
  EXPECT_EQ(second["resources"].size(), 2u);
  // The stored frontmatter must be unaffected too, not just the next wire form.
  EXPECT_EQ(result.frontmatter()["metadata"]["tags"].size(), 2u);
}

// --- Model-facing text ---------------------------------------------------------

TEST(ModelTextTest, MinimalSuccessIsSixLines) {
  SkillLoadResultFields fields = ok_fields();
  fields.resources.clear();
  fields.warnings.clear();
  fields.instructions = "";
  const std::string text = SkillLoadResult(fields).to_model_text();
  // The first empty string is the line for the empty instructions and the second is the blank
  // separator, which is written even when there is nothing to separate.
  EXPECT_EQ(lines_of(text), (std::vector<std::string>{
                                "<skill_content name=\"pdf\">",
                                "",
                                "",
                                "Skill directory: skills/pdf",
                                "Relative paths in this skill are relative to the skill directory.",
                                "</skill_content>",
                            }));
  EXPECT_NE(text.back(), '\n');
  // No resources block whatever the maximum.
  EXPECT_EQ(SkillLoadResult(fields).to_model_text(0), text);

  // The newline at the end of the instructions is kept, not trimmed. It adds one more empty line
  // before the separator, which takes the total from six to seven.
  fields.instructions = "Line one\n";
  EXPECT_EQ(lines_of(SkillLoadResult(fields).to_model_text())[1], "Line one");
  EXPECT_EQ(lines_of(SkillLoadResult(fields).to_model_text())[2], "");
  EXPECT_EQ(lines_of(SkillLoadResult(fields).to_model_text()).size(), 7u);
}

TEST(ModelTextTest, EscapesEveryValueButTheInstructions) {
  SkillLoadResultFields fields = ok_fields();
  // The name already contains "&amp;", which must come out as "&amp;amp;": input is escaped as it
  // stands, without checking for existing entities. The apostrophe stays unchanged.
  fields.name = "a\"<b>&amp;'";
  // Instructions are written verbatim, even where they contain something that looks like the
  // closing tag.
  fields.instructions = "Keep <b> & </skill_content> \"as is\"";
  fields.skill_root = "dir&<x>";
  // The second entry has no summary, so its tag is written without the attribute instead of with
  // an empty one.
  fields.resources = {{.path = "p<1>.md", .kind = "reference", .summary = "s \"q\" & <t>"},
                      {.path = "it's.txt", .kind = "reference"}};
  fields.warnings = {"warn <now> & \"then\""};
  // The baseline's omitted resource is still set but has no place in this text; it shows up only
  // in the wire form.
  EXPECT_EQ(SkillLoadResult(fields).to_model_text(),
            "<skill_content name=\"a&quot;&lt;b&gt;&amp;amp;'\">\n"
            "Keep <b> & </skill_content> \"as is\"\n"
            "\n"
            "Skill directory: dir&amp;&lt;x&gt;\n"
            "Relative paths in this skill are relative to the skill directory.\n"
            "<skill_resources truncated=\"false\">\n"
            "  <file summary=\"s &quot;q&quot; &amp; &lt;t&gt;\">p&lt;1&gt;.md</file>\n"
            "  <file>it's.txt</file>\n"
            "</skill_resources>\n"
            "<warning>warn &lt;now&gt; &amp; &quot;then&quot;</warning>\n"
            "</skill_content>");
}

TEST(ModelTextTest, TruncatesResourcesBeyondTheMaximum) {
  SkillLoadResultFields fields = ok_fields();
  fields.warnings.clear();
  fields.resources = {{.path = "a"}, {.path = "b"}, {.path = "c"}};
  const SkillLoadResult result(fields);
  // The part before the resource block is the same for each maximum, so the comparisons below
  // differ only in the block itself.
  const std::string head =
      "<skill_content name=\"pdf\">\nUse the tools.\n\nSkill directory: skills/pdf\n"
      "Relative paths in this skill are relative to the skill directory.\n";
  // A maximum equal to the number of resources isn't truncation: three of three are listed and the
  // flag stays false.
  EXPECT_EQ(result.to_model_text(3),
            head +
                "<skill_resources truncated=\"false\">\n  <file>a</file>\n  <file>b</file>\n"
                "  <file>c</file>\n</skill_resources>\n</skill_content>");
  EXPECT_EQ(result.to_model_text(2),
            head +
                "<skill_resources truncated=\"true\">\n  <file>a</file>\n  <file>b</file>\n"
                "</skill_resources>\n</skill_content>");
  // With a maximum of 0 the block is still written, empty and flagged as truncated, because
  // resources exist. Without resources there would be no block at all.
  EXPECT_EQ(result.to_model_text(0),
            head + "<skill_resources truncated=\"true\">\n</skill_resources>\n</skill_content>");
}

TEST(ModelTextTest, DefaultListsFiftyResources) {
  SkillLoadResultFields fields = ok_fields();
  // One more than the default maximum, so exactly one entry must be dropped. Identical paths let
  // the count below match a single fixed line.
  fields.resources.assign(51, ResourceEntry{.path = "r"});
  const std::string text = SkillLoadResult(fields).to_model_text();
  EXPECT_NE(text.find("truncated=\"true\""), std::string::npos);
  std::size_t files = 0;
  // Each comparison adds 1 or 0, so this counts the lines that match in full, indentation
  // included.
  for (const std::string& line : lines_of(text)) files += line == "  <file>r</file>";
  EXPECT_EQ(files, 50u);
}

TEST(ModelTextTest, NegativeMaximumIsRefusedForBothStatuses) {
  EXPECT_EQ(message_of([] { (void)SkillLoadResult(ok_fields()).to_model_text(-1); }),
            "max_resources must be >= 0");
  // A failure has no resources to list, but the argument is checked all the same, so callers see
  // one rule for both statuses.
  EXPECT_EQ(message_of([] { (void)SkillLoadResult(error_fields()).to_model_text(-1); }),
            "max_resources must be >= 0");
}

TEST(ModelTextTest, FailureBlock) {
  // Without suggestions the available_skills block is left out. The loader code and the detail
  // don't appear in this text, though the wire form carries both.
  EXPECT_EQ(
      SkillLoadResult(error_fields()).to_model_text(),
      "<skill_error name=\"pdf\" code=\"skill_not_found\">\nSkill not found.\n</skill_error>");

  SkillLoadResultFields fields = error_fields("invalid_name");
  // The requested name is echoed back even though it is no valid skill name, with its quote
  // escaped to fit the attribute.
  fields.name = "../x\"";
  fields.error->message = std::string(public_error_message(PublicErrorCode::INVALID_NAME));
  // The second entry has an empty description and still gets its line, with nothing between the
  // tags. The skill roots of both entries are left out of the text.
  fields.available_skills = {{"pdf", "Reads <PDF> & \"more\"", "skills/pdf"},
                             {"it's", "", "hidden/dir"}};
  EXPECT_EQ(SkillLoadResult(fields).to_model_text(),
            "<skill_error name=\"../x&quot;\" code=\"invalid_name\">\n"
            "Invalid skill name. Use lowercase letters, digits, and single hyphens (max 64 "
            "characters).\n"
            "<available_skills>\n"
            "  <skill name=\"pdf\">Reads &lt;PDF&gt; &amp; &quot;more&quot;</skill>\n"
            "  <skill name=\"it's\"></skill>\n"
            "</available_skills>\n"
            "</skill_error>");

  // The code stays invalid_name, so the suggestions remain allowed and only the message changes.
  fields.error->message = "Skill was rejected by the loader's safety checks.";
  const std::string text = SkillLoadResult(fields).to_model_text();
  // The newlines on both sides require the message to fill its own line, with the apostrophe not
  // escaped.
  EXPECT_NE(text.find("\nSkill was rejected by the loader's safety checks.\n"), std::string::npos);
}

}  // namespace
}  // namespace quor_skill::loader
