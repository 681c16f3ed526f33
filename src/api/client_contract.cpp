/*
 * Passes an executor's stream on while enforcing its shape: events, exactly one of them terminal
 * and last, then a result that matches it. relay() checks each item against two flags before the
 * sink or the consumer sees it, and holds the result back until the inner stream is closed. At the
 * end the result is compared with the copy carried by the terminal event. A std::exception from
 * the sink is dropped unless it is a cancellation, so a failing observer does not fail the run.
 */
#include "api/client_run.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "api/preflight.hpp"
#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"
#include "support/timeout.hpp"
#include "support/worker.hpp"

namespace quor_skill::api::detail {
namespace {

constexpr const char* FINAL_RESPONSE = "quor_skill.final_response";
constexpr const char* CANCELLED = "quor_skill.cancelled";
constexpr const char* MORE_THAN_ONE_RESULT = "The Quor Skill stream emitted more than one terminal result.";
constexpr const char* ITEM_AFTER_RESULT = "The Quor Skill stream emitted an item after its terminal result.";
constexpr const char* MORE_THAN_ONE_TERMINAL = "The Quor Skill stream emitted more than one terminal event.";
constexpr const char* EVENT_AFTER_TERMINAL = "The Quor Skill stream emitted an event after its terminal event.";
constexpr const char* INVALID_PAIR = "Executor emitted an invalid terminal type/status pair.";
constexpr const char* NO_TERMINAL = "The Quor Skill stream ended without one terminal event and result.";
constexpr const char* MISMATCH = "Executor terminal event and result do not match.";
constexpr double MINIMUM_SINK_SECONDS = 0.001;

// A terminal type admits fixed statuses: "timeout" goes with the error type alone, for instance.
// An unknown type or a status that is not a string gives false.
bool legal_pair(std::string_view type, const Json& status) {
  if (!status.is_string()) return false;
  const auto& text = status.get_ref<const std::string&>();
  if (type == FINAL_RESPONSE) return text == "succeeded";
  if (type == CANCELLED) return text == "cancelled";
  if (type == EVENT_TYPE_ERROR) {
    return text == "timeout" || text == "tool_error" || text == "failed" || text == "model_error" ||
           text == "policy_denied";
  }
  return false;
}

}  // namespace

asio::awaitable<void> yield_item(RunStream::Yield& out, RunItem item) {
  auto step = out.yield(std::move(item));
  co_await std::move(step);
}

// Keeps no state: relay() passes the flags in and stores the returned pair. A result arriving
// before the terminal event returns {false, true} and is accepted here; the next event then
// throws, or validated_result() throws at the end of the stream.
std::pair<bool, bool> validate_run_item(const RunItem& item, bool terminal_seen, bool result_seen) {
  if (std::holds_alternative<SkillRunResult>(item)) {
    if (result_seen) throw std::runtime_error(MORE_THAN_ONE_RESULT);
    return {terminal_seen, true};
  }
  if (result_seen) throw std::runtime_error(ITEM_AFTER_RESULT);
  const auto& event = std::get<SkillRunEvent>(item);
  if (terminal_seen) throw std::runtime_error(event.terminal ? MORE_THAN_ONE_TERMINAL : EVENT_AFTER_TERMINAL);
  if (event.terminal) {
    validate_terminal(event);
    terminal_seen = true;
  }
  return {terminal_seen, result_seen};
}

// Missing levels fall back to a null JSON value, so an event without "result" or "status" fails as
// an illegal pair and not on the lookup.
void validate_terminal(const SkillRunEvent& event) {
  static const Json ABSENT;
  const Json* result = &ABSENT;
  if (event.value.is_object()) {
    if (auto found = event.value.find("result"); found != event.value.end()) result = &*found;
  }
  const Json* status = &ABSENT;
  if (result->is_object()) {
    if (auto found = result->find("status"); found != result->end()) status = &*found;
  }
  if (!legal_pair(event.type, *status)) throw AssertionError(INVALID_PAIR);
}

// Both optionals are required before either is read. A terminal event without "result" is compared
// as null.
SkillRunResult validated_result(std::optional<SkillRunEvent> terminal_event, std::optional<SkillRunResult> result) {
  if (!terminal_event || !result) throw std::runtime_error(NO_TERMINAL);
  const Json wire = terminal_event->to_wire();
  const Json& value = wire["value"];
  const Json carried = value.is_object() && value.contains("result") ? value["result"] : Json();
  // Python's ==: member order and 1 against 1.0 do not matter.
  if (!json_equal(carried, result->to_wire())) throw AssertionError(MISMATCH);
  return std::move(*result);
}

asio::awaitable<void> observe(std::shared_ptr<const EventSink::Shape> sink, const SkillRunEvent& event,
                              double started_monotonic, double timeout_seconds) {
  const auto state = co_await asio::this_coro::cancellation_state;
  try {
    // Waits for what is left of the run's time: a start of 100, a timeout of 30 and a clock of
    // 112.5 leave 17.5 seconds. Past the deadline the floor of 0.001 still gives the sink a short
    // wait.
    const double remaining = std::max(started_monotonic + timeout_seconds - monotonic_seconds(), MINIMUM_SINK_SECONDS);
    Json payload = event.to_wire();
    if (std::holds_alternative<EventSink::Async>(*sink)) {
      // The closure is named so that its captures outlive the coroutine it starts, which reads
      // them from there.
      auto deliver = [sink, payload = std::move(payload)]() mutable -> asio::awaitable<void> {
        auto call = std::get<EventSink::Async>(*sink)(std::move(payload));
        co_await std::move(call);
      };
      auto bounded = with_timeout(remaining, deliver());
      co_await std::move(bounded);
    } else {
      // The worker owns the sink and its payload: it may outlive this stream.
      auto work = [sink, payload = std::move(payload)](std::stop_token) { std::get<EventSink::Sync>(*sink)(payload); };
      auto bounded = with_timeout(remaining, run_in_thread_detached(std::move(work)));
      co_await std::move(bounded);
    }
  } catch (const std::exception& error) {
    if (is_cancellation(error, state.cancelled())) throw;
  }
}

asio::awaitable<void> relay(RunStream inner, RunStream::Yield& out, std::shared_ptr<const EventSink::Shape> sink,
                            double started_monotonic, double timeout_seconds) {
  bool terminal_seen = false;
  bool result_seen = false;
  std::optional<SkillRunEvent> terminal_event;
  std::optional<SkillRunResult> result;
  std::exception_ptr failure;
  try {
    for (;;) {
      auto step = inner.next();
      std::optional<RunItem> item = co_await std::move(step);
      if (!item) break;
      std::tie(terminal_seen, result_seen) = validate_run_item(*item, terminal_seen, result_seen);
      if (auto* event = std::get_if<SkillRunEvent>(&*item)) {
        // Copied, because the item is moved to the consumer below while the final comparison still
        // needs the event.
        if (event->terminal) terminal_event = *event;
        if (sink) {
          auto delivery = observe(sink, *event, started_monotonic, timeout_seconds);
          co_await std::move(delivery);
        }
        auto yielded = yield_item(out, std::move(*item));
        co_await std::move(yielded);
      } else {
        result = std::get<SkillRunResult>(std::move(*item));
      }
    }
  } catch (...) {
    // Everything, the stream's close signal included, is rethrown below once
    // the executor's stream is closed.
    failure = std::current_exception();
  }
  // A cancelled coroutine would have its next co_await throw; the reset lets close() be awaited to
  // the end.
  co_await asio::this_coro::reset_cancellation_state();
  auto closing = inner.close();
  co_await std::move(closing);
  // The first failure takes precedence over the check for a terminal event and result, which an
  // interrupted stream may also fail.
  if (failure) std::rethrow_exception(failure);
  auto last = yield_item(out, RunItem(validated_result(std::move(terminal_event), std::move(result))));
  co_await std::move(last);
}

RunStream relay_stream(RunStream inner, std::shared_ptr<const EventSink::Shape> sink, double started_monotonic,
                       double timeout_seconds) {
  // The body is not mutable, so a stream captured directly would be const and could not be moved
  // out. The stream is moved from the shared object, so the body may run once only.
  auto shared_inner = std::make_shared<RunStream>(std::move(inner));
  auto body = [shared_inner, sink, started_monotonic, timeout_seconds](RunStream::Yield& out) -> asio::awaitable<void> {
    auto relaying = relay(std::move(*shared_inner), out, sink, started_monotonic, timeout_seconds);
    co_await std::move(relaying);
  };
  return RunStream::create(std::move(body));
}

}  // namespace quor_skill::api::detail
