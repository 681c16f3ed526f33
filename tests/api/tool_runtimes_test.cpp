/*
 * Checks the two layers that run tools: an adapter around one caller-supplied handler, and a
 * composite that joins such adapters with an optional workspace runtime. A call goes in through
 * execute() and comes back as a receipt, whether the handler succeeded, threw or returned
 * something unusable; cancellation is the exception and yields no receipt. The composite prefers
 * the workspace when looking up an id, and reports unknown or clashing ids when schemas are
 * requested. The fake workspace gives fixed answers and counts calls, so tests can tell which
 * member served a request.
 */
#include "api/tool_runtimes.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api_fixtures.hpp"
#include "common/capturing_sink.hpp"
#include "quor_skill/api/errors.hpp"

namespace quor_skill::api::detail {
namespace {

using executor::contracts::ToolReceiptData;
using quor_skill::testing::CapturingSink;
using testing::caller_spec;
using testing::run_async;
using testing::tool_call;
using testing::tool_context;

// Capturing by reference is fine because run_async hands back the receipt, so the coroutine has
// finished before the arguments go out of scope.
ToolReceiptData execute(ToolRuntimeProtocol& runtime, ToolCallData call) {
  return run_async([&]() -> asio::awaitable<ToolReceiptData> {
    auto operation = runtime.execute(std::move(call), tool_context());
    co_return co_await std::move(operation);
  });
}

// Success and failure receipts carry this same provenance, so a failed call can still be traced to
// the caller's tool.
constexpr const char* CALLER_PROVENANCE =
    R"({"skill_ref":"demo","source_kind":"caller","source_id":"quor_skill.public_api.CallerToolSpec","workspace_id":null,"sandbox_backend":null})";

TEST(CallerToolAdapter, AdvertisesOnlyItsOwnCapability) {
  CallerToolAdapter adapter(caller_spec("echo"), "demo");
  EXPECT_FALSE(adapter.capability("caller.other@1"));
  ASSERT_TRUE(adapter.capability("caller.echo@1"));
  EXPECT_EQ(adapter.capability("caller.echo@1")->size(), 7u);
  EXPECT_TRUE(adapter.schemas({}).empty());
  // An adapter passes over ids it does not own without complaint. Reporting unknown ids is left to
  // the composite, which throws for them.
  EXPECT_TRUE(adapter.schemas({"caller.other@1"}).empty());
  const Json entries = adapter.schemas({"caller.echo@1", "caller.other@1"});
  ASSERT_EQ(entries.size(), 1u);
  const Json& entry = entries["caller.echo@1"];
  EXPECT_EQ(entry.size(), 5u);
  // The capability with seven keys and the schema entry with five are different views of one tool;
  // the shared hash ties them together.
  EXPECT_EQ(entry["schema_sha256"], (*adapter.capability("caller.echo@1"))["schema_sha256"]);
  // A caller's tool offers no identity for recognising a repeated call.
  EXPECT_FALSE(adapter.idempotency_identity(tool_call("caller.echo@1", "echo")));
}

// The thread id is taken on the test's own thread, so the comparison relies on run_async driving
// the loop on the thread that calls it. A synchronous handler has to be seen elsewhere, as it
// would otherwise block the loop while it runs.
TEST(CallerToolAdapter, RunsSynchronousHandlersOnAWorkerAndAsynchronousOnesOnTheLoop) {
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id seen;
  bool got_context = false;
  // The four handlers cover both choices: plain or coroutine, with or without the context. The
  // coroutine forms take their arguments by value, since a reference parameter could dangle once
  // the coroutine is suspended.
  struct Case {
    CallerHandler handler;
    bool on_loop;
    bool with_context;
  };
  const Case cases[] = {
      {[&](const Json& args) {
         seen = std::this_thread::get_id();
         return Json{{"echo", args}};
       },
       false, false},
      {[&](const Json& args, const ToolContext& context) {
         seen = std::this_thread::get_id();
         got_context = context.request_id == "run-1";
         return Json{{"echo", args}};
       },
       false, true},
      {[&](Json args) -> asio::awaitable<Json> {
         seen = std::this_thread::get_id();
         co_return Json{{"echo", args}};
       },
       true, false},
      {[&](Json args, ToolContext context) -> asio::awaitable<Json> {
         seen = std::this_thread::get_id();
         got_context = context.request_id == "run-1";
         co_return Json{{"echo", args}};
       },
       true, true},
  };
  for (const Case& c : cases) {
    // Reset for each case, or the second case's true would carry over to the third, which takes no
    // context.
    got_context = false;
    CallerToolAdapter adapter(caller_spec("echo", c.handler), "demo");
    const ToolReceiptData receipt = execute(adapter, tool_call("caller.echo@1", "echo", {{"x", 1}}));
    EXPECT_TRUE(receipt.success);
    EXPECT_EQ(receipt.output.dump(), R"({"echo":{"x":1}})");
    EXPECT_EQ(seen == loop_thread, c.on_loop);
    EXPECT_EQ(got_context, c.with_context);
    EXPECT_EQ(receipt.request_id, "run-1");
    EXPECT_EQ(receipt.call_id, "call-1");
    EXPECT_EQ(receipt.capability_id, "caller.echo@1");
    EXPECT_EQ(receipt.name, "echo");
    EXPECT_FALSE(receipt.error);
    EXPECT_FALSE(receipt.output_truncated);
    EXPECT_GE(receipt.duration_ms, 0.0);
    EXPECT_EQ(receipt.provenance.dump(), CALLER_PROVENANCE);
  }
}

TEST(CallerToolAdapter, EveryHandlerFailureIsOneFailedReceiptAndOneLogRecord) {
  struct Case {
    CallerHandler handler;
    const char* why;
  };
  // The first three handlers return valid JSON that is not an object. The next two return an
  // object holding a value JSON text cannot carry, a NaN or a broken UTF-8 string. The rest throw
  // or have nothing to call. All of them must end in the same receipt.
  const Case cases[] = {
      {[](const Json&) { return Json::array(); }, "a list"},
      {[](const Json&) { return Json(nullptr); }, "null"},
      {[](const Json&) { return Json("text"); }, "text"},
      {[](const Json&) { return Json{{"x", std::numeric_limits<double>::quiet_NaN()}}; }, "NaN"},
      {[](const Json&) { return Json{{"x", std::string("\xff")}}; }, "invalid UTF-8"},
      {[](const Json&) -> Json { throw std::runtime_error("secret detail /etc/passwd"); }, "a throw"},
      {[](Json) -> asio::awaitable<Json> {
         // The unreachable co_return is what makes this lambda a coroutine; without it the throw
         // would leave the call itself and not the awaited operation.
         throw std::logic_error("async boom");
         co_return Json::object();
       },
       "an asynchronous throw"},
      {CallerHandler{}, "an empty handler"},
  };
  for (const Case& c : cases) {
    // A new sink for each case keeps the count of one record from including earlier failures.
    auto sink = CapturingSink::attach("quor_skill.api");
    CallerToolAdapter adapter(caller_spec("echo", c.handler), "demo");
    const ToolReceiptData receipt = execute(adapter, tool_call("caller.echo@1", "echo"));
    EXPECT_FALSE(receipt.success) << c.why;
    EXPECT_TRUE(receipt.output.is_null()) << c.why;
    ASSERT_TRUE(receipt.error) << c.why;
    // The whole error is compared, so text from a thrown exception, such as the path above, cannot
    // slip into the receipt.
    EXPECT_EQ(receipt.error->to_wire().dump(),
              R"({"code":"tool_failed","message":"The caller capability failed.","retryable":false,"details":{}})");
    EXPECT_EQ(receipt.provenance.dump(), CALLER_PROVENANCE);
    EXPECT_GE(receipt.duration_ms, 0.0);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u) << c.why;
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message.rfind("Caller capability caller.echo@1 failed for request run-1", 0), 0u)
        << records[0].message;
  }
}

// A synchronous handler blocked on its thread: cancelling the call ends it at
// once with no receipt and no log, and the handler's later return touches
// nothing of the cancelled call.
TEST(CallerToolAdapter, CancellingABlockedSynchronousHandlerEndsTheCallAtOnce) {
  // A promise cannot be copied but a handler is, so the promises are held by shared_ptr. That also
  // keeps them alive for a handler that outlives its call.
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto returned = std::make_shared<std::promise<void>>();
  // A shared_future can be copied, so each copy of the handler can wait on the same release.
  std::shared_future<void> release_future = release->get_future().share();
  auto entered_future = entered->get_future();
  auto returned_future = returned->get_future();
  CallerHandler handler = [release_future, entered, returned](const Json& args) {
    entered->set_value();
    release_future.wait();
    returned->set_value();
    return Json{{"late", args}};
  };
  auto sink = CapturingSink::attach("quor_skill.api");
  std::exception_ptr outcome;
  bool finished = false;
  {
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto adapter = std::make_shared<CallerToolAdapter>(caller_spec("slow", handler), "demo");
    auto run = [adapter]() -> asio::awaitable<ToolReceiptData> {
      auto operation = adapter->execute(tool_call("caller.slow@1", "slow", {{"k", "v"}}), tool_context());
      co_return co_await std::move(operation);
    };
    // Binding the slot to the completion handler is what lets the signal reach this coroutine.
    // `cancel` therefore has to outlive the operation.
    asio::co_spawn(io, run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ToolReceiptData) {
                     outcome = e;
                     finished = true;
                   }));
    // Waiting for `entered` makes sure the handler is really blocked when the cancel arrives. The
    // signal is not thread-safe, so the emit is posted to the loop and not made from this thread.
    auto waiter = std::async(std::launch::async, [&] {
      entered_future.wait();
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    // This returns while the handler is still blocked. If cancellation waited for the handler, the
    // test would hang here, because the release comes further down.
    io.run();
    waiter.get();
    EXPECT_TRUE(finished);
    ASSERT_TRUE(outcome);
    EXPECT_THROW(std::rethrow_exception(outcome), asio::system_error);
    EXPECT_TRUE(sink->records().empty());
    // The call is over while the handler still blocks; let it return now.
    release->set_value();
    returned_future.wait();
  }  // the io_context (and its worker pool) goes away after the handler returned
  // Checked a second time because the handler has returned by now, and its late result must not
  // have been logged either.
  EXPECT_TRUE(sink->records().empty());
}

// A null workspace and no caller tools is a valid composite. An unknown id is treated differently
// by each method: capability() returns nothing, schemas() throws, and execute() returns a failed
// receipt.
TEST(CompositeToolRuntime, WithoutMembersAdvertisesNothing) {
  CompositeToolRuntime composite(nullptr, {}, "demo");
  EXPECT_FALSE(composite.capability("workspace.read@1"));
  EXPECT_TRUE(composite.schemas({}).empty());
  try {
    composite.schemas({"workspace.read@1"});
    ADD_FAILURE();
  } catch (const UnregisteredCapabilitiesError& error) {
    EXPECT_EQ(error.missing(), std::vector<std::string>{"workspace.read@1"});
  }
  const ToolReceiptData receipt = execute(composite, tool_call("it's.x@1", "x"));
  EXPECT_FALSE(receipt.success);
  EXPECT_EQ(receipt.error->code, "capability_not_found");
  // The id contains an apostrophe, and the message puts it in double quotes.
  EXPECT_EQ(receipt.error->message, "Capability \"it's.x@1\" is not registered.");
  // No handler ran, so the duration is exactly zero and not a small measured time.
  EXPECT_EQ(receipt.duration_ms, 0.0);
  // This provenance is a fixed one: it names "quor-skill" and not the "demo" given to the
  // constructor, because no member produced the receipt.
  EXPECT_EQ(receipt.provenance.dump(),
            R"({"skill_ref":"quor-skill","source_kind":"caller","source_id":"invalid_runtime_receipt","workspace_id":null,"sandbox_backend":null})");
  // Cleanup without a workspace must finish without an error.
  run_async([&]() -> asio::awaitable<void> {
    auto operation = composite.cleanup("run-1", nullptr);
    co_await std::move(operation);
  });
}

// Repeats among caller tools are refused in the constructor, before a call can be made. The pair
// {a, a} repeats both id and name and is reported by its id; `same_name` has an id of its own, so
// only the name "a" is left to clash.
TEST(CompositeToolRuntime, RefusesRepeatedCallerIdsAndNames) {
  const CallerToolSpec a = caller_spec("a");
  const CallerToolSpec same_name("caller.other@1", "a", "d", testing::object_schema(), testing::object_schema(),
                                 testing::read_only_effects(), {});
  try {
    CompositeToolRuntime(nullptr, {a, a}, "demo");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Duplicate capability ID: caller.a@1");
  }
  try {
    CompositeToolRuntime(nullptr, {a, same_name}, "demo");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Duplicate model-visible tool name: a");
  }
}

// A stand-in workspace runtime that serves fixed capabilities and counts calls.
class FakeWorkspace final : public ToolRuntimeProtocol {
 public:
  // Each pair is an id and its model-visible name, and their order is the order in which schemas()
  // lists them.
  explicit FakeWorkspace(std::vector<std::pair<std::string, std::string>> capabilities)
      : capabilities_(std::move(capabilities)) {}

  std::optional<Json> capability(const std::string& id) override {
    for (const auto& [cid, name] : capabilities_) {
      if (cid == id) return Json{{"capability_id", cid}, {"name", name}};
    }
    return std::nullopt;
  }
  Json schemas(const std::set<std::string>& allowed) override {
    Json out = Json::object();
    // Loops over its own list and not over `allowed`, which is sorted, so the entries keep the
    // order given to the constructor.
    for (const auto& [cid, name] : capabilities_) {
      if (allowed.contains(cid)) out[cid] = Json{{"capability_id", cid}, {"name", name}};
    }
    return out;
  }
  std::optional<std::string> idempotency_identity(const ToolCallData&) override { return "workspace-identity"; }
  // Call and context are taken by value and so live in the coroutine frame for as long as the
  // operation does.
  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) override {
    ++executed;
    co_return ToolReceiptData{.request_id = context.request_id, .call_id = call.call_id,
                              .capability_id = call.capability_id, .name = call.name, .success = true,
                              .output = Json{{"from", "workspace"}}};
  }
  asio::awaitable<void> cleanup(std::string, RunOwner) override {
    // Counted before the throw, so a failed cleanup still shows as an attempt.
    ++cleaned;
    if (fail_cleanup) throw std::runtime_error("cleanup failed");
    co_return;
  }

  int executed = 0;
  int cleaned = 0;
  bool fail_cleanup = false;

 private:
  std::vector<std::pair<std::string, std::string>> capabilities_;
};

TEST(CompositeToolRuntime, TheWorkspaceWinsSharedIdsUntilBothAreAllowed) {
  auto workspace = std::make_shared<FakeWorkspace>(
      std::vector<std::pair<std::string, std::string>>{{"caller.a@1", "ws_a"}, {"workspace.read@1", "workspace_read"}});
  bool caller_ran = false;
  // The caller's tool registers "caller.a@1" too, which the constructor accepts: a clash with the
  // workspace is not an error yet.
  CompositeToolRuntime composite(workspace,
                                 {caller_spec("a", [&](const Json&) {
                                    caller_ran = true;
                                    return Json::object();
                                  })},
                                 "demo");
  EXPECT_EQ((*composite.capability("caller.a@1"))["name"], "ws_a");
  EXPECT_EQ(composite.idempotency_identity(tool_call("caller.a@1", "a")), "workspace-identity");
  // The "from" key is written by the fake workspace alone, so it shows who answered; `caller_ran`
  // confirms that the other handler stayed idle.
  EXPECT_EQ(execute(composite, tool_call("caller.a@1", "a")).output["from"], "workspace");
  EXPECT_FALSE(caller_ran);
  try {
    // Allowing the shared id is what brings the clash out, since both members would then offer an
    // entry for it.
    composite.schemas({"caller.a@1"});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Duplicate registration for capability ID: caller.a@1");
  }
}

TEST(CompositeToolRuntime, ListsWorkspaceEntriesFirstAndChecksIdsBeforeNames) {
  auto workspace = std::make_shared<FakeWorkspace>(std::vector<std::pair<std::string, std::string>>{
      {"workspace.read@1", "workspace_read"}, {"workspace.list@1", "workspace_list"}});
  // Its name clashes with a workspace tool and not with another caller tool, so construction
  // succeeds and the clash waits for schemas().
  const CallerToolSpec clash("caller.clash@1", "workspace_read", "d", testing::object_schema(),
                             testing::object_schema(), testing::read_only_effects(), {});
  CompositeToolRuntime composite(workspace, {caller_spec("zeta"), caller_spec("alpha"), clash}, "demo");

  const Json entries =
      composite.schemas({"workspace.read@1", "workspace.list@1", "caller.alpha@1", "caller.zeta@1"});
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries.items()) ids.push_back(id);
  // Workspace entries come in their own order, then the caller tools in the order they were
  // registered: zeta stands before alpha although alpha sorts first.
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace.read@1", "workspace.list@1", "caller.zeta@1",
                                           "caller.alpha@1"}));

  try {
    // This request has two faults, unknown ids and a repeated name. The unknown ids are reported
    // first, all at once and sorted, so "a.missing@1" precedes "caller.b@1".
    composite.schemas({"workspace.read@1", "caller.clash@1", "caller.b@1", "a.missing@1"});
    ADD_FAILURE();
  } catch (const UnregisteredCapabilitiesError& error) {
    EXPECT_EQ(error.missing(), (std::vector<std::string>{"a.missing@1", "caller.b@1"}));
  }
  try {
    // With the unknown ids gone, the repeated name "workspace_read" is what remains to be
    // reported.
    composite.schemas({"workspace.read@1", "caller.clash@1"});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Duplicate model-visible tool names after composition.");
  }
}

TEST(CompositeToolRuntime, CleansMembersInOrderAndStopsAtAFailure) {
  auto workspace = std::make_shared<FakeWorkspace>(std::vector<std::pair<std::string, std::string>>{});
  CompositeToolRuntime composite(workspace, {caller_spec("a")}, "demo");
  run_async([&]() -> asio::awaitable<void> {
    auto operation = composite.cleanup("run-1", nullptr);
    co_await std::move(operation);
  });
  EXPECT_EQ(workspace->cleaned, 1);
  workspace->fail_cleanup = true;
  // The failure must reach whoever awaits cleanup() and not be swallowed by the composite.
  EXPECT_THROW(run_async([&]() -> asio::awaitable<void> {
                 auto operation = composite.cleanup("run-1", nullptr);
                 co_await std::move(operation);
               }),
               std::runtime_error);
  // A count of two shows that the second cleanup asked the workspace again, although the first had
  // already succeeded for the same run.
  EXPECT_EQ(workspace->cleaned, 2);
}

}  // namespace
}  // namespace quor_skill::api::detail
