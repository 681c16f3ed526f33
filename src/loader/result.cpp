/*
 * Holds the outcome of a skill load, checks that its fields fit together, and renders it as JSON
 * or as tagged text. The main constructor is the gate: default construction and with_skill_root
 * both go through it, and it applies one rule set to "ok" and another to "error". The renderers
 * rely on that check when they read the provenance or the error without testing for presence.
 * Separately, public_error_code reduces an internal LoadError to a public code, using the raise
 * site where the code alone is ambiguous.
 */
#include "quor_skill/loader/result.hpp"
#include "loader/result_internal.hpp"

#include <stdexcept>
#include <utility>

namespace quor_skill::loader {
namespace {

constexpr const char* STATUS_OK = "ok";
constexpr const char* STATUS_ERROR = "error";

constexpr const char* BAD_CONTRACT_VERSION = "contract_version must be '2.0'";
constexpr const char* BAD_STATUS = "status must be 'ok' or 'error'";
constexpr const char* OK_NEEDS_PROVENANCE = "ok results require provenance";
constexpr const char* OK_FORBIDS_ERROR = "ok results forbid error and available_skills";
constexpr const char* OK_NEEDS_SKILL_ROOT = "ok results require a non-empty skill_root";
constexpr const char* ERROR_NEEDS_ERROR = "error results require an error";
constexpr const char* ERROR_NEEDS_EMPTY_FIELDS =
    "error results require empty frontmatter, provenance, skill_root and resource fields";
constexpr const char* SUGGESTIONS_NOT_RETRYABLE =
    "available_skills are only allowed for invalid_name and skill_not_found";
// The number is part of the text, while the check uses detail::MAX_AVAILABLE_SKILLS, so a change
// of the limit must touch both.
constexpr const char* TOO_MANY_SUGGESTIONS = "available_skills is limited to 50 entries";
constexpr const char* WITH_ROOT_NEEDS_OK = "with_skill_root() requires a successful result";
constexpr const char* EMPTY_SKILL_ROOT = "skill_root must be a non-empty string";
constexpr const char* NEGATIVE_MAX_RESOURCES = "max_resources must be >= 0";

// Name, instructions and frontmatter are not checked here, so an ok result may have them empty.
void validate_ok(const SkillLoadResultFields& f) {
  if (!f.provenance) throw std::invalid_argument(OK_NEEDS_PROVENANCE);
  if (f.error || !f.available_skills.empty()) throw std::invalid_argument(OK_FORBIDS_ERROR);
  if (f.skill_root.empty()) throw std::invalid_argument(OK_NEEDS_SKILL_ROOT);
}

void validate_error(const SkillLoadResultFields& f) {
  // This test must stay first, because the suggestion check below reads the error's code.
  if (!f.error) throw std::invalid_argument(ERROR_NEEDS_ERROR);
  // The name is deliberately absent from this list, so a failed result can still say which skill
  // was asked for.
  if (!f.frontmatter.empty() || f.provenance || !f.skill_root.empty() || !f.instructions.empty() ||
      !f.resources.empty() || !f.omitted_resources.empty() || !f.warnings.empty() || f.document) {
    throw std::invalid_argument(ERROR_NEEDS_EMPTY_FIELDS);
  }
  // The code check comes first, so a non-retryable code with too many
  // suggestions reports the code.
  if (!f.available_skills.empty() && !detail::is_retryable_code(f.error->code)) {
    throw std::invalid_argument(SUGGESTIONS_NOT_RETRYABLE);
  }
  if (f.available_skills.size() > detail::MAX_AVAILABLE_SKILLS) {
    throw std::invalid_argument(TOO_MANY_SUGGESTIONS);
  }
}

Json resource_wire(const ResourceEntry& entry) {
  Json out = entry.to_dict();
  // Setting the key here guarantees that the wire form has a summary even when it is empty.
  out["summary"] = entry.summary;
  return out;
}

// Line breaks go between entries only, with none at the end. An empty entry becomes a blank line:
// "a", "", "b" gives "a\n\nb".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Expects a result that passed validate_ok and a max_resources that is not negative.
std::string render_success(const SkillLoadResultFields& f, long long max_resources) {
  using detail::escape;
  std::vector<std::string> lines;
  lines.push_back("<skill_content name=\"" + escape(f.name) + "\">");
  lines.push_back(f.instructions);  // verbatim: the skill's own Markdown
  lines.emplace_back();
  lines.push_back("Skill directory: " + escape(f.skill_root));
  lines.emplace_back("Relative paths in this skill are relative to the skill directory.");
  if (!f.resources.empty()) {
    // A negative value would wrap to a huge limit in this cast; to_model_text rejects it
    // beforehand.
    const std::size_t limit = static_cast<std::size_t>(max_resources);
    // With 5 resources and a limit of 3, the tag says truncated="true" and 3 files follow. With a
    // limit of 0 the tags still appear, with nothing between them, so the reader learns that
    // resources exist.
    const bool truncated = f.resources.size() > limit;
    lines.push_back(std::string("<skill_resources truncated=\"") + (truncated ? "true" : "false") +
                    "\">");
    const std::size_t shown = truncated ? limit : f.resources.size();
    for (std::size_t i = 0; i < shown; ++i) {
      const ResourceEntry& entry = f.resources[i];
      if (entry.summary.empty()) {
        lines.push_back("  <file>" + escape(entry.path) + "</file>");
      } else {
        lines.push_back("  <file summary=\"" + escape(entry.summary) + "\">" + escape(entry.path) +
                        "</file>");
      }
    }
    lines.emplace_back("</skill_resources>");
  }
  // Warnings are not subject to the resource limit and are all written.
  for (const std::string& warning : f.warnings) {
    lines.push_back("<warning>" + escape(warning) + "</warning>");
  }
  lines.emplace_back("</skill_content>");
  return join_lines(lines);
}

// Expects a result that passed validate_error, since the error is read without a test.
std::string render_failure(const SkillLoadResultFields& f) {
  using detail::escape;
  std::vector<std::string> lines;
  lines.push_back("<skill_error name=\"" + escape(f.name) + "\" code=\"" + escape(f.error->code) +
                  "\">");
  // Only the public message is shown. The loader_code and detail fields appear in the wire form
  // but not in this text.
  lines.push_back(escape(f.error->message));
  if (!f.available_skills.empty()) {
    lines.emplace_back("<available_skills>");
    for (const AvailableSkill& skill : f.available_skills) {
      lines.push_back("  <skill name=\"" + escape(skill.name) + "\">" + escape(skill.description) +
                      "</skill>");
    }
    lines.emplace_back("</available_skills>");
  }
  lines.emplace_back("</skill_error>");
  return join_lines(lines);
}

}  // namespace

// The enumerator's value is the index into PUBLIC_ERROR_MESSAGES, so the table must keep the order
// of the enum. The same holds for public_error_message.
std::string_view to_text(PublicErrorCode code) noexcept {
  return PUBLIC_ERROR_MESSAGES[static_cast<std::size_t>(code)].code;
}

std::string_view public_error_message(PublicErrorCode code) noexcept {
  return PUBLIC_ERROR_MESSAGES[static_cast<std::size_t>(code)].message;
}

Json AvailableSkill::to_dict() const {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["skill_root"] = skill_root;
  return out;
}

Json SkillLoadErrorInfo::to_dict() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  out["loader_code"] = loader_code;
  out["detail"] = detail;
  return out;
}

// A default result is a complete load_failed error, so there is no half-built state. It could not
// be an ok one, which needs provenance and a skill root.
SkillLoadResult::SkillLoadResult()
    : SkillLoadResult(SkillLoadResultFields{
          .status = STATUS_ERROR,
          .contract_version = std::string(SKILL_LOAD_RESULT_CONTRACT_VERSION),
          .error = SkillLoadErrorInfo{.code = std::string(to_text(PublicErrorCode::LOAD_FAILED)),
                                      .message = std::string(public_error_message(PublicErrorCode::LOAD_FAILED))},
      }) {}

// The fields are moved in before they are checked. If a check throws, no object exists, and fields
// that the caller moved in are gone.
SkillLoadResult::SkillLoadResult(SkillLoadResultFields fields) : f_(std::move(fields)) {
  if (f_.contract_version != SKILL_LOAD_RESULT_CONTRACT_VERSION) {
    throw std::invalid_argument(BAD_CONTRACT_VERSION);
  }
  if (f_.status == STATUS_OK) {
    validate_ok(f_);
  } else if (f_.status == STATUS_ERROR) {
    validate_error(f_);
  } else {
    throw std::invalid_argument(BAD_STATUS);
  }
}

SkillLoadResult SkillLoadResult::with_skill_root(std::string skill_root) const {
  // Both checks repeat rules of the constructor to give a clearer message. Without this one, a
  // failed result would be reported as having fields that must be empty.
  if (f_.status != STATUS_OK) throw std::invalid_argument(WITH_ROOT_NEEDS_OK);
  if (skill_root.empty()) throw std::invalid_argument(EMPTY_SKILL_ROOT);
  SkillLoadResultFields copy = f_;
  copy.skill_root = std::move(skill_root);
  // Going through the constructor validates the copy again, and the original stays unchanged.
  return SkillLoadResult(std::move(copy));
}

Json SkillLoadResult::to_wire() const {
  Json out = Json::object();
  out["status"] = f_.status;
  out["contract_version"] = f_.contract_version;
  out["name"] = f_.name;
  // A failure carries the success keys as well, each with an empty value of its usual type.
  // Provenance, for example, is an empty object and not null.
  if (f_.status == STATUS_ERROR) {
    out["frontmatter"] = Json::object();
    out["provenance"] = Json::object();
    out["skill_root"] = "";
    out["instructions"] = "";
    out["resources"] = Json::array();
    out["omitted_resources"] = Json::array();
    out["warnings"] = Json::array();
    out["error"] = f_.error->to_dict();
    Json skills = Json::array();
    for (const AvailableSkill& skill : f_.available_skills) skills.push_back(skill.to_dict());
    out["available_skills"] = std::move(skills);
    return out;
  }
  // A success has no "error" or "available_skills" key, so a reader must look at the status before
  // reading them.
  out["frontmatter"] = f_.frontmatter;
  out["provenance"] = f_.provenance->to_dict();
  out["skill_root"] = f_.skill_root;
  out["instructions"] = f_.instructions;
  Json resources = Json::array();
  for (const ResourceEntry& entry : f_.resources) resources.push_back(resource_wire(entry));
  out["resources"] = std::move(resources);
  Json omitted = Json::array();
  for (const OmittedResource& entry : f_.omitted_resources) omitted.push_back(entry.to_dict());
  out["omitted_resources"] = std::move(omitted);
  Json warnings = Json::array();
  for (const std::string& warning : f_.warnings) warnings.push_back(warning);
  out["warnings"] = std::move(warnings);
  return out;
}

std::string SkillLoadResult::to_model_text(long long max_resources) const {
  // Checked before the status, so a negative limit throws for a failed result too, even though its
  // text lists no resources.
  if (max_resources < 0) throw std::invalid_argument(NEGATIVE_MAX_RESOURCES);
  if (f_.status == STATUS_OK) return render_success(f_, max_resources);
  return render_failure(f_);
}

// The document field takes no part, so two results that differ only there are equal.
bool SkillLoadResult::operator==(const SkillLoadResult& other) const noexcept {
  const SkillLoadResultFields& a = f_;
  const SkillLoadResultFields& b = other.f_;
  return a.status == b.status && a.contract_version == b.contract_version && a.name == b.name &&
         json_equal_strict(a.frontmatter, b.frontmatter) && a.provenance == b.provenance &&
         a.skill_root == b.skill_root && a.instructions == b.instructions &&
         a.resources == b.resources && a.omitted_resources == b.omitted_resources &&
         a.warnings == b.warnings && a.error == b.error && a.available_skills == b.available_skills;
}

namespace detail {

// Also decides which error results may carry available_skills, through validate_error.
bool is_retryable_code(std::string_view public_code) noexcept {
  return public_code == "invalid_name" || public_code == "skill_not_found";
}

PublicErrorCode public_error_code(const LoadError& error) noexcept {
  using P = PublicErrorCode;
  const std::optional<RaiseSite>& site = error.raise_site();
  const std::string& code = error.code();
  // False for an error without a site, so such an error falls through to the rules based on its
  // code.
  const auto at = [&site](RaiseSite s) { return site.has_value() && *site == s; };

  // The three site rules come first: a failure at one of these sites is
  // decided by its site whatever its code.
  if (at(RaiseSite::SOURCE_URI)) return P::LOAD_FAILED;
  // A missing source root is a load failure and not a missing skill, so this must come before the
  // missing_file rule below.
  if (at(RaiseSite::SOURCE_ROOT)) {
    return code == "unsupported_platform" ? P::SKILL_INCOMPATIBLE : P::LOAD_FAILED;
  }
  if (at(RaiseSite::SKILL_ROOT_SCAN)) return P::LOAD_FAILED;

  // validate_ref tags its refusals with REF_SHAPE, which gives INVALID_NAME here. The same code
  // raised at SKILL_ENTRY reads as a skill that was not found.
  if (code == "invalid_ref")
    return at(RaiseSite::SKILL_ENTRY) ? P::SKILL_NOT_FOUND : P::INVALID_NAME;
  // A missing skill directory means there is no such skill. If SKILL.md or a resource is missing,
  // the skill was found but cannot be read.
  if (code == "missing_file") {
    if (at(RaiseSite::SKILL_DIRECTORY)) return P::SKILL_NOT_FOUND;
    if (at(RaiseSite::SKILL_FILE) || at(RaiseSite::RESOURCE)) return P::SKILL_UNREADABLE;
    return P::LOAD_FAILED;
  }
  if (code == "not_a_directory") return P::SKILL_NOT_FOUND;
  if (code == "encoding_error" || code == "malformed_yaml" || code == "nonportable_frontmatter" ||
      code == "invalid_document" || code == "invalid_file_type" || code == "oversize") {
    return P::SKILL_UNREADABLE;
  }
  // Traversal in a source URI has already returned above by its site, so it never counts as a
  // rejected skill.
  if (code == "path_traversal") return at(RaiseSite::RESOURCE) ? P::SKILL_REJECTED : P::LOAD_FAILED;
  if (code == "symlink_escape") return P::SKILL_REJECTED;
  if (code == "platform_mismatch" || code == "unsupported_platform") return P::SKILL_INCOMPATIBLE;
  // Codes not listed above end here, including "cancelled", which at_site leaves without a site.
  return P::LOAD_FAILED;
}

// Each input character is handled once, so the "&" of a new entity is not escaped again: "a<b"
// becomes "a&lt;b", and an existing "&lt;" becomes "&amp;lt;". Single quotes stay as they are,
// which suits the double-quoted attributes written above.
std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace detail

}  // namespace quor_skill::loader
