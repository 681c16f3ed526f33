// quor_skill/executor/engine.hpp
//
// SkillExecutor owns one bounded, provider-neutral run of a skill, from the
// run request to exactly one terminal result, and never hands a tool turn back
// to its caller. It validates the request, admits the capabilities the
// request allows against the tool runtime's registry, asks the model for one
// turn at a time, admits or denies every batch of tool calls as a whole, runs
// admitted calls one by one, validates every receipt, and ends every run with
// the tool runtime's bounded cleanup, one terminal event and the result.
//
//   SkillExecutor executor(model, tools);
//   RunStream stream = executor.run(request, token);
//   while (std::optional<RunItem> item = co_await stream.next()) {
//     if (auto* event = std::get_if<SkillEventData>(&*item)) show(event->to_wire());
//     else finish(std::get<SkillRunResultData>(*item));
//   }
//
// The stream yields the run-started event (sequence 1), one tool-call event
// per requested call of every admitted or denied batch, one tool-result event
// per dispatched call, then exactly one terminal event ("final_response" for
// "succeeded", "cancelled" for "cancelled", "error" for every other status)
// whose value is {"result": the result's wire form}, then that result.
// Sequences rise by one without gaps; every event carries the run's metadata.
//
// Nothing runs, not even a clock reading, before the first `next()`: the run
// deadline counts from there. The stream owns the request, the token and
// shared pointers to both runtimes, so it may outlive the executor; one
// executor serves any number of runs, one after another or side by side.
//
// Cancellation: cancelling the coroutine that awaits `next()` still runs the
// tool runtime's cleanup once, then ends the stream with
// `asio::system_error(operation_aborted)`, without a terminal event or a
// result. Closing the stream early (`close()`, or dropping it) runs the
// cleanup once if none was attempted and yields nothing more. A set
// cancellation token instead ends the run with status "cancelled".
//
// Work the executor gave up on (a model turn or tool call past the deadline,
// a late cleanup) is detached and may still be running when the stream has
// ended; it keeps `io_context::run()` from returning until it finishes, and
// destroying the io_context destroys it.
//
// A started stream waiting at an item keeps `io_context::run()` from
// returning until it is closed or dropped. A stream may outlive its
// io_context: destroying the io_context ends the run where it stands, without
// its cleanup, and the stream may then only be closed or destroyed, which
// does nothing (see AsyncGenerator).
//
// Threads: a stream belongs to the executor that iterates it: on an
// io_context run by several threads, iterate it from one strand.
#pragma once

#include <memory>
#include <variant>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/async_generator.hpp"

namespace quor_skill::executor::engine {

// One item of a run's stream: an event, or (last) the result.
using RunItem = std::variant<contracts::SkillEventData, contracts::SkillRunResultData>;

// The pull-based stream of one run.
using RunStream = AsyncGenerator<RunItem>;

class SkillExecutor {
 public:
  // Binds the model runtime and the tool runtime. Throws std::invalid_argument
  // when either is null.
  SkillExecutor(std::shared_ptr<contracts::ModelRuntimeProtocol> model_runtime,
                std::shared_ptr<contracts::ToolRuntimeProtocol> tool_runtime);

  // The stream of one run of `request`, watched by `cancellation_token` (none
  // by default). Does nothing until the first `next()`.
  RunStream run(contracts::SkillRunRequestData request,
                std::shared_ptr<contracts::CancellationTokenProtocol> cancellation_token = nullptr) const;

 private:
  std::shared_ptr<contracts::ModelRuntimeProtocol> model_;
  std::shared_ptr<contracts::ToolRuntimeProtocol> tools_;
};

}  // namespace quor_skill::executor::engine
