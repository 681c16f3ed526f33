/*
 * Finds out whether bwrap can start a sandbox on this host by running /usr/bin/true through the
 * same command line that real sandboxes use. bubblewrap_usable looks for a remembered answer;
 * failing that, run_probe makes a temporary root, has probe_in run the command there, and removes
 * the root. Standard exceptions on the way become an unusable answer with a reason. The calling
 * thread blocks until the processes involved have ended.
 */
#include "quor_skill/sandbox/probe.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "sandbox/bubblewrap_command.hpp"
#include "sandbox/confined_fs.hpp"
#include "sandbox/process.hpp"
#include "sandbox/sandbox_core.hpp"

namespace quor_skill::sandbox {
namespace {

// Applies to each process, so a failed bwrap run followed by the unshare check can take about 60
// seconds.
constexpr double PROBE_TIMEOUT_SECONDS = 30.0;
constexpr std::size_t PROBE_OUTPUT_BYTES = 4096;

// Fixed at 1048576 bytes each, as no policy exists at this point from which sandbox_limits could
// derive them.
constexpr detail::SandboxLimits PROBE_LIMITS{.max_file_bytes = 1 << 20, .tmp_bytes = 1 << 20};

// What one process of the probe did: its outcome, or why it did not run.
struct ProbeRun {
  // Empty when the process could not be run; failure then holds the reason.
  std::optional<detail::ProcessOutcome> outcome;
  std::string failure;
};

// Runs `request` on a private loop on this thread: the probe runs before
// any host loop.
ProbeRun run_privately(detail::ProcessRequest request) {
  asio::io_context io;
  ProbeRun run;
  // The handler writes to a local by reference, which is sound because io.run() returns only when
  // the coroutine has finished and the handler has run.
  asio::co_spawn(io, detail::run_process(std::move(request)),
                 [&run](std::exception_ptr error, detail::ProcessOutcome result) {
                   // The error is looked at first: when it is set, result is only a
                   // default-constructed placeholder.
                   if (!error) {
                     run.outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     // Kept as text, since an exception that left this handler would come out of
                     // io.run().
                     run.failure = e.what();
                   }
                 });
  io.run();
  return run;
}

// Why the sandbox user cannot make a user namespace here, or none when it
// can: util-linux `unshare` tries, started as that user the way bwrap is.
std::optional<std::string> user_namespace_refusal(const std::optional<detail::HostUser>& owner) {
  detail::ProcessRequest request{.argv = {"/usr/bin/unshare", "--user", "/usr/bin/true"},
                                 .timeout_seconds = PROBE_TIMEOUT_SECONDS,
                                 .max_output_bytes = PROBE_OUTPUT_BYTES,
                                 .run_as = owner};
  const std::string who = owner ? "uid " + std::to_string(owner->uid) : std::string("this user");
  const ProbeRun run = run_privately(std::move(request));
  if (!run.outcome) return "the host cannot start a process as " + who + ": " + run.failure;
  // A missing exit code does not equal 0, so a run without a status counts as a refusal as well.
  if (run.outcome->exit_code == 0) return std::nullopt;
  return "no unprivileged user namespace can be made here for " + who + ": " + run.outcome->err.text;
}

// Runs /usr/bin/true through the sandboxes' command line in `root`.
BubblewrapProbe probe_in(const BubblewrapOptions& options, const detail::SandboxRoot& root) {
  // With no environment and no directory components set, the command sees only PATH and starts in
  // /workspace.
  detail::CommandSpec spec;
  spec.argv = {"/usr/bin/true"};
  spec.timeout_seconds = PROBE_TIMEOUT_SECONDS;
  spec.max_output_bytes = PROBE_OUTPUT_BYTES;
  detail::ProcessRequest request;
  try {
    request = detail::bubblewrap_request(options, root, spec, PROBE_LIMITS);
  } catch (const std::exception& error) {
    return {false, std::string("bubblewrap cannot be started: ") + error.what()};
  }

  const ProbeRun run = run_privately(std::move(request));
  const auto& outcome = run.outcome;
  if (!outcome) return {false, "bubblewrap cannot be started: " + run.failure};
  // Tested before the exit code, so a timeout gets its own message and does not set off the
  // second, equally long check.
  if (outcome->timed_out) return {false, "bubblewrap did not start a sandbox in time"};
  if (outcome->exit_code != 0) {
    // Asked only after bwrap has failed, to tell a host that denies user namespaces from other
    // causes. If unshare succeeds, bwrap's own exit status and stderr are reported instead.
    if (auto refusal = user_namespace_refusal(root.owner)) {
      return {false, "bubblewrap cannot start a sandbox: " + *refusal};
    }
    return {false, "bubblewrap cannot start a sandbox with " + options.bwrap_program + " (exit status " +
                       (outcome->exit_code ? std::to_string(*outcome->exit_code) : std::string("unknown")) +
                       "): " + outcome->err.text};
  }
  return {true, ""};
}

BubblewrapProbe run_probe(const BubblewrapOptions& options) {
  // Declared outside the try block because the probe and the removal both need it. If making the
  // root fails, there is nothing to remove and the answer is given at once.
  detail::SandboxRoot root;
  try {
    root = detail::create_sandbox_root(options.base_directory, detail::sandbox_owner(options));
  } catch (const std::exception& error) {
    return {false, std::string("bubblewrap cannot be probed: ") + error.what()};
  }
  BubblewrapProbe answer = probe_in(options, root);
  try {
    detail::remove_tree(root.parent.get(), root.name);
  } catch (const std::exception& error) {
    // A leftover root turns a good answer into a bad one, but an earlier refusal keeps its own,
    // more useful reason.
    if (answer.usable) return {false, std::string("bubblewrap's probe root cannot be removed: ") + error.what()};
  }
  return answer;
}

}  // namespace

BubblewrapProbe bubblewrap_usable(const BubblewrapOptions& options) {
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>, BubblewrapProbe> answers;
  // Held during the probe itself, so simultaneous callers with the same key cause one probe and
  // share its answer. Callers with other keys wait for it too.
  std::lock_guard lock(mutex);
  const auto key = std::make_tuple(options.bwrap_program, options.base_directory, options.sandbox_uid,
                                   options.sandbox_gid);
  if (auto it = answers.find(key); it != answers.end()) return it->second;
  // Refusals are remembered like successes, for the life of the process: a bwrap installed later
  // at the same path is not noticed until a restart. The returned copy is made while the lock is
  // still held.
  return answers.emplace(key, run_probe(options)).first->second;
}

}  // namespace quor_skill::sandbox
