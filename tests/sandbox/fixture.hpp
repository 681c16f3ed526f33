// Shared by the sandbox tests: running a coroutine to its end on a private
// io_context, and making a sandbox of either kind.
#pragma once

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <exception>
#include <optional>
#include <type_traits>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/plain_sandbox.hpp"
#include "quor_skill/sandbox/bubblewrap.hpp"
#include "quor_skill/sandbox/probe.hpp"
#include "support/fd_io.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "sandbox/bubblewrap_command.hpp"

namespace quor_skill::testing {

// Runs `work` to its end on this thread; its value or its exception. (No
// use_future: that completes on asio's system thread, racing the reader.)
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      failure = e;
      value.emplace(true);
    });
  } else {
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T result) {
      failure = e;
      if (!e) value.emplace(std::move(result));
    });
  }
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

enum class SandboxKind { BUBBLEWRAP, PLAIN };

inline std::string kind_name(const ::testing::TestParamInfo<SandboxKind>& info) {
  return info.param == SandboxKind::BUBBLEWRAP ? "Bubblewrap" : "Plain";
}

// Skips the running test when bubblewrap cannot run here.
#define QUOR_SKIP_WITHOUT_BUBBLEWRAP()                                             \
  do {                                                                             \
    if (auto probe = ::quor_skill::sandbox::bubblewrap_usable(); !probe.usable)    \
      GTEST_SKIP() << probe.reason;                                                \
  } while (0)

// A sandbox of either kind; a bubblewrap one under `options` with the
// default policy's total as the bound of its /tmp.
inline std::shared_ptr<sandbox::detail::SandboxCore> make_core(SandboxKind kind,
                                                               std::uint64_t max_file_bytes = 1 << 20,
                                                               sandbox::detail::CommandDefaults defaults = {},
                                                               const sandbox::BubblewrapOptions& options = {}) {
  if (kind == SandboxKind::PLAIN) return make_plain_core(max_file_bytes, defaults);
  const auto total = static_cast<std::uint64_t>(workspace::contracts::WorkspacePolicy().max_total_bytes());
  return sandbox::detail::make_bubblewrap_core(options, sandbox::detail::sandbox_limits(options, max_file_bytes, total), defaults);
}

// A backend of either kind: bubblewrap's own, or the plain test backend.
inline std::shared_ptr<workspace::contracts::SandboxBackend> make_backend(SandboxKind kind) {
  if (kind == SandboxKind::PLAIN) return std::make_shared<PlainBackend>();
  return std::make_shared<sandbox::BubblewrapBackend>();
}

// True when this process has an exited child nobody reaped.
inline bool has_zombie_child() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // ECHILD: no children
  return info.si_pid != 0;
}

// The contents of a /proc file; none when the process went away while it
// was being read (the read then fails with ESRCH).
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  try {
    return read_to_end(fd.get());
  } catch (const OsError&) {
    return std::nullopt;
  }
}

// True when a process whose command line contains `marker` is alive.
inline bool process_with_marker_alive(const std::string& marker) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = read_proc_file(entry.path() / "cmdline");
    if (!cmdline || cmdline->find(marker) == std::string::npos) continue;
    const auto stat = read_proc_file(entry.path() / "stat");
    if (!stat) continue;  // gone meanwhile
    // "pid (comm) state ...": comm may hold spaces, so read after its last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    const char state = (*stat)[close + 2];
    if (state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Whether no live process carries `marker` by `limit`, polling /proc.
inline bool marker_gone_within(const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_with_marker_alive(marker)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quor_skill::testing
