// A model turn end to end over real HTTP: the adapter over the
// OpenAI-compatible invoker against the scripted loopback server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/run_on.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using executor::contracts::ModelCallOwnership;
using executor::contracts::ModelReplyData;
using inference::OpenAILMInvoker;
using quor_skill::testing::ChatReply;
using quor_skill::testing::run_on;
using quor_skill::testing::ScriptedChatServer;

std::vector<Json> messages() {
  return {Json::parse(R"({"role": "system", "content": "S"})"), Json::parse(R"({"role": "user", "content": "Q"})")};
}

std::vector<Json> tools() {
  // The model sees the tool's name, and the reply is expected to carry its capability_id instead.
  return {Json::parse(R"({"name": "workspace_read", "capability_id": "workspace.read@1",
                          "input_schema": {"type": "object"}})")};
}

// The arguments travel as a string containing JSON, not as a nested object, which lets a test send
// text that does not parse.
Json read_call(const std::string& arguments) {
  return Json::array({{{"id", "call_1"},
                       {"type", "function"},
                       {"function", {{"name", "workspace_read"}, {"arguments", arguments}}}}});
}

class OpenAITurnTest : public ::testing::Test {
 protected:
  // Runs one complete turn on io_ and returns its reply or lets its exception through. serve()
  // must come first, since it creates runtime_.
  ModelReplyData turn(std::string model_id, double timeout = 30.0,
                      std::shared_ptr<const ModelCallOwnership> ownership = nullptr) {
    return run_on(io_, runtime_->complete(messages(), std::move(model_id), timeout, tools(), std::move(ownership)));
  }
  // The order matters: the invoker needs the server's base URL, and the runtime needs the invoker.
  void serve(std::vector<ChatReply> script) {
    server_.emplace(io_.get_executor(), std::move(script));
    invoker_ = std::make_shared<OpenAILMInvoker>("gpt-test", inference::OpenAIOptions{.api_key = "sk-k",
                                                                                      .base_url = server_->base_url()});
    // Gives the invoker a tool of its own, so a test can tell whether a turn put the original list
    // back.
    invoker_->set_tools({inference::Tool{.name = "own", .input_schema = Json::object()}});
    runtime_ = std::make_shared<QuorLMModelRuntime>(invoker_);
  }
  std::vector<inference::Tool> own_tools() const {
    return {inference::Tool{.name = "own", .input_schema = Json::object()}};
  }

  // Declared first and therefore destroyed last, after the server that uses its executor.
  asio::io_context io_;
  std::optional<ScriptedChatServer> server_;
  std::shared_ptr<OpenAILMInvoker> invoker_;
  std::shared_ptr<QuorLMModelRuntime> runtime_;
};

TEST_F(OpenAITurnTest, TheRunsFullModelIdPassesAndToolCallsComeBackBound) {
  serve({ChatReply::completion("Reading.", read_call(R"({"path": "a.txt"})"))});
  const ModelReplyData reply = turn("openai/gpt-test");
  EXPECT_EQ(reply.text, "Reading.");
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  // The scripted call named workspace_read, and the runtime mapped it to the capability of the
  // offered tool with that name.
  EXPECT_EQ(reply.tool_calls[0].capability_id, "workspace.read@1");
  EXPECT_EQ(reply.tool_calls[0].call_id, "call_1");
  EXPECT_TRUE(json_equal_strict(reply.tool_calls[0].arguments, Json{{"path", "a.txt"}}));
  const Json body = Json::parse(server_->requests().at(0).body);
  EXPECT_EQ(body["model"], "gpt-test") << "the bare model name goes on the wire";
  // The invoker's own tool was replaced for the turn: the count would be 2 if the lists were
  // merged.
  EXPECT_EQ(body["tools"].size(), 1u) << "only the run's tools";
  EXPECT_EQ(invoker_->tools(), own_tools()) << "restored";

  try {
    turn("gpt-test");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "requested model_id 'gpt-test' does not match invoker model_id 'openai/gpt-test'");
  }
  // Still the one request from the first turn, so the mismatched id was rejected before anything
  // was sent.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(OpenAITurnTest, ArgumentsThatAreNotStrictJsonFailTheTurn) {
  // The first number is 2 to the power 64, one above the largest unsigned 64-bit value. The second
  // script passes length 3 to keep the trailing NUL; without it the text would be a valid {}.
  serve({ChatReply::completion(std::nullopt, read_call(R"({"n": 18446744073709551616})")),
         ChatReply::completion(std::nullopt, read_call(std::string("{}\0", 3))),
         ChatReply::completion(std::nullopt, read_call("{bad"))});
  // Each pass uses up the next scripted reply. The model id is the accepted one, because a wrong
  // id would throw the same exception type and hide the cause.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(turn("openai/gpt-test"), std::invalid_argument) << i;
  EXPECT_EQ(invoker_->tools(), own_tools());
}

TEST_F(OpenAITurnTest, ADirectTurnTimesOutAgainstASilentServer) {
  serve({ChatReply::failure(ChatReply::Fault::NEVER_REPLY)});
  EXPECT_THROW(turn("openai/gpt-test", 0.2), TimeoutError);
  // The tools are restored after a timeout too, not just after a reply.
  EXPECT_EQ(invoker_->tools(), own_tools());
  run_on(io_, server_->wait_for_closed(1));
}

TEST_F(OpenAITurnTest, AnExecutorOwnedTurnAppliesNoLimitOfItsOwn) {
  ChatReply slow = ChatReply::completion("late but fine");
  // Longer than the 0.2 second timeout passed below, so the turn can succeed only if the ownership
  // object switches that limit off.
  slow.delay_seconds = 0.4;
  serve({slow});
  const ModelReplyData reply = turn("openai/gpt-test", 0.2, std::make_shared<ModelCallOwnership>());
  EXPECT_EQ(reply.text, "late but fine");
}

}  // namespace
}  // namespace quor_skill::adapters::quorlm
