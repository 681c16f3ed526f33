/*
 * Covers the ways a failing tool call can end: as a fixed failure receipt, or as an exception that
 * reaches the caller. The first tests build failure receipts directly from a call, a request and
 * an optional descriptor. The others drive execute_tool on an io_context through a shared fixture,
 * with scripted handlers that throw, finish late or set the token. A handler's own failure becomes
 * a receipt, whereas a passed deadline or a token set during the call is thrown, and a passed
 * deadline wins even over a handler that failed.
 */
#include "executor/engine/tool_execution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quor_skill::executor::engine {
namespace {

contracts::SkillRunRequestData request() {
  return contracts::SkillRunRequestData{.request_id = "r1", .query = "q", .skill_ref = "demo", .allowed_tools = {}};
}

// The capability id doubles as the expected source id wherever a descriptor gives no usable one.
contracts::ToolCallData call() {
  return contracts::ToolCallData{.call_id = "c1", .capability_id = "caller.echo@1", .name = "echo"};
}

// Kind and id fall back separately: an unknown kind becomes "caller" but keeps the id srv-1, while
// an empty, absent or non-string id becomes the call's capability id and keeps the kind mcp. With
// no source object to read, both fall back.
TEST(FailureReceipt, DerivesASafeSourceFromAnyDescriptor) {
  struct Case {
    std::optional<Json> descriptor;
    const char* kind;
    const char* id;
    const char* why;
  } cases[] = {
      {Json::parse(R"({"source":{"kind":"mcp","id":"srv-1"}})"), "mcp", "srv-1", "a known kind and an id"},
      {Json::parse(R"({"source":{"kind":"builtin_workspace","id":"ws"}})"), "builtin_workspace", "ws", "built-in"},
      {Json::parse(R"({"source":{"kind":"MCP","id":"srv-1"}})"), "caller", "srv-1", "kinds are exact: capitals"},
      {Json::parse(R"({"source":{"kind":"plugin","id":"srv-1"}})"), "caller", "srv-1", "another word"},
      {Json::parse(R"({"source":{"kind":"","id":"srv-1"}})"), "caller", "srv-1", "the empty kind"},
      {Json::parse(R"({"source":{"kind":3,"id":"srv-1"}})"), "caller", "srv-1", "a kind that is a number"},
      {Json::parse(R"({"source":{"kind":null,"id":"srv-1"}})"), "caller", "srv-1", "a null kind"},
      {Json::parse(R"({"source":{"kind":"mcp","id":""}})"), "mcp", "caller.echo@1", "an empty id"},
      {Json::parse(R"({"source":{"kind":"mcp"}})"), "mcp", "caller.echo@1", "an absent id"},
      {Json::parse(R"({"source":{"kind":"mcp","id":7}})"), "mcp", "caller.echo@1", "an id that is a number"},
      {std::nullopt, "caller", "caller.echo@1", "no descriptor"},
      {Json::parse(R"([1,2])"), "caller", "caller.echo@1", "a descriptor that is not an object"},
      {Json::parse(R"({"source":"mcp"})"), "caller", "caller.echo@1", "a source that is a string"},
      {Json::parse(R"({})"), "caller", "caller.echo@1", "a descriptor without a source"},
  };
  const contracts::SkillError error{"tool_failed", "The capability handler failed.", true};
  for (const Case& c : cases) {
    // The pointer refers into the table row, which outlives the call; a null pointer stands for
    // having no descriptor at all.
    const contracts::ToolReceiptData receipt =
        failure_receipt(call(), request(), c.descriptor ? &*c.descriptor : nullptr, error);
    // Kind and id are pasted in without JSON escaping, so a new row must not use quotes or
    // backslashes in them.
    const Json expected_provenance = Json::parse(std::string(R"({"skill_ref":"demo","source_kind":")") + c.kind +
                                                 R"(","source_id":")" + c.id +
                                                 R"(","workspace_id":null,"sandbox_backend":null})");
    EXPECT_EQ(receipt.provenance, expected_provenance) << c.why << " (keys and their order)";
  }
}

TEST(FailureReceipt, CarriesTheCallsIdentityAndTheErrorUnchanged) {
  // The false flag and the non-empty details differ from the error used in the descriptor table,
  // so a receipt that filled in fixed values instead of copying the error would fail here.
  const contracts::SkillError error{"capability_output_invalid", "The tool receipt could not be validated.", false,
                                    Json{{"k", 1}}};
  const contracts::ToolReceiptData receipt = failure_receipt(call(), request(), nullptr, error);
  EXPECT_EQ(receipt.request_id, "r1");
  EXPECT_EQ(receipt.call_id, "c1");
  EXPECT_EQ(receipt.capability_id, "caller.echo@1");
  EXPECT_EQ(receipt.name, "echo");
  EXPECT_FALSE(receipt.success);
  EXPECT_TRUE(receipt.output.is_null());
  EXPECT_EQ(receipt.error, error);
  EXPECT_EQ(receipt.duration_ms, 0.0);
  EXPECT_FALSE(receipt.output_truncated);
}

}  // namespace
}  // namespace quor_skill::executor::engine

#include <asio/io_context.hpp>

#include "executor/run_fixtures.hpp"
#include "support/clock.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace testing;

// Suspends once before throwing, so the exception arises while the handler is being awaited and
// not while it is being called.
asio::awaitable<ToolReceiptData> throwing_handler() {
  co_await yield_once();
  throw std::runtime_error("handler exploded");
}

// Sets the event before sleeping, so a token tied to it becomes set while the handler is still 20
// ms away from its receipt. A null event skips that step and leaves a plain slow handler.
asio::awaitable<ToolReceiptData> receipt_after(ToolReceiptData receipt, std::shared_ptr<AsyncEvent> set_first) {
  if (set_first) set_first->set();
  co_await sleep_for(std::chrono::milliseconds(20));
  co_return receipt;
}

// Inputs for one execute_tool call, which a test adjusts before run(). The coroutine works on
// these members and passes a pointer to descriptor, so the object must stay alive until the run
// has completed. The token starts out null, and started is read at construction, so time spent
// before run() counts against the timeout.
struct Execution {
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
  SkillRunRequestData request = run_request();
  ToolCallData call = [] {
    ToolCallData call = tool_call("c1");
    call.request_id = "r1";
    call.turn = 1;
    return call;
  }();
  Json descriptor = caller_descriptor("read");
  std::shared_ptr<contracts::CancellationTokenProtocol> token;
  double started = monotonic_seconds();

  asio::awaitable<ToolReceiptData> run() {
    ToolContext context(request.request_id, request.workspace_policy, 1.0, token, std::make_shared<char>());
    auto executing = execute_tool(tools, call, started, request, std::move(context), &descriptor);
    co_return co_await std::move(executing);
  }
};

// The handlers fail at three points: after a suspension, in the call itself before any awaitable
// exists, and by returning an empty awaitable that has no coroutine behind it. The whole receipt
// is compared, so the text "handler exploded" must not show up in it.
TEST(ExecuteTool, AnyFailureOfTheHandlerBecomesTheFixedFailureReceipt) {
  std::vector<ScriptedTools::Handler> handlers = {
      [](const ToolCallData&, const ToolContext&) { return throwing_handler(); },
      [](const ToolCallData&, const ToolContext&) -> asio::awaitable<ToolReceiptData> {
        throw std::runtime_error("thrown when called");
      },
      [](const ToolCallData&, const ToolContext&) { return asio::awaitable<ToolReceiptData>{}; },
  };
  for (auto& handler : handlers) {
    asio::io_context io;
    Execution execution;
    execution.tools->handler = handler;
    const ToolReceiptData receipt = run_until_complete(io, execution.run());
    EXPECT_EQ(receipt, failure_receipt(execution.call, execution.request, &execution.descriptor,
                                       SkillError{"tool_failed", "The capability handler failed.", true}));
  }
}

TEST(ExecuteTool, DeadlinesAndTokens) {
  {
    // A receipt returned after the deadline, and a failure converted after it.
    for (bool fails : {false, true}) {
      asio::io_context io;
      Execution execution;
      execution.request.limits.timeout_seconds = 0.01;
      const ToolReceiptData ok = ok_receipt(execution.call, "demo", Json::object());
      execution.tools->handler = [ok, fails](const ToolCallData&, const ToolContext&) {
        return fails ? throwing_handler() : receipt_now(ok);
      };
      // Moves the start back by the full 0.01 s timeout, so the budget is used up by the time the
      // call begins. Neither the good receipt nor the failure receipt may then be returned.
      execution.started = monotonic_seconds() - 0.01;
      EXPECT_THROW(run_until_complete(io, execution.run()), DeadlineExpired) << fails;
    }
  }
  {
    // Still running at the budget.
    asio::io_context io;
    Execution execution;
    // The handler needs 20 ms and the budget is 5 ms, so the deadline falls while the handler is
    // asleep.
    execution.request.limits.timeout_seconds = 0.005;
    const ToolReceiptData ok = ok_receipt(execution.call, "demo", Json::object());
    execution.tools->handler = [ok](const ToolCallData&, const ToolContext&) { return receipt_after(ok, nullptr); };
    try {
      run_until_complete(io, execution.run());
      ADD_FAILURE() << "no deadline";
    } catch (const DeadlineExpired& expired) {
      EXPECT_EQ(expired.status, contracts::TerminalStatus::TIMEOUT);
      EXPECT_EQ(expired.error.code, "run_timeout");
      // Here the deadline interrupts a wait, and the exception has to keep the underlying cause.
      EXPECT_TRUE(expired.cause());
    }
  }
  {
    // The token set during the call.
    asio::io_context io;
    Execution execution;
    EventToken token;
    execution.token = token.token;
    const ToolReceiptData ok = ok_receipt(execution.call, "demo", Json::object());
    // The handler captures the token's own event, so the token is unset when the call starts and
    // set from inside it. The timeout is left as the fixture made it.
    execution.tools->handler = [ok, event = token.event](const ToolCallData&, const ToolContext&) {
      return receipt_after(ok, event);
    };
    try {
      run_until_complete(io, execution.run());
      ADD_FAILURE() << "no cancellation";
    } catch (const RunCancelled& cancelled) {
      // A cancellation that arrives during the call is marked scheduled, unlike one that
      // raise_if_cancelled finds by polling a token already set.
      EXPECT_TRUE(cancelled.scheduled);
    }
  }
}

}  // namespace
}  // namespace quor_skill::executor::engine
