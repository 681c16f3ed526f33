// The client's pre-flight failure vocabulary: the mapping of a provider's
// raw code onto the documented loader codes and the public skill codes, the
// details a load failure keeps, and the conversion of any pre-flight error
// into a terminal status and a safe SkillError. Nothing here logs; no parser
// message, skill text or file path reaches the SkillError.
//
//   auto [status, error] = preflight_failure(std::current_exception());
//   // SkillLoadError{"skill_not_found", "missing_file"} ->
//   //   FAILED, {"skill_not_found", "The Skill could not be loaded.", false,
//   //            {"loader_code": "missing_file"}}
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::api::detail {

// The 19 documented loader codes.
inline constexpr std::array<std::string_view, 19> LOADER_CODES = {
    "cancelled",          "encoding_error",  "invalid_document",        "invalid_file_type",
    "invalid_ref",        "invalid_uri",     "malformed_yaml",          "missing_file",
    "nonportable_frontmatter", "not_a_directory", "oversize",           "path_traversal",
    "platform_mismatch",  "resolution_error", "skill_invalid",          "skill_not_found",
    "symlink_escape",     "unsupported_platform", "unsupported_scheme"};

// The loader code of every undocumented or missing raw code.
inline constexpr std::string_view PROVIDER_ERROR = "provider_error";

inline constexpr std::string_view EVENT_TYPE_RUN_STARTED = "quor_skill.run_started";
inline constexpr std::string_view EVENT_TYPE_ERROR = "quor_skill.error";

// The raw code when it is one of LOADER_CODES, else "provider_error".
std::string loader_error_code(std::optional<std::string_view> raw_code);

// "skill_not_found" for "missing_file" and "skill_not_found", else
// "skill_invalid".
std::string public_skill_error_code(std::string_view loader_code);

// A new object: "loader_code" first, then "line" and "column", each only
// when present and greater than 0.
Json loader_error_details(std::string_view loader_code, std::optional<long long> line = std::nullopt,
                          std::optional<long long> column = std::nullopt);

struct PreflightFailure {
  executor::contracts::TerminalStatus status;
  executor::contracts::SkillError error;
};

// The terminal status and error of a failed pre-flight, by the error's type
// in this order: SkillLoadError, LoadError, UnregisteredCapabilitiesError,
// WorkspaceUnavailableError, UnsupportedModelProviderError, anything else
// ("internal_error", "The Quor Skill run failed unexpectedly."). Every error
// is not retryable. Pure: reads only the error.
PreflightFailure preflight_failure(const std::exception_ptr& error);

}  // namespace quor_skill::api::detail
