/*
 * Turns whatever exception stopped a pre-flight into a terminal status and a SkillError with
 * controlled text. Load failures pass through the small mapping functions here, which reduce raw
 * codes to a known set and keep only usable positions. Missing capabilities or a missing workspace
 * count as policy denials, the rest as failures. The functions share no state.
 */
#include "api/preflight.hpp"

#include <algorithm>

#include "quor_skill/api/errors.hpp"
#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::api::detail {
namespace {

using executor::contracts::SkillError;
using executor::contracts::TerminalStatus;

constexpr const char* SKILL_NOT_FOUND = "skill_not_found";
constexpr const char* SKILL_INVALID = "skill_invalid";
constexpr const char* SKILL_LOAD_MESSAGE = "The Skill could not be loaded.";
constexpr const char* CAPABILITY_NOT_FOUND = "capability_not_found";
constexpr const char* UNREGISTERED_PREFIX = "The allowed capabilities are not registered: ";
constexpr const char* WORKSPACE_UNAVAILABLE = "workspace_unavailable";
constexpr const char* WORKSPACE_UNAVAILABLE_MESSAGE = "A workspace backend is required.";
constexpr const char* PROVIDER_UNAVAILABLE = "provider_unavailable";
constexpr const char* INTERNAL_ERROR = "internal_error";
constexpr const char* INTERNAL_ERROR_MESSAGE = "The Quor Skill run failed unexpectedly.";

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += ids[i];
  }
  return text;
}

}  // namespace

// A missing code and an unlisted one end the same way, so callers can rely on a closed set:
// LOADER_CODES plus "provider_error".
std::string loader_error_code(std::optional<std::string_view> raw_code) {
  if (raw_code && std::find(LOADER_CODES.begin(), LOADER_CODES.end(), *raw_code) != LOADER_CODES.end()) {
    return std::string(*raw_code);
  }
  return std::string(PROVIDER_ERROR);
}

// Expects a code already normalised by loader_error_code. "missing_file" gives "skill_not_found";
// "malformed_yaml" and "provider_error" both give "skill_invalid".
std::string public_skill_error_code(std::string_view loader_code) {
  return loader_code == "missing_file" || loader_code == SKILL_NOT_FOUND ? SKILL_NOT_FOUND : SKILL_INVALID;
}

Json loader_error_details(std::string_view loader_code, std::optional<long long> line,
                          std::optional<long long> column) {
  Json details = Json::object();
  details["loader_code"] = loader_code;
  if (line && *line > 0) details["line"] = *line;
  if (column && *column > 0) details["column"] = *column;
  return details;
}

// Rethrows to dispatch on the dynamic type, where the first matching handler wins. `error` must
// not be null, since std::rethrow_exception requires a real exception.
PreflightFailure preflight_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SkillLoadError& e) {
    return {TerminalStatus::FAILED,
            SkillError{e.code(), SKILL_LOAD_MESSAGE, false, loader_error_details(e.loader_code(), e.line(), e.column())}};
  } catch (const loader::LoadError& e) {
    // Unlike SkillLoadError, whose codes are used as they are, a LoadError still carries a raw
    // code and is normalised before the public code is derived from it.
    const std::string loader_code = loader_error_code(e.code());
    return {TerminalStatus::FAILED, SkillError{public_skill_error_code(loader_code), SKILL_LOAD_MESSAGE, false,
                                               loader_error_details(loader_code, e.line(), e.column())}};
  } catch (const UnregisteredCapabilitiesError& e) {
    // The IDs go out twice: as an array in the details for programs, and joined in the message for
    // people.
    Json details = Json::object();
    details["capabilities"] = e.missing();
    return {TerminalStatus::POLICY_DENIED,
            SkillError{CAPABILITY_NOT_FOUND, UNREGISTERED_PREFIX + joined(e.missing()) + ".", false, std::move(details)}};
  } catch (const WorkspaceUnavailableError&) {
    return {TerminalStatus::POLICY_DENIED, SkillError{WORKSPACE_UNAVAILABLE, WORKSPACE_UNAVAILABLE_MESSAGE}};
  } catch (const UnsupportedModelProviderError& e) {
    // The one branch that hands on the exception's own text.
    return {TerminalStatus::FAILED, SkillError{PROVIDER_UNAVAILABLE, e.what()}};
  } catch (...) {
    // Neither logged nor kept: the result carries only the generic code.
    return {TerminalStatus::FAILED, SkillError{INTERNAL_ERROR, INTERNAL_ERROR_MESSAGE}};
  }
}

}  // namespace quor_skill::api::detail
