/*
 * Drives one call to a model adapter as a supervised child operation and turns its outcome into
 * either a reply or one of the run's own exceptions. complete_model_turn only records a failure
 * inside its guarded region and throws the translated exception after it, with the original
 * attached as cause. A reply that does arrive must still pass the deadline, token and text checks,
 * in that order. The text check is also callable on its own, and schema_values builds the tool
 * list that a turn takes.
 */
#include "executor/engine/model_turn.hpp"

#include <exception>

#include "executor/engine/child_operations.hpp"
#include "executor/engine/signals.hpp"
#include "executor/engine/timekeeping.hpp"
#include "executor/engine/validation.hpp"
#include "support/cancellation.hpp"
#include "support/utf8.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* MODEL_FAILED_CODE = "model_failed";
constexpr const char* ADAPTER_FAILED_MESSAGE = "The model adapter failed.";
constexpr const char* INVALID_TEXT_MESSAGE = "The model adapter returned invalid response text.";
constexpr const char* OVER_BUDGET_MESSAGE = "The model output exceeds its byte budget.";

// Serves the two text failures, which are not retryable. The adapter's own failure is built in
// complete_model_turn instead, because that one is retryable.
TerminalFailure model_failure(const char* message, Json details = Json::object()) {
  return TerminalFailure(contracts::TerminalStatus::MODEL_ERROR,
                         contracts::SkillError{.code = MODEL_FAILED_CODE,
                                               .message = message,
                                               .retryable = false,
                                               .details = std::move(details)});
}

// How the guarded region of a turn ended, when it did not return a reply.
enum class TurnFailure { NONE, DEADLINE, ADAPTER };

}  // namespace

asio::awaitable<contracts::ModelReplyData> complete_model_turn(
    std::shared_ptr<contracts::ModelRuntimeProtocol> model, const JsonList& messages, const JsonList& tools,
    double started_monotonic, const contracts::SkillRunRequestData& request,
    std::shared_ptr<contracts::CancellationTokenProtocol> token) {
  // Fetched ahead of the try block because C++ forbids co_await inside a catch handler, and the
  // last handler needs this state.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const double timeout_seconds = request.limits.timeout_seconds;
  std::optional<contracts::ModelReplyData> reply;
  TurnFailure failure = TurnFailure::NONE;
  std::exception_ptr cause;
  try {
    // The lists as they stand: what the run adds later never reaches them.
    JsonList conversation = messages;
    std::optional<JsonList> tool_list = tools;
    const double call_budget = remaining(started_monotonic, timeout_seconds);
    auto ownership = std::make_shared<contracts::ModelCallOwnership>();
    asio::awaitable<contracts::ModelReplyData> turn = model->complete(
        std::move(conversation), request.model_id, call_budget, std::move(tool_list), ownership);
    // Read again because complete() may spend time before it returns its awaitable. With 20
    // seconds left at the first reading and 2 spent in the call, the wait gets 18.
    const double wait_budget = remaining(started_monotonic, timeout_seconds);
    auto pending = await_operation(std::move(turn), wait_budget, token, std::move(ownership), model);
    reply.emplace(co_await std::move(pending));
  } catch (const OperationDeadline&) {
    failure = TurnFailure::DEADLINE;
    cause = std::current_exception();
  } catch (const RunCancelled&) {
    // Kept apart from the general handler below so that the token's cancellation is not recorded
    // as an adapter failure.
    throw;
  } catch (const std::exception& error) {
    if (is_cancellation(error, state.cancelled())) throw;
    failure = TurnFailure::ADAPTER;
    cause = std::current_exception();
  }
  if (failure == TurnFailure::DEADLINE) {
    DeadlineExpired expired(contracts::TerminalStatus::TIMEOUT, run_timeout_error());
    expired.set_cause(cause);
    throw expired;
  }
  if (failure == TurnFailure::ADAPTER) {
    TerminalFailure failed(contracts::TerminalStatus::MODEL_ERROR,
                           contracts::SkillError{.code = MODEL_FAILED_CODE,
                                                 .message = ADAPTER_FAILED_MESSAGE,
                                                 .retryable = true});
    failed.set_cause(cause);
    throw failed;
  }
  // Both failure kinds have thrown by now, so reply holds a value from here on.
  check_deadline(started_monotonic, timeout_seconds);
  raise_if_cancelled(token);
  validate_model_text(reply->text, request.limits.max_output_bytes);
  co_return std::move(*reply);
}

void validate_model_text(const std::optional<std::string>& text, long long max_output_bytes) {
  if (!text) return;
  try {
    validate_utf8(*text);
  } catch (const UnicodeDecodeError&) {
    TerminalFailure failure = model_failure(INVALID_TEXT_MESSAGE);
    failure.set_cause(std::current_exception());
    throw failure;
  }
  // The negative test must come first: cast to unsigned, a negative limit would become huge and
  // let any text through. The limit itself is allowed, so with 10, ten bytes pass and eleven fail.
  if (max_output_bytes < 0 || text->size() > static_cast<unsigned long long>(max_output_bytes)) {
    Json details = Json::object();
    details["limit_bytes"] = max_output_bytes;
    throw model_failure(OVER_BUDGET_MESSAGE, std::move(details));
  }
}

JsonList schema_values(const Json& schemas_by_id) {
  JsonList tools;
  for (const Json& schema : schemas_by_id) tools.push_back(schema);
  return tools;
}

}  // namespace quor_skill::executor::engine
