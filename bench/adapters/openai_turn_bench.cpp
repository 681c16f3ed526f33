// Turns per second through the adapter over the OpenAI-compatible invoker
// against the scripted loopback server (16 tools, 32 messages): the HTTP
// round trip with the adapter's share beside it (compare adapters_turn).
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace {

using namespace quor_skill;

std::vector<Json> tool_schemas() {
  std::vector<Json> tools;
  for (int i = 0; i < 16; ++i) {
    tools.push_back({{"name", std::string("tool_") + std::to_string(i)},
                     {"capability_id", std::string("caller.tool_") + std::to_string(i) + "@1"},
                     {"input_schema", Json::parse(R"({"type": "object", "properties": {"path": {"type": "string"}}})")}});
  }
  return tools;
}

std::vector<Json> conversation() {
  std::vector<Json> messages = {Json{{"role", "system"}, {"content", std::string(2000, 's')}},
                                Json{{"role", "user"}, {"content", "Summarise the notes."}}};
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

void BM_TurnOverLoopbackHttp(benchmark::State& state) {
  asio::io_context io;
  const Json calls = Json::array({{{"id", "c1"}, {"type", "function"},
                                   {"function", {{"name", "tool_3"}, {"arguments", R"({"path":"a"})"}}}}});
  testing::ScriptedChatServer server(io.get_executor(), {testing::ChatReply::completion("Reading.", calls)},
                                    testing::ScriptedChatServer::Options{.repeat = true});
  auto invoker = std::make_shared<inference::OpenAILMInvoker>(
      "gpt-bench", inference::OpenAIOptions{.api_key = "sk-bench", .base_url = server.base_url()});
  auto runtime = std::make_shared<adapters::quorlm::QuorLMModelRuntime>(invoker);
  const std::vector<Json> messages = conversation();
  const std::vector<Json> tools = tool_schemas();
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, runtime->complete(messages, "openai/gpt-bench", 30.0, tools, nullptr),
                   [&done](std::exception_ptr failure, executor::contracts::ModelReplyData reply) {
                     if (failure) std::rethrow_exception(failure);
                     benchmark::DoNotOptimize(reply);
                     done = true;
                   });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnOverLoopbackHttp)->UseRealTime();

}  // namespace
