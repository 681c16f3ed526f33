/*
 * Creates a private directory per sandbox, runs commands and file writes against it, and removes
 * it at teardown. A caller first makes the directory with `create_sandbox_root`, then hands it to
 * a `SandboxCore` together with a launcher that turns each command into a process request.
 * Commands and writes both register in `active_` while they run, which lets teardown kill the
 * processes and wait for everything else before deleting the tree. Cancelling an operation also
 * starts teardown, whereas an ordinary failure or a command timeout leaves the sandbox usable.
 */
#include "sandbox/sandbox_core.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "support/cancellation.hpp"
#include "quor_skill/support/os_error.hpp"
#include "quor_skill/support/uuid.hpp"
#include "support/worker.hpp"
#include "sandbox/confined_fs.hpp"

namespace quor_skill::sandbox::detail {

const char* const SANDBOX_TORN_DOWN = "The sandbox has been torn down.";

namespace {

constexpr std::string_view PARENT_PREFIX = "quor-skill-sandboxes-";
constexpr std::string_view ROOT_PREFIX = "sandbox-";
constexpr std::string_view FOREIGN_PARENT = " belongs to another user.";
constexpr std::size_t ROOT_RANDOM_DIGITS = 12;
// Retries after the first try: attempts 0 to 16 make 17 tries before a name collision is reported.
constexpr int ROOT_NAME_ATTEMPTS = 16;
// Others may pass through the parent but not list it, so a root handed to another user stays
// reachable by its path.
constexpr mode_t PARENT_MODE = 0711;
constexpr mode_t ROOT_MODE = 0700;
constexpr std::string_view BAD_ENVIRONMENT_NAME = "An environment allowlist name is empty or contains '=' or NUL.";

// Copies the named variables from the host, in list order. A name the host has not set is skipped,
// not passed as empty.
std::vector<std::pair<std::string, std::string>> host_environment(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : names) {
    // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
    // view would end at '='.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      throw std::invalid_argument(std::string(BAD_ENVIRONMENT_NAME));
    }
    if (const char* value = ::getenv(name.c_str())) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

std::string sandbox_parent_name(uid_t uid) { return std::string(PARENT_PREFIX) + std::to_string(uid); }

// With effective uid 1000 and base `/tmp`, the path is `/tmp/quor-skill-sandboxes-1000/sandbox-`
// plus 12 hex digits. Failures throw, and the returned value owns the open parent and root
// descriptors.
SandboxRoot create_sandbox_root(const std::string& base_directory, std::optional<HostUser> owner) {
  UniqueFd base(::open(base_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) throw OsError::from_errno(errno, base_directory);
  const std::string parent_name = sandbox_parent_name(::geteuid());
  const std::string parent_path = base_directory + "/" + parent_name;
  // An existing parent is fine, as all sandboxes of one effective uid share it.
  if (::mkdirat(base.get(), parent_name.c_str(), PARENT_MODE) != 0 && errno != EEXIST) {
    throw OsError::from_errno(errno, parent_path);
  }
  SandboxRoot root;
  root.owner = owner;
  root.parent = UniqueFd(::openat(base.get(), parent_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.parent) throw OsError::from_errno(errno, parent_path);
  struct stat st {};
  if (::fstat(root.parent.get(), &st) != 0) throw OsError::from_errno(errno, parent_path);
  // EEXIST above also accepts a directory that someone else made. The owner is read from the open
  // descriptor, so the answer concerns the very directory used from here on.
  if (st.st_uid != ::geteuid()) throw std::runtime_error(parent_path + std::string(FOREIGN_PARENT));
  // The umask may have narrowed the mode; another mode is set right.
  if ((st.st_mode & 07777) != PARENT_MODE && ::fchmod(root.parent.get(), PARENT_MODE) != 0) {
    throw OsError::from_errno(errno, parent_path);
  }

  for (int attempt = 0;; ++attempt) {
    root.name = std::string(ROOT_PREFIX) + uuid4_hex().substr(0, ROOT_RANDOM_DIGITS);
    if (::mkdirat(root.parent.get(), root.name.c_str(), ROOT_MODE) == 0) break;
    if (errno != EEXIST || attempt == ROOT_NAME_ATTEMPTS) throw OsError::from_errno(errno, parent_path);
  }
  root.path = parent_path + "/" + root.name;
  // Takes the error by value because closing and unlinking may overwrite errno. It always throws,
  // so the steps below need no return after it.
  const auto fail = [&root](int error) {
    root.root.reset();
    ::unlinkat(root.parent.get(), root.name.c_str(), AT_REMOVEDIR);
    throw OsError::from_errno(error, root.path);
  };
  root.root = UniqueFd(::openat(root.parent.get(), root.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.root) fail(errno);
  // The umask may have narrowed the mode given to mkdirat. This comes before the change of owner,
  // while the directory is still the host user's own.
  if (::fchmod(root.root.get(), ROOT_MODE) != 0) fail(errno);
  if (owner && ::fchown(root.root.get(), owner->uid, owner->gid) != 0) fail(errno);
  return root;
}

SandboxCore::SandboxCore(SandboxRoot root, Launcher launcher, CommandDefaults defaults)
    : root_(std::move(root)), launcher_(std::move(launcher)), defaults_(defaults) {}

// A sandbox that was never torn down still leaves nothing behind.
SandboxCore::~SandboxCore() {
  if (teardown_started_ || !root_.root) return;
  for (auto& [id, active] : active_) {
    if (auto process = active.process.lock()) kill_process_run(*process);
  }
  try {
    remove_tree(root_.parent.get(), root_.name);
  } catch (const std::exception&) {
    // Nothing can report a failure from a destructor.
  }
}

void SandboxCore::ensure_usable() const {
  if (torn_down_) throw std::runtime_error(SANDBOX_TORN_DOWN);
}

// Each call must be paired with `end_operation`, or teardown waits forever on the event.
std::uint64_t SandboxCore::begin_operation() {
  const std::uint64_t id = ++next_id_;
  active_.emplace(id, Active{{}, std::make_shared<AsyncEvent>()});
  return id;
}

// Sets the event before erasing the entry; a teardown already waiting holds its own reference to
// it. An unknown id is ignored.
void SandboxCore::end_operation(std::uint64_t id) noexcept {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  it->second.done->set();
  active_.erase(it);
}

asio::awaitable<Json> SandboxCore::run(std::vector<std::string> argv, RunOptions options) {
  ensure_usable();
  CommandSpec spec;
  spec.argv = std::move(argv);
  spec.cwd_components = std::move(options.cwd_components);
  spec.environment = host_environment(options.env_allowlist);
  spec.timeout_seconds = options.timeout.value_or(defaults_.timeout_seconds);
  spec.max_output_bytes = options.max_output_bytes.value_or(defaults_.max_output_bytes);
  // The command's own vector is checked before a launcher wraps it.
  check_process_request(ProcessRequest{.argv = spec.argv});
  ProcessRequest request = launcher_(root_, spec);
  check_process_request(request);

  auto self = shared_from_this();
  const std::uint64_t id = begin_operation();
  // Called by `run_process` once the child exists. The entry refers to the run weakly, so
  // registration does not prolong its life.
  auto register_process = [self, id](const std::shared_ptr<ProcessRun>& process) {
    if (auto it = self->active_.find(id); it != self->active_.end()) it->second.process = process;
  };
  auto state = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  bool cancelled = false;
  ProcessOutcome outcome;
  try {
    auto op = run_process(std::move(request), register_process);
    outcome = co_await std::move(op);
  } catch (const std::exception& error) {
    cancelled = is_cancellation(error, state.cancelled());
    failure = std::current_exception();
  }
  end_operation(id);
  // Not awaited: the caller gets its cancellation while the removal goes on by itself.
  if (cancelled) start_teardown(executor);
  if (failure) std::rethrow_exception(failure);
  co_return command_result(outcome);
}

asio::awaitable<Json> SandboxCore::write(std::string relative_path, std::string data, bool overwrite,
                                         std::uint64_t max_bytes) {
  ensure_usable();
  auto self = shared_from_this();
  const std::uint64_t id = begin_operation();
  // Holding `self` keeps the root descriptor's owner alive for as long as the worker may use it.
  auto work = [self, path = std::move(relative_path), data = std::move(data), overwrite,
               max_bytes](std::stop_token) {
    return write_below(self->root_.root.get(), path, data, overwrite, max_bytes, self->root_.owner);
  };
  auto state = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  bool cancelled = false;
  std::uint64_t written = 0;
  try {
    auto op = run_in_thread_cancellable(std::move(work));
    written = co_await std::move(op);
  } catch (const std::exception& error) {
    cancelled = is_cancellation(error, state.cancelled());
    failure = std::current_exception();
  }
  end_operation(id);
  if (cancelled) start_teardown(executor);
  if (failure) std::rethrow_exception(failure);
  Json result = Json::object();
  result["error"] = "";
  result["bytes_written"] = written;
  co_return result;
}

// Only the first call has an effect. The flags are set before the spawn, so new operations are
// refused from this moment, not from the end of the removal.
void SandboxCore::start_teardown(const asio::any_io_executor& executor) {
  if (teardown_started_) return;
  teardown_started_ = true;
  torn_down_ = true;
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<void> {
    auto work = self->teardown_body();
    co_await std::move(work);
  };
  asio::co_spawn(executor, std::move(body), [self](std::exception_ptr error) {
    // Stored before the event is set, since `teardown` reads it as soon as its wait ends.
    self->teardown_error_ = std::move(error);
    self->teardown_done_.set();
  });
}

// Concurrent callers share one removal and see the same error. The work runs in its own coroutine,
// so cancelling a waiter does not stop it.
asio::awaitable<void> SandboxCore::teardown() {
  const auto executor = co_await asio::this_coro::executor;
  start_teardown(executor);
  auto self = shared_from_this();
  auto wait = teardown_done_.wait();
  co_await std::move(wait);
  if (teardown_error_) std::rethrow_exception(teardown_error_);
}

asio::awaitable<void> SandboxCore::teardown_body() {
  // Kill first, then wait: a killed command ends once its pipes close, which
  // happens only when every process holding them has died.
  std::vector<std::shared_ptr<AsyncEvent>> pending;
  // No new operation can join, as `torn_down_` is already set. A write has no process to lock and
  // is only waited for.
  for (auto& [id, active] : active_) {
    if (auto process = active.process.lock()) kill_process_run(*process);
    pending.push_back(active.done);
  }
  for (auto& done : pending) {
    auto wait = done->wait();
    co_await std::move(wait);
  }
  auto self = shared_from_this();
  auto removal = [self](std::stop_token) { remove_tree(self->root_.parent.get(), self->root_.name); };
  auto op = run_in_thread_cancellable(std::move(removal));
  co_await std::move(op);
  // Reached only if the removal succeeded; an exception goes to the completion handler in
  // `start_teardown` instead.
  root_.root.reset();
}

}  // namespace quor_skill::sandbox::detail
