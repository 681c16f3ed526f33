/*
 * Exercises opening a skill directory without following links, and checking that the root lists an
 * entry of the requested name. The tests go in the order a load would: open a root path component
 * by component, resolve a skill below it, list the root, then match the entry name. Real trees
 * under a temporary directory serve where the kernel can produce the situation, while two backends
 * and a cursor inject close, open, status and listing failures elsewhere. Many tests compare the
 * number of open descriptors before and after, so a test must take its baseline after opening
 * whatever it keeps. Expected errors are checked by code, message and raise site.
 */
#include "loader/local/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "loader/local/source.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail {
namespace {

namespace fs = std::filesystem;

using quor_skill::testing::open_descriptor_count;

bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Fixture shared by the tests that need real files. The helpers take paths relative to the
// temporary directory, so a test can write "root/skill" without knowing where the tree lives.
class TempTree : public ::testing::Test {
 protected:
  std::string path(const std::string& tail) const { return tmp_.path(tail); }
  void dir(const std::string& tail) const { testing::make_dirs(path(tail)); }
  void file(const std::string& tail) const { testing::write_file(path(tail), "x"); }
  // The target is stored as given: a relative one such as "real" is resolved from the directory
  // that holds the link, not from the temporary directory.
  void link(const std::string& target, const std::string& tail) const { fs::create_symlink(target, path(tail)); }

  testing::TempDir tmp_{"quor-confined"};
  // Initialised from tmp_, so it must stay declared after it; members are constructed in
  // declaration order.
  const std::string base_ = tmp_.path();
};

// Turns an expected failure into a value that can be inspected. If the directory resolves after
// all, the logic_error ends the test as failed instead of handing back a meaningless error.
LoadError resolve_failure(std::string_view root, std::string_view ref, const FileSystemBackend& backend = default_backend()) {
  try {
    resolve_skill_dir(root, ref, backend);
  } catch (const LoadError& e) {
    return e;
  }
  throw std::logic_error("resolved");
}

// ---- opening ---------------------------------------------------------------

using OpenDirectoryPathTest = TempTree;

TEST_F(OpenDirectoryPathTest, OpensTheDirectoryItselfCloseOnExec) {
  dir("a/b");
  const int before = open_descriptor_count();
  UniqueFd fd = open_directory_path(path("a/b"));
  // Exactly one more descriptor is open: those used for the components on the way down must
  // already be closed when the call returns.
  EXPECT_EQ(open_descriptor_count(), before + 1);
  EXPECT_TRUE(is_cloexec(fd.get()));
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(fd.get(), &held), 0);
  ASSERT_EQ(::stat(path("a/b").c_str(), &named), 0);
  // Inode numbers are unique only within one file system, so the device is compared as well to
  // prove that both refer to the same directory.
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_EQ(held.st_dev, named.st_dev);
}

TEST_F(OpenDirectoryPathTest, OpensTheFileSystemRootAsOneDescriptor) {
  const int before = open_descriptor_count();
  UniqueFd fd = open_directory_path("/");
  EXPECT_EQ(open_descriptor_count(), before + 1);
  struct stat held {}, root {};
  ASSERT_EQ(::fstat(fd.get(), &held), 0);
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_EQ(held.st_ino, root.st_ino);
}

TEST_F(OpenDirectoryPathTest, RefusesALinkAtTheLastOrAnInnerComponentWithoutFollowingIt) {
  // Two link positions are covered: "last" is itself the final component, with an absolute target,
  // while "middle/inner" passes through a relative link to reach a real directory.
  dir("real/inner");
  link(path("real"), "last");
  link("real", "middle");
  const int before = open_descriptor_count();
  for (const std::string& target : {path("last"), path("middle/inner")}) {
    SCOPED_TRACE(target);
    try {
      open_directory_path(target);
      ADD_FAILURE() << "opened through a link";
    } catch (const OsError& e) {
      EXPECT_EQ(e.kind(), OsErrorKind::NOT_A_DIRECTORY);
      EXPECT_EQ(e.error_number(), ENOTDIR);
    }
    // Checked after each target, since the refusal happens with parent directories already open
    // and they must be released during unwinding.
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

// Delegates to the POSIX backend; a close can be made to report a failure
// after it has released the descriptor.
class FailingCloseBackend final : public FileSystemBackend {
 public:
  // Number of closes that still succeed before one fails; negative means that none fails. With 1,
  // the first close lowers it to 0, the second throws and leaves it at -1, so the closes during
  // unwinding succeed again. It is mutable because close() is const.
  mutable int closes_until_failure = -1;
  bool is_windows() const noexcept override { return false; }
  std::string resolve_path(std::string_view p) const override { return posix().resolve_path(p); }
  RootComponents root_components(std::string_view p) const override { return posix().root_components(p); }
  UniqueFd open_root(std::string_view root) const override { return adopt(posix().open_root(root)); }
  UniqueFd open_child(int parent, std::string_view name, ChildKind kind) const override {
    return adopt(posix().open_child(parent, name, kind));
  }
  DirectoryListing list_directory(int fd) const override { return posix().list_directory(fd); }
  UniqueFd duplicate(int fd) const override { return adopt(posix().duplicate(fd)); }
  FileStatus fstat(int fd) const override { return posix().fstat(fd); }
  std::size_t read(int fd, char* b, std::size_t n) const override { return posix().read(fd, b, n); }
  void close(int fd) const override {
    // The real close comes first, so the injected error never leaves a descriptor behind and the
    // tests' counts stay meaningful.
    posix().close(fd);
    if (closes_until_failure >= 0 && closes_until_failure-- == 0) throw OsError::from_errno(EIO);
  }

 private:
  static const FileSystemBackend& posix() { return posix_backend(); }
  // Takes the descriptor away from the handle bound to the POSIX backend and binds it to this one,
  // so that its later close passes through the counter above.
  UniqueFd adopt(UniqueFd fd) const { return UniqueFd(fd.release(), this); }
};

TEST_F(OpenDirectoryPathTest, AFailedParentCloseClosesTheChildAndPropagates) {
  dir("a/b");
  FailingCloseBackend backend;
  backend.closes_until_failure = 1;  // the close of "/" passes, the next one fails
  const int before = open_descriptor_count();
  try {
    open_directory_path(path("a/b"), backend);
    ADD_FAILURE() << "the close failure was lost";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EIO);
  }
  // When the parent's close throws, the child has already been opened, so an equal count shows
  // that it was closed on the way out.
  EXPECT_EQ(open_descriptor_count(), before);
}

// ---- resolve_skill_dir -------------------------------------------------------

using ResolveSkillDirTest = TempTree;

TEST_F(ResolveSkillDirTest, HoldsTheRootAndSkillDescriptors) {
  dir("root/my-skill");
  const int before = open_descriptor_count();
  {
    ResolvedSkillDir resolved = resolve_skill_dir(path("root"), "my-skill");
    EXPECT_EQ(resolved.skill_path, path("root/my-skill"));
    // One descriptor for the root and one for the skill; none for the directories above the root
    // may remain.
    EXPECT_EQ(open_descriptor_count(), before + 2);
    EXPECT_TRUE(is_cloexec(resolved.root_fd.get()));
    EXPECT_TRUE(is_cloexec(resolved.skill_fd.get()));
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(resolved.skill_fd.get(), &held), 0);
    ASSERT_EQ(::stat(path("root/my-skill").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
  }
  // Leaving the block destroyed the result, which must give back both descriptors.
  EXPECT_EQ(open_descriptor_count(), before);
}

// One row of the failure table. The expected message is the prefix, the full root path, a slash
// and the ref, even when it is the root that could not be opened.
struct ResolveCase {
  std::string root;  // below the temporary directory
  std::string ref;
  std::string code;
  RaiseSite site;
  std::string message_prefix;  // followed by the skill path
  const char* why;
};

TEST_F(ResolveSkillDirTest, ClassifiesEveryOpenFailureAndLeavesNothingOpen) {
  // One tree serves all rows: "real-skill" exists only as the target of a link, and "root" is
  // reachable both directly and through links.
  dir("root/skill");
  dir("root/real-skill");
  file("root/plain");
  file("afile");
  link(path("root"), "root-link");
  dir("outer");
  link(path("root"), "outer/link");
  // Relative to "root", so this leads to a real directory; the refusal is due to the link itself
  // and not to a broken target.
  link("real-skill", "root/skill-link");
  const ResolveCase cases[] = {
      {"missing", "skill", "missing_file", RaiseSite::SOURCE_ROOT, "Skill directory not found: ", "missing root"},
      {"missing/deeper", "skill", "missing_file", RaiseSite::SOURCE_ROOT, "Skill directory not found: ",
       "missing inner component of the root"},
      {"afile", "skill", "not_a_directory", RaiseSite::SOURCE_ROOT, "Skill path is not a directory: ",
       "root is a file"},
      {"root-link", "skill", "not_a_directory", RaiseSite::SOURCE_ROOT, "Skill path is not a directory: ",
       "root's last component is a link"},
      {"outer/link", "skill", "not_a_directory", RaiseSite::SOURCE_ROOT, "Skill path is not a directory: ",
       "root reached through an inner link"},
      {"root", "absent", "missing_file", RaiseSite::SKILL_DIRECTORY, "Skill directory not found: ",
       "missing skill"},
      {"root", "plain", "not_a_directory", RaiseSite::SKILL_DIRECTORY, "Skill path is not a directory: ",
       "skill is a file"},
      {"root", "skill-link", "not_a_directory", RaiseSite::SKILL_DIRECTORY, "Skill path is not a directory: ",
       "skill is a link to a directory"},
  };
  const int before = open_descriptor_count();
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.why);
    const LoadError e = resolve_failure(path(c.root), c.ref);
    EXPECT_EQ(e.code(), c.code);
    // The site tells which half failed: the same code, such as missing_file, is reported as
    // SOURCE_ROOT for a missing root and as SKILL_DIRECTORY for a missing skill.
    EXPECT_EQ(e.raise_site(), c.site);
    // For the row with root "root" and ref "absent" this gives "Skill directory not found: ", then
    // the temporary directory, then "/root/absent".
    EXPECT_EQ(e.message(), c.message_prefix + path(c.root) + "/" + c.ref);
    EXPECT_TRUE(e.cause());
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST_F(ResolveSkillDirTest, NamesTheSkillBelowTheFileSystemRoot) {
  // The root already ends in a slash, so the joined path must not get a second one. The name has
  // to be absent from the machine's real root directory.
  const LoadError e = resolve_failure("/", "quor-skill-no-such-entry");
  EXPECT_EQ(e.message(), "Skill directory not found: /quor-skill-no-such-entry");
  EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_DIRECTORY);
}

// Runs `body` in a child process that has dropped the superuser's rights
// (permissions do not bind the superuser), or in this process otherwise;
// returns what `body` returned.
std::string run_unprivileged(const std::function<std::string()>& body) {
  // Permission bits already bind an ordinary user, so no child is needed.
  if (::geteuid() != 0) return body();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it. A failed drop is returned as text, so it shows up in the caller's comparison.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "setuid failed";
    // The string travels through the pipe because the child's memory is separate from the
    // parent's. The child then leaves with _exit, which skips destructors and exit handlers, so it
    // does not tear down the fixture or the test runner it inherited.
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  // Reads until end of file, which arrives only once no write end is open; that is why the parent
  // closes its own copy before this loop.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  // Waiting reaps the child. Its exit status is not examined; the outcome is carried by the text
  // alone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(ResolveSkillDirTest, UnreadableSkillDirectoryIsASymlinkEscape) {
  dir("root/locked/inner");
  // The child may run as a different user, so group and others need read and search rights on the
  // temporary directory to get as far as the locked one.
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(path("root/locked"), fs::perms::none);
  const std::string outcome = run_unprivileged([&] {
    try {
      resolve_skill_dir(path("root"), "locked");
      return std::string("resolved");
    } catch (const LoadError& e) {
      // Flattened to "code|site|message", since an exception cannot cross from the child process
      // to the parent.
      return e.code() + "|" + std::string(to_text(*e.raise_site())) + "|" + e.message();
    }
  });
  // Restored before the check, so that the directory and its content can be entered again whatever
  // the outcome.
  fs::permissions(path("root/locked"), fs::perms::owner_all);
  EXPECT_EQ(outcome,
            "symlink_escape|skill_directory|Cannot safely open Skill directory: [Errno 13] Permission denied: 'locked'");
}

// Real opens, with failures injected where a real tree cannot produce them
// (the tests run as the superuser, and Linux reports links as ENOTDIR).
class ScriptedBackend final : public FileSystemBackend {
 public:
  // Thrown in place of opening any component not named "skill". The first component below "/"
  // already triggers it, so the failure belongs to the root.
  std::optional<OsError> root_error;
  // Thrown in place of opening the component named "skill". The path of the root must not contain
  // a component of that name, or the error would strike too early.
  std::optional<OsError> child_error;
  bool root_unsupported = false;
  bool skill_is_regular = false;

  bool is_windows() const noexcept override { return false; }
  std::string resolve_path(std::string_view p) const override { return posix().resolve_path(p); }
  RootComponents root_components(std::string_view p) const override { return posix().root_components(p); }
  UniqueFd open_root(std::string_view root) const override {
    if (root_unsupported) throw coded_error("Platform cannot safely confine Skill paths", "unsupported_platform");
    return posix().open_root(root);
  }
  UniqueFd open_child(int parent, std::string_view name, ChildKind kind) const override {
    // The root's components are opened from "/", the skill from the root.
    if (name == "skill" && child_error) throw *child_error;
    if (name != "skill" && root_error) throw *root_error;
    return posix().open_child(parent, name, kind);
  }
  DirectoryListing list_directory(int fd) const override { return posix().list_directory(fd); }
  UniqueFd duplicate(int fd) const override { return posix().duplicate(fd); }
  FileStatus fstat(int fd) const override {
    FileStatus status = posix().fstat(fd);
    // Replaces only the file type bits and keeps the permissions: 040755 becomes 0100755. This
    // affects the status of any directory queried through this backend, while the descriptor
    // itself still refers to a real directory.
    if (skill_is_regular && status.is_directory()) status.mode = (status.mode & ~0170000u) | 0100000u;
    return status;
  }
  std::size_t read(int fd, char* b, std::size_t n) const override { return posix().read(fd, b, n); }
  void close(int fd) const override { posix().close(fd); }

 private:
  static const FileSystemBackend& posix() { return posix_backend(); }
};

TEST_F(ResolveSkillDirTest, OtherOsErrorsAreSymlinkEscapesWithTheErrorText) {
  dir("root/skill");
  const int before = open_descriptor_count();
  {
    ScriptedBackend backend;
    // The skill exists and could be opened, so the injected error is the only reason for the
    // failure. The root is already open by then and must be released.
    backend.child_error = OsError::from_errno(EACCES, "skill");
    const LoadError e = resolve_failure(path("root"), "skill", backend);
    EXPECT_EQ(e.code(), "symlink_escape");
    EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_DIRECTORY);
    EXPECT_EQ(e.message(), "Cannot safely open Skill directory: [Errno 13] Permission denied: 'skill'");
    EXPECT_EQ(open_descriptor_count(), before);
  }
  {
    ScriptedBackend backend;
    backend.root_error = OsError::from_errno(ELOOP, "root");
    const LoadError e = resolve_failure(path("root"), "skill", backend);
    EXPECT_EQ(e.code(), "symlink_escape");
    EXPECT_EQ(e.raise_site(), RaiseSite::SOURCE_ROOT);
    // The number and wording of ELOOP differ between platforms, so the expected text is taken from
    // an equal error instead of being spelled out.
    EXPECT_EQ(e.message(), std::string("Cannot safely open Skill directory: ") +
                               OsError::from_errno(ELOOP, "root").what());
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST_F(ResolveSkillDirTest, ASkillDescriptorThatIsNoDirectoryIsRefused) {
  dir("root/skill");
  ScriptedBackend backend;
  // The open succeeds and only the reported status is changed, which exercises the type check made
  // on the descriptor after opening.
  backend.skill_is_regular = true;
  const int before = open_descriptor_count();
  const LoadError e = resolve_failure(path("root"), "skill", backend);
  EXPECT_EQ(e.code(), "not_a_directory");
  EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_DIRECTORY);
  // The wording differs from "Skill path is not a directory", the message for a failed open,
  // though both carry the code not_a_directory.
  EXPECT_EQ(e.message(), "Skill path is not a regular directory: " + path("root/skill"));
  // Both the root and the skill were open when the check failed, so both must have been closed.
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ResolveSkillDirTest, AnUnconfinablePlatformFailsAtTheSourceRoot) {
  // No "root" directory is created: the backend refuses at open_root, before any component is
  // looked up, so a missing path cannot be the error reported.
  ScriptedBackend backend;
  backend.root_unsupported = true;
  const LoadError e = resolve_failure(path("root"), "skill", backend);
  EXPECT_EQ(e.code(), "unsupported_platform");
  EXPECT_EQ(e.message(), "Platform cannot safely confine Skill paths");
  EXPECT_EQ(e.raise_site(), RaiseSite::SOURCE_ROOT);
}

// The mapping from OS error to load error on its own, without a file system. It follows the
// error's kind, so an error without a number can still be classified.
TEST(DirectoryOpenErrorTest, ClassifiesByKind) {
  EXPECT_EQ(directory_open_error("/p", OsError::from_errno(ENOENT, "p")).code(), "missing_file");
  EXPECT_EQ(directory_open_error("/p", OsError::from_errno(ENOTDIR, "p")).code(), "not_a_directory");
  const LoadError general =
      directory_open_error("/p", OsError(OsErrorKind::GENERAL, std::nullopt, "Refusing reparse-point path: /p"));
  EXPECT_EQ(general.code(), "symlink_escape");
  EXPECT_EQ(general.message(), "Cannot safely open Skill directory: Refusing reparse-point path: /p");
  // The mapping does not know whether the root or the skill was being opened, so it leaves the
  // site empty.
  EXPECT_FALSE(general.raise_site().has_value());
  // The NT type error carries no number but is still "not a directory".
  EXPECT_EQ(directory_open_error("C:\\p", OsError(OsErrorKind::NOT_A_DIRECTORY, std::nullopt, "C:\\p")).message(),
            "Skill path is not a directory: C:\\p");
}

// ---- listings ----------------------------------------------------------------

using DirectoryEntriesTest = TempTree;

// Reads the listing to its end and lets it go on return. The set removes the dependence on listing
// order, which the file system does not guarantee.
std::set<std::pair<std::string, bool>> drain(DirectoryListing listing) {
  std::set<std::pair<std::string, bool>> seen;
  for (const DirectoryEntry& e : listing) seen.emplace(e.name, e.is_directory);
  return seen;
}

TEST_F(DirectoryEntriesTest, ListsNamesWithRealDirectoriesOnlyAndCanBeRepeated) {
  dir("root/sub");
  file("root/file");
  // Both links must be reported as non-directories: one leads to a real directory, the other to
  // nothing, and neither is left out of the listing.
  link("sub", "root/dir-link");
  link("missing", "root/dangling");
  UniqueFd root = open_directory_path(path("root"));
  const std::set<std::pair<std::string, bool>> expected = {
      {"sub", true}, {"file", false}, {"dir-link", false}, {"dangling", false}};
  EXPECT_EQ(drain(directory_entries(root.get())), expected);
  // A duplicated descriptor shares its read offset with the original, so the second pass would
  // find nothing if the offset were not rewound.
  EXPECT_EQ(drain(directory_entries(root.get())), expected);
}

TEST_F(DirectoryEntriesTest, IsLazyAndReleasesItsDuplicateWhenEndedEarly) {
  for (int i = 0; i < 5; ++i) dir("root/d" + std::to_string(i));
  UniqueFd root = open_directory_path(path("root"));
  const int before = open_descriptor_count();
  {
    DirectoryListing listing = directory_entries(root.get());
    EXPECT_EQ(open_descriptor_count(), before) << "nothing is opened before the first entry";
    ASSERT_TRUE(listing.next().has_value());
    // The extra descriptor is the listing's own duplicate; the root descriptor stays open and
    // remains the caller's.
    EXPECT_EQ(open_descriptor_count(), before + 1);
    listing.close();
    EXPECT_EQ(open_descriptor_count(), before);
    // After close() the listing reports its end and does not start over.
    EXPECT_FALSE(listing.next().has_value());
  }
  {
    // Ended by destruction instead of close(), with two of the five entries requested.
    DirectoryListing abandoned = directory_entries(root.get());
    abandoned.next();
    abandoned.next();
  }
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(drain(directory_entries(root.get())).size(), 5u) << "an early end leaves the offset rewound";
}

TEST_F(DirectoryEntriesTest, AnUnknownEntryTypeIsJudgedByANoFollowStatus) {
  dir("root/sub");
  file("root/file");
  link("sub", "root/dir-link");
  UniqueFd root = open_directory_path(path("root"));
  // One row: the entry name, the type claimed by the listing, and the expected verdict. The
  // claimed type may deliberately disagree with what is on disk.
  struct Case {
    const char* name;
    unsigned char type;
    bool expected;
    const char* why;
  };
  const Case cases[] = {
      {"sub", DT_UNKNOWN, true, "a real directory"},
      {"file", DT_UNKNOWN, false, "a regular file"},
      {"dir-link", DT_UNKNOWN, false, "a link to a directory is not followed"},
      {"gone", DT_UNKNOWN, false, "an entry that vanished since it was listed"},
      {"gone", DT_DIR, true, "a known type needs no status"},
      {"sub", DT_LNK, false, "the listing's own type decides"},
  };
  for (const Case& c : cases) {
    // "gone" does not exist, yet with DT_DIR it counts as a directory, while with DT_UNKNOWN the
    // lookup fails and gives false. The file system is therefore consulted only for unknown types.
    EXPECT_EQ(posix_entry_is_directory(root.get(), c.name, c.type), c.expected) << c.why;
  }
  // Any other failure of the status is an OS error naming the entry.
  UniqueFd plain = UniqueFd(::open(path("root/file").c_str(), O_RDONLY | O_CLOEXEC));
  try {
    // Looking up a name relative to a descriptor of a regular file fails with ENOTDIR, unlike the
    // missing entry above, which is simply no directory.
    posix_entry_is_directory(plain.get(), "x", DT_UNKNOWN);
    ADD_FAILURE() << "status of an entry of a file";
  } catch (const OsError& e) {
    EXPECT_EQ(e.kind(), OsErrorKind::NOT_A_DIRECTORY);
    EXPECT_EQ(e.filename(), "x");
  }
}

TEST_F(DirectoryEntriesTest, AFailedStartIsAnOsError) {
  // Creating the listing with an invalid descriptor does not throw, because nothing is opened
  // until the first next(). After that failure the listing is spent and reports its end.
  DirectoryListing listing = iter_posix_directory_entries(-1);
  EXPECT_THROW(listing.next(), OsError);
  EXPECT_FALSE(listing.next().has_value());
}

// A listing of given entries that can fail or cancel part-way and reports
// how far it was read and whether it was released.
class ScriptedCursor final : public DirectoryCursor {
 public:
  // Kept outside the cursor because the listing owns the cursor. The cursor holds only a
  // reference, so the log must be declared before the listing and outlive it.
  struct Log {
    int requests = 0;
    bool closed = false;
  };
  ScriptedCursor(std::vector<DirectoryEntry> entries, Log& log, std::function<void(int)> before_entry = {})
      : entries_(std::move(entries)), log_(log), before_entry_(std::move(before_entry)) {}
  std::optional<DirectoryEntry> next() override {
    // Counted before the hook runs, so a request that throws or triggers a cancellation is
    // included, as is the one that finds the end. The hook receives the zero-based index.
    const int index = log_.requests++;
    if (before_entry_) before_entry_(index);
    if (index >= static_cast<int>(entries_.size())) return std::nullopt;
    return entries_[index];
  }
  void close() noexcept override { log_.closed = true; }

 private:
  std::vector<DirectoryEntry> entries_;
  Log& log_;
  std::function<void(int)> before_entry_;
};

// Counterpart of resolve_failure for the name check: returns the error, and fails the test through
// a logic_error if the entry is accepted.
LoadError exact_failure(std::vector<DirectoryEntry> entries, std::string_view ref, long long max_entries = 10000,
                        const std::stop_token* cancel = nullptr) {
  DirectoryListing listing = DirectoryListing::of(std::move(entries));
  try {
    require_exact_directory_entry(listing, ref, cancel, max_entries);
  } catch (const LoadError& e) {
    return e;
  }
  throw std::logic_error("matched");
}

void expect_match(std::vector<DirectoryEntry> entries, std::string_view ref, long long max_entries = 10000) {
  DirectoryListing listing = DirectoryListing::of(std::move(entries));
  EXPECT_NO_THROW(require_exact_directory_entry(listing, ref, nullptr, max_entries));
}

TEST(ExactDirectoryEntryTest, MatchesUnderNfkcWithLetterCaseKept) {
  expect_match({{"my-skill", true}}, "my-skill");
  expect_match({{"cafe\u0301", true}}, "caf\u00e9");              // stored decomposed, ref composed
  expect_match({{"caf\u00e9", true}}, "cafe\u0301");              // and the other way round
  expect_match({{"\uff4d\uff59-skill", true}}, "my-skill");      // fullwidth letters
  // The non-directory "x" does not count as a match, nor does it end the search: the real
  // directory of the same name after it is still found.
  expect_match({{"other", true}, {"x", false}, {"x", true}}, "x");  // one match among several entries

  // NFKC unifies composed, decomposed and compatibility forms but does not fold case, so "Foo" and
  // "foo" remain different names.
  const LoadError wrong_case = exact_failure({{"Foo", true}}, "foo");
  EXPECT_EQ(wrong_case.message(), "Skill directory entry must match (NFKC) 'foo'");
  EXPECT_EQ(wrong_case.code(), "invalid_ref");
  EXPECT_EQ(wrong_case.raise_site(), RaiseSite::SKILL_ENTRY);

  EXPECT_EQ(exact_failure({{"x", false}}, "x").code(), "invalid_ref") << "a link named like the ref";
  EXPECT_EQ(exact_failure({}, "x").code(), "invalid_ref") << "an empty root";
  // The byte 0xff cannot occur in UTF-8. Such a name is passed over as a non-match and does not
  // cause an error of its own.
  EXPECT_EQ(exact_failure({{"x\xff", true}}, "x").code(), "invalid_ref") << "a name that is not UTF-8";
}

TEST(ExactDirectoryEntryTest, CountsEveryEntryAgainstTheLimit) {
  std::vector<DirectoryEntry> entries = {{"match", true}};
  // One match and four others make five entries, exactly the limit, which still passes.
  for (int i = 0; i < 4; ++i) entries.push_back({std::to_string(i) + "e", false});
  expect_match(entries, "match", 5);

  entries.push_back({"one-more", false});
  // The match is the first entry, yet the sixth still causes the failure: the scan goes on after a
  // match, so the result does not depend on listing order.
  const LoadError e = exact_failure(entries, "match", 5);
  EXPECT_EQ(e.message(), "Skill root scan exceeds entry limit (5)");
  EXPECT_EQ(e.code(), "oversize");
  EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_ROOT_SCAN);

  // With a limit of zero or below, the first entry is already too many, even if it is the match.
  EXPECT_EQ(exact_failure({{"match", true}}, "match", 0).code(), "oversize");
  EXPECT_EQ(exact_failure({{"match", true}}, "match", -1).message(), "Skill root scan exceeds entry limit (-1)");
}

TEST(ExactDirectoryEntryTest, CancellationBeforeTheListingReadsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  ScriptedCursor::Log log;
  DirectoryListing listing(std::make_unique<ScriptedCursor>(std::vector<DirectoryEntry>{{"x", true}}, log));
  try {
    require_exact_directory_entry(listing, "x", &token, 10);
    ADD_FAILURE() << "not cancelled";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "cancelled");
    EXPECT_EQ(e.message(), "Skill loading cancelled");
    EXPECT_FALSE(e.raise_site().has_value());
  }
  // No entry was requested, but the listing is closed all the same. It is still in scope here, so
  // the closing was done by the call and not by its destructor.
  EXPECT_EQ(log.requests, 0);
  EXPECT_TRUE(log.closed);
}

TEST(ExactDirectoryEntryTest, CancellationDuringTheListingStopsAtTheNextEntry) {
  std::stop_source stop;
  const std::stop_token token = stop.get_token();
  ScriptedCursor::Log log;
  std::vector<DirectoryEntry> entries = {{"a", false}, {"b", false}, {"x", true}, {"c", false}};
  DirectoryListing listing(std::make_unique<ScriptedCursor>(entries, log, [&](int index) {
    // Index 1 is the second request. The cursor still returns "b", and the stop is noticed before
    // a third request, so the matching "x" is not reached and two requests are logged.
    if (index == 1) stop.request_stop();  // set by another party while the second entry is read
  }));
  try {
    require_exact_directory_entry(listing, "x", &token, 10);
    ADD_FAILURE() << "not cancelled";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "cancelled");
    EXPECT_FALSE(e.raise_site().has_value());
  }
  EXPECT_EQ(log.requests, 2);
  EXPECT_TRUE(log.closed);
}

TEST(ExactDirectoryEntryTest, AListingFailureIsAResolutionError) {
  ScriptedCursor::Log log;
  DirectoryListing listing(
      std::make_unique<ScriptedCursor>(std::vector<DirectoryEntry>{{"x", true}, {"y", true}}, log, [](int index) {
        // Thrown after "x" has already matched at index 0: a root that cannot be listed to the end
        // is an error even with a match in hand.
        if (index == 1) throw OsError::from_errno(EIO);
      }));
  try {
    require_exact_directory_entry(listing, "x", nullptr, 10);
    ADD_FAILURE() << "the failure was lost";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.message(), std::string("Cannot enumerate Skill root: ") + OsError::from_errno(EIO).what());
    EXPECT_EQ(e.code(), "resolution_error");
    EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_ROOT_SCAN);
    ASSERT_TRUE(e.cause());
    // The original OS error is kept as the cause, so a caller can still get at it behind the load
    // error.
    EXPECT_THROW(std::rethrow_exception(e.cause()), OsError);
  }
  EXPECT_TRUE(log.closed);
}

using ExactDirectoryIdentityTest = TempTree;

TEST_F(ExactDirectoryIdentityTest, RootAtTheDefaultEntryLimitPassesAndOneMoreFails) {
  dir("root/skill");
  // The files f1 to f9999 plus "skill" make 10000 entries. Each descriptor is closed at once, so
  // the loop does not run into the limit on open files.
  for (int i = 1; i < 10000; ++i) ::close(::open(path("root/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  UniqueFd root = open_directory_path(path("root"));
  const LoadLimits limits;
  const int before = open_descriptor_count();
  EXPECT_NO_THROW(require_exact_directory_identity(root.get(), "skill", limits, nullptr));

  // Entry 10001. The same root descriptor is scanned again, so the new file must be seen without
  // reopening the directory.
  file("root/f10000");
  try {
    require_exact_directory_identity(root.get(), "skill", limits, nullptr);
    ADD_FAILURE() << "limit not enforced";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.message(), "Skill root scan exceeds entry limit (10000)");
    EXPECT_EQ(e.code(), "oversize");
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ExactDirectoryIdentityTest, MatchesADecomposedNameOnDiskAndFailsOnceItIsReplacedByALink) {
  dir("root/cafe\u0301");
  dir("root/elsewhere");
  // The composed ref names the decomposed entry as a normalising file system
  // would have opened it.
  UniqueFd root = open_directory_path(path("root"));
  const LoadLimits limits;
  EXPECT_NO_THROW(require_exact_directory_identity(root.get(), "caf\u00e9", limits, nullptr));

  // The open root descriptor still refers to the same directory, so the next scan sees the swap.
  // The old name is now a link to a real directory, and "moved" and "elsewhere" are real
  // directories with other names, so nothing matches.
  fs::rename(path("root/cafe\u0301"), path("root/moved"));
  link("elsewhere", "root/cafe\u0301");
  try {
    require_exact_directory_identity(root.get(), "caf\u00e9", limits, nullptr);
    ADD_FAILURE() << "a link passed as the skill directory";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "invalid_ref");
    EXPECT_EQ(e.raise_site(), RaiseSite::SKILL_ENTRY);
  }
}

TEST_F(ExactDirectoryIdentityTest, CancellationBeforeTheScanOpensNothing) {
  dir("root/skill");
  UniqueFd root = open_directory_path(path("root"));
  std::stop_source stop;
  stop.request_stop();
  const std::stop_token token = stop.get_token();
  // Taken after the root was opened, so an equal count at the end means that the cancelled call
  // left no duplicate behind.
  const int before = open_descriptor_count();
  try {
    require_exact_directory_identity(root.get(), "skill", LoadLimits{}, &token);
    ADD_FAILURE() << "not cancelled";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.code(), "cancelled");
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace quor_skill::loader::detail
