// The command primitive, one suite over the bubblewrap sandbox and the plain
// test sandbox.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <set>

#include "common/temp_tree.hpp"
#include "sandbox/fixture.hpp"

namespace quor_skill::testing {
namespace {

using sandbox::detail::RunOptions;
using sandbox::detail::SandboxCore;

// Runs each case once per sandbox kind. The sandbox is created by the first call to core(), and
// TearDown then checks that the case left neither a zombie child nor an open descriptor behind.
class CommandPrimitive : public ::testing::TestWithParam<SandboxKind> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxKind::BUBBLEWRAP) QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    // The count is taken before the io_context exists, so the one in TearDown must come after both
    // the sandbox and the io_context are gone. Anything created earlier than this line would be
    // missed as a leak.
    descriptors_before_ = open_descriptor_count();
    io_holder_.emplace();
  }
  void TearDown() override {
    // The core is still null when a case was skipped or never asked for a sandbox. A case may also
    // have torn its core down itself, so a second teardown has to be harmless. It runs on the
    // io_context and therefore has to come before that is destroyed.
    if (core_) {
      run_on(io(), core_->teardown());
      core_.reset();
    }
    io_holder_.reset();  // its reactor's descriptors go with it
    // A skipped bubblewrap case leaves SetUp before the count is taken, so descriptors_before_ is
    // still 0 and the comparison would fail. After a fatal failure the body has stopped half way,
    // and the checks are left out as well.
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_FALSE(has_zombie_child());
    EXPECT_EQ(open_descriptor_count(), descriptors_before_);
  }

  // The size limit counts only on the call that creates the sandbox; later calls return the same
  // core and ignore their argument. A case that needs another limit must call this before run(),
  // which asks for the default.
  SandboxCore& core(std::uint64_t max_file_bytes = 1 << 20) {
    if (!core_) core_ = make_core(GetParam(), max_file_bytes);
    return *core_;
  }

  // Fills in 20 seconds when the case sets no timeout, so a command that hangs ends as a failed
  // expectation instead of blocking the suite.
  Json run(std::vector<std::string> argv, RunOptions options = {}) {
    options.timeout = options.timeout.value_or(20.0);
    return run_on(io(), core().run(std::move(argv), std::move(options)));
  }

  // A command in bubblewrap sees the root as /workspace, while a plain one sees the real host
  // path. The plain branch dereferences core_, so core() or run() must have been called first.
  std::string workspace_path() const {
    return GetParam() == SandboxKind::BUBBLEWRAP ? "/workspace" : core_->root_path();
  }

  asio::io_context& io() { return *io_holder_; }
  // An optional, so that TearDown can destroy the io_context before counting descriptors and not
  // only with the fixture.
  std::optional<asio::io_context> io_holder_;
  std::shared_ptr<SandboxCore> core_;
  int descriptors_before_ = 0;
};

TEST_P(CommandPrimitive, RunsPythonInTheRootAndBelowIt) {
  // Writing the file also creates a and a/b, which the second command below needs as its working
  // directory.
  run_on(io(), core().write("a/b/keep.txt", "x", true, 10));
  const std::vector<std::string> print_cwd = {"python3", "-c", "import os; print(os.getcwd())"};
  Json top = run(print_cwd);
  EXPECT_EQ(top["error"], "");
  EXPECT_EQ(top["exit_code"], 0);
  EXPECT_EQ(top["timed_out"], false);
  EXPECT_EQ(top["stdout"], workspace_path() + "\n");
  Json below = run(print_cwd, {.cwd_components = {"a", "b"}});
  EXPECT_EQ(below["stdout"], workspace_path() + "/a/b\n");
  EXPECT_GT(below["duration_ms"].get<double>(), 0.0);
}

// Descriptors the host holds without close-on-exec: a directory (through
// which a command could open any file below it), a file open for appending
// and a listening socket.
class LeakyDescriptors {
 public:
  // None of the three is opened with close-on-exec, so they would survive an exec unless the code
  // that starts the command closes them. A failed open is stored as -1 and shows up in all_open().
  explicit LeakyDescriptors(const std::string& file) {
    fds_.push_back(::open("/etc", O_RDONLY | O_DIRECTORY));
    fds_.push_back(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays zero, so the kernel picks a free one and parallel runs don't collide. If
    // socket() itself fails, the test short-circuits and the else branch stores the -1.
    if (listener >= 0 && (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                          ::listen(listener, 1) != 0)) {
      ::close(listener);
      fds_.push_back(-1);
    } else {
      fds_.push_back(listener);
    }
  }
  ~LeakyDescriptors() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  LeakyDescriptors(const LeakyDescriptors&) = delete;
  LeakyDescriptors& operator=(const LeakyDescriptors&) = delete;

  // Also false for a descriptor that has been closed meanwhile: fcntl then returns -1, which has
  // the FD_CLOEXEC bit set.
  bool all_open() const {
    return std::all_of(fds_.begin(), fds_.end(),
                       [](int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0; });
  }
  // Relies on the constructor having stored exactly three entries, since max_element on an empty
  // vector could not be dereferenced.
  int highest() const { return *std::max_element(fds_.begin(), fds_.end()); }
  bool holds(int fd) const { return std::find(fds_.begin(), fds_.end(), fd) != fds_.end(); }

 private:
  std::vector<int> fds_;
};

// The descriptors this process holds now.
std::set<int> open_descriptors() {
  std::set<int> fds;
  // The listing includes the descriptor that the iteration itself uses, which is closed again by
  // the time the set is returned.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST_P(CommandPrimitive, StartsACommandWithOnlyTheThreeStandardDescriptors) {
  TempDir host("quor-host-files");
  const std::set<int> before = open_descriptors();
  core();  // the sandbox's own descriptors exist before the leaky ones
  const LeakyDescriptors leaky(host.path("appended"));
  ASSERT_TRUE(leaky.all_open());
  // Every descriptor the library opened for the sandbox is close-on-exec.
  for (const int fd : open_descriptors()) {
    if (before.count(fd) != 0 || leaky.holds(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the number is no longer open, as with the one the directory listing
    // used, so there is no flag to check.
    if (flags >= 0) {
      EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
  }
  // The command probes each number with fstat instead of listing a directory, which would open a
  // descriptor of its own. With a highest leaky descriptor of 12 it tries 0 to 27, so the range
  // covers all the leaky ones with some room above.
  Json result = run({"python3", "-c",
                     "import os, sys\n"
                     "def held(fd):\n"
                     "    try:\n        os.fstat(fd); return True\n"
                     "    except OSError:\n        return False\n"
                     "print([fd for fd in range(int(sys.argv[1]) + 16) if held(fd)])",
                     std::to_string(leaky.highest())});
  EXPECT_EQ(result["stdout"], "[0, 1, 2]\n") << result["stderr"];
  EXPECT_EQ(std::filesystem::file_size(host.path("appended")), 0u);
}

TEST_P(CommandPrimitive, PassesPathAndExactlyTheAllowlistedNamesThatAreSet) {
  ::setenv("QUOR_SANDBOX_SET", "host value", 1);
  ::unsetenv("QUOR_SANDBOX_UNSET");
  // One allowlisted name is set and the other is not; the unset one must be missing from the
  // output, not present with an empty value.
  Json result = run({"/usr/bin/env"}, {.env_allowlist = {"QUOR_SANDBOX_SET", "QUOR_SANDBOX_UNSET"}});
  std::string expected = "PATH=/usr/bin:/bin\nQUOR_SANDBOX_SET=host value\n";
  if (GetParam() == SandboxKind::BUBBLEWRAP) expected += "PWD=/workspace\n";
  // env prints in environment order; compare as sets of lines.
  auto lines = [](const std::string& text) {
    // A multiset keeps duplicates, so a variable passed twice would fail the comparison. Text
    // after the last newline is dropped, which is why every expected line ends in one.
    std::multiset<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.insert(text.substr(start, end - start));
    }
    return out;
  };
  EXPECT_EQ(lines(result["stdout"].get<std::string>()), lines(expected));
  ::unsetenv("QUOR_SANDBOX_SET");
}

TEST_P(CommandPrimitive, ReportsExitCodesAndSignalDeathsAsTheShellDoes) {
  EXPECT_EQ(run({"python3", "-c", "raise SystemExit(7)"})["exit_code"], 7);
  // SIGTERM is signal 15, and a death by signal is reported as 128 plus its number: 128 + 15 =
  // 143. It is neither a timeout nor an error of the sandbox.
  Json killed = run({"python3", "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"});
  EXPECT_EQ(killed["exit_code"], 143);
  EXPECT_EQ(killed["timed_out"], false);
  EXPECT_EQ(killed["error"], "");
}

TEST_P(CommandPrimitive, KillsACommandAtItsTimeoutWithItsDescendants) {
  // A grandchild in a session of its own escapes a process-group kill; only
  // bubblewrap's pid namespace takes it down as well.
  // Each kind has its own marker, since the two cases may run side by side.
  const bool detach = GetParam() == SandboxKind::BUBBLEWRAP;
  // The marker is the sleep's duration, so it stands on the command line of the process that has
  // to disappear and can be told from other sleeps there.
  const std::string marker = detach ? "987.125" : "987.250";
  const std::string script = std::string("import subprocess, time; subprocess.Popen(") +
                             (detach ? "['setsid', 'sleep', '" : "['sleep', '") + marker +
                             "']); time.sleep(600)";
  // The parent sleeps for 600 seconds, so only the half-second timeout can end it. A command
  // killed this way has no exit code, hence null rather than 137.
  Json result = run({"python3", "-c", script}, {.timeout = 0.5});
  EXPECT_EQ(result["timed_out"], true);
  EXPECT_TRUE(result["exit_code"].is_null());
  EXPECT_NE(result["error"], "");
  // The kernel tears the rest of a killed pid namespace down after the
  // sandbox itself was reaped, so give it a bounded moment.
  EXPECT_TRUE(marker_gone_within(marker, std::chrono::seconds(5)));
}

// Output beyond the bound is still read and counted: of 5000 bytes the first 1000 are kept, and
// the count is complete because the stream was read to its end. The bound applies to each stream
// separately, so the single byte on stderr is not truncated.
TEST_P(CommandPrimitive, KeepsTheFirstOutputBytesAndCountsTheRest) {
  Json result = run({"python3", "-c", "import sys; sys.stdout.write('x' * 5000); sys.stderr.write('e')"},
                    {.max_output_bytes = 1000});
  EXPECT_EQ(result["stdout"], std::string(1000, 'x'));
  EXPECT_EQ(result["stdout_byte_count"], 5000);
  EXPECT_EQ(result["stdout_captured_byte_count"], 1000);
  EXPECT_EQ(result["stdout_byte_count_complete"], true);
  EXPECT_EQ(result["stdout_truncated"], true);
  EXPECT_EQ(result["stderr"], "e");
  EXPECT_EQ(result["stderr_truncated"], false);
}

TEST_P(CommandPrimitive, ReplacesInvalidUtf8AndCountsTheDeliveredText) {
  // "ab", an invalid byte, then "é" cut after its first byte by the bound.
  Json result = run({"python3", "-c", "import sys; sys.stdout.buffer.write(b'ab\\xff\\xc3\\xa9')"},
                    {.max_output_bytes = 4});
  // The command writes five bytes, 61 62 FF C3 A9, and the bound keeps the first four. FF and the
  // lone C3 each become U+FFFD, three bytes in UTF-8, so the delivered text has 2 + 3 + 3 = 8
  // bytes. The captured count can thus exceed the bound, while the byte count stays at the five
  // raw bytes.
  EXPECT_EQ(result["stdout"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(result["stdout_captured_byte_count"], 8);
  EXPECT_EQ(result["stdout_byte_count"], 5);
  EXPECT_EQ(result["stdout_truncated"], true);
}

TEST_P(CommandPrimitive, RefusesBadVectorsBeforeAnythingRuns) {
  EXPECT_THROW(run({}), std::invalid_argument);
  // The length is given because a plain C string would end at the NUL: eight characters of
  // print(1), the NUL and the x make 10. An argument with a NUL inside cannot reach exec whole.
  EXPECT_THROW(run({"python3", "-c", std::string("print(1)\0x", 10)}), std::invalid_argument);
  EXPECT_THROW(run({"/usr/bin/true"}, {.env_allowlist = {"A=B"}}), std::invalid_argument);
}

TEST_P(CommandPrimitive, StopsAFileAtTheFileSizeLimit) {
  // Must come before run(), which would otherwise create the sandbox with the default limit of 1
  // MiB.
  core(1000);
  Json result = run({"python3", "-c",
                     "f = open('big', 'wb')\n"
                     "try:\n    f.write(b'y' * 5000); f.flush()\nexcept OSError as e:\n    print(e.errno)"});
  // The script catches the OSError, so exit code 0 shows that the limit failed the write without
  // killing the command. The part that fits remains in the file.
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(std::filesystem::file_size(core_->root_path() + "/big"), 1000u);
}

TEST_P(CommandPrimitive, FailsClearlyAfterTeardown) {
  run_on(io(), core().teardown());
  EXPECT_FALSE(std::filesystem::exists(core_->root_path()));
  // Caught by hand because EXPECT_THROW would not compare the message. ADD_FAILURE covers the path
  // on which nothing is thrown.
  try {
    run({"/usr/bin/true"});
    ADD_FAILURE() << "ran after teardown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), sandbox::detail::SANDBOX_TORN_DOWN);
  }
  EXPECT_THROW(run_on(io(), core_->write("a", "b", true, 1)), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, CommandPrimitive,
                         ::testing::Values(SandboxKind::BUBBLEWRAP, SandboxKind::PLAIN), kind_name);

// A command the sandbox cannot start is an exit status with the starter's
// message, as a shell reports it: 127 for a program that does not exist, 126
// for one that cannot be executed, and bwrap's 1 for a missing directory.
TEST(BubblewrapCommand, AProgramOrDirectoryThatCannotBeUsedIsAnExitStatusWithItsMessage) {
  QUOR_SKIP_WITHOUT_BUBBLEWRAP();
  asio::io_context io;
  auto core = make_core(SandboxKind::BUBBLEWRAP);
  // The 126 case needs a file that exists but may not be executed, so write must not give it an
  // execute permission.
  run_on(io, core->write("script.sh", "echo never", true, 100));
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> cwd;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {{"no-such-program-here"}, {}, 127, "no-such-program-here"},
      {{"./script.sh"}, {}, 126, "./script.sh"},
      {{"/usr/bin/true"}, {"no-such-directory"}, 1, "bwrap"},
  };
  // All cases share one sandbox, so a command that could not be started must leave it usable for
  // the next.
  for (const auto& c : cases) {
    Json result = run_on(io, core->run(c.argv, {.timeout = 20.0, .cwd_components = c.cwd}));
    EXPECT_EQ(result["exit_code"], c.exit_code) << c.argv[0];
    EXPECT_NE(result["stderr"].get<std::string>().find(c.message), std::string::npos) << result["stderr"];
  }
  // There is no fixture here, so the test has to tear down its own core.
  run_on(io, core->teardown());
}

}  // namespace
}  // namespace quor_skill::testing
