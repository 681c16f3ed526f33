#include "quor_skill/sandbox/probe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::sandbox {
namespace {

constexpr double PROBE_TIMEOUT_SECONDS = 30.0;
constexpr std::size_t PROBE_OUTPUT_BYTES = 4096;

constexpr detail::SandboxLimits PROBE_LIMITS{.max_file_bytes = 1 << 20, .tmp_bytes = 1 << 20};

// Why the sandbox user cannot make a user namespace here, or none when it
// can. A child takes on that user (when the host runs as root) and tries;
// it makes raw system calls only, as a child forked from a host with
// threads must.
std::optional<std::string> user_namespace_refusal(const std::optional<detail::FileOwner>& owner) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    int failure[2] = {0, 0};  // step, errno
    if (owner && ::syscall(SYS_setgroups, 0, nullptr) != 0) {
      failure[0] = 1;
    } else if (owner && ::syscall(SYS_setresgid, owner->gid, owner->gid, owner->gid) != 0) {
      failure[0] = 1;
    } else if (owner && ::syscall(SYS_setresuid, owner->uid, owner->uid, owner->uid) != 0) {
      failure[0] = 1;
    } else if (::unshare(CLONE_NEWUSER) != 0) {
      failure[0] = 2;
    }
    failure[1] = errno;
    if (failure[0] != 0 && ::write(report[1], failure, sizeof failure) != sizeof failure) ::_exit(2);
    ::_exit(failure[0] == 0 ? 0 : 1);
  }
  ::close(report[1]);
  int failure[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof failure) return std::nullopt;
  const std::string who = owner ? "uid " + std::to_string(owner->uid) : std::string("this user");
  const std::string error = OsError::from_errno(failure[1]).what();
  if (failure[0] == 1) return "the host cannot become the sandbox user (" + who + "): " + error;
  return "no unprivileged user namespace can be made here for " + who + ": " + error;
}

// Runs /usr/bin/true through the sandboxes' command line in `root`.
BubblewrapProbe probe_in(const BubblewrapOptions& options, const detail::SandboxRoot& root) {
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
    if (auto refusal = user_namespace_refusal(root.owner)) return {false, "bubblewrap cannot start a sandbox: " + *refusal};
    return {false, "bubblewrap cannot start a sandbox with " + options.bwrap_program + " (exit status " +
                       (outcome->exit_code ? std::to_string(*outcome->exit_code) : std::string("unknown")) +
                       "): " + outcome->err.text};
  }
  return {true, ""};
}

BubblewrapProbe run_probe(const BubblewrapOptions& options) {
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
    if (answer.usable) return {false, std::string("bubblewrap's probe root cannot be removed: ") + error.what()};
  }
  return answer;
}

}  // namespace

BubblewrapProbe bubblewrap_usable(const BubblewrapOptions& options) {
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>, BubblewrapProbe> answers;
  std::lock_guard lock(mutex);
  const auto key = std::make_tuple(options.bwrap_program, options.base_directory, options.sandbox_uid,
                                   options.sandbox_gid);
  if (auto it = answers.find(key); it != answers.end()) return it->second;
  return answers.emplace(key, run_probe(options)).first->second;
}

}  // namespace quor_skill::sandbox
