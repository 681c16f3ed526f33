/*
 * Runs the workspace's small Python programs on real directory trees and checks that their output
 * is what the C++ side expects to parse. A helper forks, executes the interpreter and collects
 * exit status and standard output. The trees hold links, names with spaces and accents, a chain
 * too deep for one path and directories with permissions withheld. Tests that start Python are
 * skipped when the interpreter cannot be executed.
 */
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "support/digest.hpp"
#include "support/text.hpp"
#include "support/base64.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {
namespace {

// execv does not search PATH, so the interpreter needs an absolute path here, unlike
// PYTHON_COMMAND.
constexpr const char* PYTHON = "/usr/bin/python3";

struct Outcome {
  // Stays -1 when no pipe could be made or the process did not exit normally, for example on a
  // signal. 126 and 127 come from the child before Python starts: the first when privileges cannot
  // be dropped, the second when chdir or exec fails.
  int status = -1;
  std::string out;
};

// Runs python3 -c `script` with `args` in `cwd` and collects standard output;
// `unprivileged`: as uid and gid 65534 when this process is root.
Outcome run_script(std::string_view script, const std::vector<std::string>& args, const std::string& cwd,
                   bool unprivileged = false) {
  int pipe_fds[2];
  // O_CLOEXEC closes both pipe ends on exec. The copy that dup2 makes at descriptor 1 does not
  // inherit the flag, so it stays open for Python's output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv = {PYTHON, "-c", std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change from here on; the null
  // pointer ends the list for execv.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // The child leaves with _exit on failure, so it neither flushes output buffers copied from the
  // parent nor runs the parent's exit handlers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    // Relative arguments of the scripts are resolved against this directory.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Groups go first, because a process that has given up uid 0 may no longer change them. Root
    // passes over mode bits, so without this step the permission cases would lock nothing.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(126);
    }
    ::execv(PYTHON, raw.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end by now; with it open, the read loop would not see the
  // end of the output. Reading comes before waitpid because a child that fills the pipe blocks
  // until someone reads.
  Outcome outcome;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Pins the program texts character by character, so an edit to one of them has to be made here
// too. LIST_SCRIPT is not pinned and is tested by what it prints.
TEST(WorkspaceScripts, TextsAreExactlyTheSandboxPrograms) {
  EXPECT_EQ(HASH_SCRIPT, "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())");
  EXPECT_EQ(STAT_SCRIPT, "import os,sys; print(os.path.getsize(sys.argv[1]))");
  EXPECT_EQ(READ_SCRIPT, "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read(int(sys.argv[2])))");
  EXPECT_EQ(PYTHON_COMMAND, "python3");
}

TEST(WorkspaceScripts, RunOnARealTreeTheyPrintWhatTheParsersRead) {
  if (::access(PYTHON, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  quor_skill::testing::TempDir tmp("quor-scripts");
  const std::string root = tmp.path("");
  quor_skill::testing::write_file(root + "/a b.txt", "hello");
  quor_skill::testing::write_file(root + "/\u00e9t\u00e9.txt", "\u00e9");
  quor_skill::testing::write_file(root + "/outside/inner.txt", "xyz");
  // A link to a file is listed with the size of its target, here 5, whereas the directory link
  // made below is not followed, so inner.txt appears under outside/ only.
  std::filesystem::create_symlink(root + "/a b.txt", root + "/link.txt");
  std::filesystem::create_directories(root + "/sub");
  std::filesystem::create_directory_symlink(root + "/outside", root + "/sub/linked");

  const Outcome listing = run_script(LIST_SCRIPT, {"sub"}, root);
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, "") << "a linked directory is not descended";

  const Outcome all = run_script(LIST_SCRIPT, {"."}, root);
  ASSERT_EQ(all.status, 0);
  std::set<std::pair<std::string, std::string>> records;
  for (const auto line : split_lines(all.out)) {
    // A record is the size, one space and the path in base64, such as "5 YSBiLnR4dA==" for "a
    // b.txt". Base64 has no spaces, so the first space is the separator even when the name
    // contains some.
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string_view::npos) << line;
    records.emplace(std::string(line.substr(0, space)), base64_decode_strict(line.substr(space + 1)));
  }
  // Held in a set, since the listing's order is not part of the check. Sizes count bytes, so the
  // single accented letter gives 2.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"5", "a b.txt"}, {"2", "\u00e9t\u00e9.txt"}, {"3", "outside/inner.txt"}, {"5", "link.txt"}};
  EXPECT_EQ(records, expected) << all.out;

  const Outcome stat = run_script(STAT_SCRIPT, {"a b.txt"}, root);
  EXPECT_EQ(stat.status, 0);
  EXPECT_EQ(stat.out, "5\n");
  // Unlike the listing of a missing root, asking the size of a missing file ends with a non-zero
  // status.
  EXPECT_NE(run_script(STAT_SCRIPT, {"missing.txt"}, root).status, 0);

  const Outcome hash = run_script(HASH_SCRIPT, {"a b.txt"}, root);
  EXPECT_EQ(hash.out, sha256_hex("hello") + "\n");

  // The file holds the two bytes c3 a9. A limit of 1 returns the first alone, so a limited read
  // need not be valid UTF-8.
  const Outcome read = run_script(READ_SCRIPT, {"\u00e9t\u00e9.txt", "1"}, root);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "\xc3") << "the read cuts at a byte count, inside a character";
}

// The listed records as (size, raw path) pairs.
std::set<std::pair<std::string, std::string>> records_of(const std::string& out) {
  std::set<std::pair<std::string, std::string>> records;
  // parse_size_records throws on an incomplete listing, so this helper suits only output that is
  // expected to be complete.
  for (const SizeRecord& record : parse_size_records(out)) records.emplace(std::to_string(record.size), record.path);
  return records;
}

TEST(WorkspaceScripts, TheListingReachesEveryDepthAndReportsWhatItCannotRead) {
  if (::access(PYTHON, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  quor_skill::testing::TempDir tmp("quor-listing");
  const std::string root = tmp.path("");
  ::chmod(root.c_str(), 0755);
  quor_skill::testing::write_file(root + "/top.txt", "top");

  // A chain of directories deeper than PATH_MAX, made one name at a time.
  const std::string name(250, 'd');
  // Collects the path relative to the root. Twenty names of 250 letters, each with a slash, give
  // 20 * 251 = 5020 bytes.
  std::string deep;
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int level = 0; level < 20; ++level) {
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    // The next directory is opened before the current one is closed, as its name is resolved
    // against that descriptor.
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    deep += name + "/";
  }
  const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(dir);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deepest", 7), 7);
  ::close(file);
  // Guards the premise of the test: on a platform with a larger PATH_MAX the chain would prove
  // nothing.
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));

  const Outcome all = run_script(LIST_SCRIPT, {"."}, root, true);
  EXPECT_EQ(all.status, 0);
  const std::set<std::pair<std::string, std::string>> expected = {{"3", "top.txt"}, {"7", deep + "f"}};
  EXPECT_EQ(records_of(all.out), expected);

  // A root that does not exist or is not a directory lists nothing.
  for (const char* missing : {"missing", "top.txt", "top.txt/x"}) {
    // A missing root, a plain file and a path through a file all give empty output and status 0,
    // so the output does not tell them from an empty directory.
    const Outcome none = run_script(LIST_SCRIPT, {missing}, root, true);
    EXPECT_EQ(none.status, 0) << missing;
    EXPECT_EQ(none.out, "") << missing;
  }

  // A directory the walk cannot open, read or enter leaves the listing
  // incomplete, never silently shorter.
  quor_skill::testing::write_file(root + "/locked/hidden.bin", "hidden");
  // For an ordinary user the owner bits count: 0000 grants nothing, 0100 allows entering but not
  // reading the names, 0400 the reverse. When the tests run as root, the child has another uid and
  // gets the empty bits for others in all three modes.
  for (const mode_t mode : {0000, 0100, 0400}) {
    ASSERT_EQ(::chmod((root + "/locked").c_str(), mode), 0);
    const Outcome locked = run_script(LIST_SCRIPT, {"."}, root, true);
    // The exit status stays 0 even now. The gap is reported within the output, and it is the
    // parser that turns it into an error.
    EXPECT_EQ(locked.status, 0) << mode;
    try {
      parse_size_records(locked.out);
      ADD_FAILURE() << "a listing without locked/ was taken as complete: " << locked.out;
    } catch (const WorkspaceExecutionError& error) {
      EXPECT_EQ(error.message, "Workspace filesystem metadata was incomplete.") << mode;
    }
  }
}

}  // namespace
}  // namespace quor_skill::workspace::detail
