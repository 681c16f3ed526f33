// The adapter's own cost per model turn: checks, tool projection, snapshot,
// installation, message projection, output normalisation and restoration,
// over in-process invokers that answer at once (16 tools, 32 messages, one
// tool call in the reply).
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "quor_skill/adapters/quorlm.hpp"

namespace {

using namespace quor_skill;
using adapters::quorlm::PlainLMInvoker;
using adapters::quorlm::QuorLMModelRuntime;

// The call names tool_3, which is one of the 16 tools offered by tool_schemas().
inference::LMOutput reply() {
  return inference::LMOutput{.text = "Reading.",
                             .tool_calls = {inference::ToolCall{.id = "c1", .name = "tool_3", .args = {{"path", "a"}}}}};
}

// Takes messages and tools in the typed form. invoke() ignores its input and finishes without
// suspending, so the time measured is almost wholly the adapter's.
class InstantNative : public inference::BaseLMInvoker {
 public:
  std::string class_name() const override { return "InstantNative"; }
  void set_tools(std::vector<inference::AnyTool> tools) override { replace_tools(std::move(tools)); }
  asio::awaitable<inference::LMOutput> invoke(std::vector<inference::Message>, int) override { co_return reply(); }
};

// The counterpart that takes messages and tools as plain JSON, which sends the turn down the
// adapter's other path.
class InstantPlain : public PlainLMInvoker {
 public:
  std::string class_name() const override { return "InstantPlain"; }
  void set_tools(std::vector<Json> tools) override { tools_ = std::move(tools); }
  // Returns what set_tools() stored last, so the adapter can read the current tools and put them
  // back. Before the first call this is an empty list, not an absent one.
  std::optional<std::vector<Json>> tools() const override { return tools_; }
  asio::awaitable<inference::LMOutput> invoke(std::vector<Json>, int) override { co_return reply(); }

 private:
  std::vector<Json> tools_;
};

std::vector<Json> tool_schemas() {
  std::vector<Json> tools;
  for (int i = 0; i < 16; ++i) {
    tools.push_back({{"name", std::string("tool_") + std::to_string(i)},
                     {"capability_id", std::string("caller.tool_") + std::to_string(i) + "@1"},
                     {"input_schema", Json::parse(R"({"type": "object", "properties": {"path": {"type": "string"},
                        "limit": {"type": "integer", "minimum": 1}}, "required": ["path"]})")}});
  }
  return tools;
}

std::vector<Json> conversation() {
  std::vector<Json> messages = {Json{{"role", "system"}, {"content", std::string(2000, 's')}},
                                Json{{"role", "user"}, {"content", "Summarise the notes."}}};
  // Each pass adds a call and its result, so 2 + 15 * 2 gives exactly 32 messages.
  for (int i = 0; messages.size() < 32; ++i) {
    const std::string id = std::string("c") + std::to_string(i);
    messages.push_back({{"role", "assistant"},
                        {"content", ""},
                        {"tool_calls", Json::array({{{"id", id}, {"name", "tool_1"}, {"arguments", {{"path", "n.md"}}}}})}});
    messages.push_back({{"role", "tool"}, {"name", "tool_1"}, {"tool_call_id", id},
                        {"content", R"({"ok":true,"text":")" + std::string(500, 'x') + R"("})"}});
  }
  return messages;
}

// Both benchmarks share this loop and differ only in the invoker behind the runtime. The inputs
// are built once, outside the timed part.
void run_turns(benchmark::State& state, const std::shared_ptr<QuorLMModelRuntime>& runtime) {
  const std::vector<Json> messages = conversation();
  const std::vector<Json> tools = tool_schemas();
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(io, runtime->complete(messages, "", 30.0, tools, nullptr),
                   [](std::exception_ptr failure, executor::contracts::ModelReplyData reply) {
                     // The exception leaves through io.run(), so a failing turn stops the
                     // benchmark instead of being timed.
                     if (failure) std::rethrow_exception(failure);
                     benchmark::DoNotOptimize(reply);
                   });
    // The run of the previous iteration left the context stopped, and without the restart run()
    // would return at once. No server shares this loop, so run() can simply go on until the turn
    // has ended.
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TurnNativeInvoker(benchmark::State& state) {
  run_turns(state, std::make_shared<QuorLMModelRuntime>(std::make_shared<InstantNative>()));
}
BENCHMARK(BM_TurnNativeInvoker);

void BM_TurnPlainInvoker(benchmark::State& state) {
  run_turns(state, std::make_shared<QuorLMModelRuntime>(std::make_shared<InstantPlain>()));
}
BENCHMARK(BM_TurnPlainInvoker);

}  // namespace
