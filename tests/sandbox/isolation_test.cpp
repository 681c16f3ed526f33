// What a command under bubblewrap cannot do, even when the host runs as root;
// and the probe's answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "sandbox/fixture.hpp"

namespace quor_skill::testing {
namespace {

namespace fs = std::filesystem;
using sandbox::detail::CommandSpec;

class BubblewrapIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    core_ = make_core(SandboxKind::BUBBLEWRAP);
  }
  void TearDown() override {
    if (core_) run_on(io_, core_->teardown());
  }
  Json python(const std::string& script) {
    return run_on(io_, core_->run({"python3", "-c", script}, {.timeout = 20.0}));
  }

  asio::io_context io_;
  std::shared_ptr<sandbox::detail::SandboxCore> core_;
};

TEST_F(BubblewrapIsolation, CommandHoldsNoCapabilities) {
  Json result = python("print([l.split()[1] for l in open('/proc/self/status') if l.startswith('CapEff')][0])");
  EXPECT_EQ(result["stdout"], "0000000000000000\n");
}

TEST_F(BubblewrapIsolation, CannotRemountAReadOnlyBindAndWriteThroughIt) {
  TempDir guarded("quor-readonly");
  write_file(guarded.path("file"), "original");
  ::chmod(guarded.path().c_str(), 0755);  // the sandbox user may read it
  // The sandbox's own command line with one more read-only bind, made before
  // the root turns read-only.
  sandbox::detail::SandboxRoot root;
  root.path = core_->root_path();
  CommandSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "echo started; mount -o remount,rw /guarded; echo changed > /guarded/file; echo new > /guarded/new"};
  spec.timeout_seconds = 20;
  spec.max_output_bytes = 10000;
  root.owner = sandbox::detail::sandbox_owner({});
  auto request = sandbox::detail::bubblewrap_request({}, root, spec, {.max_file_bytes = 1 << 20, .tmp_bytes = 1 << 20});
  auto at = std::find(request.argv.begin(), request.argv.end(), "--dev");
  request.argv.insert(at, {"--ro-bind", guarded.path(), "/guarded"});
  auto outcome = run_on(io_, sandbox::detail::run_process(request));
  EXPECT_EQ(outcome.out.text, "started\n") << outcome.err.text;
  EXPECT_NE(outcome.exit_code, 0);
  std::ifstream in(guarded.path("file"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "original");
  EXPECT_FALSE(fs::exists(guarded.path("new")));
}

TEST_F(BubblewrapIsolation, SeesOnlyLoopbackAndCannotReachTheHost) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  Json result = python(
      "import socket\n"
      "print([n for _, n in socket.if_nameindex()])\n"
      "print(len(open('/proc/net/route').read().splitlines()))\n"
      "s = socket.socket()\n"
      "try:\n    s.connect(('127.0.0.1', " + std::to_string(port) + "))\n    print('connected')\n"
      "except OSError as e:\n    print(type(e).__name__)\n");
  ::close(listener);
  EXPECT_EQ(result["stdout"], "['lo']\n1\nConnectionRefusedError\n") << result["stderr"];
}

TEST_F(BubblewrapIsolation, SeesNothingBesideItsRoot) {
  const std::string marker = fs::path(core_->root_path()).parent_path() / "quor-skill-marker-beside";
  write_file(marker, "secret");
  Json result = run_on(io_, core_->run({"python3", "-c", "import os, sys; print(os.path.exists(sys.argv[1]), os.listdir('/tmp'))",
                                   marker}, {.timeout = 20.0}));
  fs::remove(marker);
  EXPECT_EQ(result["stdout"], "False []\n");
}

// The command line of this fixture's sandbox without one of its options.
sandbox::detail::ProcessRequest request_without(const std::string& root_path, const CommandSpec& spec,
                                                const std::vector<std::string>& option) {
  sandbox::detail::SandboxRoot root;
  root.path = root_path;
  root.owner = sandbox::detail::sandbox_owner({});
  auto request = sandbox::detail::bubblewrap_request({}, root, spec, {.max_file_bytes = 1 << 20, .tmp_bytes = 1 << 20});
  auto at = std::search(request.argv.begin(), request.argv.end(), option.begin(), option.end());
  if (at != request.argv.end()) request.argv.erase(at, at + static_cast<std::ptrdiff_t>(option.size()));
  return request;
}

// The host can still start a process.
bool host_forks(asio::io_context& io) {
  auto outcome = run_on(io, sandbox::detail::run_process({.argv = {"/usr/bin/true"}, .timeout_seconds = 20}));
  return outcome.exit_code == 0;
}

TEST_F(BubblewrapIsolation, TheSandboxUserIsNeverHostRoot) {
  // Run as root, the host starts bwrap as the unprivileged sandbox user, so
  // a file a command makes is that user's on the host, and a setuid copy of
  // a program is never a setuid-root file.
  const std::string host_id = std::to_string(::geteuid() == 0 ? 65534 : ::geteuid());
  Json copied = run_on(io_, core_->run({"/bin/sh", "-c", "cp /usr/bin/id suid && chmod 4755 suid && echo made > made"},
                                       {.timeout = 20.0}));
  ASSERT_EQ(copied["exit_code"], 0) << copied["stderr"];
  for (const char* name : {"suid", "made"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((core_->root_path() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(std::to_string(st.st_uid), host_id) << name;
    EXPECT_FALSE(st.st_uid == 0 && (st.st_mode & S_ISUID) != 0) << name;
  }
}

TEST_F(BubblewrapIsolation, HostSysctlsRefuseWritesBehindTwoWalls) {
  // core_pattern leads from a container to host root; drop_caches is one of
  // the hundreds of sysctls host root may write. /proc/sys is read-only, and
  // without that bind the sandbox user still may not open them for writing.
  const std::string script =
      "import errno\n"
      "for name in ('kernel/core_pattern', 'vm/drop_caches'):\n"
      "    try:\n        open('/proc/sys/' + name, 'w').close(); print(name, 'writable')\n"
      "    except OSError as e:\n        print(name, errno.errorcode[e.errno])\n";
  Json walled = python(script);
  EXPECT_EQ(walled["stdout"], "kernel/core_pattern EROFS\nvm/drop_caches EROFS\n") << walled["stderr"];

  CommandSpec spec;
  spec.argv = {"python3", "-c", script};
  spec.timeout_seconds = 20;
  spec.max_output_bytes = 10000;
  auto outcome = run_on(io_, sandbox::detail::run_process(
                                 request_without(core_->root_path(), spec, {"--ro-bind", "/proc/sys", "/proc/sys"})));
  EXPECT_EQ(outcome.out.text, "kernel/core_pattern EACCES\nvm/drop_caches EACCES\n") << outcome.err.text;
}

TEST_F(BubblewrapIsolation, OnlyTheWorkspaceAndItsOwnTemporaryDirectoriesAreWritable) {
  Json result = python(
      "import errno\n"
      "for path in ('/new', '/dev/new', '/usr/new', '/tmp/new', '/dev/shm/new', '/workspace/new'):\n"
      "    try:\n        open(path, 'w').close(); print(path, 'ok')\n"
      "    except OSError as e:\n        print(path, errno.errorcode[e.errno])\n");
  EXPECT_EQ(result["stdout"],
            "/new EROFS\n/dev/new EROFS\n/usr/new EROFS\n/tmp/new ok\n/dev/shm/new ok\n/workspace/new ok\n")
      << result["stderr"];
}

TEST_F(BubblewrapIsolation, AForkBombStopsAtItsCommandsProcessBound) {
  // A low bound for this test; the default is far above what a command needs.
  sandbox::BubblewrapOptions options;
  options.max_processes = 24;
  auto bounded = make_core(SandboxKind::BUBBLEWRAP, 1 << 20, {}, options);
  const std::string bomb =
      "import errno, os, signal\n"
      "children = 0\n"
      "try:\n"
      "    while children < 1000:\n"
      "        if os.fork() == 0:\n            signal.pause()\n"
      "        children += 1\n"
      "    print('unbounded')\n"
      "except OSError as e:\n"
      "    print(errno.errorcode[e.errno], children < 24)\n";
  // Two at once: the bound is each command's own, not shared by sandboxes.
  std::vector<Json> outcomes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io_, bounded->run({"python3", "-c", bomb}, {.timeout = 20.0}),
                   [&outcomes](std::exception_ptr error, Json result) {
                     outcomes.push_back(error ? Json("failed") : std::move(result));
                   });
  }
  io_.restart();
  io_.run();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const Json& outcome : outcomes) EXPECT_EQ(outcome["stdout"], "EAGAIN True\n") << outcome;
  EXPECT_TRUE(host_forks(io_));
  // The bomb's processes died with its command: the sandbox runs again.
  EXPECT_EQ(run_on(io_, bounded->run({"/bin/sh", "-c", "/bin/true & wait"}, {.timeout = 20.0}))["exit_code"], 0);
  run_on(io_, bounded->teardown());
}

TEST_F(BubblewrapIsolation, MemoryAndTemporaryFilesAreBounded) {
  // 1 GiB of address space per process by default; /tmp and /dev/shm each as
  // large as the policy's whole workspace (10 MB by default).
  Json memory = python(
      "small = bytearray(64 << 20)\n"
      "try:\n    bytearray(1 << 30); print('allocated')\n"
      "except MemoryError:\n    print('MemoryError')\n");
  EXPECT_EQ(memory["stdout"], "MemoryError\n") << memory["stderr"];
  // Files of 1 MB, the fixture's file size bound, until the space runs out.
  Json temporary = python(
      "import errno\n"
      "for directory in ('/tmp', '/dev/shm'):\n"
      "    stored = 0\n"
      "    try:\n"
      "        while stored < 100:\n"
      "            with open(directory + '/fill' + str(stored), 'wb') as f:\n                f.write(b'x' * 1000000)\n"
      "            stored += 1\n"
      "        print(directory, 'unbounded')\n"
      "    except OSError as e:\n        print(directory, errno.errorcode[e.errno], stored)\n");
  EXPECT_EQ(temporary["stdout"], "/tmp ENOSPC 9\n/dev/shm ENOSPC 9\n") << temporary["stderr"];
  EXPECT_TRUE(host_forks(io_));
}

TEST(BubblewrapProbe, GivesItsReasonForAMissingOrFailingProgram) {
  const auto missing = sandbox::bubblewrap_usable({.bwrap_program = "/nonexistent/bwrap"});
  EXPECT_FALSE(missing.usable);
  EXPECT_NE(missing.reason.find("/nonexistent/bwrap"), std::string::npos) << missing.reason;
  const auto failing = sandbox::bubblewrap_usable({.bwrap_program = "/usr/bin/false"});
  EXPECT_FALSE(failing.usable);
  EXPECT_NE(failing.reason.find("exit status 1"), std::string::npos) << failing.reason;
  // Asked again, the answer is the first one.
  EXPECT_EQ(sandbox::bubblewrap_usable({.bwrap_program = "/usr/bin/false"}).reason, failing.reason);
}

TEST(BubblewrapProbe, AcceptsTheInstalledBubblewrap) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/bwrap";
  const auto probe = sandbox::bubblewrap_usable();
  if (!probe.usable) GTEST_SKIP() << probe.reason;
  EXPECT_EQ(probe.reason, "");
}

}  // namespace
}  // namespace quor_skill::testing
