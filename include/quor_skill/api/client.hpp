// quor_skill/api/client.hpp
//
// `QuorSkillClient`, the asynchronous entry of the library. One `run` is one
// lazy stream of run items for one bounded Skill run: ordered events, then
// exactly one authoritative result. Nothing runs, and no clock is read,
// before the first `next()`.
//
//   QuorSkillClient client(PublicDependencies{.model = model});
//   RunStream stream = client.run(request);
//   while (std::optional<RunItem> item = co_await stream.next()) {
//     if (auto* event = std::get_if<SkillRunEvent>(&*item)) show(event->to_wire());
//   }
//
// The stream first composes the run (the pre-flight): it loads the skill
// through the provider, composes the workspace runtime (bound to the loaded
// document) and the caller tools into one tool runtime, builds the model
// runtime and checks that every allowed capability is registered. A failed
// pre-flight is not thrown: it becomes a stream of its own, a
// "quor_skill.run_started" event, a "quor_skill.error" event and a result
// with status "failed" or "policy_denied". Only `MissingModelError`, task
// cancellation, breaches of the executor's stream contract and errors while
// the executor request or the executor is built leave the stream as
// exceptions. Otherwise a new `SkillExecutor` runs, and its events pass
// through unchanged, each handed to the event sink first (in wire form,
// bounded by the run's timeout_seconds counted from the stream's start,
// never less than 1 ms); the result comes after the executor's stream ended.
//
// Per-Operation Cancellation: cancelling the coroutine awaiting `next()`
// reaches the skill load, the sink delivery and the executor; the executor's
// stream is closed (its cleanup runs once) and the cancellation propagates,
// with no result. The caller's token goes to the executor only. Closing the
// client's stream early closes the executor's stream the same way.
#pragma once

#include <memory>

#include "quor_skill/api/dependencies.hpp"
#include "quor_skill/api/request.hpp"
#include "quor_skill/executor/engine.hpp"
#include "quor_skill/support/async_generator.hpp"

namespace quor_skill::api {

using executor::engine::RunItem;
using executor::engine::RunStream;
using SkillRunEvent = executor::contracts::SkillRunEvent;
using SkillRunResult = executor::contracts::SkillRunResult;

class QuorSkillClient {
 public:
  // Stores the dependencies; checks nothing and starts nothing.
  explicit QuorSkillClient(PublicDependencies dependencies);

  // The run's stream. It owns copies of the request, the dependencies and the
  // token, so it may outlive the client.
  RunStream run(PublicRunRequest request,
                std::shared_ptr<executor::contracts::CancellationTokenProtocol> cancellation_token = nullptr) const;

  const PublicDependencies& dependencies() const noexcept { return dependencies_; }

 private:
  PublicDependencies dependencies_;
};

}  // namespace quor_skill::api
