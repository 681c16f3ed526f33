// The workspace's file and command operations with real processes, in the
// bubblewrap sandbox and in the plain test sandbox.
#include <limits.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "quor_skill/loader/local.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"
#include "sandbox/fixture.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::testing {
namespace {

using loader::SkillDocumentData;
using workspace::SandboxedWorkspaceRuntime;
using workspace::WorkspaceExecutionError;
using workspace::WorkspacePolicy;
using workspace::detail::CallScope;

// Fixture that drives one runtime through its whole life for each sandbox kind. A test calls
// start() first, which builds the backend and runtime and opens the session of run "req-1"; the
// helpers below it then run one coroutine each to its end on io_. Files can enter in two ways:
// through the runtime, which accounts for them, or through put(), which goes around it.
class Operations : public ::testing::TestWithParam<SandboxKind> {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and bypasses the test body, but TearDown still runs, so it has to
    // cope with a null runtime_.
    if (GetParam() == SandboxKind::BUBBLEWRAP) QUOR_SKIP_WITHOUT_BUBBLEWRAP();
    write_file(tmp_.path("skills/ops/SKILL.md"), "---\nname: ops\ndescription: Works with files.\n---\n# Ops\n");
  }

  // Some tests also call this in mid-body to begin again with a new start(). The null check makes
  // the repeated call harmless.
  void TearDown() override {
    if (runtime_) {
      try {
        // An exception from cleanup is swallowed so that the reset below still happens and the
        // test keeps its own result.
        run_on(io_, runtime_->cleanup("req-1"));
      } catch (const std::exception&) {
      }
    }
    runtime_.reset();
  }

  // Starts the run's session under `policy`.
  void start(WorkspacePolicy policy = WorkspacePolicy(),
             std::function<void(workspace::CommandArgs&)> adjust_command = nullptr) {
    policy_ = policy;
    // The wrapper keeps the sandboxes it hands out, which is how root() finds the directory on the
    // host.
    backend_ = std::make_shared<CountingBackend>(make_backend(GetParam()));
    auto [write, command] = workspace::public_quor_sandbox_primitives();
    // The closure takes its own reference to the list, so recording a command does not depend on
    // the fixture object.
    auto commands = commands_;
    workspace::RuntimeOptions options;
    options.write_primitive = write;
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
    // runtime that holds this closure must outlive each call. The parameters are taken by value
    // and do live in the frame.
    options.command_primitive = [commands, command, adjust_command](workspace::Transport transport,
                                                                    std::vector<std::string> argv,
                                                                    workspace::CommandArgs args) -> asio::awaitable<Json> {
      // Recorded before argv is moved into the real primitive.
      commands->push_back(argv);
      // The default is an empty std::function, and calling one would throw.
      if (adjust_command) adjust_command(args);
      auto op = command(transport, std::move(argv), std::move(args));
      co_return co_await std::move(op);
    };
    runtime_ = std::make_shared<SandboxedWorkspaceRuntime>(backend_, std::move(options));
    // The "ops" reference is the directory that SetUp wrote below skills.
    document_ = loader::LocalSkillProvider().load_sync({.source = "file://" + tmp_.path("skills"), .ref = "ops"});
    prepare();
  }

  // Uses the same run id each time, so a second call asks for the run's existing session and
  // throws once that session has ended.
  std::shared_ptr<workspace::detail::Session> prepare() {
    return run_on(io_, runtime_->prepare(document_, "req-1", scope()));
  }

  // The start time is taken anew for each call, so every operation gets the full `remaining`
  // seconds and time spent earlier in the test does not count.
  CallScope scope(double remaining = 60.0) const {
    return CallScope{.policy = policy_, .started = monotonic_seconds(), .remaining_timeout = remaining};
  }

  std::string root() const {
    // Each start() makes a new backend, so index 0 belongs to the current run. Before a sandbox
    // exists, at() throws.
    const auto& sandbox = backend_->sandboxes.at(0);
    if (auto plain = std::dynamic_pointer_cast<PlainSandbox>(sandbox)) return plain->root_path();
    return std::dynamic_pointer_cast<sandbox::BubblewrapSandbox>(sandbox)->root_path();
  }

  // A file placed in the workspace from the host side.
  void put(const std::string& path, const std::string& bytes) const {
    const std::string full = root() + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the mode changes.
    std::ofstream(full, std::ios::binary) << bytes;
    // The command may run as another user than the test, as it does when the host is root, so the
    // file is opened to everyone.
    std::filesystem::permissions(full, std::filesystem::perms::all);
    // Climbs from the file's directory and stops at the root by comparing lengths: for root "/r"
    // and file "/r/a/b/f" it opens "/r/a/b" and "/r/a", and leaves "/r" as it is.
    for (auto dir = std::filesystem::path(full).parent_path(); dir.string().size() > root().size();
         dir = dir.parent_path()) {
      std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
  }

  Json list(const Json& path) { return run_on(io_, runtime_->list_files(path, scope())); }
  Json read(const Json& path) { return run_on(io_, runtime_->read_file(path, scope())); }
  Json write(const Json& path, const Json& content) { return run_on(io_, runtime_->write_file(path, content, scope())); }
  Json run(const Json& arguments, double remaining = 60.0) {
    return run_on(io_, runtime_->execute_command(arguments, scope(remaining)));
  }
  // The cwd key is sent even when empty, because a command without it is refused.
  Json shell(const std::string& python, const std::string& cwd = "") {
    return run(Json{{"argv", {"python3", "-c", python}}, {"cwd", cwd}});
  }

  // "code: message" of a failing call, or "" when it succeeds.
  std::string failure(const std::function<void()>& call) {
    // Only WorkspaceExecutionError becomes text. Other exceptions, such as the TimeoutError of a
    // lost race, pass through to the test.
    try {
      call();
    } catch (const WorkspaceExecutionError& error) {
      return error.code + ": " + error.message;
    }
    return "";
  }

  // What the run's next preparation reports: "" while the session is usable.
  std::string next_call() {
    return failure([&] { prepare(); });
  }

  // Keeps the order of the listing, so that tests can check the sorting too.
  static std::vector<std::string> paths(const Json& listing) {
    std::vector<std::string> out;
    for (const Json& file : listing["files"]) out.push_back(file["path"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order: the runtime and backend go before io_, and the
  // temporary tree goes last.
  TempDir tmp_{"quor-ops"};
  asio::io_context io_;
  WorkspacePolicy policy_;
  std::shared_ptr<CountingBackend> backend_;
  std::shared_ptr<SandboxedWorkspaceRuntime> runtime_;
  std::shared_ptr<const SkillDocumentData> document_;
  std::shared_ptr<std::vector<std::vector<std::string>>> commands_ =
      std::make_shared<std::vector<std::vector<std::string>>>();
};

// Runs every Operations test twice, with kind_name as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Sandboxes, Operations, ::testing::Values(SandboxKind::BUBBLEWRAP, SandboxKind::PLAIN),
                         kind_name);

TEST_P(Operations, ListsBelowADirectoryEncodedAndSorted) {
  start();
  put("a b.txt", "12345");
  put("sub/deep/x.txt", "x");
  put("sub/B.txt", "");
  put("colon:name", "c");
  put("100%", "p");
  put("\xc3\xa9t\xc3\xa9", "e");

  const Json all = list(" ");
  EXPECT_EQ(all["path"], ".");
  EXPECT_FALSE(all["truncated"].get<bool>());
  // The order is that of the encoded names: "%C3..." comes first because '%' sorts before '1',
  // while the raw byte 0xC3 would come last. 'B' sorts before 'd' by byte value. The space stays
  // unencoded.
  EXPECT_EQ(paths(all), (std::vector<std::string>{"%C3%A9t%C3%A9", "100%25", "a b.txt", "colon%3Aname", "sub/B.txt",
                                                  "sub/deep/x.txt"}));
  EXPECT_EQ(all["files"][2], (Json{{"path", "a b.txt"}, {"size_bytes", 5}}));
  EXPECT_EQ(paths(list("sub")), (std::vector<std::string>{"sub/B.txt", "sub/deep/x.txt"}));
  // Neither an absent directory nor a plain file is an error for a listing; both give an empty
  // one.
  for (const char* nothing : {"missing", "a b.txt"}) {
    const Json empty = list(nothing);
    EXPECT_TRUE(empty["files"].empty()) << nothing;
    EXPECT_FALSE(empty["truncated"].get<bool>()) << nothing;
  }
  // An encoded name from a listing is not accepted back as a path, since '%' itself is refused.
  EXPECT_EQ(failure([&] { read("100%25"); }), "workspace_path_denied: Reserved path characters are denied.");
  EXPECT_EQ(next_call(), "");
}

TEST_P(Operations, AListingStopsAt500Files) {
  // The policy allows 1000 files, so the 500 reached here is the listing's own cap and not a
  // workspace limit.
  start(WorkspacePolicy({.max_files = 1000}));
  for (int i = 0; i < 500; ++i) put("many/f" + std::to_string(i), "");
  // Exactly 500 files is still a complete listing; the 501st, added below, sets the truncated flag
  // without lengthening the list.
  const Json exactly = list("many");
  EXPECT_EQ(exactly["files"].size(), 500u);
  EXPECT_FALSE(exactly["truncated"].get<bool>());
  put("many/f500", "");
  const Json over = list("many");
  EXPECT_EQ(over["files"].size(), 500u);
  EXPECT_TRUE(over["truncated"].get<bool>());
  const auto listed = paths(over);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST_P(Operations, ReadsBoundedTextAndKeepsTheSessionForMissingFiles) {
  start(WorkspacePolicy({.max_command_output_bytes = 4096}));
  put("empty.txt", "");
  put("dir/inner.txt", "x");
  put("big.txt", std::string(5000, 'a'));
  EXPECT_EQ(failure([&] { read("missing.txt"); }), "workspace_not_found: Workspace file not found: missing.txt");
  EXPECT_EQ(failure([&] { read("dir"); }), "workspace_not_found: Workspace file not found: dir");
  EXPECT_EQ(failure([&] { read("."); }), "workspace_not_found: Workspace file not found: .");
  EXPECT_EQ(failure([&] { read(""); }), "workspace_path_denied: Workspace path must not be empty.");
  EXPECT_EQ(read("empty.txt"), (Json{{"path", "empty.txt"}, {"content", ""}, {"byte_count", 0}, {"truncated", false}}));
  // byte_count is the size of the whole file, 5000, while the content stops at the policy's 4096
  // bytes.
  const Json big = read("big.txt");
  EXPECT_EQ(big["byte_count"], 5000);
  EXPECT_EQ(big["content"].get<std::string>().size(), 4096u);
  EXPECT_TRUE(big["truncated"].get<bool>());
  EXPECT_EQ(commands_->back().back(), "4096") << "the read script is told the read limit";
  EXPECT_EQ(next_call(), "");
}

TEST_P(Operations, ReadingBinaryOrCutTextKeepsTheWorkspace) {
  // The read script cuts at a byte count; the delivered text is counted as
  // delivered, so neither a binary file nor a cut character ends the run.
  start();
  // The length is given because the data holds a NUL, where a plain C string would end after 8
  // bytes.
  put("image.png", std::string("\x89PNG\r\n\x1a\n\x00\xff", 10));
  const Json image = read("image.png");
  EXPECT_EQ(image["byte_count"], 10);
  EXPECT_FALSE(image["truncated"].get<bool>());
  EXPECT_NE(image["content"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD";
  put("cut.txt", std::string(99999, 'a') + "\xc3\xa9");  // 100001 bytes; the limit falls inside the character
  const Json cut = read("cut.txt");
  EXPECT_EQ(cut["byte_count"], 100001);
  EXPECT_TRUE(cut["truncated"].get<bool>());
  // The cut leaves 99999 letters and one byte of the two-byte character. Replacing that byte with
  // the three-byte U+FFFD would give 100002 bytes, over the limit.
  EXPECT_LE(cut["content"].get<std::string>().size(), 100000u);
  EXPECT_EQ(next_call(), "");
  EXPECT_EQ(read("image.png")["byte_count"], 10) << "the next call of the run works";
}

TEST_P(Operations, WritesWithinTheFileLimitInBytes) {
  start(WorkspacePolicy({.max_file_bytes = 10}));
  // Two bytes for the accented letter and eight digits make exactly 10, which is allowed. The
  // literal is split because the hex escape would otherwise swallow the digits after it.
  EXPECT_EQ(write("exact.txt", "\xc3\xa9" "12345678"),
            (Json{{"path", "exact.txt"}, {"bytes_written", 10}, {"overwritten", false}}));
  EXPECT_EQ(failure([&] { write("over.txt", "12345678901"); }),
            "workspace_limit_exceeded: Workspace write exceeds file limit.");
  EXPECT_EQ(failure([&] { write("chars.txt", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"); }),
            "workspace_limit_exceeded: Workspace write exceeds file limit.")
      << "six characters, twelve bytes";
  EXPECT_EQ(write("empty.txt", "")["bytes_written"], 0);
  EXPECT_EQ(std::filesystem::file_size(root() + "/empty.txt"), 0u);
  // Both arguments are bad here; the path is judged before the content.
  EXPECT_EQ(failure([&] { write("../x", 5); }), "workspace_path_denied: Absolute and traversal paths are denied.");
  EXPECT_EQ(failure([&] { write("x.txt", 5); }), "workspace_input_invalid: Workspace write content must be text.");
  EXPECT_EQ(failure([&] { write("x.txt", Json()); }), "workspace_input_invalid: Workspace write content must be text.");
  EXPECT_EQ(failure([&] { write("x.txt", "a\xff"); }),
            "workspace_input_invalid: Workspace write content must be valid UTF-8.");
  EXPECT_EQ(write("later.txt", "ok")["bytes_written"], 2) << "refusals before the sandbox keep the session";
  EXPECT_EQ(next_call(), "");
}

TEST_P(Operations, WritesAreAccountedAgainstTheWholeWorkspace) {
  start(WorkspacePolicy({.max_files = 3, .max_total_bytes = 200}));
  write("a.txt", std::string(100, 'a'));
  write("b.txt", std::string(50, 'b'));
  write("c.txt", std::string(10, 'c'));
  // Before this the files hold 100 + 50 + 10 = 160 bytes. The overwrite takes off the old 100 and
  // adds 40, giving 100 bytes in the same three files.
  EXPECT_EQ(write("a.txt", std::string(40, 'A')),
            (Json{{"path", "a.txt"}, {"bytes_written", 40}, {"overwritten", true}}))
      << "at max_files an overwrite keeps the count and replaces the size";
  // 40 + 150 + 10 = 200, exactly the total allowed.
  EXPECT_EQ(write("b.txt", std::string(150, 'B'))["bytes_written"], 150) << "a projected sum equal to the limit";
  shell("import os; os.remove('c.txt')");
  EXPECT_EQ(write("d.txt", std::string(10, 'd'))["overwritten"], false) << "a deleted file frees its share";
  // Three files with 40 + 150 + 10 bytes are present again, so one more byte in a fourth file
  // breaks both limits.
  EXPECT_EQ(failure([&] { write("e.txt", "e"); }),
            "workspace_limit_exceeded: Workspace aggregate limits would be exceeded.");
  // Unlike a refusal made before the sandbox is asked, a broken aggregate limit ends the session
  // for good.
  EXPECT_EQ(next_call(), "workspace_limit_exceeded: The workspace session is no longer available.");
}

TEST_P(Operations, AFileLeftOverTheLimitEndsTheWorkspaceAtTheNextAccounting) {
  start(WorkspacePolicy({.max_file_bytes = 100}));
  put("big.bin", std::string(101, 'x'));  // as a process outside the accounting would leave it
  // The write is small enough itself; it fails because the accounting also looks at the files
  // already there.
  EXPECT_EQ(failure([&] { write("small.txt", "ok"); }),
            "workspace_limit_exceeded: A workspace file exceeds the file limit.");
  EXPECT_EQ(next_call(), "workspace_limit_exceeded: The workspace session is no longer available.");
}

TEST_P(Operations, RunsExactArgvInItsWorkingDirectory) {
  start(WorkspacePolicy({.max_command_output_bytes = 64, .environment_allowlist = {"QUOR_OPS_VALUE"}}));
  ::setenv("QUOR_OPS_VALUE", "from the host", 1);
  put("src/lib/.keep", "");
  // The empty argument must arrive as it is, which shows that argv is neither joined nor split by
  // a shell.
  const Json args = run({{"argv", {"python3", "-c", "import sys; print(repr(sys.argv[1:]))", "", "a b"}}, {"cwd", ""}});
  EXPECT_EQ(args["stdout"], "['', 'a b']\n");
  EXPECT_EQ(args["exit_code"], 0);
  EXPECT_TRUE(args["duration_ms"].is_number_float());
  for (const char* at_root : {"", " ", "."}) {
    EXPECT_EQ(shell("import os; print(sorted(os.listdir('.')))", at_root)["stdout"], "['src']\n") << at_root;
  }
  EXPECT_EQ(shell("import os; print(os.path.basename(os.getcwd()))", "src/lib")["stdout"], "lib\n");
  const std::size_t before = commands_->size();
  EXPECT_EQ(failure([&] { shell("print(1)", "../.."); }),
            "workspace_path_denied: Absolute and traversal paths are denied.");
  EXPECT_EQ(failure([&] { run({{"argv", {"true"}}}); }), "workspace_path_denied: Workspace path must be a string.");
  EXPECT_EQ(commands_->size(), before) << "refused before any sandbox call";
  // A non-zero exit is an ordinary result and not a failed call, so the session goes on.
  const Json failed = shell("import sys; sys.stderr.write('bad\\n'); sys.exit(1)");
  EXPECT_EQ(failed["exit_code"], 1);
  EXPECT_EQ(failed["stderr"], "bad\n");
  const Json env = shell("import os; print(os.environ.get('QUOR_OPS_VALUE'))");
  EXPECT_EQ(env["stdout"], "from the host\n");
  ::unsetenv("QUOR_OPS_VALUE");

  const Json exact = shell("import sys; sys.stdout.write('x' * 64)");
  EXPECT_EQ(exact["stdout"].get<std::string>().size(), 64u);
  EXPECT_FALSE(exact["stdout_truncated"].get<bool>());
  // 63 letters and a two-byte character make 65 bytes. A cut at 64 would split the character, so
  // 63 remain.
  const Json over = shell("import sys; sys.stdout.write('x' * 63 + '\\u00e9')");
  EXPECT_EQ(over["stdout"], std::string(63, 'x')) << "cut at the last whole character";
  EXPECT_TRUE(over["stdout_truncated"].get<bool>());
  EXPECT_EQ(next_call(), "");
}

TEST_P(Operations, CommandsThatBreakTheLimitsEndTheWorkspace) {
  struct Case {
    WorkspacePolicy policy;
    std::string python;
    std::string expected;
  };
  // Each command exits normally and each file is small; only the sum breaks the policy: three
  // files against two, and 60 + 60 = 120 bytes against 100.
  const Case cases[] = {
      {WorkspacePolicy({.max_files = 2}), "[open(f'f{i}', 'w').close() for i in range(3)]; print('made')",
       "workspace_limit_exceeded: Workspace aggregate limits are exceeded."},
      {WorkspacePolicy({.max_total_bytes = 100}), "open('a', 'w').write('a' * 60); open('b', 'w').write('b' * 60)",
       "workspace_limit_exceeded: Workspace aggregate limits are exceeded."},
  };
  // A single file past max_file_bytes cannot come from a command here: both
  // sandboxes cap a command's file size at that limit (RLIMIT_FSIZE). The
  // accounting's own check is shown with a file placed from the host.
  for (const auto& c : cases) {
    // Does nothing on the first pass. Later it drops the ended session, so that "req-1" can start
    // afresh under the next policy.
    TearDown();
    commands_->clear();
    start(c.policy);
    EXPECT_EQ(failure([&] { shell(c.python); }), c.expected) << c.python;
    EXPECT_EQ(next_call(), "workspace_limit_exceeded: The workspace session is no longer available.") << c.python;
  }
}

TEST_P(Operations, ACommandOutlastingItsBudgetEndsTheWorkspace) {
  {
    start();
    try {
      // The call's own budget of 0.3 seconds runs out first, which surfaces as TimeoutError and
      // not as a workspace error; hence the catch here in place of failure().
      run({{"argv", {"python3", "-c", "import time; time.sleep(30)"}}, {"cwd", ""}}, 0.3);
      ADD_FAILURE() << "the race should have timed out";
    } catch (const TimeoutError&) {
    }
    EXPECT_EQ(next_call(), "workspace_command_timeout: The workspace session is no longer available.");
  }
  TearDown();
  // The primitive's own timeout, shorter than the race's budget.
  start(WorkspacePolicy(), [](workspace::CommandArgs& args) { args.timeout = 0.3; });
  // The call keeps its 60 seconds, so the primitive's shorter timeout fires first and is reported
  // as a workspace error.
  EXPECT_EQ(failure([&] { shell("import time; time.sleep(30)"); }),
            "workspace_command_timeout: The workspace command timed out.");
  EXPECT_EQ(next_call(), "workspace_command_timeout: The workspace session is no longer available.");
}

// What a hostile command tries against the accounting; the sandbox's user
// is never the host's root here, so permissions it takes away hold.
class HostileOperations : public Operations {};

INSTANTIATE_TEST_SUITE_P(Sandboxes, HostileOperations, ::testing::Values(SandboxKind::BUBBLEWRAP), kind_name);

// Makes a chain of 20 directories of 250-character names (deeper than
// PATH_MAX) and writes `files` files of `size` bytes at its bottom.
std::string deep_files(int files, int size) {
  // Twenty names of 250 characters with their slashes come to 5020 bytes, above the 4096 of
  // PATH_MAX on Linux. Stepping down one directory at a time keeps each path passed to the kernel
  // short, and exist_ok lets a second call go down the same chain.
  return "import os\n"
         "for _ in range(20):\n    os.makedirs('d' * 250, exist_ok=True); os.chdir('d' * 250)\n"
         "for i in range(" + std::to_string(files) + "):\n"
         "    open(f'f{i}', 'wb').write(b'x' * " + std::to_string(size) + ")\n";
}

TEST_P(HostileOperations, ADirectoryTheListingCannotReadEndsTheSession) {
  start(WorkspacePolicy({.max_total_bytes = 10000000}));
  // The hidden files hold 12 * 900000 = 10.8 million bytes, over the total. As the directory
  // cannot be read, the session ends with an error and no total that leaves them out is accepted.
  EXPECT_EQ(failure([&] {
              shell("import os\nos.mkdir('hidden')\n"
                    "for i in range(12):\n    open(f'hidden/f{i}', 'wb').write(b'x' * 900000)\n"
                    "os.chmod('hidden', 0)");
            }),
            "workspace_operation_failed: Workspace filesystem metadata was incomplete.");
  EXPECT_EQ(next_call(), "workspace_operation_failed: The workspace session is no longer available.");
}

TEST_P(HostileOperations, FilesBelowAPathLongerThanPathMaxAreListedAndCounted) {
  start(WorkspacePolicy({.max_total_bytes = 10000000}));
  shell(deep_files(1, 3));
  const Json listed = list(".");
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_GT(listed["files"][0]["path"].get<std::string>().size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_EQ(listed["files"][0]["size_bytes"], 3);
  // The second call reuses the chain and overwrites f0, leaving twelve files of 10.8 million bytes
  // together. The limit is noticed only if files this deep are counted.
  EXPECT_EQ(failure([&] { shell(deep_files(12, 900000)); }),
            "workspace_limit_exceeded: Workspace aggregate limits are exceeded.");
  EXPECT_EQ(next_call(), "workspace_limit_exceeded: The workspace session is no longer available.");
}

TEST_P(HostileOperations, AWriteBelowAnOverlongPathIsRefusedBeforeTheSandbox) {
  start();
  // Fifty components of 99 characters plus a slash give 5000 bytes. Each component is short enough
  // alone, so the refusal is for the whole path.
  std::string five_kilobytes;
  while (five_kilobytes.size() < 5000) five_kilobytes += std::string(99, 'p') + "/";
  const std::size_t before = commands_->size();
  EXPECT_EQ(failure([&] { write(five_kilobytes + "f", "data"); }),
            "workspace_path_denied: Overlong paths are denied.");
  // The reverse case: a short path whose single name is one character over the usual limit of 255.
  EXPECT_EQ(failure([&] { write(std::string(256, 'n'), "data"); }),
            "workspace_path_denied: Overlong path components are denied.");
  EXPECT_EQ(commands_->size(), before);
  EXPECT_EQ(next_call(), "");
}

}  // namespace
}  // namespace quor_skill::testing
