// Turns per second through the OpenAI-compatible invoker against the
// scripted loopback server (16 tools, 32 messages, a body of about 15 KB).
//
// BM_TurnOverLoopbackHttp: the adapter's turn with the server on the same
// event loop (compare adapters_turn for the adapter's own share).
//
// BM_KeepAliveTurnsBesidePython: the server on a thread of its own; in
// alternated rounds, our turns (through the adapter, or the invoker's own
// call) and Python's http.client with one kept-alive connection
// (openai_turn_client.py) posting the very body the invoker sent, reading
// and parsing each reply. Counters: the median turns/s of each side, the
// median of the per-round ratios (ours / Python) and our CPU per turn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the Python
// child runs with this process's environment.
extern char** environ;

namespace {

using namespace quor_skill;

constexpr const char* KEY = "sk-bench";
constexpr const char* PYTHON = "/usr/bin/python3";

// The tools differ only in their index, tool_0 to tool_15, and share one input schema. The names
// used by conversation() and tool_call_reply(), tool_1 and tool_3, are among them.
std::vector<Json> tool_schemas() {
  std::vector<Json> tools;
  for (int i = 0; i < 16; ++i) {
    tools.push_back({{"name", std::string("tool_") + std::to_string(i)},
                     {"capability_id", std::string("caller.tool_") + std::to_string(i) + "@1"},
                     {"input_schema", Json::parse(R"({"type": "object", "properties": {"path": {"type": "string"}}})")}});
  }
  return tools;
}

// Two opening messages and 15 pairs of call and result make exactly 32. Each pass adds two
// messages, so the loop condition needs an even target. The call ids run from c0 to c14, and the
// filler text comes to 2000 + 15 * 500 = 9500 characters.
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

// The same conversation and tools as the invoker receives them from the adapter.
std::vector<inference::Message> invoker_messages() {
  // Keep this in step with conversation(): the texts, ids, arguments and the count of 32 are
  // written out in both, and a change to one alone would make the two settings of
  // BM_KeepAliveTurnsBesidePython measure different work.
  std::vector<inference::Message> messages = {
      inference::Message{.role = "system", .contents = {std::string(2000, 's')}},
      inference::Message{.role = "user", .contents = {std::string("Summarise the notes.")}}};
  for (int i = 0; messages.size() < 32; ++i) {
    const std::string id = std::string("c") + std::to_string(i);
    messages.push_back(inference::Message::assistant({inference::ToolCall{.id = id, .name = "tool_1", .args = {{"path", "n.md"}}}}));
    // In this form a tool result is part of a user message, tied to its call by the id alone; the
    // "tool" role and the tool's name in conversation() have no counterpart here.
    messages.push_back(inference::Message::user(
        inference::ToolResult{.id = id, .output = R"({"ok":true,"text":")" + std::string(500, 'x') + R"("})"}));
  }
  return messages;
}

std::vector<inference::AnyTool> invoker_tools() {
  std::vector<inference::AnyTool> tools;
  for (const Json& schema : tool_schemas()) {
    // Only the name and the input schema are carried over; capability_id is dropped.
    tools.push_back(inference::Tool{.name = schema["name"], .description = "", .input_schema = schema["input_schema"]});
  }
  return tools;
}

testing::ChatReply tool_call_reply() {
  // The arguments are a string that holds JSON, not a nested object, as the chat completions
  // format has it.
  const Json calls = Json::array({{{"id", "c1"}, {"type", "function"},
                                   {"function", {{"name", "tool_3"}, {"arguments", R"({"path":"a"})"}}}}});
  return testing::ChatReply::completion("Reading.", calls);
}

// One model turn through the adapter, run to its end on `io`.
void adapter_turn(asio::io_context& io, adapters::quorlm::QuorLMModelRuntime& runtime, const std::vector<Json>& messages,
                  const std::vector<Json>& tools) {
  // The completion handler holds a reference to this local, so the function has to keep driving
  // the loop until the handler has run.
  bool done = false;
  asio::co_spawn(io, runtime.complete(messages, "openai/gpt-bench", 30.0, tools, nullptr),
                 [&done](std::exception_ptr failure, executor::contracts::ModelReplyData reply) {
                   // Rethrowing in the handler carries the failure out through run_one() to the
                   // caller, so a failed turn is not counted as a quick one.
                   if (failure) std::rethrow_exception(failure);
                   benchmark::DoNotOptimize(reply);
                   done = true;
                 });
  // A context that has run out of work stays stopped, and run_one() would then return 0 at once
  // without running the new turn. Restarting clears that state.
  io.restart();
  // io.run() would wait for all work on the loop, including that of a server sharing it. Stepping
  // one handler at a time ends as soon as the turn is done, or when run_one() returns 0 because
  // nothing is left to run.
  while (!done && io.run_one() > 0) {
  }
}

// One call of the invoker itself, run to its end on `io`.
void invoker_turn(asio::io_context& io, inference::OpenAILMInvoker& invoker,
                  const std::vector<inference::Message>& messages) {
  // This is the same scheme as adapter_turn(), but the messages are already in the invoker's form
  // and the tools were set beforehand, so neither projection is part of the cost.
  bool done = false;
  asio::co_spawn(io, invoker.invoke(messages, 1), [&done](std::exception_ptr failure, inference::LMOutput output) {
    if (failure) std::rethrow_exception(failure);
    benchmark::DoNotOptimize(output);
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
}

void BM_TurnOverLoopbackHttp(benchmark::State& state) {
  asio::io_context io;
  testing::ScriptedChatServer server(io.get_executor(), {tool_call_reply()},
                                     testing::ScriptedChatServer::Options{.repeat = true, .record_limit = 1});
  auto invoker = std::make_shared<inference::OpenAILMInvoker>(
      "gpt-bench", inference::OpenAIOptions{.api_key = KEY, .base_url = server.base_url()});
  adapters::quorlm::QuorLMModelRuntime runtime(invoker);
  const std::vector<Json> messages = conversation();
  const std::vector<Json> tools = tool_schemas();
  for (auto _ : state) adapter_turn(io, runtime, messages, tools);
  state.SetItemsProcessed(state.iterations());
}
// Real time makes the rate count the waits on the socket too, which CPU time would leave out.
BENCHMARK(BM_TurnOverLoopbackHttp)->UseRealTime();

// The reference client in a process of its own, driven over two pipes.
class PythonClient {
 public:
  PythonClient(unsigned short port, const std::string& body_file) {
    int to_child[2];
    int from_child[2];
    // Without close-on-exec the child would inherit the parent's write end of its own input pipe.
    // It would then never see the end of its input, and the wait in the destructor would not
    // return.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies that dup2 makes at descriptors 0 and 1 do not carry the close-on-exec flag, so
    // these two ends alone survive into the client as its standard input and output.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string script = std::string(QUOR_SKILL_SOURCE_DIR) + "/bench/adapters/openai_turn_client.py";
    const std::string port_text = std::to_string(port);
    // The array holds bare pointers into script, port_text and body_file, so these strings must
    // live until posix_spawn returns. The casts only satisfy its signature; the call does not
    // alter the strings.
    char* argv[] = {const_cast<char*>(PYTHON), const_cast<char*>(script.c_str()), const_cast<char*>(port_text.c_str()),
                    const_cast<char*>(body_file.c_str()), const_cast<char*>(KEY), nullptr};
    // posix_spawn returns an error number instead of setting errno. Success only means that a
    // process was started; a script that fails later shows up in run() as a missing answer.
    const int spawned = posix_spawn(&pid_, PYTHON, &actions, nullptr, argv, environ);
    // The parent then closes the child's ends. If it kept the write end of from_child, a read from
    // from_ would block instead of reporting end of file once the client had died.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // From here the streams own the descriptors, and fclose() in the destructor closes them.
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    if (spawned != 0) pid_ = -1;
    if (spawned != 0 || to_ == nullptr || from_ == nullptr) throw std::runtime_error("cannot start " + std::string(PYTHON));
  }

  // A copy would close the same streams and wait for the same process a second time.
  PythonClient(const PythonClient&) = delete;
  PythonClient& operator=(const PythonClient&) = delete;

  ~PythonClient() {
    if (to_ != nullptr) std::fclose(to_);  // the client ends at the end of its input
    if (from_ != nullptr) std::fclose(from_);
    // The wait must follow the closing of to_, since the client would otherwise still be waiting
    // for input and would not exit. It also reaps the child, so no zombie is left.
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Seconds the client took for `turns` turns.
  double run(int turns) {
    std::fprintf(to_, "%d\n", turns);
    // A stream on a pipe is fully buffered. Without the flush the number would stay in this
    // process while both sides waited for each other.
    std::fflush(to_);
    double seconds = 0;
    // This blocks until the client has finished its turns. A client that exited or wrote something
    // other than a number gives a result other than 1.
    if (std::fscanf(from_, "%lf", &seconds) != 1) throw std::runtime_error("the Python client failed");
    return seconds;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// The vector is taken by value because it is sorted here, while the caller's order stays as it
// was. It must not be empty. Of 15 values the result is the one at index 7; for 1, 2, 4, 10 it is
// (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The clock covers the calling thread alone, so the work of a server on another thread is left
// out. Both readings of a difference must be taken on the same thread.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// range(0): 0 = our turn through the adapter, 1 = the invoker's call alone.
void BM_KeepAliveTurnsBesidePython(benchmark::State& state) {
  constexpr int ROUND = 400;
  const bool through_adapter = state.range(0) == 0;
  if (::access(PYTHON, X_OK) != 0) {
    state.SkipWithError("needs /usr/bin/python3 (scripts/install-deps)");
    return;
  }
  testing::BackgroundChatServer server({tool_call_reply()},
                                       testing::ScriptedChatServer::Options{.repeat = true, .record_limit = 1});
  auto invoker = std::make_shared<inference::OpenAILMInvoker>(
      "gpt-bench", inference::OpenAIOptions{.api_key = KEY, .base_url = server.base_url()});
  adapters::quorlm::QuorLMModelRuntime runtime(invoker);
  // A second invoker keeps the tools set here apart from those that the adapter installs on its
  // own invoker during a turn. They are set once, since nothing installs them per call on this
  // path.
  auto direct = std::make_shared<inference::OpenAILMInvoker>(
      "gpt-bench", inference::OpenAIOptions{.api_key = KEY, .base_url = server.base_url()});
  direct->set_tools(invoker_tools());
  const std::vector<Json> messages = conversation();
  const std::vector<Json> tools = tool_schemas();
  const std::vector<inference::Message> projected = invoker_messages();
  asio::io_context io;
  const auto ours = [&] {
    if (through_adapter) {
      adapter_turn(io, runtime, messages, tools);
    } else {
      invoker_turn(io, *direct, projected);
    }
  };

  // The body the adapter's turn sent, for the reference client.
  adapter_turn(io, runtime, messages, tools);
  // The turn above has to come first, as at(0) throws when no request was recorded. The body comes
  // from the adapter's turn in both settings, so Python posts the same kind of body in either.
  const std::string body = server.call([](testing::ScriptedChatServer& s) { return s.requests().at(0).body; });
  // The process id in the name keeps benchmark processes running at the same time from overwriting
  // each other's file.
  const std::filesystem::path body_file =
      std::filesystem::temp_directory_path() / ("openai_turn_body_" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client is started.
  std::ofstream(body_file, std::ios::binary) << body;
  PythonClient python(server.port(), body_file.string());
  python.run(ROUND);  // both sides warm
  for (int i = 0; i < ROUND; ++i) ours();

  std::vector<double> our_rates;
  std::vector<double> python_rates;
  std::vector<double> ratios;
  double cpu = 0;
  for (auto _ : state) {
    double python_seconds = 0;
    // The number of stored rates serves as the round number: even rounds run our side first, odd
    // rounds Python. It grows only at the end of a round, so both tests see the same value and
    // Python runs exactly once per round.
    if (our_rates.size() % 2 == 1) python_seconds = python.run(ROUND);
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUND; ++i) ours();
    const std::chrono::duration<double> our_seconds = std::chrono::steady_clock::now() - start;
    cpu += thread_cpu_seconds() - cpu_start;
    if (our_rates.size() % 2 == 0) python_seconds = python.run(ROUND);
    // Only our share is reported as the iteration's time; Python's turns in the same iteration do
    // not count.
    state.SetIterationTime(our_seconds.count());
    our_rates.push_back(ROUND / our_seconds.count());
    python_rates.push_back(ROUND / python_seconds);
    // Each ratio compares two runs made right after each other, so a slow spell of the machine
    // that covers both largely cancels out. The median of these ratios need not equal the ratio of
    // the two medians.
    ratios.push_back(our_rates.back() / python_rates.back());
  }
  std::filesystem::remove(body_file);
  state.SetItemsProcessed(state.iterations() * ROUND);
  state.counters["ours_turns_per_s"] = median(our_rates);
  state.counters["python_turns_per_s"] = median(python_rates);
  state.counters["ours_over_python"] = median(ratios);
  // Unlike the rates, this is a mean over all measured turns: the CPU seconds divided by 15 * 400
  // = 6000 turns, in microseconds.
  state.counters["ours_cpu_us_per_turn"] = cpu / static_cast<double>(state.iterations() * ROUND) * 1e6;
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
// Manual time goes with the SetIterationTime() call above. With 15 rounds our side goes first in 8
// and Python in 7, and the odd count makes each median a value that was really measured.
BENCHMARK(BM_KeepAliveTurnsBesidePython)->ArgName("invoker_only")->Arg(0)->Arg(1)->Iterations(15)->UseManualTime();

}  // namespace

