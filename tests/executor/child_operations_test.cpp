/*
 * Tests two calls that run a child coroutine within a time budget: await_operation, which passes
 * on the child's value or exception or ends with RunCancelled or OperationDeadline, and cleanup,
 * which logs failures instead of throwing them. run_until_complete returns as soon as the call
 * under test completes, so a child that is still waiting can be observed as detached work before
 * the loop is run further. Shared flags report what a child did, and AsyncEvent gates let a test
 * decide when it goes on. A CapturingSink on the engine's logger shows whether anything was
 * logged.
 */
#include "executor/engine/child_operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "common/capturing_sink.hpp"
#include "executor/async_fixtures.hpp"
#include "quor_skill/support/task.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace std::chrono_literals;
using quor_skill::testing::CapturingSink;
using testing::EventToken;
using testing::FOREVER;
using testing::run_until_complete;

constexpr const char* ENGINE_LOGGER = "quor_skill.executor.engine";

// A type of its own, so that a catch can tell a failure planted by the test from one thrown by the
// engine or asio.
class RecordedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets its flag when destroyed: shows that a child's frame has unwound.
struct Probe {
  // Shared with the test, because the flag is read after the frame holding the Probe is gone.
  std::shared_ptr<bool> destroyed;
  ~Probe() { *destroyed = true; }
};

// An asio awaitable does nothing until it is awaited, so a flag that stays false shows that the
// child's body never ran.
asio::awaitable<int> started_probe(std::shared_ptr<bool> started, int value) {
  *started = true;
  co_return value;
}

// Yields first, so the exception leaves a child that has been suspended and resumed, not one in
// its first step.
asio::awaitable<int> failing_operation() {
  co_await yield_once();
  throw RecordedFailure("the operation's own failure");
}

asio::awaitable<int> wait_for_gate(std::shared_ptr<AsyncEvent> gate, int value) {
  co_await gate->wait();
  co_return value;
}

// Waits "forever"; records whether the ownership was still active when the
// cancellation arrived, then ends with it.
asio::awaitable<int> waits_forever(std::shared_ptr<bool> started, std::shared_ptr<bool> destroyed,
                                   std::shared_ptr<contracts::ModelCallOwnership> ownership,
                                   std::shared_ptr<std::optional<bool>> active_at_cancel) {
  Probe probe{destroyed};
  *started = true;
  try {
    co_await testing::sleep_for(FOREVER);
  } catch (const std::exception&) {
    // active_at_cancel is written only when there is an ownership, so a caller without one may
    // pass null for both.
    if (ownership) *active_at_cancel = ownership->active.load();
    throw;
  }
  co_return 0;
}

// Ignores its cancellation, waits for `release`, then fails.
asio::awaitable<int> hostile_operation(std::shared_ptr<bool> started, std::shared_ptr<bool> finished,
                                       std::shared_ptr<AsyncEvent> release) {
  // Comes before the flag is raised, since a test may cancel as soon as it sees the flag.
  co_await testing::ignore_cancellation();
  *started = true;
  co_await release->wait();
  *finished = true;
  throw RecordedFailure("a late failure nobody hears");
}

// Yields until `flag` holds, then runs `act`.
void when(asio::io_context& io, std::shared_ptr<bool> flag, std::function<void()> act) {
  // The flag has to come true in the end: this loop keeps the io_context supplied with work, so
  // run_until_complete would go on turning instead of reporting a stall.
  asio::co_spawn(
      io,
      [flag, act]() -> asio::awaitable<void> {
        while (!*flag) co_await yield_once();
        act();
      },
      asio::detached);
}

// Being a coroutine, it calls await_operation only once it is awaited itself. Whatever that call
// throws therefore reaches the test through run_until_complete, whether it is thrown at once or
// later.
asio::awaitable<int> await_int(asio::awaitable<int> operation, double timeout,
                               std::shared_ptr<contracts::CancellationTokenProtocol> token,
                               std::shared_ptr<contracts::ModelCallOwnership> ownership = nullptr) {
  auto pending = await_operation(std::move(operation), timeout, std::move(token), std::move(ownership), nullptr);
  co_return co_await std::move(pending);
}

TEST(AwaitOperation, ASetTokenOrASpentBudgetStartsNothing) {
  struct Case {
    bool token_set;
    double timeout;
    bool expect_cancelled;
    const char* why;
  } cases[] = {
      {true, 5.0, true, "a set token with a budget"},
      {true, 0.0, true, "a set token wins over a spent budget"},
      {false, 0, false, "budget 0"},
      {false, 0.0, false, "budget 0.0"},
      {false, -1.0, false, "a negative budget"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    EventToken token;
    if (c.token_set) token.event->set();
    auto started = std::make_shared<bool>(false);
    // Rows without a set token pass no token at all, so their deadline comes from the budget
    // alone.
    auto call = await_int(started_probe(started, 1), c.timeout, c.token_set ? token.token : nullptr);
    try {
      run_until_complete(io, std::move(call));
      ADD_FAILURE() << "no signal: " << c.why;
    } catch (const RunCancelled& cancelled) {
      EXPECT_TRUE(c.expect_cancelled) << c.why;
      // scheduled is false because the token was set before the call began. The tests that cancel
      // a running child expect true.
      EXPECT_FALSE(cancelled.scheduled) << c.why;
    } catch (const OperationDeadline&) {
      EXPECT_FALSE(c.expect_cancelled) << c.why;
    }
    // Runs whatever the call left on the loop; a child that had been queued by mistake would set
    // its flag here, before the check.
    testing::drain(io);
    EXPECT_FALSE(*started) << "the operation ran: " << c.why;
  }
}

TEST(AwaitOperation, ReturnsTheOperationsValueOrExceptionUnchanged) {
  // With a token the call also has a waiter to look after; the outcome must be the same as without
  // one.
  for (bool with_token : {false, true}) {
    asio::io_context io;
    EventToken token;
    auto started = std::make_shared<bool>(false);
    EXPECT_EQ(run_until_complete(io, await_int(started_probe(started, 42), 5.0, with_token ? token.token : nullptr)),
              42);
    try {
      run_until_complete(io, await_int(failing_operation(), 5.0, with_token ? token.token : nullptr));
      ADD_FAILURE() << "no exception";
    } catch (const RecordedFailure& failure) {
      EXPECT_STREQ(failure.what(), "the operation's own failure");
    }
    // A default-constructed awaitable holds no coroutine. The call must answer with TypeError and
    // not try to await it.
    auto empty = await_int(asio::awaitable<int>{}, 5.0, with_token ? token.token : nullptr);
    EXPECT_THROW(run_until_complete(io, std::move(empty)), TypeError) << "an empty awaitable is not awaitable";
  }
}

TEST(AwaitOperation, TheOperationWinsWhenItAndTheTokenEndInTheSamePass) {
  asio::io_context io;
  EventToken token;
  auto gate = std::make_shared<AsyncEvent>();
  auto ready = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [ready]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await yield_once();  // the child and the waiter are waiting
        *ready = true;
      },
      asio::detached);
  // Both events are set in one step with no yield between them, so the child and the token's
  // waiter become ready in the same pass. The call must then give the child's 7, not RunCancelled.
  when(io, ready, [gate, event = token.event] {
    gate->set();
    event->set();
  });
  EXPECT_EQ(run_until_complete(io, await_int(wait_for_gate(gate, 7), 5.0, token.token)), 7);
}

// The token is set once the child has started, well within the budget of 5 seconds, so the token
// is what ends the call. The child notes the state of the ownership at the moment its cancellation
// arrives, which shows the order of the two steps and not just their final state.
TEST(AwaitOperation, ATokenFiringDuringAModelTurnRevokesTheOwnershipBeforeTheChildIsCancelled) {
  asio::io_context io;
  EventToken token;
  auto started = std::make_shared<bool>(false);
  auto destroyed = std::make_shared<bool>(false);
  auto ownership = std::make_shared<contracts::ModelCallOwnership>();
  auto active_at_cancel = std::make_shared<std::optional<bool>>();
  when(io, started, [event = token.event] { event->set(); });
  auto call = await_int(waits_forever(started, destroyed, ownership, active_at_cancel), 5.0, token.token, ownership);
  try {
    run_until_complete(io, std::move(call));
    FAIL() << "no RunCancelled";
  } catch (const RunCancelled& cancelled) {
    EXPECT_TRUE(cancelled.scheduled);
  }
  EXPECT_FALSE(ownership->active.load());
  // An empty optional means the child was never cancelled; a stored true would mean it was
  // cancelled while the ownership was still active.
  ASSERT_TRUE(active_at_cancel->has_value()) << "the child never saw its cancellation";
  EXPECT_FALSE(**active_at_cancel) << "the child still owned the call's time when cancelled";
  EXPECT_TRUE(*destroyed) << "a child that ends on its cancellation has finished when the call returns";
}

// Measures the delay in passes of the loop instead of time. Suppose the ticker first sees the
// revocation at tick 40: it stores 40 and raises the tick to 41. A call that ends before the
// ticker's next turn reads 41, a difference of 1, which is allowed; a further pass would give 2
// and fail.
TEST(AwaitOperation, AHostileChildCannotHoldTheCallPastOnePassAfterRevocation) {
  auto sink = CapturingSink::attach(ENGINE_LOGGER);
  asio::io_context io;
  auto started = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  auto release = std::make_shared<AsyncEvent>();
  auto ownership = std::make_shared<contracts::ModelCallOwnership>();

  // One post per tick, polling the ownership.
  auto tick = std::make_shared<long>(0);
  // -1 stands for a revocation not yet seen; the first sighting is kept and later turns leave it
  // alone.
  auto revoked_at = std::make_shared<long>(-1);
  auto stop = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [tick, revoked_at, stop, ownership]() -> asio::awaitable<void> {
        while (!*stop) {
          if (*revoked_at < 0 && !ownership->active.load()) *revoked_at = *tick;
          ++*tick;
          co_await yield_once();
        }
      },
      asio::detached);

  // The tick is read inside the loop, in the step where the deadline is caught, so no later pass
  // is counted. A result of -1 means that the call returned without a deadline.
  auto body = [&]() -> asio::awaitable<long> {
    auto call = await_int(hostile_operation(started, finished, release), 0.005, nullptr, ownership);
    try {
      co_await std::move(call);
    } catch (const OperationDeadline&) {
      co_return *tick;
    }
    co_return -1;
  };
  const long returned_at = run_until_complete(io, body());
  *stop = true;
  ASSERT_GE(returned_at, 0) << "no OperationDeadline";
  ASSERT_GE(*revoked_at, 0);
  EXPECT_LE(returned_at - *revoked_at, 1) << "the call waited more than one pass for a child ignoring cancellation";
  EXPECT_TRUE(*started);
  EXPECT_FALSE(*finished) << "the hostile child is still running";

  // The ticker was told to stop above; otherwise its endless yields would keep io.run() from
  // returning. Releasing the child lets it reach its throw, which must neither leave the loop nor
  // be logged.
  release->set();
  EXPECT_NO_THROW(io.run()) << "the detached child's late failure is dropped";
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(sink->records().empty());
}

TEST(AwaitOperation, ChildThatEndsOnItsCancellationHasFinishedAtTheDeadline) {
  asio::io_context io;
  auto started = std::make_shared<bool>(false);
  auto destroyed = std::make_shared<bool>(false);
  auto call = await_int(waits_forever(started, destroyed, nullptr, nullptr), 0.005, nullptr);
  EXPECT_THROW(run_until_complete(io, std::move(call)), OperationDeadline);
  // The loop is not run again after the call has thrown, so the child's frame must have unwound
  // before the deadline was reported.
  EXPECT_TRUE(*destroyed);
}

// A token whose wait() the test scripts.
class ScriptedToken : public contracts::CancellationTokenProtocol {
 public:
  std::function<asio::awaitable<bool>()> waiting;
  // Stays false, so a cancellation can come only from the scripted wait().
  bool is_set() override { return false; }
  asio::awaitable<bool> wait() override { return waiting(); }
};

TEST(AwaitOperation, TokenWaitersThatMisbehave) {
  {
    // A wait() that ignores its cancellation does not hold a finished call.
    asio::io_context io;
    auto release = std::make_shared<AsyncEvent>();
    auto token = std::make_shared<ScriptedToken>();
    token->waiting = [release]() -> asio::awaitable<bool> {
      co_await testing::ignore_cancellation();
      co_return co_await release->wait();
    };
    auto started = std::make_shared<bool>(false);
    // The token's waiter is still blocked on release when the value 3 comes back, which shows that
    // the call did not wait for it.
    EXPECT_EQ(run_until_complete(io, await_int(started_probe(started, 3), 5.0, token)), 3);
    // Lets the waiter left behind finish, so that io.run() has no work left and returns.
    release->set();
    io.run();
  }
  {
    // A wait() that throws when called starts nothing.
    asio::io_context io;
    auto token = std::make_shared<ScriptedToken>();
    // The lambda has no co_await or co_return, so it is a plain function and throws at the call
    // itself, before an awaitable exists.
    token->waiting = []() -> asio::awaitable<bool> { throw RecordedFailure("no waiter"); };
    auto started = std::make_shared<bool>(false);
    EXPECT_THROW(run_until_complete(io, await_int(started_probe(started, 3), 5.0, token)), RecordedFailure);
    // Gives a child that was started by mistake the chance to run before its flag is checked.
    io.run();
    EXPECT_FALSE(*started);
  }
  {
    // A wait() that gives no awaitable fails like one that throws when
    // called: the error reaches the caller and nothing was started.
    asio::io_context io;
    auto token = std::make_shared<ScriptedToken>();
    token->waiting = []() { return asio::awaitable<bool>(); };
    auto started = std::make_shared<bool>(false);
    EXPECT_THROW(run_until_complete(io, await_int(started_probe(started, 3), 5.0, token)), TypeError);
    io.run();
    EXPECT_FALSE(*started);
  }
  {
    // A wait() that ends with an exception counts as fired.
    asio::io_context io;
    auto token = std::make_shared<ScriptedToken>();
    token->waiting = []() -> asio::awaitable<bool> {
      // This co_await makes the lambda a coroutine, so its exception comes out of the awaited
      // waiter while the child is running. The call turns it into RunCancelled; RecordedFailure
      // does not reach the caller.
      co_await yield_once();
      throw RecordedFailure("the token broke");
    };
    auto started = std::make_shared<bool>(false);
    auto destroyed = std::make_shared<bool>(false);
    try {
      run_until_complete(io, await_int(waits_forever(started, destroyed, nullptr, nullptr), 5.0, token));
      FAIL() << "no RunCancelled";
    } catch (const RunCancelled& cancelled) {
      EXPECT_TRUE(cancelled.scheduled);
    }
  }
}

// Here the cancellation comes through the slot of the coroutine that awaits the call, not through
// the token. The call must end with operation_aborted, not with RunCancelled, and revoke the
// ownership in both rounds. A child that obeys has unwound by then; one that ignores its
// cancellation is left running.
TEST(AwaitOperation, CancellingTheAwaitingCoroutineEndsTheCallWithItsCancellation) {
  for (bool hostile : {false, true}) {
    asio::io_context io;
    asio::cancellation_signal signal;
    EventToken token;
    auto started = std::make_shared<bool>(false);
    auto destroyed = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    auto release = std::make_shared<AsyncEvent>();
    auto ownership = std::make_shared<contracts::ModelCallOwnership>();
    auto token_waiter_ended = std::make_shared<bool>(false);
    // Emitted from inside the loop once the child has started, so the signal meets a call that is
    // already waiting.
    when(io, started, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto operation = hostile ? hostile_operation(started, finished, release)
                             : waits_forever(started, destroyed, nullptr, nullptr);
    auto body = [&]() -> asio::awaitable<void> {
      auto call = await_int(std::move(operation), 5.0, token.token, ownership);
      co_await std::move(call);
    };
    try {
      run_until_complete(io, body(), &signal);
      ADD_FAILURE() << "the call returned";
    } catch (const asio::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    } catch (const std::exception& other) {
      ADD_FAILURE() << "not the cancellation: " << other.what();
    }
    EXPECT_FALSE(ownership->active.load());
    if (hostile) {
      EXPECT_FALSE(*finished) << "the hostile child is detached";
      // The child waits on nothing but this event; without it, io.run() below would not come to an
      // end.
      release->set();
    } else {
      EXPECT_TRUE(*destroyed) << "the child was cancelled";
    }
    io.run();  // a detached waiter or child ends; nothing escapes
  }
}

// A tool runtime whose cleanup the test scripts.
class CleanupTools : public contracts::ToolRuntimeProtocol {
 public:
  std::function<asio::awaitable<void>()> cleaning;
  int calls = 0;
  std::string request_id;

  asio::awaitable<contracts::ToolReceiptData> execute(contracts::ToolCallData, contracts::ToolContext) override {
    throw std::logic_error("not dispatched here");
  }
  asio::awaitable<void> cleanup(std::string id, contracts::RunOwner) override {
    // Counted before the script is called, so a script that throws at once is counted too.
    ++calls;
    request_id = id;
    // Not a coroutine: a script that throws when called throws straight out of cleanup(), and an
    // empty awaitable is handed on as it is.
    return cleaning();
  }
};

asio::awaitable<void> run_cleanup(std::shared_ptr<CleanupTools> tools, double seconds) {
  // The run id "r1" given here is the one expected in the log message.
  auto cleaning = cleanup(tools, "r1", seconds, std::make_shared<char>());
  co_await std::move(cleaning);
}

TEST(Cleanup, NeverChangesTheOutcomeAndLogsOnlyFailures) {
  struct Case {
    std::function<asio::awaitable<void>()> cleaning;
    double seconds;
    bool logged;
    const char* why;
  } cases[] = {
      {[]() -> asio::awaitable<void> { co_await yield_once(); }, 2.0, false, "completes"},
      {[]() -> asio::awaitable<void> {
         co_await yield_once();
         throw RecordedFailure("the sandbox would not stop");
       },
       2.0, true, "throws"},
      {[]() -> asio::awaitable<void> { throw RecordedFailure("the sandbox would not stop"); }, 2.0, true,
       "throws when called"},
      {[]() -> asio::awaitable<void> { return {}; }, 2.0, true, "returns an empty awaitable"},
      {[]() -> asio::awaitable<void> {
         co_await yield_once();
         // An int slips past a handler for std::exception, so this row passes only if exceptions
         // of other types are handled as well.
         throw 7;
       },
       2.0, true, "ends with an int, which is not a std::exception"},
      {[]() -> asio::awaitable<void> { throw 7; }, 2.0, true, "an int thrown when called"},
      {[]() -> asio::awaitable<void> { co_await testing::sleep_for(FOREVER); }, 0.005, false, "never finishes"},
      {[]() -> asio::awaitable<void> {
         co_await yield_once();
         // The same error code as a real cancellation. Since nobody cancelled the run, it counts
         // as a failure of the cleanup: it is logged and not passed on.
         throw asio::system_error(asio::error::operation_aborted);
       },
       2.0, true, "ends with an abort of its own while the run is not cancelled"},
      {[]() -> asio::awaitable<void> { co_return; }, 1e300, false, "an unbounded wait for an instant cleanup"},
  };
  // The last row's budget of 1e300 seconds does not fit a 64-bit count of nanoseconds, which ends
  // near 9.2e9 seconds, yet the call must neither throw nor log.
  for (const Case& c : cases) {
    auto sink = CapturingSink::attach(ENGINE_LOGGER);
    asio::io_context io;
    auto tools = std::make_shared<CleanupTools>();
    tools->cleaning = c.cleaning;
    EXPECT_NO_THROW(run_until_complete(io, run_cleanup(tools, c.seconds))) << c.why;
    EXPECT_EQ(tools->calls, 1) << c.why;
    const auto records = sink->records();
    // Rows without a log entry include the cleanup that never finishes: running out of budget is
    // not reported as a failure.
    if (!c.logged) {
      EXPECT_TRUE(records.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.why;
    EXPECT_EQ(records[0].level, spdlog::level::err) << c.why;
    // The first line of the message is fixed apart from the run id; the text of the exception
    // follows the first line feed.
    EXPECT_EQ(records[0].message.substr(0, records[0].message.find('\n')), "Cleanup failed for Quor Skill run r1")
        << c.why;
    const std::string carried = records[0].message.substr(records[0].message.find('\n') + 1);
    EXPECT_FALSE(carried.empty()) << "the exception is carried: " << c.why;
    // rfind with position 0 tests for a prefix. It picks the two rows whose label begins with
    // "throws", where the text of the exception is known; the other logged rows need only carry
    // some text.
    if (std::string(c.why).rfind("throws", 0) == 0) {
      EXPECT_NE(carried.find("the sandbox would not stop"), std::string::npos) << carried;
    }
  }
}

TEST(Cleanup, ALateCleanupIsDetachedAndItsLaterFailureLeavesNoTrace) {
  auto sink = CapturingSink::attach(ENGINE_LOGGER);
  asio::io_context io;
  auto release = std::make_shared<AsyncEvent>();
  auto failed = std::make_shared<bool>(false);
  auto tools = std::make_shared<CleanupTools>();
  tools->cleaning = [release, failed]() -> asio::awaitable<void> {
    co_await testing::ignore_cancellation();
    co_await release->wait();
    *failed = true;
    throw RecordedFailure("too late to matter");
  };
  // Returns normally once the 5 ms are spent, although the cleanup ignores its cancellation and
  // still waits for release.
  run_until_complete(io, run_cleanup(tools, 0.005));
  EXPECT_FALSE(*failed);
  release->set();
  EXPECT_NO_THROW(io.run());
  // Shows that the detached cleanup did go on to its throw, so the empty log below is not due to a
  // cleanup that never resumed.
  EXPECT_TRUE(*failed);
  EXPECT_TRUE(sink->records().empty());
}

TEST(Cleanup, CancellingTheAwaitingCoroutineCancelsTheCleanupAndPropagates) {
  for (bool own_abort : {false, true}) {
    auto sink = CapturingSink::attach(ENGINE_LOGGER);
    asio::io_context io;
    asio::cancellation_signal signal;
    auto started = std::make_shared<bool>(false);
    auto destroyed = std::make_shared<bool>(false);
    auto gate = std::make_shared<AsyncEvent>();
    auto tools = std::make_shared<CleanupTools>();
    tools->cleaning = [started, destroyed, own_abort, gate]() -> asio::awaitable<void> {
      Probe probe{destroyed};
      *started = true;
      if (own_abort) {
        // Ends with an abort of its own in the pass the run is cancelled.
        co_await testing::ignore_cancellation();
        co_await gate->wait();
        throw asio::system_error(asio::error::operation_aborted);
      }
      co_await testing::sleep_for(FOREVER);
    };
    // The signal is emitted first and the gate set in the same step, so with own_abort the run's
    // cancellation and the cleanup's own abort fall into one pass.
    when(io, started, [&signal, gate] {
      signal.emit(asio::cancellation_type::terminal);
      gate->set();
    });
    try {
      run_until_complete(io, run_cleanup(tools, 5.0), &signal);
      ADD_FAILURE() << "the cleanup returned";
    } catch (const asio::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(*destroyed) << "the cleanup was cancelled";
    // With own_abort the cleanup ends in the same error that is logged in the table test above.
    // Here the run itself is cancelled, so the error is passed on and nothing is logged.
    EXPECT_TRUE(sink->records().empty());
  }
}

TEST(ChildOperations, DestroyingTheLoopWithDetachedWorkIsClean) {
  // The gate and the flags are declared outside the inner block, so they can still be read after
  // the loop is gone.
  auto release = std::make_shared<AsyncEvent>();
  auto started = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  {
    // Destroying the io_context destroys the coroutines still suspended on it. Two are left by
    // then: the hostile child and the cleanup, both waiting for an event that is never set.
    asio::io_context io;
    EXPECT_THROW(run_until_complete(io, await_int(hostile_operation(started, finished, release), 0.005, nullptr)),
                 OperationDeadline);
    auto tools = std::make_shared<CleanupTools>();
    tools->cleaning = [release]() -> asio::awaitable<void> {
      co_await testing::ignore_cancellation();
      co_await release->wait();
    };
    run_until_complete(io, run_cleanup(tools, 0.005));
  }  // both detached frames are destroyed with the loop
  // Still false: the child's frame was destroyed where it waited and was not resumed past the
  // gate.
  EXPECT_FALSE(*finished);
}

}  // namespace
}  // namespace quor_skill::executor::engine
