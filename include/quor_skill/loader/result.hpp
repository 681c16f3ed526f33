// quor_skill/loader/result.hpp
//
// The versioned load result a host sees (contract "2.0"): a success with the
// skill's frontmatter, instructions, resources, provenance, skill directory and
// warnings, or a failure with one of six public error codes and optional
// suggestions. Construction refuses every combination of fields that does not
// fit the status, so a result that exists always writes a valid wire document.
//
//   SkillLoadResult failed({.status = "error", .contract_version = "2.0",
//                           .name = "pdf", .error = SkillLoadErrorInfo{...}});
//   failed.to_wire();        // twelve keys, "status" first
//   failed.to_model_text();  // "<skill_error name=\"pdf\" code=...>..."
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::loader {

inline constexpr std::string_view SKILL_LOAD_RESULT_CONTRACT_VERSION = "2.0";

// Resources listed in the model text when the caller does not say otherwise.
inline constexpr long long DEFAULT_MAX_RESOURCES = 50;

// The only warnings the load entry puts into a success, in this order.
inline constexpr std::string_view DUPLICATE_FRONTMATTER_WARNING =
    "SKILL.md contains more than one frontmatter block; only the first was parsed.";
inline constexpr std::string_view SYMLINK_OMITTED_WARNING =
    "Some skill files are symbolic links and were not loaded; materialize them before loading.";

// The six public load error codes, in declaration order.
enum class PublicErrorCode {
  INVALID_NAME,
  SKILL_NOT_FOUND,
  SKILL_UNREADABLE,
  SKILL_REJECTED,
  SKILL_INCOMPATIBLE,
  LOAD_FAILED,
};

// The wire text of a public code ("invalid_name", ..., "load_failed").
std::string_view to_text(PublicErrorCode code) noexcept;

// A public code's text with its fixed message.
struct PublicErrorMessage {
  std::string_view code;
  std::string_view message;
};

// Every public code with its message, in declaration order (indexable by
// PublicErrorCode).
inline constexpr std::array<PublicErrorMessage, 6> PUBLIC_ERROR_MESSAGES{{
    {"invalid_name",
     "Invalid skill name. Use lowercase letters, digits, and single hyphens (max 64 characters)."},
    {"skill_not_found", "Skill not found."},
    {"skill_unreadable", "Skill could not be read. Its SKILL.md is missing or invalid."},
    {"skill_rejected", "Skill was rejected by the loader's safety checks."},
    {"skill_incompatible", "Skill is not compatible with this platform."},
    {"load_failed", "Skill loading failed."},
}};

// The fixed message of a public code.
std::string_view public_error_message(PublicErrorCode code) noexcept;

// One candidate skill discoverable under the same source root.
struct AvailableSkill {
  std::string name{};
  std::string description{};
  std::string skill_root{};  // shell-usable path of the candidate's directory

  // {"name", "description", "skill_root"}.
  Json to_dict() const;

  bool operator==(const AvailableSkill&) const = default;
};

// The structured error of a failed load. Nothing is checked: `code` is meant
// to be a public code and `message` its public message.
struct SkillLoadErrorInfo {
  std::string code{};         // the public code
  std::string message{};      // the public message
  std::string loader_code{};  // the LoadError's own code (host-side detail)
  std::string detail{};       // the LoadError's text (host-side detail)

  // {"code", "message", "loader_code", "detail"}.
  Json to_dict() const;

  bool operator==(const SkillLoadErrorInfo&) const = default;
};

// The fields of a SkillLoadResult, in order; pass them by name.
struct SkillLoadResultFields {
  std::string status{};            // "ok" or "error"
  std::string contract_version{};  // must be "2.0"
  std::string name{};              // the requested ref, verbatim
  Json frontmatter = Json::object();
  std::optional<ProvenanceInfo> provenance{};
  std::string skill_root{};
  std::string instructions{};
  std::vector<ResourceEntry> resources{};
  std::vector<OmittedResource> omitted_resources{};
  std::vector<std::string> warnings{};
  std::optional<SkillLoadErrorInfo> error{};
  std::vector<AvailableSkill> available_skills{};
  // Host-only: the loaded document, shared; no part of equality, wire or text.
  std::shared_ptr<const SkillDocumentData> document{};
};

// The versioned outcome of one skill load, immutable once built.
class SkillLoadResult {
 public:
  // A failed load that names no skill: status "error", the public code
  // "load_failed" with its message, an empty name and no loader code or
  // detail. It exists so that asio's completion tokens, which build a value
  // of the result type beside the exception of an operation that failed
  // (`use_future`, a callback taking `(std::exception_ptr, SkillLoadResult)`),
  // work with `load_skill_result`; such a value never passes for a success.
  SkillLoadResult();

  // Checks the fields against the status. Throws std::invalid_argument with
  // the first failing check's text: "contract_version must be '2.0'",
  // "status must be 'ok' or 'error'"; for "ok": "ok results require
  // provenance", "ok results forbid error and available_skills", "ok results
  // require a non-empty skill_root"; for "error": "error results require an
  // error", "error results require empty frontmatter, provenance, skill_root
  // and resource fields", "available_skills are only allowed for invalid_name
  // and skill_not_found", "available_skills is limited to 50 entries".
  explicit SkillLoadResult(SkillLoadResultFields fields);

  const std::string& status() const noexcept { return f_.status; }
  const std::string& contract_version() const noexcept { return f_.contract_version; }
  const std::string& name() const noexcept { return f_.name; }
  const Json& frontmatter() const noexcept { return f_.frontmatter; }
  const std::optional<ProvenanceInfo>& provenance() const noexcept { return f_.provenance; }
  const std::string& skill_root() const noexcept { return f_.skill_root; }
  const std::string& instructions() const noexcept { return f_.instructions; }
  const std::vector<ResourceEntry>& resources() const noexcept { return f_.resources; }
  const std::vector<OmittedResource>& omitted_resources() const noexcept {
    return f_.omitted_resources;
  }
  const std::vector<std::string>& warnings() const noexcept { return f_.warnings; }
  const std::optional<SkillLoadErrorInfo>& error() const noexcept { return f_.error; }
  const std::vector<AvailableSkill>& available_skills() const noexcept {
    return f_.available_skills;
  }
  // The loaded document, for the host only; null when none was given.
  const std::shared_ptr<const SkillDocumentData>& document() const noexcept { return f_.document; }
  // All fields, for a copy with some replaced (which is checked again).
  const SkillLoadResultFields& fields() const noexcept { return f_; }

  // A copy that points at another skill directory and shares the document.
  // Throws std::invalid_argument "with_skill_root() requires a successful
  // result" on a failure, and "skill_root must be a non-empty string" for "".
  SkillLoadResult with_skill_root(std::string skill_root) const;

  // The contract "2.0" wire form, built afresh on every call: ten keys for a
  // success (resources with their "summary"), twelve for a failure, whose
  // keys 4 to 10 are written as fixed empty values.
  Json to_wire() const;

  // The compact text a host passes to a model: a <skill_content> block for a
  // success, a <skill_error> block for a failure. Every value but the
  // instructions is escaped for &, <, > and ". Lines are joined by a line
  // feed, with none after the last. At most `max_resources` resources are
  // listed. Throws std::invalid_argument "max_resources must be >= 0" for a
  // negative value, whatever the status.
  std::string to_model_text(long long max_resources = DEFAULT_MAX_RESOURCES) const;

  // Every field but the document; the frontmatter by content.
  bool operator==(const SkillLoadResult& other) const noexcept;

 private:
  SkillLoadResultFields f_;
};

// How load_skill_result loads; pass the fields by name.
struct LoadSkillResultOptions {
  // Handed to the provider unchanged; none: the provider applies LoadLimits().
  std::optional<LoadLimits> limits{};
  // The root that skill_root is relative to; none (or ""): the process's
  // current working directory.
  std::optional<std::string> workspace_root{};
};

// Loads one skill through `provider` (which must outlive the await) and
// returns the contract "2.0" result. A LoadError never leaves it: it becomes
// an "error" result with the public code and message, the loader's own code
// and text, and, when the public code is "invalid_name" or "skill_not_found"
// and the provider is a LocalSkillProvider, up to 50 other skills of the same
// source as suggestions (a suggestion scan that fails with a LoadError turns
// the code into "load_failed"). A success carries the document's data,
// skill_root (relative to the workspace root in POSIX form when the skill
// lies under it, else absolute and link-resolved) and the warnings, duplicate
// frontmatter first. Cancellation and any other exception pass through; a
// document without provenance throws std::invalid_argument
// "SkillDocumentData provenance is required for a v2 result".
//
//   // Named before the co_await: GCC 12 destroys a braced temporary inside it twice.
//   auto load = load_skill_result(provider, locator, {.workspace_root = "/work"});
//   SkillLoadResult r = co_await std::move(load);
//
//   // Outside a coroutine, with any of asio's completion tokens:
//   std::future<SkillLoadResult> loaded =
//       asio::co_spawn(io, load_skill_result(provider, locator), asio::use_future);
//   io.run();
//   loaded.get().status();  // get() rethrows what escaped the load
asio::awaitable<SkillLoadResult> load_skill_result(SkillProvider& provider, SkillLocatorData locator,
                                                   LoadSkillResultOptions options = {});

}  // namespace quor_skill::loader
