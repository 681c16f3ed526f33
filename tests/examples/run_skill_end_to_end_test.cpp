// run_skill end to end, as a child process started from another working
// directory: the offline run of the shipped conversation in a real bubblewrap
// sandbox, a run against a server of the test's own with a key, and Ctrl-C
// during a model reply.
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "host_process.hpp"
#include "quor_skill/sandbox/probe.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"
#include "run_output.hpp"

namespace quor_skill::testing {
namespace {

const std::string SOURCE_DIR = QUOR_SKILL_SOURCE_DIR;
const std::string SKILLS = SOURCE_DIR + "/examples/skills";
const std::string CONVERSATION = SOURCE_DIR + "/examples/conversations/word-count.json";

// Both the offline run and the run against the test's own server must give this order: two tool
// calls, each followed by its result, then the final response. The indices used below follow from
// it: events 2 and 4 are the tool results, event 5 the final response.
const std::vector<std::string> WORD_COUNT_TYPES = {
    "quor_skill.run_started", "quor_skill.tool_call",   "quor_skill.tool_result",
    "quor_skill.tool_call",   "quor_skill.tool_result", "quor_skill.final_response",
};

class RunSkillEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps GoogleTest from running the test body, so a machine without a usable
    // sandbox reports skipped tests, not failed ones.
    if (const auto probe = sandbox::bubblewrap_usable(); !probe.usable) GTEST_SKIP() << probe.reason;
  }

  TempDir cwd_{"run-skill-cwd"};
};

TEST_F(RunSkillEndToEnd, OfflineRunPlaysTheShippedConversationInTheSandbox) {
  HostProcess host({RUN_SKILL_PROGRAM, SKILLS, "word-count"}, {.cwd = cwd_.path()});
  const HostProcess::Exit exit = host.wait();
  ASSERT_EQ(exit.status, 0) << exit.err << exit.out;
  const RunOutput run = parse_run_output(exit.out);
  // ASSERT, not EXPECT: the lines below index events up to 5, which is valid only when all six are
  // there.
  ASSERT_EQ(run.types(), WORD_COUNT_TYPES) << exit.out;

  const Json& command = run.events[2].at("value");
  EXPECT_EQ(command.at("capability_id"), "workspace.execute_command@1") << command;
  EXPECT_EQ(command.at("success"), true) << command;
  EXPECT_EQ(command.at("output").at("exit_code"), 0) << command;
  EXPECT_NE(command.at("output").at("stdout").get<std::string>().find("\"words\""), std::string::npos) << command;
  EXPECT_EQ(run.events[4].at("value").at("capability_id"), "workspace.read@1");
  EXPECT_EQ(run.events[4].at("value").at("success"), true);

  EXPECT_EQ(run.result.at("status"), "succeeded");
  // The result inside the last event and the one printed after the events must be equal as whole
  // JSON values.
  EXPECT_EQ(run.events[5].at("value").at("result"), run.result);
  EXPECT_EQ(run.result.at("tool_receipts").size(), 2u);
  EXPECT_NE(run.result.at("output_text").get<std::string>().find("68 words"), std::string::npos);
  EXPECT_EQ(run.events[0].at("metadata").at("caller_kind"), "other");
  const std::string correlation = run.events[0].at("metadata").at("correlation_id").get<std::string>();
  EXPECT_EQ(correlation.size(), 32u);
  EXPECT_NE(run.result.at("request_id").get<std::string>().find(correlation), std::string::npos);
}

TEST_F(RunSkillEndToEnd, RealServerFormSendsTheKeyOnlyAsAuthorization) {
  const std::string key = "sk-host-test-8c1f2e9d";
  asio::io_context io;
  ScriptedChatServer server(io.get_executor(), load_chat_script(CONVERSATION));
  // The server needs a thread of its own because host.wait() blocks this one until the child has
  // ended.
  std::thread loop([&io] { io.run(); });

  HostProcess host({RUN_SKILL_PROGRAM, "--base-url", server.base_url(), "--model", "scripted", "--api-key-env",
                    "QUOR_SKILL_HOST_TEST_KEY", SKILLS, "word-count"},
                   {.cwd = cwd_.path(), .environment = {{"QUOR_SKILL_HOST_TEST_KEY", key}}});
  const HostProcess::Exit exit = host.wait();
  // Posting runs stop() on the loop's thread, among the server's own handlers. After the join no
  // other thread uses the server, so its recorded requests can be read without a lock.
  asio::post(io, [&server] { server.stop(); });
  loop.join();

  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(parse_run_output(exit.out).types(), WORD_COUNT_TYPES);
  // Two tool calls and a final response take three model replies. The ASSERT also keeps the loop
  // below from passing on an empty list.
  ASSERT_EQ(server.requests().size(), 3u);
  for (const RecordedRequest& request : server.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + key);
  }
  EXPECT_EQ(exit.out.find(key), std::string::npos);
  EXPECT_EQ(exit.err.find(key), std::string::npos);
}

TEST_F(RunSkillEndToEnd, InterruptDuringADelayedReplyEndsTheRunCancelled) {
  // The first reply would come after a minute; the interrupt must not wait.
  const std::string script = cwd_.path("slow.json");
  write_file(script,
             R"([{"delay": 60, "body": {"choices": [{"index": 0, "finish_reason": "stop",)"
             R"( "message": {"role": "assistant", "content": "late"}}]}}])");
  HostProcess host({RUN_SKILL_PROGRAM, "--script", script, SKILLS, "word-count"}, {.cwd = cwd_.path()});
  // Waiting for the first event puts the signal after the start of the run. A SIGINT that came
  // before the program handles it would kill the process, which wait() reports as 130, that is
  // 128+2.
  const std::string first = host.read_stdout_line();
  ASSERT_NE(first.find("quor_skill.run_started"), std::string::npos) << first;
  host.interrupt();
  const HostProcess::Exit exit = host.wait();

  EXPECT_EQ(exit.status, 1) << exit.err;
  // The line read above is parsed again here, since Exit::out holds the whole of stdout.
  const RunOutput run = parse_run_output(exit.out);
  EXPECT_EQ(run.types(), (std::vector<std::string>{"quor_skill.run_started", "quor_skill.cancelled"}));
  EXPECT_EQ(run.result.at("status"), "cancelled");
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[1].at("value").at("result"), run.result);
}

}  // namespace
}  // namespace quor_skill::testing
