#include "executor/engine/model_turn.hpp"

#include <exception>

#include "executor/engine/signals.hpp"
#include "executor/engine/validation.hpp"
#include "quor_skill/support/utf8.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* MODEL_FAILED_CODE = "model_failed";
constexpr const char* INVALID_TEXT_MESSAGE = "The model adapter returned invalid response text.";
constexpr const char* OVER_BUDGET_MESSAGE = "The model output exceeds its byte budget.";

TerminalFailure model_failure(const char* message, Json details = Json::object()) {
  return TerminalFailure(contracts::TerminalStatus::MODEL_ERROR,
                         contracts::SkillError{.code = MODEL_FAILED_CODE,
                                               .message = message,
                                               .retryable = false,
                                               .details = std::move(details)});
}

}  // namespace

void validate_model_text(const std::optional<std::string>& text, long long max_output_bytes) {
  if (!text) return;
  try {
    validate_utf8(*text);
  } catch (const UnicodeDecodeError&) {
    TerminalFailure failure = model_failure(INVALID_TEXT_MESSAGE);
    failure.set_cause(std::current_exception());
    throw failure;
  }
  if (max_output_bytes < 0 || text->size() > static_cast<unsigned long long>(max_output_bytes)) {
    Json details = Json::object();
    details["limit_bytes"] = max_output_bytes;
    throw model_failure(OVER_BUDGET_MESSAGE, std::move(details));
  }
}

std::vector<Json> schema_values(const Json& schemas_by_id) {
  std::vector<Json> tools;
  tools.reserve(schemas_by_id.size());
  for (const Json& schema : schemas_by_id) tools.push_back(owned_mapping(schema));
  return tools;
}

}  // namespace quor_skill::executor::engine
