// The load entry: one provider load turned into a contract "2.0" result.
// File-system and YAML work beyond the provider's load runs on worker
// threads; the two short side steps are not interrupted by cancellation, the
// awaiting coroutine just stops waiting for them.
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "loader/local/frontmatter_parse.hpp"
#include "loader/local/inventory.hpp"
#include "loader/local/provider_async.hpp"
#include "quor_skill/loader/local.hpp"
#include "quor_skill/loader/result.hpp"
#include "support/text.hpp"
#include "support/worker.hpp"
#include "loader/result_internal.hpp"

namespace quor_skill::loader {
namespace {

namespace fs = std::filesystem;

constexpr const char* STATUS_OK = "ok";
constexpr const char* STATUS_ERROR = "error";
constexpr const char* NO_DOCUMENT = "SkillProvider returned no SkillDocumentData";

// The canonical absolute form of `path` the way a shell would reach it:
// relative paths taken from the current directory, links resolved where the
// path exists, "." and ".." removed; a missing tail stays as written.
fs::path resolve(const fs::path& path) {
  fs::path resolved = fs::weakly_canonical(path.empty() ? fs::current_path() : fs::absolute(path));
  if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  return resolved;
}

// True when `base`'s components are a prefix of `path`'s (equal included).
bool is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

struct SuccessStep {
  bool has_duplicate_frontmatter = false;
  std::string skill_root;
};

std::vector<AvailableSkill> available_skills(const std::vector<detail::SkillCandidate>& candidates,
                                             const std::optional<std::string>& workspace_root) {
  std::vector<AvailableSkill> skills;
  skills.reserve(candidates.size());
  for (const detail::SkillCandidate& candidate : candidates) {
    skills.push_back(AvailableSkill{
        .name = candidate.name,
        .description = candidate.description,
        .skill_root = detail::skill_root_for(candidate.skill_path, workspace_root),
    });
  }
  return skills;
}

}  // namespace

namespace detail {

std::string skill_root_for(const std::string& skill_dir, const std::optional<std::string>& workspace_root) {
  const fs::path base = resolve(workspace_root ? fs::path(*workspace_root) : fs::current_path());
  const fs::path skill = resolve(fs::path(skill_dir));
  if (is_within(skill, base)) return skill.lexically_relative(base).generic_string();
  return skill.generic_string();
}

// Builds the error envelope for a failed load, attaching retry candidates when allowed.
asio::awaitable<SkillLoadResult> error_result(SkillProvider& provider, const SkillLocatorData& locator,
                                              std::optional<LoadLimits> limits,
                                              std::optional<std::string> workspace_root, LoadError err) {
  PublicErrorCode code = public_error_code(err);
  std::vector<AvailableSkill> suggestions;
  auto* local = dynamic_cast<LocalSkillProvider*>(&provider);
  if (is_retryable_code(to_text(code)) && local != nullptr) {
    bool scan_failed = false;
    try {
      std::vector<SkillCandidate> candidates =
          co_await scan_available_skills_async(*local, locator.source, locator.ref, limits);
      auto build = [candidates = std::move(candidates), workspace_root](std::stop_token) {
        return available_skills(candidates, workspace_root);
      };
      suggestions = co_await run_in_thread_detached(std::move(build));
    } catch (const LoadError&) {
      scan_failed = true;
    }
    if (scan_failed) {
      code = PublicErrorCode::LOAD_FAILED;
      suggestions.clear();
    }
  }
  co_return SkillLoadResult(SkillLoadResultFields{
      .status = STATUS_ERROR,
      .contract_version = std::string(SKILL_LOAD_RESULT_CONTRACT_VERSION),
      // A ref that is not UTF-8 was refused; it is named by its escapes.
      .name = text_or_bytes_repr(locator.ref),
      .error =
          SkillLoadErrorInfo{
              .code = std::string(to_text(code)),
              .message = std::string(public_error_message(code)),
              .loader_code = err.code(),
              .detail = err.message(),
          },
      .available_skills = std::move(suggestions),
  });
}

}  // namespace detail

asio::awaitable<SkillLoadResult> load_skill_result(SkillProvider& provider, SkillLocatorData locator,
                                                   LoadSkillResultOptions options) {
  std::shared_ptr<const SkillDocumentData> document;
  std::optional<LoadError> failure;
  try {
    document = co_await provider.load(locator, options.limits);
  } catch (const LoadError& error) {
    failure = error;
  }
  if (failure) {
    co_return co_await detail::error_result(provider, locator, options.limits, options.workspace_root,
                                            std::move(*failure));
  }
  if (!document) throw std::invalid_argument(NO_DOCUMENT);
  if (!document->provenance) throw std::invalid_argument(std::string(detail::NO_PROVENANCE_FOR_RESULT));

  const LoadLimits effective_limits = options.limits.value_or(LoadLimits{});
  // Named before the await: GCC 12 destroys a capturing lambda temporary of a
  // co_await expression twice.
  auto success_step = [document, effective_limits, workspace_root = options.workspace_root](std::stop_token) {
    SuccessStep out;
    out.has_duplicate_frontmatter = detail::has_duplicate_frontmatter(document->instructions, effective_limits);
    out.skill_root = detail::skill_root_for(document->source.skill_path, workspace_root);
    return out;
  };
  SuccessStep step = co_await run_in_thread_detached(std::move(success_step));

  std::vector<std::string> warnings;
  if (step.has_duplicate_frontmatter) warnings.emplace_back(DUPLICATE_FRONTMATTER_WARNING);
  if (!document->omitted_resources.empty()) warnings.emplace_back(SYMLINK_OMITTED_WARNING);

  co_return SkillLoadResult(SkillLoadResultFields{
      .status = STATUS_OK,
      .contract_version = std::string(SKILL_LOAD_RESULT_CONTRACT_VERSION),
      .name = locator.ref,
      .frontmatter = document->frontmatter,
      .provenance = document->provenance,
      .skill_root = step.skill_root,
      .instructions = document->instructions,
      .resources = document->resources,
      .omitted_resources = document->omitted_resources,
      .warnings = std::move(warnings),
      .document = document,
  });
}

}  // namespace quor_skill::loader
