/*
 * Drives the runtime's session state on an asio loop: creating a backend, draining late creations,
 * running primitives, closing sessions and destroying the loop under running work. The fakes
 * follow scripted steps such as hanging, failing or waiting for a gate, which lets a test place a
 * timeout or cancellation at a chosen moment; start launches a coroutine and run_until turns the
 * loop until a condition holds. The tests then inspect the shared state: the current session, the
 * tombstone of a run, the closing runs and the abandoned creations not yet finalised. They count
 * terminations to show who owns a transport's teardown.
 */
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"
#include "workspace/fakes.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {
namespace {

using testing::FakeBackend;
using testing::FakePrimitives;
using testing::FakeSandbox;
using testing::Step;

using testing::execution_code;
using testing::failure_of;
using testing::Harness;
using testing::is_cancelled_error;
using testing::is_error;

// ---------------------------------------------------------------------------
// Creation

TEST(WorkspaceCreation, ASetTokenOrNoTimeLeftNeverCallsCreate) {
  Harness h;
  h.token->set();
  auto cancelled = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope()));
  ASSERT_TRUE(h.run_until([&] { return cancelled->done(); }));
  EXPECT_TRUE(is_cancelled_error(failure_of(*cancelled)));

  Harness late;
  // The last two arguments are the policy's timeout and the time the call has left. With 0.0 left
  // the call fails with the execution error for a timeout, before there is a race to lose.
  auto timed_out = late.start(late.state->create_backend(late.backend, "r1", late.owner, 1, late.scope(true, 20.0, 0.0)));
  ASSERT_TRUE(late.run_until([&] { return timed_out->done(); }));
  EXPECT_EQ(execution_code(failure_of(*timed_out)),
            "workspace_command_timeout: The workspace operation timed out.");

  // Leftover handlers run first, so a delayed call to the backend would still be noticed. As
  // nothing was begun, neither a tombstone nor a late record may remain.
  for (Harness* each : {&h, &late}) {
    each->settle();
    EXPECT_TRUE(each->backend->create_calls.empty());
    EXPECT_TRUE(each->state->invalidated_runs.empty());
    EXPECT_TRUE(each->state->late_creates.empty());
  }
}

TEST(WorkspaceCreation, ACreationInTimeReturnsItsTransportAndCancelsTheWatcher) {
  // Without a token there is no watcher, and the result must be the same.
  for (const bool with_token : {true, false}) {
    Harness h;
    auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope(with_token)));
    ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
    ASSERT_EQ(h.backend->delivered.size(), 1u);
    // The caller receives the very transport that the backend delivered, and owns it: no
    // termination may follow.
    EXPECT_EQ(creation->result(), h.backend->delivered[0]);
    ASSERT_EQ(h.backend->create_calls.size(), 1u);
    EXPECT_EQ(h.backend->create_calls[0].first, "r1");
    h.settle();
    EXPECT_TRUE(h.state->invalidated_runs.empty());
    EXPECT_TRUE(h.state->late_creates.empty());
    EXPECT_TRUE(h.backend->terminate_calls.empty());
    // The watcher was asked to cancel: nothing of the race is left pending.
    EXPECT_EQ(h.io.poll(), 0u);
  }
}

TEST(WorkspaceCreation, ACreationOverTheBudgetIsAbandonedAndItsLateTransportTerminatedOnce) {
  Harness h;
  // This step carries on through its cancellation and delivers a transport once the gate opens,
  // which is the case that would leak a sandbox if nobody waited for it.
  h.backend->create_default.step = Step::SUCCEED_ANYWAY;
  auto gate = h.backend->create_default.gate;
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 7, h.scope(true, 0.02)));
  ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
  // The caller gets its answer while the creation is still running; the tombstone is already
  // written at that point.
  EXPECT_TRUE(is_error<TimeoutError>(failure_of(*creation)));
  EXPECT_EQ(h.tombstone(), "workspace_command_timeout");
  ASSERT_EQ(h.state->late_creates.size(), 1u);
  // Late creations are filed under the generation as well as the run, so 7 must turn up in the
  // key.
  EXPECT_EQ(h.state->late_creates.begin()->first.generation, 7);
  EXPECT_EQ(h.records(), 1u);
  // The cancelled creation still delivers: its finaliser terminates it once.
  gate->set();
  // The record goes once its finaliser is finished, so terminations are counted only after the map
  // is empty.
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); }));
  ASSERT_EQ(h.backend->delivered.size(), 1u);
  ASSERT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.backend->terminate_calls[0], h.backend->delivered[0]);
  EXPECT_EQ(h.tombstone(), "workspace_command_timeout") << "finalisers never touch tombstones";
}

TEST(WorkspaceCreation, ALateFailureOrCancellationTerminatesNothing) {
  for (const Step late : {Step::HANG, Step::FAIL}) {
    Harness h;
    h.backend->create_default.step = late == Step::FAIL ? Step::WAIT_GATE : Step::HANG;
    auto gate = h.backend->create_default.gate;
    auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope(true, 0.02)));
    ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
    EXPECT_TRUE(is_error<TimeoutError>(failure_of(*creation)));
    // The creation ended without delivering a transport, so its record is dropped with no
    // termination.
    ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); }));
    EXPECT_TRUE(h.backend->terminate_calls.empty());
  }
}

TEST(WorkspaceCreation, TheTokenDuringTheCreationOrAFailingWaitCancels) {
  Harness h;
  h.backend->create_default.step = Step::HANG;
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope()));
  // Waits until the backend has been called, so the token is set during the creation; set earlier,
  // it would prevent the call altogether.
  ASSERT_TRUE(h.run_until([&] { return !h.backend->create_calls.empty(); }));
  h.token->set();
  ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
  EXPECT_TRUE(is_cancelled_error(failure_of(*creation)));
  // The tombstone tells the reasons apart: a cancellation leaves this code, a spent budget leaves
  // workspace_command_timeout.
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); }));
  EXPECT_TRUE(h.backend->terminate_calls.empty());

  // A token whose wait fails counts as cancelled though is_set() stays false.
  struct FailingToken final : executor::contracts::CancellationTokenProtocol {
    bool is_set() override { return false; }
    asio::awaitable<bool> wait() override {
      throw std::runtime_error("token broke");
      // Not reached, but a co_return makes the function a coroutine, so the exception appears when
      // the wait is awaited and not when it is called.
      co_return false;
    }
  };
  Harness f;
  f.backend->create_default.step = Step::HANG;
  // Built without a token, so the failing one can be put in its place.
  CallScope scope = f.scope(false);
  scope.cancellation_token =
      std::make_shared<executor::contracts::CancellationTokenView>(std::make_shared<FailingToken>());
  auto broken = f.start(f.state->create_backend(f.backend, "r1", f.owner, 1, scope));
  ASSERT_TRUE(f.run_until([&] { return broken->done(); }));
  EXPECT_TRUE(is_cancelled_error(failure_of(*broken)));
  EXPECT_EQ(f.tombstone(), "workspace_operation_failed");
  ASSERT_TRUE(f.run_until([&] { return f.state->late_creates.empty(); }));
}

TEST(WorkspaceCreation, ACreationFinishingWithTheCancellationIsTerminatedNotReturned) {
  Harness h;
  h.backend->create_default.step = Step::WAIT_GATE;
  auto gate = h.backend->create_default.gate;
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope()));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->create_calls.empty(); }));
  // The creation completes and the token fires together, and the cancellation wins. The caller
  // then gets no transport, so the delivered one has to be terminated by the finaliser.
  gate->set();
  h.token->set();  // both wake in the same pass
  // Becomes true if a termination is seen while the caller is still waiting, which proves that the
  // finaliser ran before the cancellation was reported.
  bool finaliser_seen_before_cancel = false;
  ASSERT_TRUE(h.run_until([&] {
    if (!creation->done() && !h.backend->terminate_calls.empty()) finaliser_seen_before_cancel = true;
    return creation->done();
  }));
  EXPECT_TRUE(is_cancelled_error(failure_of(*creation)));
  EXPECT_TRUE(finaliser_seen_before_cancel) << "the finaliser takes its first turn during the yield";
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); }));
  ASSERT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.backend->terminate_calls[0], h.backend->delivered.at(0));
}

TEST(WorkspaceCreation, NoTimeLeftAtCompletionTimesOutAndTerminates) {
  Harness h;
  // The call's remaining run time is shorter than the policy's timeout and
  // has run out by the time the creation completes.
  h.backend->create_default.step = Step::WAIT_GATE;
  auto gate = h.backend->create_default.gate;
  // The budget is the smaller of 20 s and 0.03 s. The gate opens after 40 ms, when those 30 ms are
  // gone.
  CallScope scope = h.scope(false, 20.0, 0.03);
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, scope));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->create_calls.empty(); }));
  asio::steady_timer timer(h.io, std::chrono::milliseconds(40));
  // The handler shares ownership of the gate, so it does not depend on the fake to keep it alive.
  timer.async_wait([gate](std::error_code) { gate->set(); });
  ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
  EXPECT_TRUE(is_error<TimeoutError>(failure_of(*creation)));
  EXPECT_EQ(h.tombstone(), "workspace_command_timeout");
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); }));
  // Compared with the number delivered and not with 1: whether the creation still delivers depends
  // on timing, but what it delivers must be terminated.
  EXPECT_EQ(h.backend->terminate_calls.size(), h.backend->delivered.size());
}

TEST(WorkspaceCreation, ACreationFailingWhileTheTokenIsSetReportsItsOwnError) {
  Harness h;
  h.backend->create_default.step = Step::FAIL;
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope()));
  // The token is set once the race waits; the creation fails in the same pass.
  ASSERT_TRUE(h.run_until([&] { return !h.backend->create_calls.empty(); }));
  h.token->set();
  ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
  // The creation's own failure outranks the token set in the same pass. Nothing was abandoned, so
  // the run gets no tombstone and no late record.
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*creation)));
  EXPECT_FALSE(h.tombstone());
  EXPECT_TRUE(h.state->late_creates.empty());
}

TEST(WorkspaceCreation, ABackendsOwnAbortIsAnOrdinaryFailureNotACancellation) {
  Harness h;
  h.backend->create_default.step = Step::ABORT;
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope()));
  ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
  // Nobody cancelled the caller here. If the backend's abort were passed on as it is, the caller's
  // task would count as cancelled and the failure would be hidden.
  EXPECT_FALSE(creation->cancelled());
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*creation)));
  EXPECT_FALSE(is_cancelled_error(failure_of(*creation)));
  EXPECT_FALSE(h.tombstone());
}

TEST(WorkspaceCreation, CancellingTheAwaitingCoroutineAbandonsTheCreation) {
  Harness h;
  h.backend->create_default.step = Step::HANG;
  auto creation = h.start(h.state->create_backend(h.backend, "r1", h.owner, 1, h.scope()));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->create_calls.empty(); }));
  creation->cancel();
  ASSERT_TRUE(h.run_until([&] { return creation->done(); }));
  EXPECT_TRUE(creation->cancelled());
  // The tombstone is written even though the coroutine that asked for the backend is itself being
  // cancelled.
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); })) << "the hung creation was cancelled";
}

// ---------------------------------------------------------------------------
// Draining

// Abandons one creation of generation `generation` that is still running,
// without a real race.
std::shared_ptr<Task<Transport>> abandon_running(Harness& h, long long generation, const std::string& request_id = "r1",
                                                 RunOwner owner = nullptr) {
  auto backend = h.backend;
  // The backend is passed as a parameter and not captured: parameters live in the coroutine frame,
  // while captures would vanish with the temporary lambda at the end of this statement.
  auto creation = spawn_task(h.io.get_executor(), [](std::shared_ptr<FakeBackend> b) -> asio::awaitable<Transport> {
    auto op = b->create("r", WorkspacePolicy());
    co_return co_await std::move(op);
  }(backend));
  // Gives the creation its first turn, so it has taken its script and is running when it is
  // abandoned. Without this, several calls in a row would not match the order of the scripts.
  h.settle();
  // A null owner stands for the harness's own, so a test names an owner only when it wants a
  // different run.
  h.state->abandon_create(creation, backend, owner ? owner : h.owner, request_id, generation, "workspace_command_timeout");
  return creation;
}

TEST(WorkspaceDrain, WaitsForEveryGenerationOfTheRunOnly) {
  Harness h;
  auto gate = std::make_shared<AsyncEvent>();
  auto never = std::make_shared<AsyncEvent>();
  // Scripts are used in order: the two generations of the drained run share the gate that opens,
  // while the other two creations wait on one that stays closed.
  for (const auto& g : {gate, gate, never, never}) h.backend->create_scripts.push_back({.step = Step::SUCCEED_ANYWAY, .gate = g});
  abandon_running(h, 1);
  abandon_running(h, 2);
  const RunOwner other = std::make_shared<char>();
  abandon_running(h, 1, "r2");
  abandon_running(h, 1, "r1", other);
  EXPECT_EQ(h.state->late_creates.size(), 4u) << "one late key per generation, request and owner";
  gate->set();
  // The drain has to finish while two creations are still blocked. Waiting for them as well would
  // keep it from ending, since their gate is not opened.
  auto drain = h.start(h.state->drain_late_creates(h.key()));
  ASSERT_TRUE(h.run_until([&] { return drain->done(); }));
  EXPECT_NO_THROW(drain->result());
  EXPECT_EQ(h.state->late_creates.size(), 2u);
  // What remains belongs to other runs; a run is a request and an owner together, so neither alone
  // is enough to match.
  for (const auto& [key, records] : h.state->late_creates) EXPECT_FALSE(key.run_key == h.key());
  EXPECT_EQ(h.backend->terminate_calls.size(), 2u) << "both generations' transports";
  EXPECT_EQ(h.backend->delivered.size(), 2u) << "the other runs' creations still run";
}

TEST(WorkspaceDrain, AStoredTerminationFailureGetsExactlyOneRetry) {
  for (const bool second_fails : {false, true}) {
    Harness h;
    // The first failure hits the finaliser's own attempt. The second, when scripted, hits the
    // retry that the drain makes.
    h.backend->terminate_scripts.push_back({.step = Step::FAIL});
    if (second_fails) h.backend->terminate_scripts.push_back({.step = Step::FAIL});
    abandon_running(h, 1);
    ASSERT_TRUE(h.run_until([&] {
      const auto& records = h.state->late_creates.begin()->second;
      // A failed termination is stored in the record, and the record stays in the map so that a
      // later drain can find it.
      return records.front()->failure != nullptr;
    }));
    const std::exception_ptr first = h.state->late_creates.begin()->second.front()->failure;
    auto drain = h.start(h.state->drain_late_creates(h.key()));
    ASSERT_TRUE(h.run_until([&] { return drain->done(); }));
    EXPECT_EQ(h.backend->terminate_calls.size(), 2u);
    if (second_fails) {
      const std::exception_ptr raised = failure_of(*drain);
      ASSERT_TRUE(raised);
      // Exception pointers are equal only if they refer to the same exception object, so this
      // tells the retry's failure from the first one even if both texts are alike.
      EXPECT_NE(raised, first);
      EXPECT_EQ(raised, h.state->late_creates.begin()->second.front()->failure) << "that very exception object";
    } else {
      EXPECT_NO_THROW(drain->result());
      // A retry that succeeds clears the record, and the earlier failure is not reported any more.
      EXPECT_TRUE(h.state->late_creates.empty());
    }
  }
}

TEST(WorkspaceDrain, AFailureFirstStoredDuringTheDrainIsRaisedWithoutRetry) {
  Harness h;
  h.backend->create_default.step = Step::SUCCEED_ANYWAY;
  auto gate = h.backend->create_default.gate;
  h.backend->terminate_scripts.push_back({.step = Step::FAIL});
  abandon_running(h, 1);
  auto drain = h.start(h.state->drain_late_creates(h.key()));
  // Puts the drain into its wait before any failure exists. A failure stored before the drain
  // earns a retry; one that appears while it waits is raised at once, hence a single termination
  // attempt.
  h.settle();
  gate->set();
  ASSERT_TRUE(h.run_until([&] { return drain->done(); }));
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*drain)));
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
}

TEST(WorkspaceDrain, ARunWithoutRecordsReturnsAfterOneScan) {
  Harness h;
  // As many loop turns as a task that does nothing: no gathering, no yield.
  auto handlers_until_done = [&](const std::shared_ptr<TaskBase>& task) {
    std::size_t handlers = 0;
    // The loop may have stopped for lack of work after the previous measurement, and run_one would
    // then return without running anything.
    h.io.restart();
    while (!task->done()) handlers += h.io.run_one();
    return handlers;
  };
  auto empty = h.start([]() -> asio::awaitable<void> { co_return; }());
  // Measuring a coroutine that does nothing takes out the handlers that starting a task costs
  // anyway. Any extra yield in the drain would show as a higher count.
  const std::size_t baseline = handlers_until_done(empty);
  auto drain = h.start(h.state->drain_late_creates(h.key()));
  EXPECT_EQ(handlers_until_done(drain), baseline);
  EXPECT_NO_THROW(drain->result());
}

TEST(WorkspaceDrain, CancellingTheDrainLeavesTheFinalisersRunning) {
  Harness h;
  h.backend->create_default.step = Step::SUCCEED_ANYWAY;
  auto gate = h.backend->create_default.gate;
  abandon_running(h, 1);
  auto drain = h.start(h.state->drain_late_creates(h.key()));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->create_calls.empty() && drain->started(); }));
  // Lets the drain reach its wait on the finaliser, so the cancellation below interrupts a wait in
  // progress.
  h.settle();
  drain->cancel();
  ASSERT_TRUE(h.run_until([&] { return drain->done(); }));
  EXPECT_TRUE(drain->cancelled());
  // Cancelling the drain ends its waiting and nothing else: the record stays, and its finaliser
  // still terminates the transport once the gate opens.
  EXPECT_EQ(h.records(), 1u) << "the creation was not cancelled by the drain";
  gate->set();
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.empty(); }));
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
}

// ---------------------------------------------------------------------------
// Primitives

TEST(WorkspacePrimitives, ATokenSetBeforeTheCallNeverRunsThePrimitive) {
  Harness h;
  auto session = h.install();
  h.token->set();
  auto call = h.start(h.state->command(session, h.scope(), {"true"}));
  ASSERT_TRUE(h.run_until([&] { return call->done(); }));
  EXPECT_TRUE(is_cancelled_error(failure_of(*call)));
  // The pending call is made, then destroyed without being awaited, so its body does not run.
  EXPECT_EQ(h.primitives->made, 1);
  EXPECT_EQ(h.primitives->discarded_unrun, 1);
  EXPECT_TRUE(h.primitives->calls.empty());
  // A primitive that did not start cannot tear down its sandbox, so the runtime terminates it. The
  // run then stays among the closing ones.
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  EXPECT_EQ(h.state->closing_runs.count(h.key()), 1u);
  EXPECT_EQ(h.state->session, nullptr);
}

TEST(WorkspacePrimitives, WithoutATokenOnlyThePrimitiveAndTheBudgetRace) {
  Harness h;
  auto session = h.install();
  // The fallback answers a call for which no script is queued.
  h.primitives->fallback.result = {{"exit_code", 0}};
  auto call = h.start(h.state->command(session, h.scope(false), {"true"}));
  ASSERT_TRUE(h.run_until([&] { return call->done(); }));
  EXPECT_EQ(call->result(), (Json{{"exit_code", 0}}));
  // A normal finish leaves the session current, ready for the next operation.
  EXPECT_EQ(h.state->session, session);
}

TEST(WorkspacePrimitives, APrimitiveFinishingWithTheWatcherWins) {
  Harness h;
  auto session = h.install();
  auto gate = std::make_shared<AsyncEvent>();
  h.primitives->scripts.push_back({.result = {{"ok", true}}, .gate = gate});
  auto call = h.start(h.state->command(session, h.scope(), {"true"}));
  ASSERT_TRUE(h.run_until([&] { return !h.primitives->calls.empty(); }));
  // Gate and token are set together, and here the finished primitive wins. This is the reverse of
  // a creation, where the cancellation wins: the result is already there and the session is still
  // usable.
  gate->set();
  h.token->set();
  ASSERT_TRUE(h.run_until([&] { return call->done(); }));
  EXPECT_EQ(call->result(), (Json{{"ok", true}}));
  EXPECT_EQ(h.state->session, session);
  EXPECT_FALSE(h.tombstone());
}

TEST(WorkspacePrimitives, ALostRaceOnAStartedPrimitiveOnlyForgetsTheSession) {
  struct Case {
    bool by_token;
    std::string code;
  };
  // The timeout case gets 0.02 s and no token; the token case gets 20 s, so that only the token
  // can end it.
  for (const Case& c : {Case{false, "workspace_command_timeout"}, Case{true, "workspace_operation_failed"}}) {
    Harness h;
    auto session = h.install();
    h.primitives->fallback.gate = std::make_shared<AsyncEvent>();  // never set
    auto call = h.start(h.state->command(session, h.scope(c.by_token, c.by_token ? 20.0 : 0.02), {"sleep"}));
    // The primitive must have started before the race is lost, because that decides who owns the
    // teardown.
    ASSERT_TRUE(h.run_until([&] { return !h.primitives->calls.empty(); }));
    if (c.by_token) h.token->set();
    ASSERT_TRUE(h.run_until([&] { return call->done(); }));
    if (c.by_token) {
      EXPECT_TRUE(is_cancelled_error(failure_of(*call)));
    } else {
      EXPECT_TRUE(is_error<TimeoutError>(failure_of(*call)));
    }
    EXPECT_EQ(h.state->session, nullptr);
    EXPECT_EQ(h.tombstone(), c.code);
    EXPECT_TRUE(h.backend->terminate_calls.empty()) << "the cancelled primitive owns the teardown";
    // The runtime terminates nothing itself here, so the run is not marked as closing.
    EXPECT_EQ(h.state->closing_runs.count(h.key()), 0u);
    // The caller has its answer before the cancelled primitive has finished, so its teardown has
    // to be awaited before it can be counted.
    ASSERT_TRUE(h.run_until([&] { return h.primitives->cancelled_after_start == 1; }));
    // One teardown, made by the primitive; a termination by the runtime on top would be a second.
    EXPECT_EQ(std::static_pointer_cast<FakeSandbox>(session->transport)->teardowns, 1);
  }
}

TEST(WorkspacePrimitives, CancellingTheCallerAbortsAndPropagates) {
  Harness h;
  auto session = h.install();
  h.primitives->fallback.gate = std::make_shared<AsyncEvent>();
  auto call = h.start(h.state->command(session, h.scope(), {"sleep"}));
  // As in a lost race, the primitive is already running when the cancellation comes, so the
  // teardown is left to it and the runtime makes no terminate call.
  ASSERT_TRUE(h.run_until([&] { return !h.primitives->calls.empty(); }));
  call->cancel();
  ASSERT_TRUE(h.run_until([&] { return call->done(); }));
  EXPECT_TRUE(call->cancelled());
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  EXPECT_EQ(h.state->session, nullptr);
  EXPECT_TRUE(h.backend->terminate_calls.empty());
  ASSERT_TRUE(h.run_until([&] { return h.primitives->cancelled_after_start == 1; }));
}

TEST(WorkspacePrimitives, ACallerCancelledAsTheCallIsMadeNeverStartsThePrimitive) {
  // The cancellation is seen at the call's next await, before any wrapper
  // can take a turn: the pending call is destroyed unrun, and since nothing
  // touched the sandbox the session stays as it was.
  Harness h;
  auto session = h.install();
  std::shared_ptr<Task<Json>> call;
  // The hook fires inside the command, while the primitive's call is being made. It captures the
  // task by reference because the variable is filled by the next statement, before the loop runs
  // the task.
  h.primitives->on_make = [&] { call->cancel(); };
  call = h.start(h.state->command(session, h.scope(false), {"true"}));
  ASSERT_TRUE(h.run_until([&] { return call->done(); }));
  EXPECT_TRUE(call->cancelled());
  EXPECT_TRUE(h.primitives->calls.empty());
  EXPECT_EQ(h.primitives->discarded_unrun, 1);
  EXPECT_EQ(h.state->session, session);
  // Gives stray handlers a chance to run, so a termination that came late would still be caught.
  h.settle();
  EXPECT_TRUE(h.backend->terminate_calls.empty());
}

TEST(WorkspacePrimitives, AWrapperCancelledBeforeItsFirstTurnLeavesTheTeardownToTheRuntime) {
  // asio delivers a caller's cancellation only after the wrapper's first
  // turn, so the abort is driven here directly, as a lost race drives it.
  Harness h;
  auto session = h.install();
  const PrimitivePair pair = h.primitives->pair();
  // Shared by wrapper and abort: the wrapper sets it on its first turn, and the abort reads it to
  // settle the teardown. True leaves it to the primitive, false to the runtime.
  auto started = std::make_shared<bool>(false);
  // This coroutine lambda captures by reference, which works because it is a named local that
  // outlives its frame.
  auto abort = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> argv{"true"};
    auto pending = pair.second(session->transport, std::move(argv), CommandArgs{});
    // There is no await between starting the wrapper and aborting it, so the wrapper has had no
    // turn and the flag is still false.
    auto wrapper = RuntimeState::start_primitive(executor, started, std::move(pending));
    auto aborting = h.state->abort_primitive(wrapper, started, session, "workspace_operation_failed");
    co_await std::move(aborting);
  };
  auto aborted = h.start(abort());
  ASSERT_TRUE(h.run_until([&] { return aborted->done(); }));
  EXPECT_NO_THROW(aborted->result());
  EXPECT_FALSE(*started);
  EXPECT_EQ(h.primitives->discarded_unrun, 1);
  // With the flag false, the runtime has to terminate the transport and mark the run as closing,
  // as for a token set in advance.
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.state->closing_runs.count(h.key()), 1u);
  EXPECT_EQ(h.tombstone(), "workspace_operation_failed");
  EXPECT_EQ(h.state->session, nullptr);
}

TEST(WorkspacePrimitives, APrimitivesOwnAbortIsAnOrdinaryFailureNotACancellation) {
  // With and without a token: only the caller's cancellation may leave as one.
  for (const bool with_token : {true, false}) {
    SCOPED_TRACE(with_token);
    Harness h;
    auto session = h.install();
    // This is the code with which asio reports a cancelled operation, here raised by the primitive
    // itself. Taken at face value, it would be mistaken for a cancellation of the caller.
    h.primitives->scripts.push_back({.error = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted))});
    auto call = h.start(h.state->command(session, h.scope(with_token), {"true"}));
    ASSERT_TRUE(h.run_until([&] { return call->done(); }));
    EXPECT_FALSE(call->cancelled());
    EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*call)));
    EXPECT_FALSE(is_cancelled_error(failure_of(*call)));
    EXPECT_EQ(h.state->session, session) << "a primitive's own failure changes nothing here";
    EXPECT_FALSE(h.tombstone());
  }
}

TEST(WorkspacePrimitives, ArgumentsFailuresAndBudgetsPassThrough) {
  Harness h;
  auto session = h.install();
  h.primitives->scripts.push_back({.fail = true});
  auto failing = h.start(h.state->write(session, h.scope(), WriteArgs{.relative_path = "a", .max_bytes = 5}));
  ASSERT_TRUE(h.run_until([&] { return failing->done(); }));
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*failing)));
  EXPECT_EQ(h.state->session, session) << "a primitive's own failure changes nothing here";

  // The call after this gives no arguments of its own, so the missing ones are filled in: the
  // timeout from the budget, the output limit and the allowlist from the policy.
  CallScope scope = h.scope(true, 20.0);
  scope.policy = WorkspacePolicy({.command_timeout_seconds = 20.0, .max_command_output_bytes = 4096,
                                  .environment_allowlist = {"HOME"}});
  auto defaults = h.start(h.state->command(session, scope, {"a", "b"}));
  ASSERT_TRUE(h.run_until([&] { return defaults->done(); }));
  const auto& filled = h.primitives->calls.back().command;
  // Compared loosely, because the time since the call began may have reduced the budget a little.
  EXPECT_NEAR(filled.timeout.value(), 20.0, 0.5);
  EXPECT_EQ(filled.max_output_bytes, 4096);
  EXPECT_EQ(filled.env_allowlist, std::vector<std::string>{"HOME"});
  EXPECT_EQ(h.primitives->calls.back().argv, (std::vector<std::string>{"a", "b"}));

  // Values that are given pass through as they are: 999 s is not lowered to the policy's 20, and
  // an allowlist that is present but empty is kept and not taken for a missing one.
  auto explicit_args = h.start(h.state->command(
      session, scope, {"x"},
      CommandArgs{.timeout = 999.0, .max_output_bytes = 7, .env_allowlist = std::vector<std::string>{}}));
  ASSERT_TRUE(h.run_until([&] { return explicit_args->done(); }));
  EXPECT_EQ(h.primitives->calls.back().command.timeout, 999.0);
  EXPECT_EQ(h.primitives->calls.back().command.max_output_bytes, 7);
  EXPECT_EQ(h.primitives->calls.back().command.env_allowlist, std::vector<std::string>{});

  // A spent budget is noticed before the primitive's call is even made, so this count stays put.
  // That differs from a token set in advance, where the call is made and then discarded.
  const int made = h.primitives->made;
  auto exhausted = h.start(h.state->command(session, h.scope(true, 20.0, 0.0), {"x"}));
  ASSERT_TRUE(h.run_until([&] { return exhausted->done(); }));
  EXPECT_EQ(execution_code(failure_of(*exhausted)), "workspace_command_timeout: The workspace operation timed out.");
  EXPECT_EQ(h.primitives->made, made);
  EXPECT_FALSE(h.tombstone());
}

// ---------------------------------------------------------------------------
// Closing

TEST(WorkspaceClosing, OperationsOnASessionThatIsNotCurrentChangeNothing) {
  Harness h;
  auto current = h.install("r1");
  // A copy with the same contents but another address. The state compares sessions by pointer, so
  // the copy does not count as current.
  auto stale = std::make_shared<Session>(*current);
  h.state->discard_primitive_owned(stale);
  auto terminate = h.start(h.state->terminate_runtime_owned(stale, "workspace_operation_failed"));
  auto close = h.start(h.state->close_locked(stale));
  // Both must finish without effect: closing a stale session may not bring down the one that
  // replaced it.
  ASSERT_TRUE(h.run_until([&] { return terminate->done() && close->done(); }));
  EXPECT_EQ(h.state->session, current);
  EXPECT_TRUE(h.state->invalidated_runs.empty());
  EXPECT_TRUE(h.state->closing_runs.empty());
  EXPECT_TRUE(h.backend->terminate_calls.empty());

  // Tombstones are filed by run, and the copy has the same request and owner, so this one is
  // recorded although the session itself is left alone.
  auto invalidate = h.start(h.state->invalidate_session(stale, "workspace_limit_exceeded"));
  ASSERT_TRUE(h.run_until([&] { return invalidate->done(); }));
  EXPECT_EQ(h.tombstone(), "workspace_limit_exceeded") << "only the tombstone is written";
  EXPECT_EQ(h.state->session, current);
  EXPECT_TRUE(h.backend->terminate_calls.empty());
}

TEST(WorkspaceClosing, TwoClosesMakeOneTermination) {
  Harness h;
  auto session = h.install();
  h.backend->terminate_default.step = Step::WAIT_GATE;
  auto gate = h.backend->terminate_default.gate;
  // The termination is held at the gate while both closers are at work, so the second has to join
  // the one in progress and not start its own.
  auto first = h.start(h.state->invalidate_session(session));
  auto second = h.start(h.runtime->cleanup("r1", h.owner));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->terminate_calls.empty(); }));
  // Opened only after the backend was called, which makes sure that the two closers overlap.
  gate->set();
  ASSERT_TRUE(h.run_until([&] { return first->done() && second->done(); }));
  EXPECT_NO_THROW(first->result());
  EXPECT_NO_THROW(second->result());
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.state->session, nullptr);
  EXPECT_FALSE(h.tombstone()) << "the cleanup dropped it";
  EXPECT_TRUE(h.state->closing_runs.empty());
}

TEST(WorkspaceClosing, AFailedTerminationReachesTheCloserAndIsTriedAgain) {
  Harness h;
  auto session = h.install();
  h.backend->terminate_scripts.push_back({.step = Step::FAIL});
  auto first = h.start(h.state->close_locked(session));
  ASSERT_TRUE(h.run_until([&] { return first->done(); }));
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*first)));
  // The failed task is cleared, so the next close starts a new termination. The session stays
  // current until one succeeds, since its transport may still be alive.
  EXPECT_EQ(session->termination_task, nullptr);
  EXPECT_EQ(h.state->session, session);
  auto second = h.start(h.state->close_locked(session));
  ASSERT_TRUE(h.run_until([&] { return second->done(); }));
  EXPECT_NO_THROW(second->result());
  EXPECT_EQ(h.backend->terminate_calls.size(), 2u);
  EXPECT_EQ(h.state->session, nullptr);
}

TEST(WorkspaceClosing, ACancelledCloserLeavesTheTerminationRunning) {
  Harness h;
  auto session = h.install();
  h.backend->terminate_scripts.push_back({.step = Step::WAIT_GATE});
  // Taken before the loop runs, while the script is still at the front of the queue.
  auto gate = h.backend->terminate_scripts.front().gate;
  auto closer = h.start(h.state->close_locked(session));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->terminate_calls.empty(); }));
  // Cancels the waiting closer only. The termination is a task of its own, kept in the session, so
  // it goes on and can be joined later.
  closer->cancel();
  ASSERT_TRUE(h.run_until([&] { return closer->done(); }));
  EXPECT_TRUE(closer->cancelled());
  const auto termination = session->termination_task;
  ASSERT_NE(termination, nullptr);
  EXPECT_EQ(h.state->session, session);
  // A later close awaits the same task.
  auto later = h.start(h.state->close_locked(session));
  h.settle();
  // The same task object shows that the later close joined the running termination; the single
  // terminate call below confirms it.
  EXPECT_EQ(session->termination_task, termination);
  gate->set();
  ASSERT_TRUE(h.run_until([&] { return later->done(); }));
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.state->session, nullptr);
}

TEST(WorkspaceClosing, ABackgroundTerminationThatSucceedsForgetsTheSession) {
  // Once the closer gave up, nobody closes again; the session must not stay
  // current, or every later run of the runtime is refused as busy.
  Harness h;
  auto session = h.install();
  h.backend->terminate_scripts.push_back({.step = Step::WAIT_GATE});
  auto gate = h.backend->terminate_scripts.front().gate;
  auto closer = h.start(h.state->close_locked(session));
  ASSERT_TRUE(h.run_until([&] { return !h.backend->terminate_calls.empty(); }));
  closer->cancel();
  ASSERT_TRUE(h.run_until([&] { return closer->done(); }));
  gate->set();
  // No close is waiting any more, so the termination itself has to forget the session when it
  // succeeds.
  ASSERT_TRUE(h.run_until([&] { return session->termination_task->done(); }));
  EXPECT_EQ(h.state->session, nullptr);
}

TEST(WorkspaceClosing, AFailedBackgroundTerminationIsReportedByTheNextClose) {
  Harness h;
  auto session = h.install();
  auto gate = std::make_shared<AsyncEvent>();
  // Terminate waits on the gate and then fails.
  struct GatedFailure {
    // The event is a by-value parameter, so the coroutine frame shares its ownership while it
    // waits.
    static asio::awaitable<void> run(std::shared_ptr<AsyncEvent> g) {
      co_await g->wait();
      throw std::runtime_error("termination failed late");
    }
  };
  auto termination = spawn_task(h.io.get_executor(), GatedFailure::run(gate));
  session->termination_task = termination;  // as a cancelled closer leaves it
  gate->set();
  ASSERT_TRUE(h.run_until([&] { return termination->done(); }));
  EXPECT_EQ(h.state->session, session) << "a failed termination keeps the session current";
  // This close finds a finished task holding an error. It raises that error and clears the task,
  // without a new attempt at termination.
  auto next = h.start(h.state->close_locked(session));
  ASSERT_TRUE(h.run_until([&] { return next->done(); }));
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*next)));
  EXPECT_EQ(session->termination_task, nullptr);
  // With the task cleared, this close is the first to reach the backend. That is why the count is
  // 1: the earlier failure came from the hand-made task.
  auto again = h.start(h.state->close_locked(session));
  ASSERT_TRUE(h.run_until([&] { return again->done(); }));
  EXPECT_NO_THROW(again->result());
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u);
  EXPECT_EQ(h.state->session, nullptr);
}

TEST(WorkspaceClosing, WithoutABackendACloseOnlyForgets) {
  asio::io_context io;
  // Without a backend there is nothing to terminate, so the close has to succeed on the state
  // alone.
  SandboxedWorkspaceRuntime runtime(std::shared_ptr<SandboxBackend>{});
  auto state = RuntimeAccess::state(runtime);
  auto session = std::make_shared<Session>(Session{.request_id = "r1", .owner = runtime.owner(), .policy = WorkspacePolicy()});
  state->session = session;
  auto close = spawn_task(io.get_executor(), state->close_locked(session));
  ASSERT_TRUE(testing::run_until(io, [&] { return close->done(); }));
  EXPECT_NO_THROW(close->result());
  EXPECT_EQ(state->session, nullptr);
}

TEST(WorkspaceClosing, CleanupOfAnotherRunClosesNothingButDoesItsOwnBookkeeping) {
  Harness h;
  auto session = h.install("r1");
  h.state->invalidated_runs[h.key("r1")] = "workspace_limit_exceeded";
  h.backend->create_default.step = Step::SUCCEED_ANYWAY;
  abandon_running(h, 3, "r2");
  // The abandoned creation can now deliver, which lets the cleanup of r2 finish its drain.
  h.backend->create_default.gate->set();
  EXPECT_EQ(h.tombstone("r2"), "workspace_command_timeout");
  const RunOwner other = std::make_shared<char>();
  // None of the three is the session's run: another request, another owner, and no owner given.
  // The session and its tombstone have to survive them all.
  for (const auto& [request, owner] : {std::pair<std::string, RunOwner>{"r2", h.owner}, {"r1", other}, {"r1", nullptr}}) {
    auto cleanup = h.start(h.runtime->cleanup(request, owner));
    ASSERT_TRUE(h.run_until([&] { return cleanup->done(); }));
    EXPECT_NO_THROW(cleanup->result());
  }
  EXPECT_EQ(h.state->session, session);
  EXPECT_EQ(h.tombstone("r1"), "workspace_limit_exceeded");
  EXPECT_FALSE(h.tombstone("r2"));
  EXPECT_TRUE(h.state->late_creates.empty()) << "its own late creators were drained";
  EXPECT_TRUE(h.state->closing_runs.empty());
  // The cleanup of r2 accounts for this one termination; the session's transport has not been
  // touched yet.
  EXPECT_EQ(h.backend->terminate_calls.size(), 1u) << "only the late creation's transport";

  // The first round closes the session and brings the count to 2. The second finds nothing left,
  // and has to succeed without another termination.
  for (int round = 0; round < 2; ++round) {
    auto cleanup = h.start(h.runtime->cleanup("r1", h.owner));
    ASSERT_TRUE(h.run_until([&] { return cleanup->done(); }));
    EXPECT_NO_THROW(cleanup->result());
  }
  EXPECT_EQ(h.state->session, nullptr);
  EXPECT_FALSE(h.tombstone("r1"));
  EXPECT_EQ(h.backend->terminate_calls.size(), 2u);
}

TEST(WorkspaceClosing, ACleanupWhoseDrainFailsLeavesTheRunClosing) {
  Harness h;
  // Two failures are needed: the finaliser uses the first, and the drain's single retry uses the
  // second. With only one, the retry would succeed and so would the cleanup.
  h.backend->terminate_scripts.push_back({.step = Step::FAIL});
  h.backend->terminate_scripts.push_back({.step = Step::FAIL});
  abandon_running(h, 1);
  // Waits for the finaliser's failure to be stored, so the drain meets it as an old failure and
  // retries.
  ASSERT_TRUE(h.run_until([&] { return h.state->late_creates.begin()->second.front()->failure != nullptr; }));
  auto cleanup = h.start(h.runtime->cleanup("r1", h.owner));
  ASSERT_TRUE(h.run_until([&] { return cleanup->done(); }));
  EXPECT_TRUE(is_error<std::runtime_error>(failure_of(*cleanup)));
  // A transport may still be alive, so the run keeps its closing mark when the cleanup fails.
  EXPECT_EQ(h.state->closing_runs.count(h.key()), 1u);
}

// ---------------------------------------------------------------------------
// Lifetimes

TEST(WorkspaceLifetimes, DestroyingTheLoopWithWorkStillRunningIsClean) {
  // Loop and runtime are held by pointer so that the test can destroy them itself, the runtime
  // first.
  auto io = std::make_unique<asio::io_context>();
  auto backend = std::make_shared<FakeBackend>();
  auto primitives = std::make_shared<FakePrimitives>();
  auto pair = primitives->pair();
  auto runtime = std::make_unique<SandboxedWorkspaceRuntime>(
      backend, RuntimeOptions{.write_primitive = pair.first, .command_primitive = pair.second});
  auto state = RuntimeAccess::state(*runtime);
  auto token = std::make_shared<AsyncEvent>();
  const RunOwner owner = std::make_shared<char>();
  // A blocked wrapper left detached by a lost race.
  primitives->fallback.gate = std::make_shared<AsyncEvent>();
  auto session = std::make_shared<Session>(Session{.request_id = "r1", .owner = owner,
                                                   .transport = std::make_shared<FakeSandbox>(1),
                                                   .policy = WorkspacePolicy()});
  state->session = session;
  // A timeout of 0.01 s makes the command lose its race quickly, while its primitive stays blocked
  // on a gate that is not opened.
  CallScope scope{.policy = WorkspacePolicy({.command_timeout_seconds = 0.01}), .started = monotonic_seconds(),
                  .remaining_timeout = 60.0};
  auto call = spawn_task(io->get_executor(), state->command(session, scope, {"sleep"}));
  ASSERT_TRUE(testing::run_until(*io, [&] { return call->done(); }));
  // A termination still running.
  backend->terminate_default.step = Step::HANG;
  // The lost race has made the state forget the first session, so a copy is installed to give the
  // closer a current one.
  auto second = std::make_shared<Session>(*session);
  state->session = second;
  auto closer = spawn_task(io->get_executor(), state->close_locked(second));
  // A finaliser blocked in terminate.
  backend->create_default.step = Step::SUCCEED;
  // As in abandon_running, the backend is a parameter so that it lives in the coroutine frame and
  // not in the temporary lambda.
  auto creation = spawn_task(io->get_executor(), [](std::shared_ptr<FakeBackend> b) -> asio::awaitable<Transport> {
    auto op = b->create("r", WorkspacePolicy());
    co_return co_await std::move(op);
  }(backend));
  testing::run_ready(*io);
  ASSERT_TRUE(testing::run_until(*io, [&] { return creation->done(); }));
  state->abandon_create(creation, backend, owner, "r1", 1, "workspace_command_timeout");
  testing::run_ready(*io);
  // One call comes from the closer and one from the finaliser, which shows that both are blocked
  // in terminate when the loop goes away.
  EXPECT_GE(backend->terminate_calls.size(), 2u);
  runtime.reset();
  // The frames destroyed here are cleaned up after the runtime is gone, so their destructors must
  // not rely on it.
  io.reset();  // destroys every frame still pending
}

}  // namespace
}  // namespace quor_skill::workspace::detail
