/*
 * Carries one admitted tool call from its last checks to its trace in the run state. The call is
 * executed, its receipt validated, and the outcome goes down one of two paths: a valid receipt is
 * recorded, announced and turned into a tool message, while a failure is recorded and announced
 * before the signal that ends the run is thrown. Both paths record through the same helper, so the
 * receipt is in the run state before the consumer sees its event.
 */
#include "executor/engine/dispatch.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "executor/engine/events.hpp"
#include "executor/engine/timekeeping.hpp"
#include "executor/engine/tool_execution.hpp"
#include "executor/engine/validation.hpp"
#include "executor/engine/vocabulary.hpp"
#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* TOOL_FAILED_CODE = "tool_failed";
constexpr const char* CALL_LATE_MESSAGE = "The tool call did not complete before the run deadline.";
constexpr const char* CALL_CANCELLED_MESSAGE = "The capability call was cancelled.";
constexpr const char* OUTPUT_INVALID_CODE = "capability_output_invalid";
constexpr const char* RECEIPT_INVALID_MESSAGE = "The tool receipt could not be validated.";

// The entry of a capability map, or null for none.
const Json* find_entry(const CapabilityMap& map, const std::string& capability_id) {
  // The pointer leads into the map itself and not to a copy, so it holds only while the map is
  // left unchanged.
  const auto found = map.find(capability_id);
  return found == map.end() ? nullptr : &*found;
}

contracts::SkillError validation_error() {
  return contracts::SkillError{.code = OUTPUT_INVALID_CODE, .message = RECEIPT_INVALID_MESSAGE, .retryable = false};
}

// Records `receipt`, then yields its tool-result event.
asio::awaitable<void> record_and_announce(RunState& state, RunStream::Yield& out,
                                          contracts::ToolReceiptData receipt) {
  // The wire form is taken before the receipt is moved into the state on the next line.
  Json value = receipt.to_wire();
  record_receipt(state, std::move(receipt));
  ++state.sequence;
  RunItem item = make_event(state.request, state.sequence, TOOL_RESULT, false, std::move(value), wall_seconds(),
                            state.metadata);
  auto yielding = out.yield(std::move(item));
  co_await std::move(yielding);
}

}  // namespace

Json tool_message(const contracts::ToolReceiptData& receipt, std::string_view output_text) {
  // The wire text of {"success", "output", "error", "output_truncated"},
  // written member by member in sorted key order, so the output is neither
  // copied into an outcome object nor written again.
  std::string content;
  // With a null error the fixed text takes at most 65 characters, so 128 leaves room for a short
  // error before the string has to grow.
  content.reserve(output_text.size() + 128);
  content += "{\"error\":";
  content += receipt.error ? wire_text(receipt.error->to_wire()) : std::string("null");
  content += ",\"output\":";
  // Inserted as it stands, without quoting or escaping, so it must already be JSON text. With
  // {"a":1} and a clean success the content reads
  // {"error":null,"output":{"a":1},"output_truncated":false,"success":true}.
  content += output_text;
  content += receipt.output_truncated ? ",\"output_truncated\":true" : ",\"output_truncated\":false";
  content += receipt.success ? ",\"success\":true}" : ",\"success\":false}";
  Json message = contracts::detail::object_with_room(4);
  message["role"] = "tool";
  message["content"] = std::move(content);
  message["name"] = receipt.name;
  message["tool_call_id"] = receipt.call_id;
  return message;
}

asio::awaitable<void> dispatch_call(RunState& state, RunStream::Yield& out, const contracts::ToolCallData& normalized) {
  const contracts::SkillRunRequestData& request = state.request;
  const double timeout_seconds = request.limits.timeout_seconds;
  // Both checks stand outside the try block, so a run stopped here leaves no receipt for the call.
  raise_if_cancelled(state.token);
  check_deadline(state.started_monotonic, timeout_seconds);
  contracts::ToolCallData dispatched = normalized;

  // Fetched ahead of the try block because a handler, where it is needed, may not contain
  // co_await.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::optional<contracts::ToolReceiptData> validated;
  std::string output_text;  // the validated output's wire text
  std::optional<contracts::SkillError> receipt_error;  // set: record a failure receipt for it
  std::exception_ptr signal;                           // rethrown after the failure receipt, if any
  bool unexpected = false;
  // The handlers only store what happened, since the failure receipt must be yielded with co_await
  // and that is not allowed inside a handler.
  try {
    contracts::ToolContext context(request.request_id, request.workspace_policy,
                                   remaining(state.started_monotonic, timeout_seconds), state.token,
                                   state.run_owner);
    // A missing descriptor throws here, inside the try block, and so still ends as a recorded
    // failure.
    const Json& descriptor = state.descriptors_by_id.at(normalized.capability_id);
    // The runtime gets the dispatch copy itself; a failure receipt needs only
    // the call's identity, which the normalised call shares.
    auto execution = execute_tool(state.tools, std::move(dispatched), state.started_monotonic, request,
                                  std::move(context), &descriptor, state.token);
    contracts::ToolReceiptData receipt = co_await std::move(execution);
    validated.emplace(validate_receipt(std::move(receipt), normalized, request.skill_ref, request.limits.max_output_bytes,
                                       find_entry(state.descriptors_by_id, normalized.capability_id),
                                       &state.schema_cache, &output_text));
  } catch (const DeadlineExpired&) {
    receipt_error = contracts::SkillError{.code = TOOL_FAILED_CODE, .message = CALL_LATE_MESSAGE, .retryable = true};
    signal = std::current_exception();
  } catch (const TerminalFailure& failure) {
    receipt_error = failure.error;
    signal = std::current_exception();
  } catch (const RunCancelled& cancelled) {
    // Without the scheduled flag only the signal is kept, and the run ends with no receipt for
    // this call.
    if (cancelled.scheduled) {
      receipt_error =
          contracts::SkillError{.code = TOOL_FAILED_CODE, .message = CALL_CANCELLED_MESSAGE, .retryable = true};
    }
    signal = std::current_exception();
  } catch (const std::exception& error) {
    // Cancellation of the host's task leaves at once, with neither receipt nor event.
    if (is_cancellation(error, cancellation.cancelled())) throw;
    // The error that caused it is not attached.
    receipt_error = validation_error();
    unexpected = true;
  }
  if (receipt_error) {
    contracts::ToolReceiptData failed = failure_receipt(
        normalized, request, find_entry(state.descriptors_by_id, normalized.capability_id), *receipt_error);
    auto announcing = record_and_announce(state, out, std::move(failed));
    co_await std::move(announcing);
    // No signal was stored for this case, so the terminal failure is built here, after the event
    // has been handed over.
    if (unexpected) throw TerminalFailure(contracts::TerminalStatus::TOOL_ERROR, validation_error());
  }
  if (signal) std::rethrow_exception(signal);

  auto announcing = record_and_announce(state, out, std::move(*validated));
  co_await std::move(announcing);
  // Reads back the receipt just recorded, since the local one has been moved away. Nothing may add
  // another receipt between the two steps.
  Json message = tool_message(state.receipts.back(), output_text);
  state.messages.push_back(std::move(message));
}

}  // namespace quor_skill::executor::engine
