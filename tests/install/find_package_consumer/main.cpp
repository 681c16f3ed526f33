// An out-of-tree host built with find_package(quor_skill CONFIG): runs one
// skill through QuorSkillClient with the OpenAI-compatible model adapter
// against the installed scripted chat server (quor_skill::testing) and a
// caller tool, whose specification reads the contract schema, and prints the
// result's status; "refused: ..." when the caller tool's specification is
// refused.
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/quor_skill.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace {

using quor_skill::Json;
using quor_skill::testing::ChatReply;

// The model asks for one echo call, then answers.
std::vector<ChatReply> conversation() {
  // The arguments are a string holding JSON text, not a nested object, which is the form the chat
  // completions interface uses for tool calls.
  const Json call = Json::array({Json{{"id", "call_1"},
                                      {"type", "function"},
                                      {"function", {{"name", "echo"}, {"arguments", R"({"text":"hi"})"}}}}});
  return {ChatReply::completion(std::nullopt, call), ChatReply::completion("Echoed.")};
}

// The handler returns its arguments unchanged, so {"text":"hi"} comes back as the result. A
// refused specification surfaces here as std::invalid_argument, which main turns into the
// "refused" line.
quor_skill::CallerToolSpec echo_tool() {
  return quor_skill::CallerToolSpec(
      "host.echo@1", "echo", "Echoes.", Json{{"type", "object"}}, Json{{"type", "object"}},
      Json{{"side_effect", "none"}, {"idempotency", "intrinsic"}, {"retry", "safe"}, {"cancellation", "cooperative"},
           {"sandbox", "not_applicable"}, {"network_access", false}},
      [](const Json& arguments) { return arguments; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Optional, so that the specification can be built inside the try block and still be used after
  // it.
  std::optional<quor_skill::CallerToolSpec> echo;
  try {
    echo.emplace(echo_tool());
  } catch (const std::invalid_argument& refused) {
    std::cout << "refused: " << refused.what() << "\n";
    return 1;
  }
  // The first argument is a local path, passed on as a file URI; the second names the skill. The
  // entry in allowed_tools is the same id that echo_tool declares.
  const quor_skill::PublicRunRequest request({.request_id = "consumer-1",
                                              .query = "Echo hi.",
                                              .skill_source = quor_skill::file_uri(argv[1]),
                                              .skill_ref = argv[2],
                                              .caller_kind = "other",
                                              .correlation_id = "consumer",
                                              .model_id = "openai/scripted",
                                              .allowed_tools = {"host.echo@1"}});

  asio::io_context io;
  // The server comes first because the invoker needs its base_url, and it shares io with the run,
  // so one io.run() drives both sides.
  quor_skill::testing::ScriptedChatServer server(io.get_executor(), conversation());
  std::shared_ptr<quor_skill::inference::BaseLMInvoker> invoker =
      std::make_shared<quor_skill::inference::OpenAILMInvoker>(
          "scripted", quor_skill::inference::OpenAIOptions{.base_url = server.base_url()});
  const quor_skill::QuorSkillClient client(
      {.model = std::make_shared<quor_skill::adapters::quorlm::QuorLMModelRuntime>(invoker), .caller_tools = {*echo}});

  // Stays "none" when the stream ends without a SkillRunResult, which then counts as a failure in
  // the exit code.
  std::string status = "none";
  auto stream = std::make_shared<quor_skill::api::RunStream>(client.run(request));
  // The coroutine reads its captures from this lambda object, so consume must live until io.run()
  // has returned.
  auto consume = [stream, &status]() -> asio::awaitable<void> {
    for (;;) {
      auto step = stream->next();
      std::optional<quor_skill::RunItem> item = co_await std::move(step);
      if (!item) break;
      if (auto* result = std::get_if<quor_skill::SkillRunResult>(&*item)) {
        status = std::string(to_text(result->status));
      }
    }
  };
  std::exception_ptr failure;
  // Runs after success and failure alike. Stopping the server here takes its pending work off io;
  // otherwise io.run() would go on waiting for connections.
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) {
    failure = e;
    server.stop();
  });
  io.run();
  if (failure) return 1;
  std::cout << status << "\n";
  return status == "succeeded" ? 0 : 1;
}
