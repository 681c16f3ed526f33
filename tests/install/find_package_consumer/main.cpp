// An out-of-tree host built with find_package(quor_skill CONFIG): runs one
// skill through QuorSkillClient with a scripted in-process model and a caller
// tool (whose specification reads the installed contract schema), and prints
// the result's status.
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/quor_skill.hpp"
#include "quor_skill/support/percent_encoding.hpp"

namespace {

using quor_skill::Json;
using namespace quor_skill::executor::contracts;

// Asks for one echo call, then answers.
class ScriptedModel final : public ModelRuntimeProtocol {
 public:
  asio::awaitable<ModelReplyData> complete(quor_skill::JsonList, std::string, double,
                                           std::optional<quor_skill::JsonList>,
                                           std::shared_ptr<const ModelCallOwnership>) override {
    if (turns_++ == 0) {
      co_return ModelReplyData{.tool_calls = {ToolCallData{
                                   .call_id = "c1", .capability_id = "host.echo@1", .name = "echo",
                                   .arguments = {{"text", "hi"}}}}};
    }
    co_return ModelReplyData{.text = "Echoed."};
  }

 private:
  int turns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const quor_skill::CallerToolSpec echo(
      "host.echo@1", "echo", "Echoes.", Json{{"type", "object"}}, Json{{"type", "object"}},
      Json{{"side_effect", "none"}, {"idempotency", "intrinsic"}, {"retry", "safe"}, {"cancellation", "cooperative"},
           {"sandbox", "not_applicable"}, {"network_access", false}},
      [](const Json& arguments) { return arguments; });
  const quor_skill::PublicRunRequest request({.request_id = "consumer-1",
                                              .query = "Echo hi.",
                                              .skill_source = quor_skill::file_uri(argv[1]),
                                              .skill_ref = argv[2],
                                              .caller_kind = "other",
                                              .correlation_id = "consumer",
                                              .model_id = "scripted/model",
                                              .allowed_tools = {"host.echo@1"}});
  const quor_skill::QuorSkillClient client({.model = std::make_shared<ScriptedModel>(), .caller_tools = {echo}});

  asio::io_context io;
  std::string status = "none";
  auto stream = std::make_shared<quor_skill::api::RunStream>(client.run(request));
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
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) return 1;
  std::cout << status << "\n";
  return status == "succeeded" ? 0 : 1;
}
