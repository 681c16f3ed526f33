/*
 * Checks the parts of SandboxedWorkspaceRuntime that can be called without an event loop: how the
 * primitives are supplied and fetched, the backend name, the run owner, the time budget of a step,
 * the policy ceiling and the refusal to hand out a session before preparation. Counters inside the
 * factories show when the runtime calls them and when it answers from what it holds. Refusals are
 * compared by code and message, since callers see both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/clock.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "workspace/fakes.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {
namespace {

using contracts::WorkspaceError;
using testing::FakeBackend;

// The co_return makes these coroutines, so they fit the primitive signatures. The tests store them
// and test the stored pair for emptiness but do not await a call, so the bodies do not run.
asio::awaitable<Json> no_write(Transport, WriteArgs) { co_return Json::object(); }
asio::awaitable<Json> no_command(Transport, std::vector<std::string>, CommandArgs) { co_return Json::object(); }

// Returning normally counts as a failure, and an exception of another type escapes and fails the
// test. what() must hold the message alone, without the code.
void expect_execution_error(const std::function<void()>& fn, const std::string& code, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const WorkspaceExecutionError& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
    EXPECT_STREQ(error.what(), message.c_str());
  }
}

TEST(WorkspaceRuntime, HalfAPrimitivePairIsRefusedWhateverTheBackend) {
  for (const bool write_given : {true, false}) {
    // One half is set per round: the write primitive alone, then the command primitive alone.
    SandboxedWorkspaceRuntime::Options options;
    if (write_given) options.write_primitive = &no_write;
    else options.command_primitive = &no_command;
    try {
      // The backend is null on purpose: the pair is checked in the constructor, and a missing
      // backend must not change or hide that refusal.
      SandboxedWorkspaceRuntime runtime(std::shared_ptr<SandboxBackend>(), options);
      ADD_FAILURE() << "accepted half a pair";
    } catch (const WorkspaceError& error) {
      EXPECT_EQ(error.code, "workspace_not_ready");
      EXPECT_EQ(error.message, "Workspace primitives must be supplied as a pair.");
    }
  }
  // Neither half given is allowed, even with a null backend.
  EXPECT_NO_THROW(SandboxedWorkspaceRuntime(std::shared_ptr<SandboxBackend>()));
}

TEST(WorkspaceRuntime, AGivenPairNeverAsksTheFactory) {
  int factory_calls = 0;
  SandboxedWorkspaceRuntime runtime(std::make_shared<FakeBackend>(),
                                    {.write_primitive = &no_write,
                                     .command_primitive = &no_command,
                                     .primitive_factory = [&]() -> PrimitivePair {
                                       // Being asked even once would show twice: in the counter,
                                       // and in the empty pair returned from here.
                                       ++factory_calls;
                                       return {};
                                     }});
  const auto pair = runtime.primitives();
  EXPECT_TRUE(pair.first && pair.second);
  EXPECT_EQ(factory_calls, 0);
}

// Three factory calls are expected. The first gives only the write primitive, so the next request
// asks again and the factory throws; the third gives both, and the last request is answered from
// the stored pair, which leaves the count at 3.
TEST(WorkspaceRuntime, TheFactoryIsAskedOnceAndAgainAfterAnEmptyPrimitive) {
  int factory_calls = 0;
  bool give_command = false;
  bool fail = false;
  // The lambda captures the flags by reference, so setting them between requests changes what the
  // next factory call does.
  SandboxedWorkspaceRuntime runtime(std::make_shared<FakeBackend>(),
                                    {.primitive_factory = [&]() -> PrimitivePair {
                                      ++factory_calls;
                                      if (fail) throw std::runtime_error("sandbox library missing");
                                      // A pair with an empty half is handed to the caller as it
                                      // is; it is not an error, but it is not treated as final
                                      // either.
                                      PrimitivePair pair{&no_write, {}};
                                      if (give_command) pair.second = &no_command;
                                      return pair;
                                    }});
  auto pair = runtime.primitives();
  EXPECT_TRUE(pair.first);
  EXPECT_FALSE(pair.second);
  fail = true;
  EXPECT_THROW(runtime.primitives(), std::runtime_error);  // asked again: one was empty
  // The failure left the fields as they were.
  EXPECT_TRUE(detail::RuntimeAccess::state(runtime)->write_primitive);
  EXPECT_FALSE(detail::RuntimeAccess::state(runtime)->command_primitive);
  fail = false;
  give_command = true;
  pair = runtime.primitives();
  EXPECT_TRUE(pair.first && pair.second);
  // The returned pair is dropped: this call is made for the counter checked next.
  runtime.primitives();
  EXPECT_EQ(factory_calls, 3);
}

TEST(WorkspaceRuntime, BackendNameIsReadAnewAndNoneForAFactory) {
  auto backend = std::make_shared<FakeBackend>();
  SandboxedWorkspaceRuntime with_object(backend);
  EXPECT_EQ(with_object.backend_name(), "fake");
  // Renaming after construction shows that the runtime asks the backend at each call and keeps no
  // copy of the name.
  backend->name = "renamed";
  EXPECT_EQ(with_object.backend_name(), "renamed");

  int factory_calls = 0;
  // The explicit BackendFactory selects the constructor that takes a factory. Learning the name
  // would mean building a backend, so the runtime answers nullopt and leaves the factory alone.
  SandboxedWorkspaceRuntime with_factory(SandboxedWorkspaceRuntime::BackendFactory([&] {
    ++factory_calls;
    return backend;
  }));
  EXPECT_EQ(with_factory.backend_name(), std::nullopt);
  EXPECT_EQ(factory_calls, 0);
}

TEST(WorkspaceRuntime, OwnerIsStableWithinARuntimeAndDistinctBetweenRuntimes) {
  SandboxedWorkspaceRuntime a(std::make_shared<FakeBackend>());
  SandboxedWorkspaceRuntime b(std::make_shared<FakeBackend>());
  EXPECT_EQ(a.owner(), a.owner());
  EXPECT_NE(a.owner(), b.owner());
  // Owners are compared by pointer, so a freshly allocated char is enough to be distinct from the
  // others. An owner passed in comes back unchanged; the runtime's own is used when none is given.
  const RunOwner run = std::make_shared<char>();
  EXPECT_EQ(a.owner(run), run);
}

TEST(WorkspaceRuntime, StepBudgetIsTheSmallerOfPolicyTimeoutAndTimeLeft) {
  // Read once for the whole table, so a little more time has passed when a row is evaluated; the
  // checks below allow for it.
  const double now = monotonic_seconds();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double policy_timeout;
    double remaining;
    double started_ago;
    double expected;  // NaN: times out
    std::string why;
  };
  // With 5 s remaining and a start 1 s ago, 5 - 1 = 4 is left, which is below the policy's 20, so
  // the step gets 4. With a start 10 s ago, 5 - 10 = -5 is raised to 0, and a budget of 0 throws
  // the timeout error. A NaN remaining time counts as 0 too.
  const Case cases[] = {
      {20.0, 50.0, 0.0, 20.0, "the policy bounds each step"},
      {20.0, 5.0, 1.0, 4.0, "the time left, less the time since the call began"},
      {20.0, 20.0, 0.0, 20.0, "equal values"},
      {20.0, 0.0, 0.0, nan, "nothing left"},
      {20.0, 5.0, 10.0, nan, "ran out: never negative"},
      {20.0, nan, 0.0, nan, "NaN time left"},
  };
  for (const auto& c : cases) {
    const detail::CallScope scope{.policy = WorkspacePolicy({.command_timeout_seconds = c.policy_timeout}),
                                  .started = now - c.started_ago,
                                  .remaining_timeout = c.remaining};
    // NaN >= 0 is false, so this also proves that remaining() turned a NaN into a plain number.
    EXPECT_GE(scope.remaining(), 0.0) << c.why;
    if (std::isnan(c.expected)) {
      EXPECT_EQ(scope.remaining(), 0.0) << c.why;
      expect_execution_error([&] { SandboxedWorkspaceRuntime::timeout(scope); }, "workspace_command_timeout",
                             "The workspace operation timed out.");
    } else {
      // Passing time can only shrink the budget. It may therefore fall short of the expected value
      // by up to half a second on a slow machine, but may not exceed it.
      EXPECT_NEAR(SandboxedWorkspaceRuntime::timeout(scope), c.expected, 0.5) << c.why;
      EXPECT_LE(SandboxedWorkspaceRuntime::timeout(scope), c.expected) << c.why;
    }
  }
}

TEST(WorkspaceRuntime, CallPoliciesMustStayWithinTheCeiling) {
  const WorkspacePolicy ceiling({.max_files = 10, .max_total_bytes = 1000, .max_file_bytes = 100,
                                 .command_timeout_seconds = 10, .max_command_output_bytes = 500,
                                 .environment_allowlist = {"HOME", "PATH"}});
  struct Case {
    WorkspacePolicy::Fields call;
    bool allowed;
    std::string why;
  };
  // Equal limits are within the ceiling, and the allowlist is compared as a set, so its order does
  // not matter.
  const WorkspacePolicy::Fields equal{.max_files = 10, .max_total_bytes = 1000, .max_file_bytes = 100,
                                      .command_timeout_seconds = 10.0, .max_command_output_bytes = 500,
                                      .environment_allowlist = {"PATH", "HOME"}};
  // Applies the change to a copy of the equal limits, so a refused row exceeds the ceiling in one
  // respect only. The row with HOME and USER shows that a single unlisted name is enough.
  auto changed = [&](auto change) {
    WorkspacePolicy::Fields fields = equal;
    change(fields);
    return fields;
  };
  const Case cases[] = {
      {equal, true, "equal values, allowlist in another order"},
      {changed([](auto& f) { f.max_files = 11; }), false, "max_files"},
      {changed([](auto& f) { f.max_total_bytes = 1001; }), false, "max_total_bytes"},
      {changed([](auto& f) { f.max_file_bytes = 101; }), false, "max_file_bytes"},
      {changed([](auto& f) { f.command_timeout_seconds = 10.5; }), false, "command_timeout_seconds"},
      {changed([](auto& f) { f.max_command_output_bytes = 501; }), false, "max_command_output_bytes"},
      {changed([](auto& f) { f.environment_allowlist = {"HOME", "USER"}; }), false, "a name beyond the ceiling"},
      {changed([](auto& f) { f.environment_allowlist = {}; f.max_files = 1; }), true, "less is fine"},
  };
  SandboxedWorkspaceRuntime bounded(std::make_shared<FakeBackend>(), {.policy = ceiling});
  SandboxedWorkspaceRuntime unbounded(std::make_shared<FakeBackend>());
  for (const auto& c : cases) {
    const WorkspacePolicy call(c.call);
    // A runtime built without a policy has no ceiling, so it accepts even the rows that the
    // bounded one refuses.
    EXPECT_NO_THROW(unbounded.check_policy_ceiling(call)) << c.why;
    if (c.allowed) {
      EXPECT_NO_THROW(bounded.check_policy_ceiling(call)) << c.why;
    } else {
      expect_execution_error([&] { bounded.check_policy_ceiling(call); }, "workspace_policy_denied",
                             "Workspace policy exceeds composition bounds.");
    }
  }
  // The checks compare against the stored policy without altering it, and a missing policy is
  // reported as nullopt, not as a default one.
  EXPECT_EQ(bounded.policy(), ceiling);
  EXPECT_EQ(unbounded.policy(), std::nullopt);
}

TEST(WorkspaceRuntime, NoSessionBeforePreparation) {
  SandboxedWorkspaceRuntime runtime(std::make_shared<FakeBackend>());
  // A missing session is an error and not a null return, so callers need not test the result.
  expect_execution_error([&] { runtime.require_session(); }, "workspace_unavailable",
                         "The workspace has not been prepared.");
}

}  // namespace
}  // namespace quor_skill::workspace
