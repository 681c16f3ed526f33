#include "quor_skill/sandbox/probe.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "sandbox/bubblewrap_command.hpp"
#include "sandbox/confined_fs.hpp"
#include "sandbox/process.hpp"
#include "sandbox/sandbox_core.hpp"

namespace quor_skill::sandbox {
namespace {

constexpr double PROBE_TIMEOUT_SECONDS = 30.0;
constexpr std::size_t PROBE_OUTPUT_BYTES = 4096;

// Runs /usr/bin/true through the sandboxes' command line in `root`.
BubblewrapProbe probe_in(const BubblewrapOptions& options, const detail::SandboxRoot& root) {
  detail::CommandSpec spec;
  spec.argv = {"/usr/bin/true"};
  spec.timeout_seconds = PROBE_TIMEOUT_SECONDS;
  spec.max_output_bytes = PROBE_OUTPUT_BYTES;
  detail::ProcessRequest request;
  try {
    request = detail::bubblewrap_request(options.bwrap_program, root, spec, 1 << 20);
  } catch (const std::exception& error) {
    return {false, std::string("bubblewrap cannot be started: ") + error.what()};
  }

  // A private loop on this thread: the probe runs before any host loop.
  asio::io_context io;
  std::optional<detail::ProcessOutcome> outcome;
  std::string failure;
  asio::co_spawn(io, detail::run_process(std::move(request)),
                 [&](std::exception_ptr error, detail::ProcessOutcome result) {
                   if (!error) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     failure = e.what();
                   }
                 });
  io.run();
  if (!outcome) return {false, "bubblewrap cannot be started: " + failure};
  if (outcome->timed_out) return {false, "bubblewrap did not start a sandbox in time"};
  if (outcome->exit_code != 0) {
    return {false, "bubblewrap cannot start a sandbox with " + options.bwrap_program + " (exit status " +
                       (outcome->exit_code ? std::to_string(*outcome->exit_code) : std::string("unknown")) +
                       "): " + outcome->err.text};
  }
  return {true, ""};
}

BubblewrapProbe run_probe(const BubblewrapOptions& options) {
  detail::SandboxRoot root;
  try {
    root = detail::create_sandbox_root(options.base_directory);
  } catch (const std::exception& error) {
    return {false, std::string("bubblewrap cannot be probed: ") + error.what()};
  }
  BubblewrapProbe answer = probe_in(options, root);
  try {
    detail::remove_tree(root.parent.get(), root.name);
  } catch (const std::exception& error) {
    if (answer.usable) return {false, std::string("bubblewrap's probe root cannot be removed: ") + error.what()};
  }
  return answer;
}

}  // namespace

BubblewrapProbe bubblewrap_usable(const BubblewrapOptions& options) {
  static std::mutex mutex;
  static std::map<std::string, BubblewrapProbe> answers;
  std::lock_guard lock(mutex);
  const std::string key = options.bwrap_program + '\0' + options.base_directory;
  if (auto it = answers.find(key); it != answers.end()) return it->second;
  return answers.emplace(key, run_probe(options)).first->second;
}

}  // namespace quor_skill::sandbox
