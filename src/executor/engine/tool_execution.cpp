/*
 * Runs one tool call against the time left in its run and turns an ordinary failure into a fixed
 * receipt. execute_tool starts the runtime's operation, awaits it together with the budget and the
 * cancellation token, then sorts the outcome: a receipt is returned, while timeouts and
 * cancellation leave as exceptions. On an ordinary failure it combines tool_failed_error with
 * failure_receipt, which reads the source fields through the two safe_ helpers so that a malformed
 * descriptor still yields complete provenance.
 */
#include "executor/engine/tool_execution.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "executor/engine/child_operations.hpp"
#include "executor/engine/json_access.hpp"
#include "executor/engine/timekeeping.hpp"
#include "executor/engine/vocabulary.hpp"
#include "support/cancellation.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* CALLER_SOURCE_KIND = "caller";
constexpr const char* TOOL_FAILED_CODE = "tool_failed";
constexpr const char* TOOL_FAILED_MESSAGE = "The capability handler failed.";

}  // namespace

std::string safe_source_kind(const Json& source) {
  const Json& kind = detail::member(source, "kind");
  // The type test must come first, because get_ref throws on a value that is not a string. An
  // unknown spelling such as "Caller" falls through to the fallback.
  if (kind.is_string() && contains(SOURCE_KINDS, kind.get_ref<const std::string&>())) {
    return kind.get<std::string>();
  }
  return CALLER_SOURCE_KIND;
}

std::string safe_source_id(const Json& source, const std::string& fallback) {
  const Json& id = detail::member(source, "id");
  return detail::is_non_empty_text(id) ? id.get<std::string>() : fallback;
}

contracts::ToolReceiptData failure_receipt(const contracts::ToolCallData& call,
                                           const contracts::SkillRunRequestData& request, const Json* descriptor,
                                           contracts::SkillError error) {
  // Static, so the pointer below stays valid without a descriptor. With a null descriptor and
  // capability id "read@1", provenance gets source_kind "caller" and source_id "read@1".
  static const Json no_source = Json::object();
  const Json* source = &no_source;
  if (descriptor != nullptr) {
    const Json& member = detail::member(*descriptor, "source");
    if (member.is_object()) source = &member;
  }
  Json provenance = contracts::detail::object_with_room(5);
  provenance["skill_ref"] = request.skill_ref;
  provenance["source_kind"] = safe_source_kind(*source);
  provenance["source_id"] = safe_source_id(*source, call.capability_id);
  // Set to null rather than left out: validate_provenance requires exactly five keys.
  provenance["workspace_id"] = nullptr;
  provenance["sandbox_backend"] = nullptr;
  return contracts::ToolReceiptData{.request_id = request.request_id,
                                    .call_id = call.call_id,
                                    .capability_id = call.capability_id,
                                    .name = call.name,
                                    .success = false,
                                    .output = nullptr,
                                    .error = std::move(error),
                                    .duration_ms = 0.0,
                                    .output_truncated = false,
                                    .provenance = std::move(provenance)};
}

contracts::SkillError tool_failed_error() {
  return contracts::SkillError{.code = TOOL_FAILED_CODE, .message = TOOL_FAILED_MESSAGE, .retryable = true};
}

}  // namespace quor_skill::executor::engine

namespace quor_skill::executor::engine {

// `descriptor`, like `request`, is read after the coroutine resumes, so it must stay alive until
// the call completes.
asio::awaitable<contracts::ToolReceiptData> execute_tool(std::shared_ptr<contracts::ToolRuntimeProtocol> tools,
                                                         contracts::ToolCallData call, double started_monotonic,
                                                         const contracts::SkillRunRequestData& request,
                                                         contracts::ToolContext context, const Json* descriptor,
                                                         std::shared_ptr<contracts::CancellationTokenProtocol> token) {
  // Fetched before the try block because co_await is not allowed inside a handler, where this
  // state is needed.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const double timeout_seconds = request.limits.timeout_seconds;
  std::optional<contracts::ToolReceiptData> receipt;
  std::exception_ptr deadline;
  try {
    // The context decides whether there is a token to race: without one in the context, a `token`
    // argument is dropped. This must run before `context` is moved away.
    if (!context.cancellation_token) {
      token = nullptr;
    } else if (!token) {
      token = context.cancellation_token;
    }
    // A failure receipt needs only the call's identity: the arguments go to
    // the runtime without another copy.
    contracts::ToolCallData handed = std::move(call);
    // Refills the moved-from `call` while `handed` still holds the identifiers; otherwise a
    // failure receipt would carry unspecified ids and names.
    call = contracts::ToolCallData{.call_id = handed.call_id,
                                   .capability_id = handed.capability_id,
                                   .name = handed.name,
                                   .request_id = handed.request_id,
                                   .turn = handed.turn};
    asio::awaitable<contracts::ToolReceiptData> execution = tools->execute(std::move(handed), std::move(context));
    // Read after execute() returns, so time spent inside that call counts too: with a 30 s timeout
    // and 12 s gone, about 18 s remain.
    const double budget = remaining(started_monotonic, timeout_seconds);
    auto pending = await_operation(std::move(execution), budget, std::move(token), nullptr, tools);
    receipt.emplace(co_await std::move(pending));
  } catch (const OperationDeadline&) {
    deadline = std::current_exception();
  } catch (const RunCancelled&) {
    throw;
  } catch (const std::exception& error) {
    // Task cancellation can arrive as an ordinary exception, so it is rethrown before the failure
    // becomes a receipt.
    if (is_cancellation(error, state.cancelled())) throw;
    // The handler's failure is not kept: neither its type nor its text.
    receipt.emplace(failure_receipt(call, request, descriptor, tool_failed_error()));
  }
  if (deadline) {
    DeadlineExpired expired(contracts::TerminalStatus::TIMEOUT, run_timeout_error());
    // Keeps the original deadline exception reachable from the one the run sees.
    expired.set_cause(deadline);
    throw expired;
  }
  // Applies to failure receipts as well: a handler that fails after the deadline ends as a
  // timeout, not as "tool_failed".
  check_deadline(started_monotonic, timeout_seconds);
  // The receipt is always set here, since every path that leaves it empty has thrown.
  co_return std::move(*receipt);
}

}  // namespace quor_skill::executor::engine
