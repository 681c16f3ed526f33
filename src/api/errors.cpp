/*
 * Builds the client API's exceptions on fixed message texts, so what() of a load failure stays
 * generic while the details travel in the fields; only the capability error works data, the
 * missing IDs, into its text.
 */
#include "quor_skill/api/errors.hpp"

#include <utility>

namespace quor_skill::api {
namespace {

constexpr const char* SKILL_LOAD_MESSAGE = "The Skill could not be loaded.";
constexpr const char* WORKSPACE_UNAVAILABLE_MESSAGE =
    "A workspace backend is required for built-in workspace capabilities.";
constexpr const char* UNREGISTERED_PREFIX = "Capabilities are not registered: ";
constexpr const char* MISSING_MODEL_MESSAGE = "OPENAI_API_KEY is required when no explicit model runtime is injected.";

// {"a", "b"} gives "Capabilities are not registered: a, b"; an empty list leaves the bare prefix.
std::string unregistered_message(const std::vector<std::string>& missing) {
  std::string message = UNREGISTERED_PREFIX;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += ", ";
    message += missing[i];
  }
  return message;
}

}  // namespace

SkillLoadError::SkillLoadError(SkillLoadErrorFields fields)
    : std::runtime_error(SKILL_LOAD_MESSAGE), fields_(std::move(fields)) {}

WorkspaceUnavailableError::WorkspaceUnavailableError() : std::runtime_error(WORKSPACE_UNAVAILABLE_MESSAGE) {}

// The base is initialised before missing_, so the message is built while the vector is still
// intact and the move comes after.
UnregisteredCapabilitiesError::UnregisteredCapabilitiesError(std::vector<std::string> missing)
    : LookupError(unregistered_message(missing)), missing_(std::move(missing)) {}

MissingModelError::MissingModelError() : std::runtime_error(MISSING_MODEL_MESSAGE) {}

}  // namespace quor_skill::api
