// src/sandbox/sandbox_core.hpp
//
// What every sandbox of this library shares, whatever confines its commands:
// a private root directory held by descriptors, the command primitive over
// the process runner, the confined host-side write, and an idempotent
// teardown that kills the running commands and removes the tree. A sandbox
// supplies only its launcher: how one command becomes one process.
//
//   auto root = create_sandbox_root("/tmp", std::nullopt);
//   auto core = std::make_shared<SandboxCore>(std::move(root), launcher, defaults);
//   auto command = core->run({"python3", "-c", "print(1)"}, {});  // named first (GCC 12)
//   Json result = co_await std::move(command);
//   co_await core->teardown();
//
// Per-operation cancellation: `run` and `write` honour terminal cancellation.
// Cancelled after they started, they kill their process (or let the write's
// worker finish), start the sandbox's teardown as a detached task and rethrow
// the cancellation: a cancelled primitive owns its sandbox's teardown.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/json.hpp"
#include "support/unique_fd.hpp"
#include "sandbox/confined_fs.hpp"
#include "sandbox/process.hpp"

namespace quor_skill::sandbox::detail {

// A sandbox's private directory, with descriptors on it and on its parent.
struct SandboxRoot {
  UniqueFd parent;
  UniqueFd root;
  std::string name;                // the entry in the parent
  std::string path;                // parent's path + "/" + name
  std::optional<HostUser> owner;  // who owns the tree when not the host's own user
};

// The name of the directory below a base directory that holds every sandbox
// root of the host user `uid`: "quor-skill-sandboxes-<uid>".
std::string sandbox_parent_name(uid_t uid);

// Makes a root "<base>/quor-skill-sandboxes-<euid>/sandbox-<12 hex digits>"
// (mode 0700), owned by `owner` when given. The parent is made on first use
// (mode 0711: the sandbox user may pass through, nobody may list it) and
// must be a directory of this user, never a link. Roots left behind by a
// host that was killed are found there. Throws OsError, and
// std::runtime_error for a parent of another user.
SandboxRoot create_sandbox_root(const std::string& base_directory, std::optional<HostUser> owner);

// One command as the primitive was asked to run it.
struct CommandSpec {
  std::vector<std::string> argv;
  std::vector<std::string> cwd_components;
  std::vector<std::pair<std::string, std::string>> environment;  // allowlisted names set on the host
  double timeout_seconds = 0;
  std::size_t max_output_bytes = 0;
};

// Turns a command into the process that runs it confined.
using Launcher = std::function<ProcessRequest(const SandboxRoot&, const CommandSpec&)>;

struct CommandDefaults {
  double timeout_seconds = 20.0;
  std::size_t max_output_bytes = 100000;
};

// What a caller may give for one command; missing values take the defaults.
struct RunOptions {
  std::optional<double> timeout{};
  std::optional<std::size_t> max_output_bytes{};
  std::vector<std::string> env_allowlist{};
  std::vector<std::string> cwd_components{};
};

// The error text of a primitive called on a torn-down sandbox.
extern const char* const SANDBOX_TORN_DOWN;

class SandboxCore : public std::enable_shared_from_this<SandboxCore> {
 public:
  SandboxCore(SandboxRoot root, Launcher launcher, CommandDefaults defaults);
  ~SandboxCore();
  SandboxCore(const SandboxCore&) = delete;
  SandboxCore& operator=(const SandboxCore&) = delete;

  const std::string& root_path() const noexcept { return root_.path; }
  bool torn_down() const noexcept { return torn_down_; }

  // Runs `argv` confined; returns the command result mapping (process.hpp).
  // Each allowlisted name that is set in the host environment is passed with
  // its host value: a secret named in the allowlist reaches the command.
  // Throws std::invalid_argument for a bad vector or name, OsError when the
  // spawn fails, std::runtime_error after teardown.
  asio::awaitable<Json> run(std::vector<std::string> argv, RunOptions options);

  // Writes below the root on a worker thread; returns {"error": "",
  // "bytes_written": n}. Refusals are thrown (confined_fs.hpp).
  asio::awaitable<Json> write(std::string relative_path, std::string data, bool overwrite, std::uint64_t max_bytes);

  // Kills running commands, waits for running writes, then removes the whole
  // tree on a worker thread. Idempotent: every caller awaits the first call's
  // task, which cancelling a caller does not stop; its failure reaches all.
  asio::awaitable<void> teardown();

  // Starts the teardown on `executor` without waiting for it. The core keeps
  // no executor of its own, so it may outlive the io_context it ran on.
  void start_teardown(const asio::any_io_executor& executor);

 private:
  struct Active {
    std::weak_ptr<ProcessRun> process;
    std::shared_ptr<AsyncEvent> done;
  };

  std::uint64_t begin_operation();
  void end_operation(std::uint64_t id) noexcept;
  void ensure_usable() const;
  asio::awaitable<void> teardown_body();

  SandboxRoot root_;
  Launcher launcher_;
  CommandDefaults defaults_;
  std::map<std::uint64_t, Active> active_;
  std::uint64_t next_id_ = 0;
  bool torn_down_ = false;
  bool teardown_started_ = false;
  AsyncEvent teardown_done_;
  std::exception_ptr teardown_error_;
};

}  // namespace quor_skill::sandbox::detail
