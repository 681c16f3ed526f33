// The host-side write and the teardown, which both sandboxes share; each test
// runs over both kinds.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/timeout.hpp"
#include "sandbox/fixture.hpp"

namespace quor_skill::testing {
namespace {

namespace fs = std::filesystem;
using sandbox::detail::SandboxCore;

// A missing or unreadable file gives an empty string instead of an error, so comparing the result
// with non-empty text also proves that the file exists.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own loop and sandbox core, then checks after the test that the root
// directory, child processes and descriptors are all gone. A test may tear the core down itself,
// because TearDown awaits teardown() again and relies on the repeat being harmless.
class SandboxFiles : public ::testing::TestWithParam<SandboxKind> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxKind::BUBBLEWRAP) QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    // Counted before the loop and the core exist, so whatever they open has to be closed again for
    // the comparison in TearDown to hold.
    descriptors_before_ = open_descriptor_count();
    io_.emplace();
    core_ = make_core(GetParam());
    // Kept as a copy because TearDown checks the path after the core has been destroyed.
    root_ = core_->root_path();
  }
  void TearDown() override {
    // The core is null when SetUp ended before creating it. Otherwise the teardown needs a live
    // loop, so it runs before either object is released.
    if (core_) run_on(*io_, core_->teardown());
    core_.reset();
    io_.reset();
    // A test skipped early in SetUp has an empty root_ and a descriptor count of 0, which the
    // checks below could not use.
    if (IsSkipped()) return;
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_FALSE(has_zombie_child());
    EXPECT_EQ(open_descriptor_count(), descriptors_before_);
  }

  // Errors thrown by the core's write come out of run_on, so tests can wrap this call in
  // EXPECT_THROW. The default limit of 100 bytes is the one the boundary test counts against.
  Json write(const std::string& path, const std::string& data, bool overwrite = true, std::uint64_t max = 100) {
    return run_on(*io_, core_->write(path, data, overwrite, max));
  }
  Json run(std::vector<std::string> argv) {
    return run_on(*io_, core_->run(std::move(argv), {.timeout = 20.0}));
  }

  // Optional so that TearDown can destroy the loop before counting descriptors, and so that a test
  // can replace it with a fresh one.
  std::optional<asio::io_context> io_;
  std::shared_ptr<SandboxCore> core_;
  std::string root_;
  int descriptors_before_ = 0;
};

TEST_P(SandboxFiles, WritesMakeParentsAndOverwriteOnlyWhenAsked) {
  Json result = write("a/b/c.txt", "hello");
  EXPECT_EQ(result, Json::parse(R"({"error": "", "bytes_written": 5})"));
  EXPECT_EQ(read_text(root_ + "/a/b/c.txt"), "hello");
  // The new text is shorter than the old: a write that failed to truncate would leave "newlo".
  write("a/b/c.txt", "new");
  EXPECT_EQ(read_text(root_ + "/a/b/c.txt"), "new");
  EXPECT_THROW(write("a/b/c.txt", "refused", false), OsError);
  EXPECT_EQ(read_text(root_ + "/a/b/c.txt"), "new");
  // The file is the command's to read and change.
  EXPECT_EQ(run({"python3", "-c", "open('a/b/c.txt', 'a').write('!'); print(open('a/b/c.txt').read())"})["stdout"],
            "new!\n");
}

TEST_P(SandboxFiles, WriteLimitIsInclusive) {
  // 100 bytes equal the default limit and pass; 101 are refused, and the refusal must not leave an
  // empty or partial file behind.
  EXPECT_EQ(write("exact", std::string(100, 'x'))["bytes_written"], 100);
  EXPECT_THROW(write("over", std::string(101, 'x')), std::invalid_argument);
  EXPECT_FALSE(fs::exists(root_ + "/over"));
}

TEST_P(SandboxFiles, RefusesPathsThatLeaveTheRootOrFollowLinks) {
  TempDir outside("quor-outside");
  write_file(outside.path("target"), "outside");
  fs::create_symlink(outside.path("target"), root_ + "/link");
  fs::create_directory_symlink(outside.path(), root_ + "/linkdir");
  // Nothing reads this FIFO, so a plain blocking open for writing would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    // True when the refusal comes from what the path meets on disk and is an OsError; false when
    // the path text itself is invalid and gives std::invalid_argument.
    bool os_error;
    std::string why;
  };
  // The NUL case passes its length of 3 explicitly, since a string built from the bare literal
  // would stop at the NUL and become the valid path "a".
  const Case cases[] = {
      {"link", true, "a link at the last component"},
      {"linkdir/target", true, "a linked directory component"},
      {"linkdir/new", true, "a new file below a linked directory"},
      {"fifo", true, "a FIFO is not a regular file and must not block"},
      {"../escape", false, "a '..' component"},
      {"a/../../escape", false, "an inner '..'"},
      {"/tmp/escape", false, "an absolute path"},
      {std::string("a\0b", 3), false, "a NUL byte"},
      {"", false, "an empty path"},
      {"a//b", false, "an empty component"},
      {"./a", false, "a '.' component"},
  };
  for (const auto& c : cases) {
    if (c.os_error) {
      EXPECT_THROW(write(c.path, "changed"), OsError) << c.why;
    } else {
      EXPECT_THROW(write(c.path, "changed"), std::invalid_argument) << c.why;
    }
  }
  EXPECT_EQ(read_text(outside.path("target")), "outside");
  EXPECT_FALSE(fs::exists(outside.path("new")));
  // Both '..' cases would land here: from the root, "a/../../escape" goes down one level and up
  // two, just like "../escape".
  EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "escape"));
}

TEST_P(SandboxFiles, TeardownRemovesLinksLockedDirectoriesAndIsIdempotent) {
  TempDir outside("quor-outside");
  write_file(outside.path("kept"), "kept");
  write("deep/er/file", "x");
  fs::create_symlink(outside.path("kept"), root_ + "/deep/link");
  // Both links point outside the root. Teardown has to remove the links themselves, and following
  // either one would endanger the "kept" file checked below.
  fs::create_directory_symlink(outside.path(), root_ + "/outside");
  // The inner directory is locked first, because it can no longer be reached once its parent has
  // mode 0. An unprivileged owner cannot list or enter either one as they stand.
  Json locked = run({"python3", "-c", "import os; os.makedirs('locked/in'); open('locked/in/f', 'w').write('f'); "
                                      "os.chmod('locked/in', 0); os.chmod('locked', 0)"});
  ASSERT_EQ(locked["exit_code"], 0) << locked["stderr"];
  run_on(*io_, core_->teardown());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(read_text(outside.path("kept")), "kept");
  run_on(*io_, core_->teardown());  // nothing more to do
}

// The chain of 3000 directories named "d" has a relative path of about 6000 bytes, beyond the 4096
// of PATH_MAX on Linux, so its far end cannot be reached through one path string. The script
// builds it by changing directory at each level.
TEST_P(SandboxFiles, TeardownRemovesThirtyThousandDirectoriesAndADeepChainWithinTheCleanupBound) {
  // The walk costs a few system calls per directory; what each removal
  // costs beyond that is the file system's (a disk mounted with online
  // discard waits on every freed directory block). The tree therefore lies
  // on the memory file system, where the walk's own cost shows.
  const std::string base = "/dev/shm";
  // A separate core is needed to choose the base directory. The fixture's own core stays unused
  // and is torn down as usual.
  auto core = GetParam() == SandboxKind::PLAIN
                  ? make_plain_core(1 << 20, {}, base)
                  : make_core(GetParam(), 1 << 20, {}, sandbox::BubblewrapOptions{.base_directory = base});
  const std::string root = core->root_path();
  // Directories count against no quota, so a command may leave this many.
  Json made = run_on(*io_, core->run({"python3", "-c",
                                      "import os\n"
                                      "os.mkdir('wide')\n"
                                      "for i in range(30000):\n    os.mkdir('wide/' + str(i))\n"
                                      "for _ in range(3000):\n    os.mkdir('d'); os.chdir('d')\n"},
                                     {.timeout = 60.0}));
  ASSERT_EQ(made["exit_code"], 0) << made["stderr"];
  // The run's cleanup would give up on a teardown that outlasts its bound.
  auto teardown = core->teardown();
  // Finishing within the bound is not enough on its own, so the next check confirms that the tree
  // is really gone.
  EXPECT_NO_THROW(run_on(*io_, with_timeout(executor::contracts::RunLimits().cleanup_seconds, std::move(teardown))));
  EXPECT_FALSE(fs::exists(root));
}

// One loop turn lets a command spawned just before take its first step.
asio::awaitable<void> one_turn() {
  // The resumption joins the back of the loop's queue, behind the handlers that are already
  // waiting there.
  auto turn = asio::post(asio::use_awaitable);
  co_await std::move(turn);
}

// Takes the pointer by value, so the detached coroutine keeps the core alive until the teardown
// has ended.
asio::awaitable<void> teardown_after_one_turn(std::shared_ptr<SandboxCore> core) {
  auto turn = one_turn();
  co_await std::move(turn);
  auto teardown = core->teardown();
  co_await std::move(teardown);
}

asio::awaitable<void> cancel_after_one_turn(std::shared_ptr<asio::cancellation_signal> signal) {
  auto turn = one_turn();
  co_await std::move(turn);
  // Coroutines started by co_spawn react only to terminal cancellation by default, so a weaker
  // type would be ignored.
  signal->emit(asio::cancellation_type::terminal);
}

TEST_P(SandboxFiles, TeardownKillsARunningCommand) {
  auto body = [core = core_]() -> asio::awaitable<Json> {
    auto ex = co_await asio::this_coro::executor;
    auto run = core->run({"python3", "-c", "import time; time.sleep(600)"}, {.timeout = 600.0});
    // With use_awaitable the command starts only when it is awaited below. The extra turn in the
    // detached coroutine is what puts the teardown after that start.
    auto command = asio::co_spawn(ex, std::move(run), asio::use_awaitable);
    asio::co_spawn(ex, teardown_after_one_turn(core), asio::detached);
    co_return co_await std::move(command);
  };
  Json result = run_on(*io_, body());
  // 137 is 128 + 9, the usual code for a process ended by SIGKILL. Since timed_out is false, the
  // kill came from the teardown and not from the 600 second limit.
  EXPECT_EQ(result["exit_code"], 137);
  EXPECT_EQ(result["timed_out"], false);
  run_on(*io_, core_->teardown());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_P(SandboxFiles, ACancelledCommandKillsItsProcessAndTearsTheSandboxDown) {
  // Each kind has its own marker, since the two cases may run side by side.
  const std::string marker = GetParam() == SandboxKind::BUBBLEWRAP ? "424242.5" : "424242.75";
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto body = [core = core_, signal, marker]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // The marker sits in a Python comment, so it appears in the process's command line without
    // changing what the script does.
    auto run = core->run({"python3", "-c", "import time; time.sleep(600) # " + marker}, {.timeout = 600.0});
    auto command = asio::co_spawn(ex, std::move(run), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    asio::co_spawn(ex, cancel_after_one_turn(signal), asio::detached);
    try {
      co_await std::move(command);
    } catch (const asio::system_error& error) {
      co_return error.code() == asio::error::operation_aborted;
    }
    // Reached when the command ends normally, which fails the test just as an error other than
    // operation_aborted does.
    co_return false;
  };
  EXPECT_TRUE(run_on(*io_, body()));
  EXPECT_TRUE(marker_gone_within(marker, std::chrono::seconds(5)));
  // The test has not called teardown() yet, so only the cancelled run can have brought the core to
  // this state.
  EXPECT_TRUE(core_->torn_down());
  // The teardown the cancelled command started; awaiting it starts nothing new.
  run_on(*io_, core_->teardown());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_P(SandboxFiles, ACoreUsedOnAStrandOutlivesItsIoContextAndIsTornDownOnAnother) {
  {
    // The inner block ends the strand's life before io_.emplace() destroys the context it refers
    // to.
    const asio::any_io_executor strand = asio::make_strand(*io_);
    auto run = core_->run({"/usr/bin/true"}, {.timeout = 20.0});
    auto done = asio::co_spawn(strand, std::move(run), asio::use_future);
    io_->run();
    // run() returns once the loop is out of work, so the future is already filled and get() does
    // not wait.
    EXPECT_EQ(done.get()["exit_code"], 0);
  }
  // The first loop and its strand are gone; the core keeps nothing of them.
  io_.emplace();
  run_on(*io_, core_->teardown());
  EXPECT_FALSE(fs::exists(root_));
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, SandboxFiles, ::testing::Values(SandboxKind::BUBBLEWRAP, SandboxKind::PLAIN),
                         kind_name);

}  // namespace
}  // namespace quor_skill::testing
