// The inventory of available skills under a source root: after a failed
// lookup the load result offers the other valid skills of the same source.
//
// The root is listed once under `max_skill_root_scan_entries`; only visible,
// containment-safe, portable directory names that hold a regular SKILL.md
// (probed without reading it) become candidates. Names equal under NFKC are
// collapsed to their smallest spelling, and at most 50 candidates are read,
// in name order (MAX_AVAILABLE_SKILLS_READS), with the provider's own SKILL.md read, validation and
// platform matcher. A candidate that fails is dropped; only cancellation and
// failures of the root itself end the scan.
//
//   CandidateRules rules{.read_frontmatter = ..., .platform_matcher = {}};
//   std::vector<SkillCandidate> found =
//       scan_available_skills("file:///srv/skills", "pdf-tool", std::nullopt, &stop, rules);
//   found[0].name;  // "data", then "data-tools", "data2", ...
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "loader/local/fs_backend.hpp"
#include "support/unique_fd.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::loader::detail {

// An available Skill directory identified by the source-scoped scan.
struct SkillCandidate {
  std::string name;         // the directory name as listed (also its ref)
  std::string description;  // the frontmatter description, stripped; "" when none
  std::string skill_path;   // the source root path joined with `name`

  bool operator==(const SkillCandidate&) const = default;
};

// What a provider contributes to reading one candidate.
struct CandidateRules {
  // Reads and validates the SKILL.md of the candidate directory held by
  // `skill_fd` (path `skill_path`), with `ref` as the skill's ref, and
  // returns its normalised frontmatter. Any failure drops the candidate,
  // except a LoadError with code "cancelled", which ends the scan.
  std::function<Json(int skill_fd, const std::string& skill_path, const std::string& ref,
                     const LoadLimits& limits, const std::stop_token* cancel)>
      read_frontmatter;
  // Admits the candidate on this platform; empty: every platform. A false
  // answer or a throw drops the candidate.
  std::function<bool(const Json& frontmatter)> platform_matcher;
};

// Whether `name` may be offered: not hidden, a containment-safe ref, a
// portable skill name, and not equal under NFKC to `norm_exclude_ref`
// (which is already in NFKC form).
bool is_candidate_name_eligible(std::string_view name, std::string_view norm_exclude_ref);

// Whether the root entry `name` is a real directory holding a regular
// SKILL.md. Opens both without following links and reads nothing; every
// descriptor it opens is closed before it returns. Throws only the
// cancellation LoadError (never raised here, but let through) and errors that
// are neither LoadError, OsError nor std::invalid_argument.
bool probe_regular_skill_md(int root_fd, std::string_view name, const FileSystemBackend& fs = default_backend());

// The eligible child directory names of the held root, as listed and in
// listing order. Checks cancellation before the listing and before each
// entry, and counts every entry against `limits.max_skill_root_scan_entries`.
// Throws the cancellation LoadError (untagged); "oversize" "Skill root scan
// exceeds entry limit (N)" and "resolution_error" "Cannot enumerate Skill
// root: " + OS error text (cause: the OsError), both at "skill_root_scan";
// any other LoadError let out is re-tagged "skill_root_scan". `root_fd` stays
// open and the caller's.
std::vector<std::string> enumerate_eligible_names(int root_fd, const LoadLimits& limits,
                                                  std::string_view exclude_ref, const std::stop_token* cancel,
                                                  const FileSystemBackend& fs = default_backend());

// Opens the source root directory by its absolute path, component by
// component without following links. Failures are LoadErrors at
// "source_root": an OS error classified by directory_open_error (kept as the
// cause), or the "unsupported_platform" error.
UniqueFd open_source_root(std::string_view root_path, const FileSystemBackend& fs = default_backend());

// Reads one representative: opens it below the held root without following
// links, reads its frontmatter through `rules`, tests cancellation, asks the
// platform matcher, and returns the candidate, or nullopt when anything about
// it fails. Only the cancellation LoadError and non-standard exceptions leave
// it. The candidate descriptor is closed on every path.
std::optional<SkillCandidate> read_candidate_if_valid(int root_fd, std::string_view root_path, std::string_view name,
                                                      const LoadLimits& limits, const std::stop_token* cancel,
                                                      const CandidateRules& rules,
                                                      const FileSystemBackend& fs = default_backend());

// The whole scan of the source `source` (a `file://` URI), leaving out
// `exclude_ref`; `limits` none means LoadLimits(). Returns the valid
// candidates in name order. Throws the URI's LoadError (nothing opened), the
// root's open error at "source_root", the enumeration's errors, and the
// cancellation LoadError; the root descriptor is closed on every path.
std::vector<SkillCandidate> scan_available_skills(std::string_view source, std::string_view exclude_ref,
                                                  const std::optional<LoadLimits>& limits,
                                                  const std::stop_token* cancel, const CandidateRules& rules,
                                                  const FileSystemBackend& fs = default_backend());

}  // namespace quor_skill::loader::detail
