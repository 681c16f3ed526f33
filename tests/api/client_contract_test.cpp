// The client's stream contract and event delivery, over scripted executor
// streams.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/client_run.hpp"
#include "api_fixtures.hpp"
#include "common/capturing_sink.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill::api::detail {
namespace {

using executor::contracts::TerminalStatus;
using quor_skill::testing::CapturingSink;

// Results from this helper differ only in status, so a mismatch between two of them has a single
// cause.
SkillRunResult result_of(TerminalStatus status) {
  return SkillRunResult{.request_id = "run-1", .status = status, .output_text = "done"};
}

SkillRunEvent event(long long sequence, std::string type = "quor_skill.tool_call") {
  return SkillRunEvent{.request_id = "run-1", .sequence = sequence, .type = std::move(type), .terminal = false,
                       .value = Json{{"n", sequence}}, .timestamp = 1.0};
}

// Embeds the result's wire form in the event. The type is passed separately from the result, which
// lets a test build a pair that does not belong together.
SkillRunEvent terminal(long long sequence, std::string type, const SkillRunResult& result) {
  return SkillRunEvent{.request_id = "run-1", .sequence = sequence, .type = std::move(type), .terminal = true,
                       .value = Json{{"result", result.to_wire()}}, .timestamp = 1.0};
}

// A stream that yields `items` and counts its cleanup, which runs once on
// any way out, as the executor's does.
RunStream scripted(std::vector<RunItem> items, std::shared_ptr<int> cleanups, bool throw_at_end = false) {
  // Mutable because the items are moved out one by one, so the body can be run only once.
  auto body = [items = std::move(items), cleanups, throw_at_end](RunStream::Yield& out) mutable
      -> asio::awaitable<void> {
    // Lives in the coroutine's frame, so its destructor runs when the body ends, throws, or is
    // destroyed while suspended at a yield. Tests expect a count of exactly 1.
    struct Cleanup {
      std::shared_ptr<int> count;
      ~Cleanup() { ++*count; }
    } cleanup{cleanups};
    for (RunItem& item : items) {
      auto step = out.yield(std::move(item));
      co_await std::move(step);
    }
    // Thrown only after every item has been taken, so the consumer has seen them all before the
    // error.
    if (throw_at_end) throw std::logic_error("executor stream broke");
  };
  return RunStream::create(std::move(body));
}

// Keeps the items received before a failure next to the failure itself, so a test can check how
// far the stream got.
struct Outcome {
  std::vector<RunItem> items;
  std::exception_ptr error;
};

// Drains a relay over `inner` on a fresh loop.
Outcome drain(RunStream inner, std::shared_ptr<const EventSink::Shape> sink = nullptr, double timeout = 120.0) {
  // The relay gets the current monotonic time as its start and `timeout` as its budget in seconds.
  // A null sink means no deliveries. The loop runs until no work is left, so cleanup has finished
  // when this returns.
  Outcome outcome;
  asio::io_context io;
  auto stream = std::make_shared<RunStream>(relay_stream(std::move(inner), sink, monotonic_seconds(), timeout));
  // The captures live in the lambda object and not in the coroutine frame, so `consume` must stay
  // alive until `io.run()` returns.
  auto consume = [&, stream]() -> asio::awaitable<void> {
    for (;;) {
      auto step = stream->next();
      std::optional<RunItem> item = co_await std::move(step);
      // An empty optional marks the normal end of the stream; errors arrive as exceptions from the
      // await and reach the completion handler.
      if (!item) break;
      outcome.items.push_back(std::move(*item));
    }
  };
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) { outcome.error = e; });
  io.run();
  return outcome;
}

// A null error gives an empty string, so comparing the text of an unexpected success with a
// message fails the check cleanly.
std::string error_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ClientStreamContract, PassesAGoodStreamThroughWithTheResultLast) {
  const SkillRunResult result = result_of(TerminalStatus::SUCCEEDED);
  auto cleanups = std::make_shared<int>(0);
  const Outcome outcome =
      drain(scripted({event(1), event(2), terminal(3, "quor_skill.final_response", result), result}, cleanups));
  ASSERT_FALSE(outcome.error) << error_text(outcome.error);
  ASSERT_EQ(outcome.items.size(), 4u);
  EXPECT_EQ(std::get<SkillRunEvent>(outcome.items[2]).sequence, 3);
  EXPECT_EQ(std::get<SkillRunResult>(outcome.items[3]), result);
  EXPECT_EQ(*cleanups, 1);
}

// `yielded` counts the items that reach the consumer before the breach is reported. A result is
// not passed on at once: with a terminal event followed by two results only 1 item comes out, so
// the relay has to look past a result before releasing it.
TEST(ClientStreamContract, EachBreachRaisesItsTextAndWithholdsTheOffendingItem) {
  const SkillRunResult ok = result_of(TerminalStatus::SUCCEEDED);
  const SkillRunResult failed = result_of(TerminalStatus::FAILED);
  struct Case {
    std::vector<RunItem> items;
    std::size_t yielded;
    const char* message;
  };
  // The two "ended without" rows yield both of their events, because that breach is known only
  // when the stream ends. An illegal type/status pair is caught before its event goes out, hence 0
  // items when that event comes first.
  const Case cases[] = {
      {{event(1), ok, terminal(2, "quor_skill.final_response", ok)}, 1,
       "The Quor Skill stream emitted an item after its terminal result."},
      {{terminal(1, "quor_skill.final_response", ok), terminal(2, "quor_skill.final_response", ok)}, 1,
       "The Quor Skill stream emitted more than one terminal event."},
      {{terminal(1, "quor_skill.final_response", ok), event(2)}, 1,
       "The Quor Skill stream emitted an event after its terminal event."},
      {{terminal(1, "quor_skill.final_response", ok), ok, ok}, 1,
       "The Quor Skill stream emitted more than one terminal result."},
      {{event(1), event(2)}, 2, "The Quor Skill stream ended without one terminal event and result."},
      {{event(1), terminal(2, "quor_skill.final_response", ok)}, 2,
       "The Quor Skill stream ended without one terminal event and result."},
      {{event(1), terminal(2, "quor_skill.final_response", failed), failed}, 1,
       "Executor emitted an invalid terminal type/status pair."},
      {{terminal(1, "quor_skill.error", ok), ok}, 0, "Executor emitted an invalid terminal type/status pair."},
      {{terminal(1, "quor_skill.final_response", ok), failed}, 1, "Executor terminal event and result do not match."},
  };
  for (const Case& c : cases) {
    auto cleanups = std::make_shared<int>(0);
    int sink_calls = 0;
    EventSink sink = [&](Json) { ++sink_calls; };
    const Outcome outcome = drain(scripted(c.items, cleanups), sink.shared());
    EXPECT_EQ(error_text(outcome.error), c.message);
    EXPECT_EQ(outcome.items.size(), c.yielded) << c.message;
    // No result is released in these cases, so the items yielded are all events and the sink must
    // have seen exactly those; an offending event reaches neither side.
    EXPECT_EQ(sink_calls, static_cast<int>(c.yielded)) << c.message;
    // The breach may leave items unread in the inner stream, yet that stream must still be closed,
    // once.
    EXPECT_EQ(*cleanups, 1) << c.message;
  }
}

// The values go from null to a result whose status is a number. Each must be reported as an
// AssertionError and not as a JSON access error from digging into a missing or mistyped field.
TEST(ClientStreamContract, TerminalValuesOfAnyShapeAreIllegalPairsNotCrashes) {
  for (const Json& value : {Json(nullptr), Json::array(), Json{{"result", "x"}}, Json{{"result", {{"status", 1}}}},
                            Json{{"other", 1}}}) {
    SkillRunEvent bad = event(1, "quor_skill.error");
    bad.terminal = true;
    bad.value = value;
    EXPECT_THROW(validate_terminal(bad), AssertionError) << value.dump();
  }
  const SkillRunResult cancelled = result_of(TerminalStatus::CANCELLED);
  EXPECT_NO_THROW(validate_terminal(terminal(1, "quor_skill.cancelled", cancelled)));
  // These five statuses share the one type "quor_skill.error"; success and cancellation each have
  // a type of their own.
  for (TerminalStatus status : {TerminalStatus::TIMEOUT, TerminalStatus::TOOL_ERROR, TerminalStatus::FAILED,
                                TerminalStatus::MODEL_ERROR, TerminalStatus::POLICY_DENIED}) {
    EXPECT_NO_THROW(validate_terminal(terminal(1, "quor_skill.error", result_of(status))));
  }
}

TEST(ClientStreamContract, AnExecutorStreamErrorPropagatesAfterTheStreamIsClosed) {
  auto cleanups = std::make_shared<int>(0);
  const Outcome outcome = drain(scripted({event(1)}, cleanups, /*throw_at_end=*/true));
  EXPECT_EQ(error_text(outcome.error), "executor stream broke");
  EXPECT_EQ(outcome.items.size(), 1u);
  EXPECT_EQ(*cleanups, 1);
}

// The consumer stops after two items, while the inner stream still holds the result.
TEST(ClientStreamContract, ClosingRightAfterTheTerminalEventGivesNoResultAndOneCleanup) {
  const SkillRunResult ok = result_of(TerminalStatus::SUCCEEDED);
  auto cleanups = std::make_shared<int>(0);
  asio::io_context io;
  std::vector<RunItem> seen;
  std::exception_ptr error;
  auto stream = std::make_shared<RunStream>(relay_stream(
      scripted({event(1), terminal(2, "quor_skill.final_response", ok), ok}, cleanups), nullptr,
      monotonic_seconds(), 120.0));
  auto consume = [&, stream]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto step = stream->next();
      // Dereferences without a check, which holds because the script has two events before its
      // result.
      seen.push_back(std::move(*co_await std::move(step)));
    }
    // Closes explicitly while the stream is suspended, so the inner body never resumes normally
    // and its cleanup must come from the close.
    auto closing = stream->close();
    co_await std::move(closing);
  };
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) { error = e; });
  io.run();
  EXPECT_FALSE(error) << error_text(error);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(*cleanups, 1);
}

TEST(ClientEventSink, BothSinkKindsSeeEachWireFormBeforeTheHostAndFailuresChangeNothing) {
  const SkillRunResult ok = result_of(TerminalStatus::SUCCEEDED);
  auto delivered = std::make_shared<std::vector<Json>>();
  // Synchronous sinks run on threads other than the loop's, so their writes to the shared vector
  // take a lock; the asynchronous sink runs as a coroutine.
  auto mutex = std::make_shared<std::mutex>();
  const EventSink sync_sink = [delivered, mutex](Json wire) {
    std::lock_guard lock(*mutex);
    delivered->push_back(std::move(wire));
  };
  const EventSink async_sink = [delivered](Json wire) -> asio::awaitable<void> {
    delivered->push_back(std::move(wire));
    co_return;
  };
  for (const EventSink& sink : {sync_sink, async_sink}) {
    // Both sinks append to the same vector, so it is emptied before each round.
    delivered->clear();
    auto cleanups = std::make_shared<int>(0);
    const Outcome outcome =
        drain(scripted({event(1), terminal(2, "quor_skill.final_response", ok), ok}, cleanups), sink.shared());
    ASSERT_FALSE(outcome.error) << error_text(outcome.error);
    // Three items reach the consumer but only two are delivered to the sink: the closing result is
    // not an event.
    ASSERT_EQ(delivered->size(), 2u);
    EXPECT_EQ((*delivered)[0].dump(), std::get<SkillRunEvent>(outcome.items[0]).to_wire().dump());
    EXPECT_EQ((*delivered)[1]["type"], "quor_skill.final_response");
  }

  // Attached before the failing sinks run, so the final check shows that their exceptions are
  // dropped without even a log record.
  auto sink_log = CapturingSink::attach("quor_skill.api");
  for (const EventSink& raising : {EventSink([](Json) { throw std::runtime_error("sink"); }),
                                   EventSink([](Json) -> asio::awaitable<void> {
                                     throw std::runtime_error("async sink");
                                     // Never reached, but it makes the lambda a coroutine, so the
                                     // exception comes out of the awaitable instead of out of the
                                     // call itself.
                                     co_return;
                                   })}) {
    auto cleanups = std::make_shared<int>(0);
    const Outcome outcome =
        drain(scripted({event(1), terminal(2, "quor_skill.final_response", ok), ok}, cleanups), raising.shared());
    EXPECT_FALSE(outcome.error) << error_text(outcome.error);
    EXPECT_EQ(outcome.items.size(), 3u);
  }
  EXPECT_TRUE(sink_log->records().empty());
}

// A spent budget still gives each delivery 1 ms: an asynchronous sink that
// waits longer is cancelled there, and every event is yielded.
TEST(ClientEventSink, ASpentBudgetGivesEveryDeliveryOneMillisecond) {
  const SkillRunResult ok = result_of(TerminalStatus::SUCCEEDED);
  auto started = std::make_shared<int>(0);
  auto cut_off = std::make_shared<int>(0);
  const EventSink slow = [started, cut_off](Json) -> asio::awaitable<void> {
    ++*started;
    // Far longer than the 1 ms allowed, so this wait can end within the test only by being
    // cancelled.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const asio::system_error&) {
      // Cancelling the timer makes the await throw; the sink counts that and then ends normally.
      ++*cut_off;
    }
  };
  auto cleanups = std::make_shared<int>(0);
  const auto before = std::chrono::steady_clock::now();
  const Outcome outcome = drain(scripted({event(1), terminal(2, "quor_skill.final_response", ok), ok}, cleanups),
                                slow.shared(), /*timeout=*/0.0);
  // One sink left to wait its full 30 seconds would already exceed this limit of 10.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_FALSE(outcome.error) << error_text(outcome.error);
  EXPECT_EQ(outcome.items.size(), 3u);
  EXPECT_EQ(*started, 2);
  EXPECT_EQ(*cut_off, 2);
}

// A plain function rather than a capturing lambda: the parameters are copied into the coroutine
// frame, so the frame owns the stream and releases it on finishing. `items` must outlive the
// coroutine.
asio::awaitable<void> count_items(std::shared_ptr<RunStream> stream, std::size_t* items) {
  for (;;) {
    auto step = stream->next();
    if (!co_await std::move(step)) break;
    ++*items;
  }
}

// A synchronous sink that outlasts its bound: the events are still yielded,
// the stream ends and is destroyed, and the sink threads finish later with
// nothing of the stream left to touch.
TEST(ClientEventSink, ABlockedSynchronousSinkOutlivesTheStreamSafely) {
  // Shared by pointer between the test and the sink threads. The mutex guards the flag and both
  // counters.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int finished = 0;
  };
  auto gate = std::make_shared<Gate>();
  const EventSink blocked = [gate](Json wire) {
    std::unique_lock lock(gate->mutex);
    ++gate->entered;
    // Waiting releases the mutex, so a second sink thread can enter and be counted while the first
    // is still blocked.
    gate->changed.wait(lock, [&] { return gate->open; });
    EXPECT_TRUE(wire.contains("type"));  // its own payload, still alive
    ++gate->finished;
    gate->changed.notify_all();
  };
  const SkillRunResult ok = result_of(TerminalStatus::SUCCEEDED);
  {
    asio::io_context io;
    std::size_t items = 0;
    std::exception_ptr error;
    // The stream lives in the consumer's frame only, so it is destroyed as
    // soon as the consumer ends.
    asio::co_spawn(io,
                   count_items(std::make_shared<RunStream>(relay_stream(
                                   scripted({event(1), terminal(2, "quor_skill.final_response", ok), ok},
                                            std::make_shared<int>(0)),
                                   blocked.shared(), monotonic_seconds(), 0.2)),
                               &items),
                   [&](std::exception_ptr e) { error = e; });
    // Run until the consumer is done (the sink threads keep their jobs, not
    // the loop, busy).
    while (items < 3 && !error) io.run_one();
    // Runs handlers that are already due without blocking, which lets the consumer reach the end
    // of the stream after counting its third item.
    io.poll();
    EXPECT_FALSE(error) << error_text(error);
    EXPECT_EQ(items, 3u);
    {
      std::lock_guard lock(gate->mutex);
      // The gate is still closed, so no sink can have finished although all three items have
      // arrived: the stream went on without them.
      EXPECT_EQ(gate->finished, 0);
      // The first delivery had 0.2 s to start; the second's 1 ms may pass
      // before its thread starts, and then it never runs.
      EXPECT_GE(gate->entered, 1);
      // Changed under the mutex, so a sink thread cannot test the flag, miss the notification and
      // then sleep for good.
      gate->open = true;
    }
    gate->changed.notify_all();
    std::unique_lock lock(gate->mutex);
    // Waits for every sink that got in, so their checks on the payload run before the test ends.
    gate->changed.wait(lock, [&] { return gate->finished == gate->entered; });
  }
}

// A cancelled run must not be taken for a failing sink, whose error would be swallowed; here the
// exception has to reach the consumer.
TEST(ClientEventSink, CancellingWhileASinkIsAwaitedPropagatesAfterOneCleanup) {
  const SkillRunResult ok = result_of(TerminalStatus::SUCCEEDED);
  auto cleanups = std::make_shared<int>(0);
  auto entered = std::make_shared<bool>(false);
  const EventSink waiting = [entered](Json) -> asio::awaitable<void> {
    *entered = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  std::size_t items = 0;
  auto stream = std::make_shared<RunStream>(relay_stream(
      scripted({event(1), terminal(2, "quor_skill.final_response", ok), ok}, cleanups), waiting.shared(),
      monotonic_seconds(), 120.0));
  auto consume = [&items, stream]() -> asio::awaitable<void> {
    for (;;) {
      auto step = stream->next();
      if (!co_await std::move(step)) break;
      ++items;
    }
  };
  // Binding the slot to the completion handler connects the signal to the spawned coroutine and to
  // whatever it is awaiting at that moment.
  asio::co_spawn(io, consume(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
  while (!*entered) io.run_one();
  // Sent once the sink has set its flag, so the cancellation arrives during the first delivery and
  // not before the stream has started.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), asio::system_error);
  // The sink is awaited before its event is yielded, so a cancellation during the first delivery
  // leaves the consumer with nothing.
  EXPECT_EQ(items, 0u);
  EXPECT_EQ(*cleanups, 1);
}

}  // namespace
}  // namespace quor_skill::api::detail
