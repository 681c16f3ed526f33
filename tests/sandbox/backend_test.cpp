// BubblewrapBackend and BubblewrapSandbox: creation with its start-up check,
// the primitives as the workspace calls them, and termination.
#include "quor_skill/sandbox/bubblewrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/os_error.hpp"
#include "sandbox/fixture.hpp"

namespace quor_skill::testing {
namespace {

namespace fs = std::filesystem;
using sandbox::BubblewrapBackend;
using sandbox::BubblewrapSandbox;
using workspace::contracts::WorkspacePolicy;
using workspace::contracts::WorkspaceSandbox;

class ForeignSandbox : public WorkspaceSandbox {
 public:
  asio::awaitable<Json> execute_code(std::string, std::optional<double>) override { co_return Json(); }
};

// A base directory the sandbox user may pass through, as through /tmp.
void open_to_the_sandbox_user(const TempDir& base) {
  fs::permissions(base.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
}

// Where the sandbox roots of this host user live below `base`.
fs::path roots_below(const TempDir& base) {
  return fs::path(base.path()) / sandbox::detail::sandbox_parent_name(::geteuid());
}

TEST(BubblewrapBackend, CreatesAVerifiedPrivateRootAndTerminatesIt) {
  QUOR_SKIP_WITHOUT_BUBBLEWRAP();
  TempDir base("quor-base");
  open_to_the_sandbox_user(base);
  auto backend = std::make_shared<BubblewrapBackend>(sandbox::BubblewrapOptions{.base_directory = base.path()});
  EXPECT_EQ(backend->backend_name(), "bubblewrap");
  asio::io_context io;
  WorkspacePolicy policy(WorkspacePolicy::Fields{.max_file_bytes = 50, .max_command_output_bytes = 3});
  auto created = run_on(io, backend->create("../request id/..", policy));
  auto sandbox = std::dynamic_pointer_cast<BubblewrapSandbox>(created);
  ASSERT_TRUE(sandbox);
  // Every root of this host user lies in one parent that says whose it is,
  // where roots left by a killed host are found.
  const fs::path root = sandbox->root_path();
  EXPECT_EQ(root.parent_path(), roots_below(base));
  EXPECT_EQ(root.filename().string().rfind("sandbox-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(root.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Run as root, the host hands the root to the unprivileged sandbox user.
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid());

  // The policy's limits are the sandbox's defaults; the write bound is the call's.
  Json code = run_on(io, sandbox->execute_code("print('abcdef')", std::nullopt));
  EXPECT_EQ(code["stdout"], "abc");
  Json written = run_on(io, sandbox->write_workspace_file({.relative_path = "d/f", .data = "xy", .max_bytes = 2,
                                                           .overwrite = false}));
  EXPECT_EQ(written["bytes_written"], 2);
  Json listed = run_on(io, sandbox->run_workspace_command({"cat", "f"}, {.timeout = 20.0,
                                                                          .cwd_components = std::vector<std::string>{"d"}}));
  EXPECT_EQ(listed["stdout"], "xy");

  run_on(io, backend->terminate(created));
  EXPECT_FALSE(fs::exists(root));
  run_on(io, backend->terminate(created));  // a second termination does nothing
  EXPECT_THROW(run_on(io, backend->terminate(std::make_shared<ForeignSandbox>())), TypeError);
}

TEST(BubblewrapBackend, AFailedStartUpCheckLeavesNoRoot) {
  TempDir base("quor-base");
  auto backend = std::make_shared<BubblewrapBackend>(
      sandbox::BubblewrapOptions{.base_directory = base.path(), .bwrap_program = "/usr/bin/false"});
  asio::io_context io;
  try {
    run_on(io, backend->create("r", WorkspacePolicy()));
    ADD_FAILURE() << "created a sandbox with /usr/bin/false";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("start-up check"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(roots_below(base)));
}

TEST(BubblewrapBackend, AMissingBwrapIsAnErrorNotAnExitStatus) {
  TempDir base("quor-base");
  asio::io_context io;
  auto core = sandbox::detail::make_bubblewrap_core({.base_directory = base.path(), .bwrap_program = base.path() + "/no-bwrap"},
      {.max_file_bytes = 1 << 20, .tmp_bytes = 1 << 20}, {});
  EXPECT_THROW(run_on(io, core->run({"/usr/bin/true"}, {.timeout = 20.0})), OsError);
  run_on(io, core->teardown());
  EXPECT_TRUE(fs::is_empty(roots_below(base)));
}

TEST(PlainBackend, CreatesAndTerminatesThroughTheSameCore) {
  auto backend = std::make_shared<CountingBackend>(make_backend(SandboxKind::PLAIN));
  asio::io_context io;
  auto created = run_on(io, backend->create("r", WorkspacePolicy()));
  auto sandbox = std::dynamic_pointer_cast<PlainSandbox>(created);
  ASSERT_TRUE(sandbox);
  Json result = run_on(io, sandbox->run_workspace_command({"python3", "-c", "print(2)"}, {.timeout = 20.0}));
  EXPECT_EQ(result["stdout"], "2\n");
  run_on(io, backend->terminate(created));
  EXPECT_FALSE(fs::exists(sandbox->root_path()));
  EXPECT_EQ(backend->creations, 1);
  EXPECT_EQ(backend->terminations, 1);
}

}  // namespace
}  // namespace quor_skill::testing
