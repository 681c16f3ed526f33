#include "api/preflight.hpp"

#include <algorithm>

#include "quor_skill/api/errors.hpp"
#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::api::detail {
namespace {

using executor::contracts::SkillError;
using executor::contracts::TerminalStatus;

constexpr const char* kSkillNotFound = "skill_not_found";
constexpr const char* kSkillInvalid = "skill_invalid";
constexpr const char* kSkillLoadMessage = "The Skill could not be loaded.";
constexpr const char* kCapabilityNotFound = "capability_not_found";
constexpr const char* kUnregisteredPrefix = "The allowed capabilities are not registered: ";
constexpr const char* kWorkspaceUnavailable = "workspace_unavailable";
constexpr const char* kWorkspaceUnavailableMessage = "A workspace backend is required.";
constexpr const char* kProviderUnavailable = "provider_unavailable";
constexpr const char* kInternalError = "internal_error";
constexpr const char* kInternalErrorMessage = "The Quor Skill run failed unexpectedly.";

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += ids[i];
  }
  return text;
}

}  // namespace

std::string loader_error_code(std::optional<std::string_view> raw_code) {
  if (raw_code && std::find(LOADER_CODES.begin(), LOADER_CODES.end(), *raw_code) != LOADER_CODES.end()) {
    return std::string(*raw_code);
  }
  return std::string(PROVIDER_ERROR);
}

std::string public_skill_error_code(std::string_view loader_code) {
  return loader_code == "missing_file" || loader_code == kSkillNotFound ? kSkillNotFound : kSkillInvalid;
}

Json loader_error_details(std::string_view loader_code, std::optional<long long> line,
                          std::optional<long long> column) {
  Json details = Json::object();
  details["loader_code"] = loader_code;
  if (line && *line > 0) details["line"] = *line;
  if (column && *column > 0) details["column"] = *column;
  return details;
}

PreflightFailure preflight_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SkillLoadError& e) {
    return {TerminalStatus::FAILED,
            SkillError{e.code(), kSkillLoadMessage, false, loader_error_details(e.loader_code(), e.line(), e.column())}};
  } catch (const loader::LoadError& e) {
    const std::string loader_code = loader_error_code(e.code());
    return {TerminalStatus::FAILED, SkillError{public_skill_error_code(loader_code), kSkillLoadMessage, false,
                                               loader_error_details(loader_code, e.line(), e.column())}};
  } catch (const UnregisteredCapabilitiesError& e) {
    Json details = Json::object();
    details["capabilities"] = e.missing();
    return {TerminalStatus::POLICY_DENIED,
            SkillError{kCapabilityNotFound, kUnregisteredPrefix + joined(e.missing()) + ".", false, std::move(details)}};
  } catch (const WorkspaceUnavailableError&) {
    return {TerminalStatus::POLICY_DENIED, SkillError{kWorkspaceUnavailable, kWorkspaceUnavailableMessage}};
  } catch (const UnsupportedModelProviderError& e) {
    return {TerminalStatus::FAILED, SkillError{kProviderUnavailable, e.what()}};
  } catch (...) {
    // Neither logged nor kept: the result carries only the generic code.
    return {TerminalStatus::FAILED, SkillError{kInternalError, kInternalErrorMessage}};
  }
}

}  // namespace quor_skill::api::detail
