/*
 * Starts a child program with posix_spawn, its stdout and stderr on two pipes, and collects what
 * it prints and how it ends. The constructor builds the argument and environment arrays and keeps
 * just the read ends of the pipes. read_stdout_line and wait fill the same stdout buffer, so lines
 * handed out early still appear in the final result. wait comes last: it drains both pipes, reaps
 * the child, sets pid_ to -1 and moves the buffer out.
 */
#include "host_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quor_skill::testing {
namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Reads what is available (one read); false at end of file.
bool read_some(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

}  // namespace

HostProcess::HostProcess(std::vector<std::string> argv, Options options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of the child. The copies dup2 makes on 1 and 2 do
  // not inherit the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  out_ = out[0];
  err_ = err[0];

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("OPENAI_API_KEY=")) continue;
    environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);

  // The pointers refer into argv and environment, so neither may change before posix_spawn
  // returns.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive an exec. Without this reset, a SIGINT ignored or
  // blocked in the test process would leave interrupt() without effect.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out_);
    ::close(err_);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "posix_spawn");
  }
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::string HostProcess::read_stdout_line() {
  for (;;) {
    // If "a\nb\n" arrives in one read, the first call returns "a" and moves the offset to 2; the
    // second returns "b" without reading.
    const std::size_t end = out_seen_.find('\n', out_offset_);
    if (end != std::string::npos) {
      std::string line = out_seen_.substr(out_offset_, end - out_offset_);
      out_offset_ = end + 1;
      return line;
    }
    if (!read_some(out_, out_seen_)) return {};
  }
}

void HostProcess::interrupt() { ::kill(pid_, SIGINT); }

HostProcess::Exit HostProcess::wait() {
  Exit exit;
  std::string err_seen;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    // poll skips a negative descriptor, so a finished stream drops out while the other is still
    // read. Serving both keeps the child from blocking on a full pipe.
    pollfd fds[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = read_some(out_, out_seen_);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = read_some(err_, err_seen);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // Tells the destructor that the child is reaped; its process id may by now belong to another
  // process.
  pid_ = -1;
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exit.out = std::move(out_seen_);
  exit.err = std::move(err_seen);
  return exit;
}

}  // namespace quor_skill::testing
