// What a command under bubblewrap cannot do, even when the host runs as root;
// and the probe's answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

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
    core_ = make_core(SandboxKind::bubblewrap, io_);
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
  // The sandbox's own command line with one more read-only bind.
  sandbox::detail::SandboxRoot root;
  root.path = core_->root_path();
  CommandSpec spec;
  spec.argv = {"/bin/sh", "-c", "mount -o remount,rw /guarded; echo changed > /guarded/file; echo new > /guarded/new"};
  spec.timeout_seconds = 20;
  spec.max_output_bytes = 10000;
  auto request = sandbox::detail::bubblewrap_request("/usr/bin/bwrap", root, spec, 1 << 20);
  auto at = std::find(request.argv.begin(), request.argv.end(), "--clearenv");
  request.argv.insert(at, {"--ro-bind", guarded.path(), "/guarded"});
  auto outcome = run_on(io_, sandbox::detail::run_process(request));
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
