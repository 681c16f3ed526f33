// The dispatch of one admitted call: the last cancellation and deadline
// checks, a private copy of the call for the tool runtime, its ToolContext,
// execution, receipt validation, the recorded receipt, its tool-result event
// and the tool message that feeds the receipt back to the model.
//
// A started call that fails in any way still leaves a recorded failure
// receipt and its tool-result event before the run ends; the signal that
// ends the run is raised when the consumer asks for the item after that
// event. Only a cancellation noticed before the call was running and the
// host's task cancellation leave no receipt.
//
//   for (const ToolCallData& call : batch.calls) {
//     auto dispatching = dispatch_call(state, out, call);
//     co_await std::move(dispatching);
//   }
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "executor/engine/run_state.hpp"
#include "quor_skill/executor/engine.hpp"

namespace quor_skill::executor::engine {

// Dispatches `normalized` (as batch preflight returned it) within `state`,
// yielding its tool-result event through `out`. Throws the signal that ends
// the run: DeadlineExpired (before the call, or with a "tool_failed" receipt
// "The tool call did not complete before the run deadline."), RunCancelled
// (a scheduled one with a "tool_failed" receipt "The capability call was
// cancelled."), TerminalFailure (a refused receipt, recorded with the
// refusal's error; any other ordinary error as "capability_output_invalid",
// "The tool receipt could not be validated."), or the host's cancellation.
asio::awaitable<void> dispatch_call(RunState& state, RunStream::Yield& out, const contracts::ToolCallData& normalized);

// The tool message of a recorded receipt: {"role": "tool", "content": the
// ASCII-escaped, key-sorted compact text of {"success", "output", "error",
// "output_truncated"}, "name", "tool_call_id"}. `output_text` is the wire
// text of the receipt's output, as receipt validation wrote it.
Json tool_message(const contracts::ToolReceiptData& receipt, std::string_view output_text);

}  // namespace quor_skill::executor::engine
