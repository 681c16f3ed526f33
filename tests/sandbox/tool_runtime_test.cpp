// WorkspaceToolRuntime: the descriptors it serves, its context checks,
// receipts and provenance, over real sandboxes of both kinds.
#include "quor_skill/workspace/tool_runtime.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/capturing_sink.hpp"
#include "common/temp_tree.hpp"
#include "quor_skill/support/async_event.hpp"
#include "executor/engine/validation.hpp"
#include "quor_skill/loader/local.hpp"
#include "sandbox/fixture.hpp"
#include "workspace/descriptors.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::testing {
namespace {

using executor::contracts::ToolCallData;
using executor::contracts::ToolContext;
using executor::contracts::ToolReceiptData;
using workspace::SandboxedWorkspaceRuntime;
using workspace::WorkspaceExecutionError;
using workspace::WorkspacePolicy;
using workspace::detail::RuntimeAccess;
using workspace::WorkspaceToolRuntime;

constexpr const char* SKILL_MD =
    "---\n"
    "name: my-skill\n"
    "description: Turns notes into a report.\n"
    "---\n"
    "# Report\n";

// Every call carries the request id req-1, even when a test uses another id in the context. The
// receipts and sessions follow the context, so the two may differ here.
ToolCallData call(const std::string& capability_id, Json arguments = Json::object()) {
  return ToolCallData{.call_id = "call-1",
                      .capability_id = capability_id,
                      .name = "tool",
                      .arguments = std::move(arguments),
                      .request_id = "req-1",
                      .turn = 1};
}

// A listing with complete arguments, for tests that must reach the operation. Tests that end
// before the arguments are looked at pass an empty object instead.
ToolCallData list_root() { return call("workspace.list@1", Json::parse(R"({"path": "."})")); }

// The policy travels as JSON and is parsed by the runtime, so a test can hand over one that
// WorkspacePolicy would refuse.
ToolContext context(const std::string& request_id = "req-1", double remaining = 60.0,
                    executor::contracts::RunOwner owner = nullptr, Json policy = WorkspacePolicy().to_mapping()) {
  return ToolContext(request_id, std::move(policy), remaining, nullptr, std::move(owner));
}

// The single post lets the spawning coroutine reach its co_await first. A signal emitted while no
// handler sits in the slot is lost, so firing at once would cancel nothing.
asio::awaitable<void> emit_after_one_turn(std::shared_ptr<asio::cancellation_signal> signal) {
  auto turn = asio::post(asio::use_awaitable);
  co_await std::move(turn);
  // Terminal is the type that a coroutine started with co_spawn reacts to by default.
  signal->emit(asio::cancellation_type::terminal);
}

// Waits for the command wrapper to be entered, so the cancellation falls into a running operation
// and not into the preparation.
asio::awaitable<void> emit_when_set(std::shared_ptr<AsyncEvent> event, std::shared_ptr<asio::cancellation_signal> signal) {
  auto wait = event->wait();
  co_await std::move(wait);
  signal->emit(asio::cancellation_type::terminal);
}

// Runs the tool layer over a real execution runtime whose command primitive is wrapped by Hooks.
// execute() notes each run and drives one call to its receipt. The bound skill has two resources,
// so the first accepted call of a run also stages and hashes them. Tests that build their own tool
// runtime have to clean up after themselves.
class ToolRuntime : public ::testing::TestWithParam<SandboxKind> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxKind::BUBBLEWRAP) QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    io_.emplace();
    write_file(tmp_.path("skills/my-skill/SKILL.md"), SKILL_MD);
    write_file(tmp_.path("skills/my-skill/assets/data.txt"), "payload");
    // The 200 bytes are well over the 80-byte output bound that the truncation test sets.
    write_file(tmp_.path("skills/my-skill/assets/long.txt"), std::string(200, 'l'));
    skill_ = loader::LocalSkillProvider().load_sync({.source = "file://" + tmp_.path("skills"), .ref = "my-skill"});
    backend_ = std::make_shared<CountingBackend>(make_backend(GetParam()));
    auto [write, command] = workspace::public_quor_sandbox_primitives();
    // A local copy, so the wrappers share the hooks with the test and do not depend on the
    // fixture.
    auto hooks = hooks_;
    workspace::RuntimeOptions options;
    options.write_primitive = [hooks, write](workspace::Transport transport,
                                             workspace::WriteArgs args) -> asio::awaitable<Json> {
      auto op = write(transport, args);
      co_return co_await std::move(op);
    };
    options.command_primitive = [hooks, command](workspace::Transport transport, std::vector<std::string> argv,
                                                 workspace::CommandArgs args) -> asio::awaitable<Json> {
      // The flag is read for each command, so a test can stage at normal speed and slow down only
      // what follows.
      if (hooks->slow_commands) argv = {"python3", "-c", "import time; time.sleep(60)"};
      // The event is looked up at this moment, so a test may put in a fresh one between two calls.
      hooks->command_entered->set();
      auto op = command(transport, std::move(argv), std::move(args));
      Json result = co_await std::move(op);
      // Runs when the command is done but before the runtime sees the result. A command that
      // throws or is cancelled skips it.
      if (hooks->after_command) hooks->after_command();
      co_return result;
    };
    execution_ = std::make_shared<SandboxedWorkspaceRuntime>(backend_, std::move(options));
    // The tool runtime is bound to the skill from the start. Other tests build a second one over
    // the same execution_.
    tools_ = std::make_shared<WorkspaceToolRuntime>(execution_, skill_);
  }
  void TearDown() override {
    if (tools_) {
      // A run is listed once for each execute(), so its cleanup can be repeated, and even the
      // refused empty id is listed. Errors are not caught here, so cleanup has to accept both.
      for (const auto& [id, owner] : runs_) {
        auto op = tools_->cleanup(id, owner);
        run_on(*io_, std::move(op));
      }
    }
    for (const auto& sandbox : backend_->sandboxes) {
      if (auto own = std::dynamic_pointer_cast<workspace::PrimitiveSandbox>(sandbox)) run_on(*io_, own->teardown());
    }
    tools_.reset();
    execution_.reset();
    backend_.reset();
    io_.reset();
  }

  ToolReceiptData execute(ToolCallData c, ToolContext ctx) {
    // Read from the context before the next line moves it away, and noted before the call so that
    // a failing run is cleaned up too.
    runs_.emplace_back(ctx.request_id, ctx.run_owner);
    return run_on(*io_, tools_->execute(std::move(c), std::move(ctx)));
  }

  struct Hooks {
    bool slow_commands = false;
    // A fresh event can replace this one, which matters because an event that staging has set
    // stays set.
    std::shared_ptr<AsyncEvent> command_entered = std::make_shared<AsyncEvent>();
    std::function<void()> after_command;
  };

  TempDir tmp_{"quor-tools"};
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  std::optional<asio::io_context> io_;
  std::shared_ptr<const loader::SkillDocumentData> skill_;
  std::shared_ptr<CountingBackend> backend_;
  std::shared_ptr<SandboxedWorkspaceRuntime> execution_;
  std::shared_ptr<WorkspaceToolRuntime> tools_;
  std::vector<std::pair<std::string, executor::contracts::RunOwner>> runs_;
};

TEST_P(ToolRuntime, ServesIndependentDescriptorsAndProjections) {
  // The result belongs to the caller. The test changes a nested field and a top-level one, then
  // asks again, and finds both unchanged in the new copy.
  auto read = tools_->capability("workspace.read@1");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, workspace::detail::builtin_descriptors().at("workspace.read@1"));
  (*read)["input_schema"]["properties"]["path"]["type"] = "integer";
  (*read)["name"] = "changed";
  EXPECT_EQ(tools_->capability("workspace.read@1")->at("name"), "workspace_read");
  EXPECT_EQ(tools_->capability("workspace.read@1")->at("input_schema")["properties"]["path"]["type"], "string");
  EXPECT_FALSE(tools_->capability("caller.tool@1"));

  // The ids are asked for with write first and with one unknown id. The result has list first and
  // leaves the unknown id out without an error, so the order does not follow the request.
  Json schemas = tools_->schemas({"workspace.write@1", "workspace.list@1", "caller.tool@1"});
  std::vector<std::string> ids;
  for (const auto& [id, projection] : schemas.items()) {
    ids.push_back(id);
    std::vector<std::string> keys;
    for (const auto& [key, value] : projection.items()) keys.push_back(key);
    // The key order is part of the check. It is not alphabetical, so the JSON type must keep the
    // order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"capability_id", "name", "input_schema", "output_schema",
                                              "schema_sha256"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace.list@1", "workspace.write@1"}));
  EXPECT_EQ(tools_->schemas({}), Json::object());
  // No identity is offered even for a read, so callers cannot treat a repeated call as the same
  // one.
  for (const char* id : {"workspace.write@1", "workspace.execute_command@1", "workspace.read@1"}) {
    EXPECT_FALSE(tools_->idempotency_identity(call(id)));
  }
  for (const auto& [id, descriptor] : workspace::detail::builtin_descriptors().items()) {
    EXPECT_EQ(id.rfind("workspace.", 0), 0u);
  }
}

TEST_P(ToolRuntime, RefusesBadContextsWithoutASandbox) {
  ToolReceiptData empty = execute(call("workspace.list@1"), context(""));
  EXPECT_FALSE(empty.success);
  // The call itself says req-1, so the empty value shows that the receipt takes its id from the
  // context.
  EXPECT_EQ(empty.request_id, "");
  EXPECT_EQ(empty.error->code, "workspace_policy_denied");
  EXPECT_EQ(empty.error->message, "Workspace tool context is invalid.");
  EXPECT_FALSE(empty.error->retryable);
  // NaN and infinity are the traps here. Every comparison with NaN is false, so a test for "not
  // above zero" written as budget <= 0 would let it through, and infinity would pass as a very
  // long budget.
  for (double budget : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    ToolReceiptData late = execute(call("workspace.list@1"), context("req-1", budget));
    EXPECT_EQ(late.error->code, "workspace_command_timeout") << budget;
    EXPECT_EQ(late.error->message, "The workspace operation timed out.");
    // Running out of time may be retried, while an invalid context or policy may not.
    EXPECT_TRUE(late.error->retryable);
    EXPECT_FALSE(late.output_truncated);
    EXPECT_TRUE(late.output.is_null());
    EXPECT_TRUE(late.provenance["workspace_id"].is_null());
  }
  // A policy the executor accepts but the workspace does not.
  Json policy = WorkspacePolicy().to_mapping();
  // Within the bounds of the executor's check but over those of the workspace. The runtime
  // therefore has to check the policy again and turn the refusal into a receipt.
  policy["max_command_output_bytes"] = 20000000;
  EXPECT_TRUE(executor::engine::valid_workspace_policy(policy));
  ToolReceiptData denied = execute(call("workspace.list@1"), context("req-1", 60.0, nullptr, policy));
  EXPECT_EQ(denied.error->code, "workspace_policy_denied");
  EXPECT_EQ(denied.error->message, "Workspace policy exceeds supported bounds.");
  // Covers all the calls above: each was refused before a sandbox was created.
  EXPECT_EQ(backend_->creations, 0);

  Json accented = WorkspacePolicy().to_mapping();
  accented["environment_allowlist"] = Json::array({"\xc3\x89T\xc3\x89"});
  // The reverse case: the executor refuses a non-ASCII variable name that the workspace accepts.
  // Neither check contains the other, so passing one says nothing about the other.
  EXPECT_FALSE(executor::engine::valid_workspace_policy(accented));
  EXPECT_NO_THROW(WorkspacePolicy::from_mapping(accented));
}

TEST_P(ToolRuntime, AnUnboundRuntimeIsNotReady) {
  auto unbound = std::make_shared<WorkspaceToolRuntime>(execution_);
  EXPECT_FALSE(unbound->skill());
  // Driven directly and not through execute(), since the call stops before any session exists and
  // leaves nothing to clean up.
  ToolReceiptData receipt = run_on(*io_, unbound->execute(call("workspace.list@1"), context()));
  EXPECT_EQ(receipt.error->code, "workspace_not_ready");
  EXPECT_EQ(receipt.error->message, "No Skill document is bound to the runtime.");
  EXPECT_FALSE(receipt.error->retryable);
  // Compares the whole text, so the key order and the explicit null count as well. The backend
  // name is already present because execution_ was given a backend and not a factory.
  EXPECT_EQ(receipt.provenance.dump(),
            R"({"skill_ref":"quor-skill","source_kind":"builtin_workspace","source_id":"quor-skill.workspace",)"
            R"("workspace_id":null,"sandbox_backend":")" + backend_->backend_name() + "\"}");
  EXPECT_EQ(backend_->creations, 0);
}

TEST_P(ToolRuntime, AnUnknownCapabilityFailsAfterThePreparation) {
  ToolReceiptData receipt = execute(call("workspace.delete@1"), context());
  EXPECT_EQ(receipt.error->code, "capability_input_invalid");
  EXPECT_EQ(receipt.error->message, "Unsupported workspace tool arguments.");
  EXPECT_FALSE(receipt.error->retryable);
  // One sandbox was created for an id that does not exist, so the capability is looked up only
  // after the session has been prepared.
  EXPECT_EQ(backend_->creations, 1);
  EXPECT_GE(receipt.duration_ms, 0.0);
  EXPECT_EQ(receipt.call_id, "call-1");
  EXPECT_EQ(receipt.capability_id, "workspace.delete@1");
  EXPECT_EQ(receipt.name, "tool");

  // A context failure while that session stands is still a failed receipt.
  ToolReceiptData other = execute(call("workspace.list@1"), context("", 60.0));
  EXPECT_FALSE(other.success);
  // The id stays null although req-1 still has a session, so a refused call does not borrow the
  // workspace of another run.
  EXPECT_TRUE(other.provenance["workspace_id"].is_null());
}

TEST_P(ToolRuntime, BindsOneDocumentInstanceForLife) {
  auto tools = std::make_shared<WorkspaceToolRuntime>(execution_);
  tools->bind_skill(skill_);
  // Binding the same instance again is accepted and changes nothing.
  tools->bind_skill(skill_);
  // Equal in content but a different object. The refusal below shows that instances are compared,
  // not contents.
  auto equal = std::make_shared<loader::SkillDocumentData>(*skill_);
  try {
    tools->bind_skill(equal);
    ADD_FAILURE() << "bound a second document";
  } catch (const WorkspaceExecutionError& error) {
    EXPECT_EQ(error.code, "workspace_busy");
    EXPECT_EQ(error.message, "The workspace is already bound to another run.");
  }
  // The refused attempt leaves the first binding in place.
  EXPECT_EQ(tools->skill(), skill_);
}

TEST_P(ToolRuntime, TheBackendNameAppearsOnceTheFactoryRan) {
  auto backend = make_backend(GetParam());
  auto lazy = workspace::lazy_workspace_tool_runtime([backend] { return backend; }, {.skill = skill_});
  // The empty request id is refused before the backend is needed, so the factory has not run and
  // there is no name to report.
  ToolReceiptData before = run_on(*io_, lazy->execute(call("workspace.list@1"), context("")));
  EXPECT_TRUE(before.provenance["sandbox_backend"].is_null());
  // The unknown capability is enough here, because the preparation comes first and runs the
  // factory.
  ToolReceiptData after = run_on(*io_, lazy->execute(call("workspace.delete@1"), context("req-7")));
  EXPECT_EQ(after.provenance["sandbox_backend"], backend->backend_name());
  // This runtime is not the fixture's tools_, so TearDown does not know its run, and its sandbox
  // is not in backend_ either.
  auto cleanup = lazy->cleanup("req-7", nullptr);
  run_on(*io_, std::move(cleanup));
}

TEST_P(ToolRuntime, CancellingDuringPreparationEndsWithTheCancellation) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto body = [this, signal]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto op = tools_->execute(call("workspace.list@1"), context());
    // Binding the slot is what lets the signal reach the tool call. The call does not start until
    // running is awaited below.
    auto running = asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    // Spawned before the wait, because the body is suspended from then on and could not start the
    // canceller itself.
    asio::co_spawn(ex, emit_after_one_turn(signal), asio::detached);
    try {
      co_await std::move(running);
    } catch (const asio::system_error& error) {
      // A cancelled call must end in the abort error. A receipt, even a failed one, would make the
      // test return false.
      co_return error.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  // Noted by hand because the body calls the tool runtime directly, and a sandbox may already
  // exist when the cancellation comes.
  runs_.emplace_back("req-1", nullptr);
  EXPECT_TRUE(run_on(*io_, body()));
}

TEST_P(ToolRuntime, FlagsTruncationOnlyForASuccessfulTruncatedResult) {
  // An output bound that the metadata scripts fit in but the file does not.
  Json bounded = WorkspacePolicy(WorkspacePolicy::Fields{.max_command_output_bytes = 80}).to_mapping();
  // The 200 bytes of the file do not fit into 80, so the read succeeds with a cut output. All
  // three calls use the same bound, because a session refuses a policy that changes during its
  // run.
  ToolReceiptData read = execute(call("workspace.read@1", Json::parse(R"({"path": "assets/long.txt"})")),
                                 context("req-1", 60.0, nullptr, bounded));
  // The streamed part is evaluated only if the assertion fails, so reading error is no problem for
  // a successful receipt.
  ASSERT_TRUE(read.success) << read.error->code << " " << read.error->message;
  EXPECT_EQ(read.output["truncated"], true);
  EXPECT_TRUE(read.output_truncated);
  EXPECT_EQ(read.provenance["workspace_id"], "req-1");
  ToolReceiptData write = execute(call("workspace.write@1", Json::parse(R"({"path": "a.txt", "content": "x"})")),
                                  context("req-1", 60.0, nullptr, bounded));
  ASSERT_TRUE(write.success) << write.error->message;
  EXPECT_FALSE(write.output_truncated);
  ToolReceiptData missing = execute(call("workspace.read@1", Json::parse(R"({"path": "nothing.txt"})")),
                                    context("req-1", 60.0, nullptr, bounded));
  // A failed read has no output that could be cut, so the flag stays false even under the small
  // bound.
  EXPECT_FALSE(missing.success);
  EXPECT_FALSE(missing.output_truncated);
}

TEST_P(ToolRuntime, NamesTheDefaultWorkspaceWhenTheSessionIsNoLongerCurrent) {
  // The first listing stages the session without the hook, so only the second one loses it.
  ASSERT_TRUE(execute(list_root(), context()).success);
  // Scripted: the session goes away while the next listing runs.
  std::weak_ptr<workspace::detail::RuntimeState> state = RuntimeAccess::state(*execution_);  // the state holds the hook
  hooks_->after_command = [state] {
    // Takes the session out of the state while the listing is still using it. The listing must
    // finish all the same. Cleanup can no longer find this session, so its sandbox is left for
    // TearDown to close through the backend's list.
    if (auto held = state.lock()) held->session.reset();
  };
  ToolReceiptData listed = execute(list_root(), context());
  ASSERT_TRUE(listed.success) << listed.error->message;
  // With the session gone the receipt gives the default name. Had it still been current, the value
  // would be req-1.
  EXPECT_EQ(listed.provenance["workspace_id"], "workspace");
}

TEST_P(ToolRuntime, AnUnexpectedFailureIsLoggedOnceAndNotRevealed) {
  // A primitive factory that fails with an ordinary error, reached by the
  // listing of a skill without resources (staging needs no primitive).
  auto bare = std::make_shared<loader::SkillDocumentData>(*skill_);
  // Staging hashes each resource with a command and would already need the primitives. With an
  // empty list the factory is first asked for by the listing itself.
  bare->resources.clear();
  workspace::RuntimeOptions options;
  options.primitive_factory = []() -> workspace::PrimitivePair {
    throw std::runtime_error("library detail that must stay private");
  };
  // Shares backend_ with the fixture, so the sandbox made here also appears in the list that
  // TearDown walks.
  auto execution = std::make_shared<SandboxedWorkspaceRuntime>(backend_, std::move(options));
  WorkspaceToolRuntime tools(execution, bare);
  auto sink = CapturingSink::attach("quor_skill.workspace.runtime");
  ToolReceiptData receipt = run_on(*io_, tools.execute(list_root(), context("req-5")));
  EXPECT_FALSE(receipt.success);
  EXPECT_EQ(receipt.error->code, "workspace_operation_failed");
  EXPECT_EQ(receipt.error->message, "The workspace operation failed.");
  // Searches the complete receipt as it would be sent, so the detail cannot slip out through a
  // field that the checks above do not look at.
  EXPECT_EQ(receipt.to_wire().dump().find("private"), std::string::npos);
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].level, spdlog::level::err);
  EXPECT_NE(sink->records()[0].message.find("Workspace operation failed for request req-5"), std::string::npos);
  // The detail is kept in the log together with the request id, which is how a general receipt can
  // be traced to its cause.
  EXPECT_NE(sink->records()[0].message.find("library detail that must stay private"), std::string::npos);
  // These tools are local to the test, so their run has to be cleaned up here.
  auto cleanup = tools.cleanup("req-5", nullptr);
  run_on(*io_, std::move(cleanup));
}

TEST_P(ToolRuntime, CancellingDuringAnOperationEndsWithTheCancellation) {
  // Staging has to be over before the commands are slowed down, or the cancellation would fall
  // into a hash command of the preparation. This call also notes req-1 for TearDown, so the body
  // below need not.
  ASSERT_TRUE(execute(list_root(), context()).success);  // staged
  hooks_->slow_commands = true;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The staging commands have already set the old event. Without a new one the canceller would
  // fire at once and not wait for the command under test.
  auto entered = hooks_->command_entered = std::make_shared<AsyncEvent>();
  auto body = [this, signal, entered]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // The command would end at once, but the wrapper replaces it with the long sleep, so there is
    // a running process to cancel.
    auto op = tools_->execute(call("workspace.execute_command@1", Json::parse(R"({"argv": ["true"], "cwd": "."})")),
                              context());
    auto running = asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    asio::co_spawn(ex, emit_when_set(entered, signal), asio::detached);
    try {
      ToolReceiptData receipt = co_await std::move(running);
      // Any receipt is a failure here, and its text is printed to show what the runtime answered
      // in place of the cancellation.
      ADD_FAILURE() << "a receipt: " << receipt.to_wire().dump();
    } catch (const asio::system_error& error) {
      co_return error.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  EXPECT_TRUE(run_on(*io_, body()));
}

// Both kinds go through the same expectations, so a receipt must not depend on the kind of sandbox
// beyond the backend name.
INSTANTIATE_TEST_SUITE_P(Sandboxes, ToolRuntime, ::testing::Values(SandboxKind::BUBBLEWRAP, SandboxKind::PLAIN),
                         kind_name);

}  // namespace
}  // namespace quor_skill::testing
