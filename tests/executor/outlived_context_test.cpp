// A run's stream whose io_context ends first, as a host with a scoped loop
// writes it: `RunStream stream = executor.run(...)`, a few `next()` calls,
// and the loop destroyed before the stream. ASan and TSan watch these.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "executor/run_fixtures.hpp"
#include "quor_skill/executor/engine.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace testing;

// Pulls `count` items of `stream` from a coroutine on `executor` and runs
// `io` until they have arrived.
void pull(asio::io_context& io, const asio::any_io_executor& executor, RunStream& stream, int count) {
  // The counter is shared because the loop below stops as soon as the last item is counted, which
  // can be before the coroutine frame is gone. The frame's own reference keeps the count valid
  // after this function returns.
  auto pulled = std::make_shared<int>(0);
  // The lambda captures nothing and takes its inputs as parameters, since parameters are copied
  // into the coroutine frame while captures would stay in this local object.
  auto puller = [](RunStream* stream, int count, std::shared_ptr<int> pulled) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto pulling = stream->next();
      std::optional<RunItem> item = co_await std::move(pulling);
      EXPECT_TRUE(item.has_value());
      ++*pulled;
    }
  };
  // An error rethrown from the completion handler comes out of `io.run_one()`, so a failing stream
  // fails the test instead of leaving the count short.
  asio::co_spawn(executor, puller(&stream, count, pulled), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  while (*pulled < count) ASSERT_EQ(io.run_one(), 1u) << "the stream stalled";
}

// Covers two executors times two suspension points: after a yielded item with nobody pulling, and
// inside a model turn that never finishes.
TEST(RunStreamOutlivesItsContext, TheStreamIsDroppedAfterItsLoopAtAYieldOrInAModelTurn) {
  struct Row {
    bool strand;
    bool in_model_turn;  // the second item's model turn is pending when the loop goes
  } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.strand ? "strand" : "context") + (row.in_model_turn ? ", in a model turn" : ""));
    auto model = std::make_shared<ScriptedModel>();
    auto interrupted = std::make_shared<bool>(false);
    model->turns.push_back([interrupted](std::shared_ptr<ModelCall>) { return reply_forever(interrupted); });
    auto tools = std::make_shared<ScriptedTools>();
    // Declared outside the inner scope so that it is still alive when `io` is destroyed, and
    // dropped by hand further down.
    std::optional<RunStream> stream;
    {
      asio::io_context io;
      const asio::any_io_executor executor =
          row.strand ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
      // The SkillExecutor is a temporary, gone at the end of this statement, while the stream is
      // still pulled from afterwards.
      stream.emplace(SkillExecutor(model, tools).run(run_request()));
      pull(io, executor, *stream, 1);
      if (row.in_model_turn) {
        auto puller = [](RunStream* stream) -> asio::awaitable<void> {
          auto pulling = stream->next();
          co_await std::move(pulling);
          ADD_FAILURE() << "the model never answers";
        };
        // This puller is never finished. Its frame is left suspended in the second `next()` once
        // the model has recorded a call, and the loop goes away around it.
        asio::co_spawn(executor, puller(&*stream), [](std::exception_ptr) {});
        while (model->calls.empty()) ASSERT_EQ(io.run_one(), 1u);
      }
    }
    EXPECT_TRUE(tools->cleanups.empty()) << "no cleanup runs without the loop";
    EXPECT_FALSE(*interrupted) << "the model turn went with its frame, not by cancellation";
    stream.reset();
    // One reference means only the local pointer is left, so neither the stream nor a leaked frame
    // still owns the model.
    EXPECT_EQ(model.use_count(), 1) << "the stream held nothing more";
    EXPECT_EQ(tools.use_count(), 1);
  }
}

TEST(RunStreamOutlivesItsContext, AStreamAtAYieldHoldsTheLoopUntilItIsDropped) {
  asio::io_context io;
  auto model = std::make_shared<ScriptedModel>();
  model->turns.push_back(ScriptedModel::text("done"));
  auto tools = std::make_shared<ScriptedTools>();
  auto stream = std::make_optional(SkillExecutor(model, tools).run(run_request()));
  pull(io, io.get_executor(), *stream, 1);
  // `run_for` returns either on timeout or when work runs out, and only the second stops the
  // context. A context not stopped after 20 ms therefore still has outstanding work.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(io.stopped()) << "the suspended body keeps run() from returning";
  stream.reset();
  // `run()` returns at once on a stopped context, so the state is cleared before the loop is asked
  // to finish the close.
  io.restart();
  io.run();
  EXPECT_EQ(tools->cleanups, std::vector<std::string>{"r1"}) << "the dropped stream's close ran the cleanup";
  EXPECT_TRUE(model->calls.empty());
}

}  // namespace
}  // namespace quor_skill::executor::engine
