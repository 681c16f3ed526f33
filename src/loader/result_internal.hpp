// Internals of the load result and the load entry that tests reach.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quor_skill/loader/result.hpp"

namespace quor_skill::loader {

namespace detail {

// The shell-usable path of `skill_dir`: both paths made absolute from the
// current directory and link-resolved (a missing tail kept as written); the
// relative POSIX path when the skill lies under the base (the workspace
// root, else the current directory; "." when equal), else the absolute one.
// Blocking; throws std::filesystem::filesystem_error when the current
// directory is gone.
std::string skill_root_for(const std::string& skill_dir, const std::optional<std::string>& workspace_root);

// The load entry's refusal of a loaded document that carries no provenance.
inline constexpr std::string_view NO_PROVENANCE_FOR_RESULT =
    "SkillDocumentData provenance is required for a v2 result";

// The most suggestions an error result may carry.
inline constexpr std::size_t MAX_AVAILABLE_SKILLS = 50;

// True for the public codes after which suggestions may be attached:
// "invalid_name" and "skill_not_found" (exact, case-sensitive).
bool is_retryable_code(std::string_view public_code) noexcept;

// Maps a loader failure to its public code from its raise site and its
// code alone; "load_failed" when no rule names it. Never fails.
PublicErrorCode public_error_code(const LoadError& error) noexcept;

// Replaces &, <, > and " by their entities, ampersands first.
std::string escape(std::string_view value);

}  // namespace detail

}  // namespace quor_skill::loader
