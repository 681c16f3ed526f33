#include "quor_skill/api/errors.hpp"

#include <utility>

namespace quor_skill::api {
namespace {

constexpr const char* kSkillLoadMessage = "The Skill could not be loaded.";
constexpr const char* kWorkspaceUnavailableMessage =
    "A workspace backend is required for built-in workspace capabilities.";
constexpr const char* kUnregisteredPrefix = "Capabilities are not registered: ";
constexpr const char* kMissingModelMessage = "OPENAI_API_KEY is required when no explicit model runtime is injected.";

std::string unregistered_message(const std::vector<std::string>& missing) {
  std::string message = kUnregisteredPrefix;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += ", ";
    message += missing[i];
  }
  return message;
}

}  // namespace

SkillLoadError::SkillLoadError(SkillLoadErrorFields fields)
    : std::runtime_error(kSkillLoadMessage), fields_(std::move(fields)) {}

WorkspaceUnavailableError::WorkspaceUnavailableError() : std::runtime_error(kWorkspaceUnavailableMessage) {}

UnregisteredCapabilitiesError::UnregisteredCapabilitiesError(std::vector<std::string> missing)
    : LookupError(unregistered_message(missing)), missing_(std::move(missing)) {}

MissingModelError::MissingModelError() : std::runtime_error(kMissingModelMessage) {}

}  // namespace quor_skill::api
