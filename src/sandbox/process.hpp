// src/sandbox/process.hpp
//
// The child-process layer of the sandboxes: spawns one program as
// posix_spawn does (a clone sharing memory until the exec), optionally as an
// unprivileged user, awaits its exit through a pidfd, reads both output
// pipes to end of file keeping a bounded prefix, and kills it at its
// timeout. The child holds descriptors 0 (/dev/null), 1 and 2 (the pipes)
// and no other, whatever the host has open; every signal is at its default
// and none is blocked.
//
//   ProcessRequest request{.argv = {"/usr/bin/true"}, .environment = {"PATH=/usr/bin:/bin"},
//                          .timeout_seconds = 5, .max_output_bytes = 1000};
//   ProcessOutcome outcome = co_await run_process(request);
//   Json result = command_result(outcome);
//
// Children: `pidfd_open` right after the spawn names our unreaped child
// without a race, and the exit is reaped with `waitid(P_PIDFD)`; there is no
// SIGCHLD handler. The host must therefore neither ignore SIGCHLD nor reap
// every child (`waitpid(-1, ...)`), or the exit status is lost. Linux 5.4 or
// later is needed.
//
// Per-operation cancellation: `run_process` honours terminal cancellation of
// the awaiting coroutine. The child is killed (its process group too when it
// has one) and reaped before the cancellation propagates; no process and no
// zombie is left.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/support/json.hpp"

namespace quor_skill::sandbox::detail {

// An unprivileged host user: the one a child becomes before its exec (the
// host must be root; no supplementary groups, no capabilities), or the one
// that owns a sandbox's files.
struct HostUser {
  uid_t uid;
  gid_t gid;
};

// One program to run.
struct ProcessRequest {
  std::vector<std::string> argv{};         // argv[0] is the program's path; nothing is looked up
  std::vector<std::string> environment{};  // the whole environment, "NAME=VALUE" entries
  std::string working_directory{};         // empty: the host's own
  bool own_process_group = false;        // the child leads a new group, which the timeout kills whole
  double timeout_seconds = 0;            // from the spawn; NaN or <= 0 kills at once
  std::size_t max_output_bytes = 0;      // bytes kept of each stream
  std::optional<HostUser> run_as{};         // none: the host's own user
};

// What one stream produced.
struct StreamCapture {
  std::string text;                      // the kept bytes, decoded with U+FFFD replacement
  std::uint64_t byte_count = 0;          // bytes produced (read from the pipe)
  std::uint64_t captured_byte_count = 0; // UTF-8 length of `text`
  bool byte_count_complete = false;      // end of file was read
  bool truncated = false;                // more was produced than kept
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // none when the timeout killed the command; 128+N after signal N
  bool timed_out = false;
  double duration_ms = 0;        // spawn to reap
  StreamCapture out;
  StreamCapture err;
};

// The text a timed-out command's result carries in "error".
extern const char* const COMMAND_TIMED_OUT;

// Refuses an empty argv and a NUL byte in any argument, environment entry or
// the working directory, with std::invalid_argument; nothing is spawned.
void check_process_request(const ProcessRequest& request);

// A running child, killed and reaped whatever way it ends; see the header
// comment. Shared by the run and by whoever may kill it (a sandbox's teardown).
class ProcessRun;

// Kills a run's process now (SIGKILL; the group too when it has one); the run
// then completes as killed. Does nothing once the process was reaped.
void kill_process_run(ProcessRun& run) noexcept;

// Runs the request to its end. Throws std::invalid_argument for a bad request
// and OsError when spawning fails (no program, EAGAIN, no pidfd support);
// those are never reported as exit codes. `on_started` is called with the
// run once the child exists (before any await), so a sandbox can register it.
asio::awaitable<ProcessOutcome> run_process(ProcessRequest request,
                                            std::function<void(const std::shared_ptr<ProcessRun>&)> on_started = {});

// The result mapping of a command primitive, keys in their fixed order:
// error, exit_code, timed_out, duration_ms, stdout, stderr, then per stream
// `_byte_count`, `_captured_byte_count`, `_byte_count_complete`, `_truncated`.
Json command_result(const ProcessOutcome& outcome);

}  // namespace quor_skill::sandbox::detail
