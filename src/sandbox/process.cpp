#include "sandbox/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quor_skill/support/async_event.hpp"
#include "support/clock.hpp"
#include "support/fd_io.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quor_skill::sandbox::detail {

const char* const COMMAND_TIMED_OUT = "Command timed out.";

namespace {

constexpr std::string_view EMPTY_ARGV = "The command vector is empty.";
constexpr std::string_view NUL_ARGUMENT = "A command argument contains a NUL byte.";
constexpr std::string_view NUL_ENVIRONMENT = "An environment entry contains a NUL byte.";
constexpr std::string_view NUL_DIRECTORY = "The working directory contains a NUL byte.";
constexpr std::size_t READ_CHUNK = 64 * 1024;
// After a kill, how long the pipes may stay open: bubblewrap's namespace dies
// within milliseconds, closing them; a descendant that escaped the kill must
// not hold the result open.
constexpr double KILLED_PIPE_GRACE_SECONDS = 2.0;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// The exit status as a shell reports it: the code, or 128+N after signal N.
std::optional<int> status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
      return 128 + info.si_status;
    default:
      return std::nullopt;
  }
}

}  // namespace

void check_process_request(const ProcessRequest& request) {
  if (request.argv.empty()) throw std::invalid_argument(std::string(EMPTY_ARGV));
  for (const auto& arg : request.argv) {
    if (has_nul(arg)) throw std::invalid_argument(std::string(NUL_ARGUMENT));
  }
  for (const auto& entry : request.environment) {
    if (has_nul(entry)) throw std::invalid_argument(std::string(NUL_ENVIRONMENT));
  }
  if (has_nul(request.working_directory)) throw std::invalid_argument(std::string(NUL_DIRECTORY));
}

// State of one running child. Every handler holds it; its destructor kills
// and reaps a child that is still unreaped, so no path leaves a process or a
// zombie behind.
class ProcessRun : public std::enable_shared_from_this<ProcessRun> {
 public:
  struct Stream {
    explicit Stream(const asio::any_io_executor& ex) : pipe(ex) {}
    asio::posix::stream_descriptor pipe;
    std::array<char, READ_CHUNK> buffer{};
    std::string kept;
    std::uint64_t produced = 0;
    bool eof = false;
    bool done = false;
  };

  ProcessRun(const asio::any_io_executor& ex, pid_t pid, int pidfd, int out_read, int err_read,
             bool own_group, std::size_t max_output)
      : pid_(pid), own_group_(own_group), max_output_(max_output), pidfd_(ex), timer_(ex), out_(ex), err_(ex) {
    pidfd_.assign(pidfd);
    out_.pipe.assign(out_read);
    err_.pipe.assign(err_read);
    started_ = std::chrono::steady_clock::now();
  }

  ~ProcessRun() { kill_and_reap(); }

  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  void start(double timeout_seconds) {
    auto self = shared_from_this();
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self](const std::error_code& error) { self->on_exit_ready(error); });
    read_more(out_);
    read_more(err_);
    timer_.expires_at(steady_deadline_after(timeout_seconds));
    timer_.async_wait([self](const std::error_code& error) {
      if (!error) self->on_timeout();
    });
  }

  void kill() noexcept {
    if (reaped_) return;
    killed_ = true;
    signal_kill();
  }

  // Kills, reaps now and drops the pipes: the end of a cancelled run.
  void abandon() noexcept {
    kill_and_reap();
    close_stream(out_);
    close_stream(err_);
    std::error_code ignored;
    timer_.cancel();
    pidfd_.cancel(ignored);
  }

  AsyncEvent& finished() noexcept { return finished_; }

  ProcessOutcome outcome() {
    ProcessOutcome result;
    result.timed_out = timed_out_;
    result.exit_code = timed_out_ ? std::nullopt : exit_code_;
    result.duration_ms = duration_ms_;
    result.out = capture(out_);
    result.err = capture(err_);
    return result;
  }

 private:
  void signal_kill() noexcept {
    if (pidfd_.is_open()) pidfd_send_signal(pidfd_.native_handle(), SIGKILL);
    if (own_group_) ::kill(-pid_, SIGKILL);
  }

  void kill_and_reap() noexcept {
    if (reaped_ || !pidfd_.is_open()) return;
    signal_kill();
    // asio made the pidfd non-blocking, so waitid answers EAGAIN until the
    // killed child has exited; poll blocks for that (SIGKILL is quick).
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.native_handle(), &info, WEXITED) != 0) {
      if (errno == EAGAIN) {
        pollfd ready{pidfd_.native_handle(), POLLIN, 0};
        ::poll(&ready, 1, -1);
      } else if (errno != EINTR) {
        break;
      }
    }
    reaped_ = true;
    record_exit(info);
  }

  void record_exit(const siginfo_t& info) {
    exit_code_ = status_of(info);
    duration_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  }

  void on_exit_ready(const std::error_code& error) {
    if (reaped_) return;
    if (error) {
      // The descriptor was closed under us; the destructor still reaps.
      return;
    }
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.native_handle(), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if ((rc == 0 && info.si_pid == 0) || (rc != 0 && errno == EAGAIN)) {
      // Readable but not yet reapable: wait again.
      auto self = shared_from_this();
      pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self](const std::error_code& e) { self->on_exit_ready(e); });
      return;
    }
    reaped_ = true;
    if (rc == 0) record_exit(info);
    if (timed_out_ || killed_) start_grace();
    maybe_finish();
  }

  void on_timeout() {
    if (reaped_ && out_.done && err_.done) return;
    if (grace_) {
      close_stream(out_);
      close_stream(err_);
      maybe_finish();
      return;
    }
    timed_out_ = true;
    signal_kill();
    if (reaped_) start_grace();
  }

  void start_grace() {
    if (grace_ || (out_.done && err_.done)) return;
    grace_ = true;
    auto self = shared_from_this();
    timer_.expires_at(steady_deadline_after(KILLED_PIPE_GRACE_SECONDS));
    timer_.async_wait([self](const std::error_code& error) {
      if (!error) self->on_timeout();
    });
  }

  void read_more(Stream& stream) {
    auto self = shared_from_this();
    stream.pipe.async_read_some(asio::buffer(stream.buffer),
                                [self, &stream](const std::error_code& error, std::size_t n) {
                                  self->on_read(stream, error, n);
                                });
  }

  void on_read(Stream& stream, const std::error_code& error, std::size_t n) {
    if (stream.done) return;
    if (n > 0) {
      stream.produced += n;
      if (stream.kept.size() < max_output_) {
        stream.kept.append(stream.buffer.data(), std::min(n, max_output_ - stream.kept.size()));
      }
    }
    if (!error) {
      read_more(stream);
      return;
    }
    stream.eof = error == asio::error::eof;
    stream.done = true;
    std::error_code ignored;
    stream.pipe.close(ignored);
    maybe_finish();
  }

  void close_stream(Stream& stream) noexcept {
    if (stream.done) return;
    stream.done = true;
    std::error_code ignored;
    stream.pipe.close(ignored);
  }

  void maybe_finish() {
    if (!reaped_ || !out_.done || !err_.done || finished_.is_set()) return;
    timer_.cancel();
    finished_.set();
  }

  StreamCapture capture(const Stream& stream) const {
    StreamCapture c;
    c.text = decode_utf8_replace(stream.kept);
    c.byte_count = stream.produced;
    c.captured_byte_count = c.text.size();
    c.byte_count_complete = stream.eof;
    c.truncated = stream.produced > stream.kept.size();
    return c;
  }

  pid_t pid_;
  bool own_group_;
  std::size_t max_output_;
  asio::posix::stream_descriptor pidfd_;
  asio::steady_timer timer_;
  Stream out_;
  Stream err_;
  AsyncEvent finished_;
  std::chrono::steady_clock::time_point started_;
  std::optional<int> exit_code_;
  double duration_ms_ = 0;
  bool reaped_ = false;
  bool timed_out_ = false;
  bool killed_ = false;
  bool grace_ = false;
};

void kill_process_run(ProcessRun& run) noexcept { run.kill(); }

namespace {

struct Spawned {
  pid_t pid;
  UniqueFd pidfd;
  UniqueFd out_read;
  UniqueFd err_read;
};

// What the child does between the fork and the exec, prepared by the
// parent. The child of vfork shares the parent's memory while the parent
// waits, so it only reads this plan and makes raw system calls (no
// allocation, no lock, no libc wrapper that a sanitizer intercepts), and
// reports a failed step through `report_fd`.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: the host's own
  int in_fd;
  int out_fd;
  int err_fd;
  int report_fd;  // a close-on-exec pipe: the exec closes it, a failure is written to it
  bool own_process_group;
  bool set_ids;
  uid_t uid;
  gid_t gid;
};

// The child's steps, as its failure report names them.
enum ChildStep : int { SETPGID, SETGROUPS, SETRESGID, SETRESUID, CAPSET, DUP, CLOSE_RANGE, CHDIR, EXECVE };
constexpr const char* CHILD_STEP_NAMES[] = {"setpgid", "setgroups", "setresgid", "setresuid", "capset",
                                            "dup3",    "close_range", "chdir",   "execve"};

// The kernel's sigaction record (x86-64 and AArch64 alike).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr int KERNEL_SIGNALS = 64;

// The vfork child's code: not instrumented, as it runs on the parent's
// memory and stack.
#define QUOR_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Reports the failed step and its errno to the parent and ends the child.
[[noreturn]] QUOR_CHILD_CODE void child_failed(const ChildPlan& plan, ChildStep step) {
  const int report[2] = {step, errno};
  ::syscall(SYS_write, plan.report_fd, report, sizeof report);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// A descriptor moved above 2, so that moving the three streams into place
// never overwrites one of them.
QUOR_CHILD_CODE int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  return static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

[[noreturn]] QUOR_CHILD_CODE void run_child(const ChildPlan& plan) {
  // Every signal at its default: a host that ignores SIGPIPE or handles
  // SIGTERM must not hand that on (the parent blocked all signals around
  // the fork, so no host handler runs here).
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int sig = 1; sig <= KERNEL_SIGNALS; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(unsigned long));
    }
  }
  if (plan.own_process_group && ::syscall(SYS_setpgid, 0, 0) != 0) child_failed(plan, SETPGID);
  if (plan.set_ids) {
    // The unprivileged user, with no supplementary group; its uids are all
    // nonzero, so the kernel drops the permitted and effective capabilities,
    // and the inheritable ones are cleared here.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_failed(plan, SETGROUPS);
    if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) child_failed(plan, SETRESGID);
    if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) child_failed(plan, SETRESUID);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) child_failed(plan, CAPSET);
  }
  // Exactly 0, 1 and 2 reach the program: whatever else the host holds,
  // close-on-exec or not (a directory, a file, a listening socket), is
  // closed by the exec.
  const int streams[3] = {above_standard(plan.in_fd), above_standard(plan.out_fd), above_standard(plan.err_fd)};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] < 0 || ::syscall(SYS_dup3, streams[target], target, 0) != target) child_failed(plan, DUP);
  }
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_failed(plan, CLOSE_RANGE);
  if (plan.working_directory != nullptr && ::syscall(SYS_chdir, plan.working_directory) != 0) {
    child_failed(plan, CHDIR);
  }
  // None blocked, as the host's mask must not be handed on either.
  const unsigned long no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  child_failed(plan, EXECVE);
}

// Starts the child as posix_spawn does (vfork: no copy of the host's
// memory), with the one step posix_spawn lacks: taking on another user.
// Returns the pid once the child has exec'd or failed.
pid_t start_child(const ChildPlan& plan) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw OsError::from_errno(fork_error, "vfork");
  return pid;
}

Spawned spawn_child(ProcessRequest& request) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) throw OsError::from_errno(errno, "/dev/null");
  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw OsError::from_errno(errno, "pipe2");
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw OsError::from_errno(errno, "pipe2");
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) throw OsError::from_errno(errno, "pipe2");
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);

  auto argv = c_strings(request.argv);
  auto envp = c_strings(request.environment);
  ChildPlan plan{};
  plan.program = argv[0];
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory = request.working_directory.empty() ? nullptr : request.working_directory.c_str();
  plan.in_fd = null_in.get();
  plan.out_fd = out_write.get();
  plan.err_fd = err_write.get();
  plan.report_fd = report_write.get();
  plan.own_process_group = request.own_process_group;
  if (request.run_as) {
    plan.set_ids = true;
    plan.uid = request.run_as->uid;
    plan.gid = request.run_as->gid;
  }
  const pid_t pid = start_child(plan);
  // End of file once the exec has closed the child's end: it started.
  report_write.reset();
  int report[2] = {0, 0};
  const std::size_t reported = read_all(report_read.get(), reinterpret_cast<char*>(report), sizeof report);
  if (reported != 0) {
    // The child has failed a step and exited; reap it before the failure leaves.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const int step = reported == sizeof report && report[0] >= 0 && report[0] <= EXECVE ? report[0] : EXECVE;
    if (step == EXECVE) throw OsError::from_errno(report[1], request.argv[0]);
    if (step == CHDIR) throw OsError::from_errno(report[1], request.working_directory);
    throw OsError::from_errno(report[1], CHILD_STEP_NAMES[step]);
  }
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw OsError::from_errno(error, "pidfd_open");
  }
  return Spawned{pid, std::move(pidfd), std::move(out_read), std::move(err_read)};
}

}  // namespace

asio::awaitable<ProcessOutcome> run_process(ProcessRequest request,
                                            std::function<void(const std::shared_ptr<ProcessRun>&)> on_started) {
  check_process_request(request);
  auto ex = co_await asio::this_coro::executor;
  Spawned child = spawn_child(request);
  auto run = std::make_shared<ProcessRun>(ex, child.pid, child.pidfd.release(), child.out_read.release(),
                                          child.err_read.release(), request.own_process_group,
                                          request.max_output_bytes);
  run->start(request.timeout_seconds);
  if (on_started) on_started(run);
  try {
    auto wait = run->finished().wait();
    co_await std::move(wait);
  } catch (...) {
    // Cancelled (or the loop is going away): the child dies with the wait.
    run->abandon();
    throw;
  }
  co_return run->outcome();
}

Json command_result(const ProcessOutcome& outcome) {
  Json result = Json::object();
  result["error"] = outcome.timed_out ? COMMAND_TIMED_OUT : "";
  result["exit_code"] = outcome.exit_code ? Json(*outcome.exit_code) : Json(nullptr);
  result["timed_out"] = outcome.timed_out;
  result["duration_ms"] = outcome.duration_ms;
  result["stdout"] = outcome.out.text;
  result["stderr"] = outcome.err.text;
  const auto counters = [&result](const char* name, const StreamCapture& c) {
    const std::string prefix(name);
    result[prefix + "_byte_count"] = c.byte_count;
    result[prefix + "_captured_byte_count"] = c.captured_byte_count;
    result[prefix + "_byte_count_complete"] = c.byte_count_complete;
    result[prefix + "_truncated"] = c.truncated;
  };
  counters("stdout", outcome.out);
  counters("stderr", outcome.err);
  return result;
}

}  // namespace quor_skill::sandbox::detail
