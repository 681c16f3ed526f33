// A whole client run with the built-in workspace tools in a real sandbox
// (bubblewrap where its probe passes, the plain test sandbox otherwise), a
// synchronous caller tool, and the model over the OpenAI-compatible invoker
// against the loopback server.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api_fixtures.hpp"
#include "common/plain_sandbox.hpp"
#include "common/temp_tree.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/api.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"
#include "quor_skill/sandbox/probe.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace quor_skill::api {
namespace {

using executor::contracts::TerminalStatus;
using quor_skill::testing::ChatReply;
using quor_skill::testing::ScriptedChatServer;
using quor_skill::testing::TempDir;
using quor_skill::testing::write_file;

// Drives one client run from request to final result on a single io_context shared with a scripted
// loopback server. The server's replies play the model: the first three each ask for one tool and
// the fourth is plain text that ends the run. Workspace calls reach a sandbox through a counting
// wrapper, while the caller tool is a lambda in the test. A coroutine gathers the streamed items,
// and they are checked only after the loop has returned.
Json call(const std::string& id, const std::string& name, const Json& arguments) {
  // The arguments are dumped because the chat completions format carries them as a string of JSON,
  // not as a nested object.
  return Json::array(
      {Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}}});
}

// Both branches return the same base type, so the test body never asks which sandbox it got; its
// expectations have to hold for either one.
std::shared_ptr<workspace::contracts::SandboxBackend> sandbox_backend() {
  if (sandbox::bubblewrap_usable().usable) return std::make_shared<sandbox::BubblewrapBackend>();
  return std::make_shared<quor_skill::testing::PlainBackend>();
}

TEST(WorkspaceEndToEnd, ACommandAReadACallerToolAndAnAnswerInOneRun) {
  TempDir tmp("quor-client-ws");
  write_file(tmp.path("skills/tally/SKILL.md"),
             "---\nname: tally\ndescription: Tallies notes.\n---\nRun the tally script, read the notes, then ask.\n");
  write_file(tmp.path("skills/tally/scripts/tally.py"), "import json\nprint(json.dumps({'words': 3}))\n");
  write_file(tmp.path("skills/tally/references/notes.md"), "one two three\n");
  // Shared ownership keeps one count however often the handler is copied, so the test still sees
  // the calls.
  auto asked = std::make_shared<int>(0);
  CallerHandler ask = [asked](const Json& args) {
    ++*asked;
    return Json{{"answer", "yes"}, {"question", args["question"]}};
  };
  // The versioned id is what the request's allowed_tools lists; the short name "ask" is what the
  // scripted model calls.
  const CallerToolSpec spec("host.ask@1", "ask", "Asks the host.",
                            Json::parse(R"({"type":"object","properties":{"question":{"type":"string"}}})"),
                            Json::parse(R"({"type":"object"})"), testing::read_only_effects(), ask);
  const PublicRunRequest request({.request_id = "ws-e2e",
                                  .query = "Tally the notes.",
                                  .skill_source = file_uri(tmp.path("skills")),
                                  .skill_ref = "tally",
                                  .caller_kind = "other",
                                  .correlation_id = "corr-ws",
                                  .model_id = "openai/gpt-ws",
                                  .allowed_tools = {"workspace.execute_command@1", "workspace.read@1", "host.ask@1"}});
  auto backend = std::make_shared<quor_skill::testing::CountingBackend>(sandbox_backend());

  asio::io_context io;
  ScriptedChatServer server(
      io.get_executor(),
      {ChatReply::completion(std::nullopt, call("c1", "workspace_execute_command",
                                                {{"argv", {"python3", "scripts/tally.py"}}, {"cwd", ""}})),
       ChatReply::completion(std::nullopt, call("c2", "workspace_read", {{"path", "references/notes.md"}})),
       ChatReply::completion(std::nullopt, call("c3", "ask", {{"question", "Three words?"}})),
       ChatReply::completion("Three words.")});
  // The server must exist first, since its base_url is where the invoker sends its requests.
  std::shared_ptr<inference::BaseLMInvoker> invoker = std::make_shared<inference::OpenAILMInvoker>(
      "gpt-ws", inference::OpenAIOptions{.api_key = "sk-ws-test", .base_url = server.base_url()});
  const QuorSkillClient client({.model = std::make_shared<adapters::quorlm::QuorLMModelRuntime>(invoker),
                                .backend = backend,
                                .caller_tools = {spec}});
  std::vector<RunItem> items;
  std::exception_ptr error;
  auto stream = std::make_shared<RunStream>(client.run(request));
  // A lambda coroutine reads its captures through the lambda object, so `consume` stays a named
  // local that outlives io.run().
  auto consume = [&items, &server, stream]() -> asio::awaitable<void> {
    for (;;) {
      auto step = stream->next();
      std::optional<RunItem> item = co_await std::move(step);
      if (!item) break;
      items.push_back(std::move(*item));
    }
    server.stop();
  };
  // The completion handler also covers a throw that leaves the loop before its own stop. On a
  // normal end stop runs twice, so it has to tolerate a second call.
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) {
    error = e;
    server.stop();
  });
  io.run();
  ASSERT_FALSE(error);

  std::vector<std::string> types;
  // The last item is the result, not an event, so it is left out: nine items give i from 0 to 7
  // and sequences 1 to 8.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& event = std::get<SkillRunEvent>(items[i]);
    types.push_back(event.type);
    EXPECT_EQ(event.sequence, static_cast<long long>(i + 1));
    EXPECT_EQ(event.metadata->skill_ref, "tally");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"quor_skill.run_started", "quor_skill.tool_call", "quor_skill.tool_result",
                                             "quor_skill.tool_call", "quor_skill.tool_result", "quor_skill.tool_call",
                                             "quor_skill.tool_result", "quor_skill.final_response"}));
  const auto& result = std::get<SkillRunResult>(items.back());
  ASSERT_EQ(result.status, TerminalStatus::SUCCEEDED) << result.to_wire().dump();
  // The next-to-last item is the final_response event, and the result it embeds must equal the one
  // delivered separately.
  EXPECT_TRUE(json_equal(std::get<SkillRunEvent>(items[items.size() - 2]).value["result"], result.to_wire()));
  // Asserted rather than expected, because the checks below index receipts 0 to 2.
  ASSERT_EQ(result.tool_receipts.size(), 3u);
  EXPECT_TRUE(result.tool_receipts[0].success) << result.tool_receipts[0].to_wire().dump();
  EXPECT_NE(result.tool_receipts[0].output["stdout"].get<std::string>().find("words"), std::string::npos);
  EXPECT_EQ(result.tool_receipts[0].provenance["source_kind"], "builtin_workspace");
  EXPECT_EQ(result.tool_receipts[1].provenance["source_kind"], "builtin_workspace");
  EXPECT_EQ(result.tool_receipts[2].provenance["source_kind"], "caller");
  EXPECT_EQ(*asked, 1);
  // Two workspace tools ran, yet one creation and one termination are expected: they share a
  // sandbox, which is gone once the run is over.
  EXPECT_EQ(backend->creations, 1);
  EXPECT_EQ(backend->terminations, 1);
}

}  // namespace
}  // namespace quor_skill::api
