// run_skill: loads one skill and runs it, bounded, with the workspace tools
// in a bubblewrap sandbox against a model, printing the run's events and its
// result.
//
//   run_skill [--query TEXT] [--allow ID]... [--script FILE] SOURCE REF
//   run_skill [--query TEXT] [--allow ID]... --base-url URL --model NAME [--api-key-env VAR] SOURCE REF
//
// SOURCE is the `file://` URI of a directory of skills, or a path to one; REF
// names one skill directory under it. Without --base-url the model is a
// scripted OpenAI-compatible server on 127.0.0.1 that plays the conversation
// built into this program (examples/conversations/word-count.json) or the one
// in FILE; the run needs no network and no key. With --base-url the model is
// NAME on that OpenAI-compatible server, with the key read from the
// environment variable VAR (OPENAI_API_KEY by default); without a key no
// Authorization header is sent, which suits local servers. The key is never
// printed or logged.
//
// Output: each event's wire form on one line, then the result's wire form
// indented by 2. Logs go to stderr, warnings and above. Ctrl-C cancels the
// run, which then ends with status "cancelled" and prints its result.
// Exit status: 0 when the run succeeded, 1 for any other status or a failed
// run, 2 on a usage error, 3 when the sandbox cannot run on this machine.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/api/client.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"
#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/logging.hpp"
#include "quor_skill/support/percent_encoding.hpp"
#include "quor_skill/support/py_json.hpp"
#include "quor_skill/support/uuid.hpp"
#include "quor_skill/testing/scripted_chat_server.hpp"

#include "source_uri.hpp"

namespace run_skill {
// The shipped conversation, embedded at build time.
extern const std::string_view WORD_COUNT_CONVERSATION;
}  // namespace run_skill

namespace {

namespace api = quor_skill::api;
namespace contracts = quor_skill::executor::contracts;
using quor_skill::Json;

constexpr const char* USAGE =
    "usage: run_skill [--query TEXT] [--allow ID]... [--script FILE] SOURCE REF\n"
    "       run_skill [--query TEXT] [--allow ID]... --base-url URL --model NAME [--api-key-env VAR] SOURCE REF\n"
    "  SOURCE            file:// URI or path of a directory of skills\n"
    "  REF               name of one skill directory under SOURCE\n"
    "  --query TEXT      what to ask (default: the word count and longest line of\n"
    "                    references/output-format.md)\n"
    "  --allow ID        a capability the run may call; repeat for more (default:\n"
    "                    workspace.list@1, workspace.read@1, workspace.execute_command@1)\n"
    "  --script FILE     the scripted server plays this conversation instead of the built-in one\n"
    "  --base-url URL    an OpenAI-compatible server instead of the scripted one\n"
    "  --model NAME      the model on that server\n"
    "  --api-key-env VAR the environment variable that holds its key (default OPENAI_API_KEY)\n";

constexpr int EXIT_SUCCEEDED = 0;
constexpr int EXIT_NOT_SUCCEEDED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_SANDBOX = 3;

constexpr std::string_view DEFAULT_QUERY =
    "How many words does references/output-format.md have, and which is its longest line?";
constexpr std::string_view DEFAULT_KEY_VARIABLE = "OPENAI_API_KEY";
// The model name the scripted server answers for; any name would do.
constexpr std::string_view SCRIPTED_MODEL = "scripted";
constexpr std::string_view CALLER_KIND = "other";
constexpr std::string_view REQUEST_ID_PREFIX = "run-skill-";

const std::set<std::string>& default_allowed_tools() {
  static const std::set<std::string> tools{"workspace.list@1", "workspace.read@1", "workspace.execute_command@1"};
  return tools;
}

struct Arguments {
  std::string query{DEFAULT_QUERY};
  std::optional<std::set<std::string>> allowed{};
  std::optional<std::string> base_url{};
  std::optional<std::string> model{};
  std::optional<std::string> key_variable{};
  std::optional<std::string> script{};
  std::string source{};
  std::string ref{};
};

// A usage error's reason. It never quotes an argument, so nothing typed on
// the command line (a key pasted by mistake) is echoed.
struct UsageError {
  std::string_view reason;
};

std::variant<Arguments, UsageError> parse_arguments(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
      break;
    }
    if (arg.size() < 2 || arg.front() != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (i + 1 >= argc) return UsageError{"an option lacks its value"};
    const std::string value = argv[++i];
    if (arg == "--query") {
      args.query = value;
    } else if (arg == "--allow") {
      if (!args.allowed) args.allowed.emplace();
      args.allowed->insert(value);
    } else if (arg == "--base-url") {
      args.base_url = value;
    } else if (arg == "--model") {
      args.model = value;
    } else if (arg == "--api-key-env") {
      args.key_variable = value;
    } else if (arg == "--script") {
      args.script = value;
    } else {
      return UsageError{"unknown option"};
    }
  }
  if (positional.size() != 2) return UsageError{"SOURCE and REF are required, and nothing else"};
  if (args.base_url.has_value() != args.model.has_value()) return UsageError{"--base-url and --model go together"};
  if (args.key_variable && !args.base_url) return UsageError{"--api-key-env needs --base-url"};
  if (args.script && args.base_url) return UsageError{"--script plays the scripted server, not --base-url"};
  args.source = std::move(positional[0]);
  args.ref = std::move(positional[1]);
  return args;
}

using quor_skill_examples::source_uri;

// Library warnings and errors go to stderr, from every module of the library.
void log_to_stderr() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  quor_skill::configure_logging({sink}, spdlog::level::warn);
}

// The value of the key variable, or empty. It goes to the invoker and nowhere
// else.
std::string read_key(const Arguments& args) {
  const std::string variable = args.key_variable.value_or(std::string(DEFAULT_KEY_VARIABLE));
  const char* value = std::getenv(variable.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<quor_skill::testing::ChatReply> conversation(const Arguments& args) {
  if (args.script) return quor_skill::testing::load_chat_script(*args.script);
  return quor_skill::testing::chat_script_from_json(quor_skill::parse_json(run_skill::WORD_COUNT_CONVERSATION));
}

api::PublicRunRequest make_request(const Arguments& args, std::string model_id) {
  const std::string identity = quor_skill::uuid4_hex();
  return api::PublicRunRequest({
      .request_id = std::string(REQUEST_ID_PREFIX) + identity,
      .query = args.query,
      .skill_source = source_uri(args.source),
      .skill_ref = args.ref,
      .caller_kind = std::string(CALLER_KIND),
      .correlation_id = identity,
      .model_id = std::move(model_id),
      .allowed_tools = args.allowed.value_or(default_allowed_tools()),
  });
}

void print_line(const std::string& text) {
  std::cout << text << '\n' << std::flush;
}

// Prints every item of the run and returns its result, or none when the
// stream ended without one.
asio::awaitable<std::optional<api::SkillRunResult>> print_run(api::RunStream stream) {
  std::optional<api::SkillRunResult> result;
  while (std::optional<api::RunItem> item = co_await stream.next()) {
    if (const auto* event = std::get_if<api::SkillRunEvent>(&*item)) {
      print_line(quor_skill::py_json_dumps(event->to_wire()));
    } else {
      result = std::get<api::SkillRunResult>(std::move(*item));
      print_line(quor_skill::py_json_dumps(result->to_wire(), {.indent = 2}));
    }
  }
  co_return result;
}

int run(const Arguments& args) {
  log_to_stderr();
  const std::string model_name = args.model.value_or(std::string(SCRIPTED_MODEL));
  // A query or capability id that the request schema refuses is a usage
  // error too.
  std::optional<api::PublicRunRequest> request;
  try {
    request.emplace(make_request(args, "openai/" + model_name));
  } catch (const api::ContractError& e) {
    std::cerr << "run_skill: " << e.what() << "\n" << USAGE;
    return EXIT_USAGE;
  }
  if (const quor_skill::sandbox::BubblewrapProbe probe = quor_skill::sandbox::bubblewrap_usable(); !probe.usable) {
    std::cerr << "run_skill: the bubblewrap sandbox cannot run here: " << probe.reason << "\n";
    return EXIT_NO_SANDBOX;
  }

  asio::io_context io;
  std::optional<quor_skill::testing::ScriptedChatServer> server;
  quor_skill::inference::OpenAIOptions options;
  if (args.base_url) {
    options = {.api_key = read_key(args), .base_url = *args.base_url};
  } else {
    server.emplace(io.get_executor(), conversation(args));
    options = {.base_url = server->base_url()};
  }
  auto invoker = std::make_shared<quor_skill::inference::OpenAILMInvoker>(model_name, std::move(options));
  auto model = std::make_shared<quor_skill::adapters::quorlm::QuorLMModelRuntime>(std::move(invoker));

  const api::QuorSkillClient client(api::PublicDependencies{
      .model = std::move(model),
      .backend = std::make_shared<quor_skill::sandbox::BubblewrapBackend>(),
  });
  auto cancel = std::make_shared<quor_skill::AsyncEvent>();

  // Ctrl-C sets the run's cancellation token; the run then ends on its own
  // with "cancelled".
  asio::signal_set signals(io, SIGINT);
  signals.async_wait([cancel](const std::error_code& error, int) {
    if (!error) cancel->set();
  });

  std::optional<api::SkillRunResult> result;
  std::exception_ptr failure;
  auto main_task = [&]() -> asio::awaitable<void> {
    api::RunStream stream = client.run(std::move(*request), contracts::as_cancellation_token(cancel));
    auto printing = print_run(std::move(stream));
    result = co_await std::move(printing);
  };
  asio::co_spawn(io, main_task(), [&](std::exception_ptr error) {
    failure = error;
    signals.cancel();
    if (server) server->stop();
  });
  io.run();

  if (failure) std::rethrow_exception(failure);
  if (!result) {
    std::cerr << "run_skill: the run ended without a result\n";
    return EXIT_NOT_SUCCEEDED;
  }
  return result->status == contracts::TerminalStatus::SUCCEEDED ? EXIT_SUCCEEDED : EXIT_NOT_SUCCEEDED;
}

}  // namespace

// Whatever fails on the way ends the program with a message, never with an
// abort. No message carries the key: the invoker's errors never do.
int main(int argc, char** argv) {
  const std::variant<Arguments, UsageError> parsed = parse_arguments(argc, argv);
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    std::cerr << "run_skill: " << usage->reason << "\n" << USAGE;
    return EXIT_USAGE;
  }
  try {
    return run(std::get<Arguments>(parsed));
  } catch (const std::exception& e) {
    std::cerr << "run_skill: " << quor_skill::exception_type_name(e) << ": " << e.what() << "\n";
  } catch (...) {
    std::cerr << "run_skill: unknown failure\n";
  }
  return EXIT_NOT_SUCCEEDED;
}
