// quor_skill/sandbox/bubblewrap.hpp
//
// A Linux sandbox backend on bubblewrap. Each sandbox is a private directory
// "<base>/quor-skill-sandboxes-<host uid>/sandbox-<12 hex digits>" (mode
// 0700; the request id never enters a path) that commands see as /workspace.
// Every root of a host user lies in that one parent (mode 0711), so roots
// left behind by a host that was killed are found there. Files are written
// on the host side, confined below the root; teardown kills the running
// commands and removes the tree in one descriptor-relative walk.
//
//   auto backend = std::make_shared<quor_skill::sandbox::BubblewrapBackend>();
//   SandboxedWorkspaceRuntime runtime(backend);
//
//   if (auto probe = quor_skill::sandbox::bubblewrap_usable(); !probe.usable)
//     GTEST_SKIP() << probe.reason;
//
// What a command can do: run programs of the host's /usr (read-only), read
// and write /workspace, and use a private /tmp and /dev/shm; it sees a
// private /proc (its own processes; /proc/sys read-only) and a minimal /dev,
// as uid and gid 65534.
//
// What it cannot do: reach the network (only `lo`, no routes), hold any
// capability, write anywhere else (/, /dev, /usr and /proc/sys are
// read-only), create user namespaces, see host files beyond /usr or host
// processes, or inherit any descriptor of the host but 0 (/dev/null), 1 and
// 2 (the output pipes). When the host runs as root, bwrap itself starts as
// an unprivileged host user (`BubblewrapOptions::sandbox_uid`/`sandbox_gid`,
// 65534 by default): the spawned child takes on that uid and gid before its
// exec, with no supplementary groups and no capabilities. The sandbox's uid
// then maps onto that user, never onto host root: host sysctls refuse it,
// and its files, setuid copies included, belong to that user on the host.
// The workspace tree is handed to that user; the base directory must let it
// pass (as /tmp does).
//
// Bounds of every command (BubblewrapOptions), set by util-linux `prlimit`
// inside the sandbox:
// - processes and threads: `max_processes`, default 512 (RLIMIT_NPROC). It
//   counts the tasks of the command's own user namespace, so each command
//   has its own bound, shared with no other sandbox and not with the host
//   user's own processes; a fork bomb fails with EAGAIN inside.
// - address space of each process: `max_address_space_bytes`, default 1 GiB
//   (RLIMIT_AS); an allocation past it fails inside (MemoryError in Python).
// - file size: the policy's `max_file_bytes` (RLIMIT_FSIZE).
// - /tmp and /dev/shm: private tmpfs of `max_tmp_bytes` each, default 64 MiB,
//   never more than the policy's `max_total_bytes`; a write past it fails
//   with ENOSPC. Both are new for every command.
// - time: the command timeout, after which the whole sandbox is killed.
//
// Commands: `posix_spawn` with stdin on /dev/null, stdout and stderr on pipes,
// every other descriptor closed, every signal at its default and none
// blocked. Exits are awaited through a pidfd (Linux 5.4 or later) and reaped
// with `waitid(P_PIDFD)`; there is no SIGCHLD handler, so the host must
// neither ignore SIGCHLD nor reap every child. The exit code is the
// command's own code, 128+N after signal N, 127 with prlimit's message on
// stderr when the program does not exist, 126 when it cannot be executed,
// and 1 with bwrap's message when the working directory does not exist.
// Output beyond the byte bound is counted, not kept; kept bytes are decoded
// as UTF-8 with U+FFFD replacement.
//
// Environment: PATH=/usr/bin:/bin, PWD (set by bwrap), and each name of the
// call's allowlist that is set on the host, with its host value. A secret
// named in an allowlist reaches the command.
//
// Per-operation cancellation: a command or write cancelled after it started
// kills its process at once, starts the sandbox's teardown as a detached
// task and rethrows the cancellation; no process and no zombie is left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quor_skill/sandbox/probe.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"

namespace quor_skill::sandbox {

namespace detail {
class SandboxCore;
}

// One bubblewrap sandbox, as `BubblewrapBackend::create` returns it.
class BubblewrapSandbox : public workspace::PrimitiveSandbox {
 public:
  ~BubblewrapSandbox() override;

  // The sandbox's root on the host.
  const std::string& root_path() const noexcept;

  // Runs `python3 -c code` with `timeout` (default the creating policy's
  // command timeout) and returns the command result mapping.
  asio::awaitable<Json> execute_code(std::string code, std::optional<double> timeout) override;

  // Writes below the root; refusals (a link at any component, "..", an
  // absolute path, a NUL, a FIFO, data over `max_bytes`, an existing file
  // without overwrite) are thrown. Returns {"error": "", "bytes_written": n}.
  asio::awaitable<Json> write_workspace_file(workspace::WorkspaceFileWriteRequest request) override;

  // Runs `argv` in /workspace or below it (`cwd_components`); returns the
  // command result mapping. Throws std::invalid_argument for an empty argv
  // or a NUL byte, OsError when the spawn fails, std::runtime_error after
  // teardown.
  asio::awaitable<Json> run_workspace_command(std::vector<std::string> argv,
                                              workspace::CommandOptions options) override;

  // Kills running commands and removes the tree; idempotent, every caller
  // awaits the first call's work.
  asio::awaitable<void> teardown() override;

 private:
  friend class BubblewrapBackend;

  explicit BubblewrapSandbox(std::shared_ptr<detail::SandboxCore> core);

  std::shared_ptr<detail::SandboxCore> core_;
};

// Creates, verifies and terminates bubblewrap sandboxes.
class BubblewrapBackend : public workspace::contracts::SandboxBackend {
 public:
  explicit BubblewrapBackend(BubblewrapOptions options = {});

  // Makes the root and verifies the sandbox by running `python3 -c "import
  // sys"` in it under the policy's command timeout; a failed check removes
  // the root and throws std::runtime_error naming the failure. The policy's
  // `max_file_bytes` and `max_total_bytes` bound the sandbox's files and its
  // /tmp.
  asio::awaitable<std::shared_ptr<workspace::contracts::WorkspaceSandbox>> create(
      std::string request_id, workspace::contracts::WorkspacePolicy policy) override;

  // Awaits the sandbox's teardown; a sandbox of another kind is a TypeError.
  asio::awaitable<void> terminate(std::shared_ptr<workspace::contracts::WorkspaceSandbox> sandbox) override;

  // "bubblewrap".
  std::string backend_name() const override;

  const BubblewrapOptions& options() const noexcept { return options_; }

 private:
  BubblewrapOptions options_;
};

}  // namespace quor_skill::sandbox
