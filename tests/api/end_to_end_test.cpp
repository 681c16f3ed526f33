// Whole runs with real components: LocalSkillProvider on a skill in a
// temporary directory, the real SkillExecutor, QuorLMModelRuntime over
// OpenAILMInvoker against the loopback ScriptedChatServer, and a synchronous
// caller tool.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api_fixtures.hpp"
#include "common/capturing_sink.hpp"
#include "common/temp_tree.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/api.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace quor_skill::api {
namespace {

using executor::contracts::TerminalStatus;
using quor_skill::testing::CapturingSink;
using quor_skill::testing::ChatReply;
using quor_skill::testing::ScriptedChatServer;
using quor_skill::testing::TempDir;
using quor_skill::testing::write_file;

// Drives one complete run over loopback HTTP, from a Skill file on disk to the final answer. The
// test writes the Skill, registers a caller tool and scripts two chat replies;
// run_against_server() then starts the server, points a real invoker at it and collects the
// stream. Client and server share one io_context, so the server has to be stopped once the stream
// ends. The assertions then compare three views of the run: the items yielded, the requests the
// server recorded and the log records. This key is sent as the bearer token and then searched for
// in the logs.
constexpr const char* KEY = "sk-test-e2e-0123456789";

// Builds the tool_calls array of a chat completion. The arguments are dumped to a string because
// the chat format carries them as JSON text inside the JSON, so {"topic": "shopping"} travels as a
// quoted string.
Json tool_call_reply(const std::string& id, const std::string& name, const Json& arguments) {
  return Json::array({Json{{"id", id},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", arguments.dump()}}}}});
}

// Holds copies of the recorded requests, because the server itself is gone when
// run_against_server() returns.
struct Outcome {
  std::vector<RunItem> items;
  std::exception_ptr error;
  std::vector<quor_skill::testing::RecordedRequest> requests;
};

// Takes the dependencies by value because it fills in the model itself, replacing one the caller
// may have set.
Outcome run_against_server(std::vector<ChatReply> script, PublicDependencies deps, const PublicRunRequest& request) {
  Outcome run;
  asio::io_context io;
  ScriptedChatServer server(io.get_executor(), std::move(script));
  // The server is created first, since its base URL is needed here.
  std::shared_ptr<inference::BaseLMInvoker> invoker = std::make_shared<inference::OpenAILMInvoker>(
      "gpt-e2e", inference::OpenAIOptions{.api_key = KEY, .base_url = server.base_url()});
  deps.model = std::make_shared<adapters::quorlm::QuorLMModelRuntime>(invoker);
  auto stream = std::make_shared<RunStream>(QuorSkillClient(std::move(deps)).run(request));
  auto consume = [&run, &server, stream]() -> asio::awaitable<void> {
    for (;;) {
      auto step = stream->next();
      std::optional<RunItem> item = co_await std::move(step);
      if (!item) break;
      run.items.push_back(std::move(*item));
    }
    // Copied before the server is stopped, and only on a normal end; if the stream throws, the
    // list stays empty and the error tells why.
    run.requests = server.requests();
    server.stop();
  };
  // Also stops the server when the consumer threw and skipped its own stop(). A server still
  // listening would keep io.run() from returning. On a normal end stop() is called twice.
  asio::co_spawn(io, consume(), [&](std::exception_ptr e) {
    run.error = e;
    server.stop();
  });
  io.run();
  return run;
}

// The first reply asks for the tool and the second answers in text, so the run takes two model
// calls with one handler call between them.
TEST(EndToEnd, ACallerToolRunAnswersWithOrderedEventsAndOneMatchingResult) {
  TempDir tmp("quor-e2e");
  // The directory name, the name in the front matter and the request's skill_ref are all "notes".
  write_file(tmp.path("skills/notes/SKILL.md"),
             "---\nname: notes\ndescription: Looks notes up.\n---\nLook the note up with the lookup tool.\n");
  auto calls = std::make_shared<std::vector<Json>>();
  CallerHandler lookup = [calls](const Json& args) {
    calls->push_back(args);
    return Json{{"note", "Buy milk."}};
  };
  const CallerToolSpec spec("notes.lookup@1", "lookup", "Finds a note.",
                            Json::parse(R"({"type":"object","properties":{"topic":{"type":"string"}}})"),
                            Json::parse(R"({"type":"object"})"), testing::read_only_effects(), lookup);
  const PublicRunRequest request({.request_id = "e2e-1",
                                  .query = "What is my note about shopping?",
                                  .skill_source = file_uri(tmp.path("skills")),
                                  .skill_ref = "notes",
                                  .caller_kind = "direct",
                                  .correlation_id = "corr-e2e",
                                  .model_id = "openai/gpt-e2e",
                                  .allowed_tools = {"notes.lookup@1"}});
  // The three loggers are captured before the run starts, so the key check at the end covers what
  // they write during it.
  auto logs = CapturingSink::attach("quor_skill.api");
  auto engine_logs = CapturingSink::attach("quor_skill.executor.engine");
  auto adapter_logs = CapturingSink::attach("quor_skill.adapters.quorlm");
  const Outcome run = run_against_server(
      {ChatReply::completion(std::nullopt, tool_call_reply("call_1", "lookup", {{"topic", "shopping"}})),
       ChatReply::completion("Your note says: Buy milk.")},
      {.caller_tools = {spec}}, request);
  ASSERT_FALSE(run.error);

  std::vector<std::string> types;
  // Leaves out the last item, which is the result; the others must be events numbered from 1
  // without gaps.
  for (std::size_t i = 0; i + 1 < run.items.size(); ++i) {
    const auto& event = std::get<SkillRunEvent>(run.items[i]);
    types.push_back(event.type);
    EXPECT_EQ(event.sequence, static_cast<long long>(i + 1));
    ASSERT_TRUE(event.metadata);
    EXPECT_EQ(event.metadata->skill_ref, "notes");
    EXPECT_EQ(event.metadata->correlation_id, "corr-e2e");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"quor_skill.run_started", "quor_skill.tool_call",
                                             "quor_skill.tool_result", "quor_skill.final_response"}));
  const auto& result = std::get<SkillRunResult>(run.items.back());
  EXPECT_EQ(result.status, TerminalStatus::SUCCEEDED);
  EXPECT_EQ(result.output_text, "Your note says: Buy milk.");
  // The terminal event sits just before the result and must embed the same data.
  EXPECT_TRUE(json_equal(std::get<SkillRunEvent>(run.items[run.items.size() - 2]).value["result"], result.to_wire()));
  ASSERT_EQ(result.tool_receipts.size(), 1u);
  EXPECT_EQ(result.tool_receipts[0].provenance["source_kind"], "caller");
  EXPECT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->at(0)["topic"], "shopping");

  // What the server received: the skill's instructions as the system message,
  // the allowed tool, the bare model name and the bearer key.
  ASSERT_EQ(run.requests.size(), 2u);
  EXPECT_EQ(run.requests[0].header("authorization"), std::string("Bearer ") + KEY);
  const Json body = parse_json(run.requests[0].body);
  // The request names "openai/gpt-e2e", but the wire carries the bare name the invoker was built
  // with.
  EXPECT_EQ(body["model"], "gpt-e2e");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The front matter and the trailing newline of the Skill file are gone; only the body text is
  // sent.
  EXPECT_EQ(body["messages"][0]["content"], "Look the note up with the lookup tool.");
  EXPECT_EQ(body["messages"][1]["content"], "What is my note about shopping?");
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "lookup");
  // Searches each captured message for the whole key, so a logger that printed the authorization
  // header would fail here.
  for (auto* sink : {&logs, &engine_logs, &adapter_logs}) {
    for (const auto& record : (*sink)->records()) EXPECT_EQ(record.message.find(KEY), std::string::npos);
  }
}

}  // namespace
}  // namespace quor_skill::api
