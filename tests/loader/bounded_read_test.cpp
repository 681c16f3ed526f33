/*
 * Exercises reads of files below a held directory descriptor under a byte limit, checking the
 * bytes returned or the exact LoadError, and that no descriptor is left open. The fixture opens
 * the temporary directory once, and tests then create files, links, pipes or devices in it and
 * read them by relative parts. Where a failure is expected, read_failure turns the thrown error
 * into a value to inspect. Two forwarding backends override a single operation, one to count file
 * opens and one to act just before a given read. The last tests swap directories on disk after
 * opening them and expect the identity check to notice.
 */
#include "loader/local/bounded_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "common/temp_tree.hpp"
#include "loader/local/confined.hpp"
#include "loader/local/inventory.hpp"
#include "posix_forwarding_backend.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail {
namespace {

namespace fs = std::filesystem;

using quor_skill::testing::open_descriptor_count;

class BoundedReadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = open_directory_path(base_); }
  void TearDown() override { dir_.reset(); }
  std::string path(const std::string& tail) const { return tmp_.path(tail); }
  void write(const std::string& tail, const std::string& data) const { testing::write_file(path(tail), data); }

  // Returns the LoadError a read ends with. A read that succeeds throws logic_error, and other
  // exceptions pass through, so both fail the test. The label is fixed to "SKILL.md", which is why
  // messages use that name whatever file `parts` points to.
  LoadError read_failure(const RelativeParts& parts, long long limit, const std::stop_token* cancel = nullptr) {
    try {
      read_bounded(dir_.get(), parts, limit, "SKILL.md", cancel);
    } catch (const LoadError& error) {
      return error;
    }
    throw std::logic_error("read succeeded");
  }

  testing::TempDir tmp_{"quor-bounded"};
  // Initialised from tmp_, so the declaration order matters; SetUp then opens this path.
  const std::string base_ = tmp_.path();
  UniqueFd dir_;
};

// Needs an error whose cause is an OsError: a null cause must not be rethrown, and another type
// would leave this function as an exception.
std::string os_text_of_cause(const LoadError& error) {
  try {
    std::rethrow_exception(error.cause());
  } catch (const OsError& os) {
    return os.what();
  }
}

// The limit is inclusive: 100,000 bytes pass under a limit of 100,000, and one more byte is
// refused as "oversize".
TEST_F(BoundedReadTest, ReadsAFileOfExactlyTheLimitAndRefusesOneByteMore) {
  write("SKILL.md", std::string(100000, 'a'));
  EXPECT_EQ(read_bounded(dir_.get(), {"SKILL.md"}, 100000, "SKILL.md").view(), std::string(100000, 'a'));

  write("SKILL.md", std::string(100001, 'a'));
  const LoadError error = read_failure({"SKILL.md"}, 100000);
  EXPECT_STREQ(error.what(), "SKILL.md exceeds size limit (100,000 bytes): 100,001 bytes");
  EXPECT_EQ(error.code(), "oversize");
  EXPECT_FALSE(error.raise_site().has_value());
  EXPECT_FALSE(error.line().has_value());
}

TEST_F(BoundedReadTest, SizeLimitEdges) {
  struct Case {
    std::size_t size;
    // Signed, so that negative limits can be tried. They must fail rather than turn into a huge
    // unsigned bound.
    long long limit;
    const char* expected;  // nullptr: the read succeeds
    const char* why;
  };
  // Sizes are chosen around the 65,536-byte chunk: 70,000 needs two chunks and 700,001 needs
  // eleven. In the last row the message says 0 bytes although the file holds 5,000, because the
  // figure counts what was read and a negative limit reads nothing.
  const Case cases[] = {
      {0, 0, nullptr, "an empty file fits a zero limit"},
      {1, 0, "SKILL.md exceeds size limit (0 bytes): 1 bytes", "one byte breaks a zero limit"},
      {70000, 100000, nullptr, "more than one chunk"},
      {700001, 1000000, nullptr, "past the first four chunks the storage grows"},
      {65536, 65535, "SKILL.md exceeds size limit (65,535 bytes): 65,536 bytes", "one past the limit at a chunk edge"},
      {0, -1, "SKILL.md exceeds size limit (-1 bytes): 0 bytes", "a negative limit reads nothing"},
      {5000, -5000, "SKILL.md exceeds size limit (-5,000 bytes): 0 bytes", "never an unbounded read"},
  };
  for (const Case& c : cases) {
    std::string content(c.size, '\0');
    // The pattern repeats every 23 bytes, which does not divide the chunk size: offset 65,536
    // holds 'j', not 'a'. A chunk that was lost, repeated or swapped would therefore change the
    // content.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
    write("SKILL.md", content);
    if (c.expected == nullptr) {
      EXPECT_EQ(read_bounded(dir_.get(), {"SKILL.md"}, c.limit, "SKILL.md").view(), content) << c.why;
    } else {
      const LoadError error = read_failure({"SKILL.md"}, c.limit);
      EXPECT_STREQ(error.what(), c.expected) << c.why;
      EXPECT_EQ(error.code(), "oversize") << c.why;
    }
  }
}

TEST_F(BoundedReadTest, RefusesASymlinkAtTheLastOrAnInnerComponentWithTheOsError) {
  write("real.md", "x");
  write("sub/inner.md", "x");
  // Both links lead to things that exist, so a refusal can only come from their being links and
  // not from a failed lookup.
  fs::create_symlink("real.md", path("SKILL.md"));
  fs::create_symlink("sub", path("linked"));

  const LoadError last = read_failure({"SKILL.md"}, 100);
  EXPECT_EQ(last.code(), "invalid_file_type");
  EXPECT_EQ(std::string(last.what()), "Cannot safely open SKILL.md: " + os_text_of_cause(last));
  EXPECT_EQ(os_text_of_cause(last), "[Errno 40] Too many levels of symbolic links: 'SKILL.md'");

  const LoadError inner = read_failure({"linked", "inner.md"}, 100);
  EXPECT_EQ(inner.code(), "invalid_file_type");
  // For the inner link just the code and the embedded cause are checked, and the wording of the
  // system error is left open, unlike for the last component above.
  EXPECT_EQ(std::string(inner.what()), "Cannot safely open SKILL.md: " + os_text_of_cause(inner));
}

TEST_F(BoundedReadTest, MissingFileOrDirectoryIsMissingFile) {
  // A missing parent directory reads the same to the caller as a missing file: the message carries
  // the label, not the component that was absent, and the system error is kept as the cause.
  for (const RelativeParts& parts : {RelativeParts{"SKILL.md"}, RelativeParts{"nodir", "SKILL.md"}}) {
    const LoadError error = read_failure(parts, 100);
    EXPECT_STREQ(error.what(), "SKILL.md not found");
    EXPECT_EQ(error.code(), "missing_file");
    EXPECT_TRUE(error.cause() != nullptr);
  }
}

TEST_F(BoundedReadTest, RefusesNonRegularFilesWithoutBlocking) {
  fs::create_directories(path("adir"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // no writer: a blocking open would hang
  for (const char* name : {"adir", "pipe"}) {
    const LoadError error = read_failure({name}, 100);
    EXPECT_STREQ(error.what(), "SKILL.md must be a regular file") << name;
    EXPECT_EQ(error.code(), "invalid_file_type") << name;
  }
}

TEST_F(BoundedReadTest, RefusesADeviceNodeBeforeOpeningIt) {
  // /dev/null is a character device reachable below a held /dev descriptor.
  UniqueFd dev = open_directory_path("/dev");
  try {
    read_bounded(dev.get(), {"null"}, 100, "SKILL.md");
    FAIL() << "device read";
  } catch (const LoadError& error) {
    EXPECT_STREQ(error.what(), "SKILL.md must be a regular file");
    EXPECT_EQ(error.code(), "invalid_file_type");
    EXPECT_EQ(error.cause(), nullptr);  // refused by the status, not by a failed open
  }
}

// The host's backend, counting the opens of files (not directories).
class FileOpenCountingBackend final : public PosixForwardingBackend {
 public:
  mutable int file_opens = 0;

  UniqueFd open_child(int parent, std::string_view name, ChildKind kind) const override {
    // Directories are opened on the way to a file and are expected, so they pass uncounted.
    if (kind == ChildKind::FILE) ++file_opens;
    return posix().open_child(parent, name, kind);
  }
};

TEST_F(BoundedReadTest, ADeviceNodeNamedSkillMdIsNeverOpenedByTheLoadOrTheInventoryProbe) {
  fs::create_directories(path("cand"));
  // A character device with the numbers of /dev/null.
  if (::mknod(path("cand/SKILL.md").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    // Creating a device node normally takes privileges, so an ordinary user skips this test; the
    // /dev/null test above covers the read without them.
    GTEST_SKIP() << "cannot create a device node here";
  }
  FileOpenCountingBackend counting;
  const int before = open_descriptor_count();
  EXPECT_FALSE(probe_regular_skill_md(dir_.get(), "cand", counting));
  UniqueFd cand = open_directory_path(path("cand"));
  try {
    read_bounded(cand.get(), {"SKILL.md"}, 100, "SKILL.md", nullptr, counting);
    // Records the failure without leaving the test, so the open count and the descriptor count are
    // still checked.
    ADD_FAILURE() << "device read";
  } catch (const LoadError& error) {
    EXPECT_STREQ(error.what(), "SKILL.md must be a regular file");
    EXPECT_EQ(error.code(), "invalid_file_type");
  }
  EXPECT_EQ(counting.file_opens, 0);
  // Closed by hand because the baseline was taken before this directory was opened.
  cand.reset();
  EXPECT_EQ(open_descriptor_count(), before);
}

// The host's backend, running `on_read` with the number of each read before
// it is made.
class ReadHookBackend final : public PosixForwardingBackend {
 public:
  // Must be set before the first read, since calling an empty std::function throws.
  std::function<void(int)> on_read;
  mutable int reads = 0;

  std::size_t read(int fd, char* b, std::size_t n) const override {
    on_read(++reads);
    return posix().read(fd, b, n);
  }
};

// A sparse file whose status says 1 TiB, under limits raised to the largest
// value: the read sets aside a few chunks, never the status size or the
// limit, so it reads what is there or stops like any read.
TEST_F(BoundedReadTest, ASparseFileFarLargerThanMemoryIsReadAsItsBytesArrive) {
  // The cast comes before the shift because 1 << 40 would overflow an int.
  constexpr off_t SPARSE_SIZE = off_t{1} << 40;
  constexpr long long RAISED = std::numeric_limits<long long>::max();
  const std::string big = path("big.bin");
  write("big.bin", "hello");
  // Extending a file this way writes no data: it keeps the five bytes of "hello" and reads as
  // zeros after them.
  if (::truncate(big.c_str(), SPARSE_SIZE) != 0) {
    GTEST_SKIP() << "this file system holds no sparse 1 TiB file: " << std::strerror(errno);
  }

  ReadHookBackend shrinking;
  // Shrinks the file after its size was taken but before the first byte is read. The read must
  // then accept the early end of file at five bytes instead of insisting on the 1 TiB it was told.
  shrinking.on_read = [&](int read) {
    if (read == 1) {
      ASSERT_EQ(::truncate(big.c_str(), 5), 0);
    }
  };
  EXPECT_EQ(read_bounded(dir_.get(), {"big.bin"}, RAISED, "resource big.bin", nullptr, shrinking).view(), "hello")
      << "shrunk back to its five bytes after its status was taken";

  ASSERT_EQ(::truncate(big.c_str(), SPARSE_SIZE), 0);
  std::stop_source stop;
  const std::stop_token token = stop.get_token();
  ReadHookBackend cancelling;
  cancelling.on_read = [&](int read) {
    // The hook runs before the read it is numbered for, so read 64 still goes through and the stop
    // is seen before a 65th. At 64 KiB each that makes the 4 MiB named below.
    if (read == 64) stop.request_stop();
  };
  const int before = open_descriptor_count();
  try {
    read_bounded(dir_.get(), {"big.bin"}, RAISED, "resource big.bin", &token, cancelling);
    ADD_FAILURE() << "a 1 TiB read finished";
  } catch (const LoadError& error) {
    EXPECT_EQ(error.code(), "cancelled") << "stopped after 64 chunks, 4 MiB of zeros";
  }
  EXPECT_EQ(cancelling.reads, 64);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(BoundedReadTest, UnreadableFileIsInvalidFileType) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("SKILL.md", "x");
  fs::permissions(path("SKILL.md"), fs::perms::none);
  const LoadError error = read_failure({"SKILL.md"}, 100);
  EXPECT_EQ(error.code(), "invalid_file_type");
  EXPECT_EQ(std::string(error.what()), "Cannot safely open SKILL.md: [Errno 13] Permission denied: 'SKILL.md'");
}

TEST_F(BoundedReadTest, CancellationStopsTheReadAndLeavesNoDescriptor) {
  write("SKILL.md", std::string(200000, 'c'));
  std::stop_source source;
  source.request_stop();
  const std::stop_token token = source.get_token();
  const int before = open_descriptor_count();
  // 200,000 bytes are well within the limit of 1,000,000, so the stop request is the only thing
  // that can end this read.
  const LoadError error = read_failure({"SKILL.md"}, 1000000, &token);
  EXPECT_STREQ(error.what(), "Skill loading cancelled");
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_FALSE(error.raise_site().has_value());
  EXPECT_EQ(open_descriptor_count(), before);

  // With the flag set, a missing file still fails with its own code.
  EXPECT_EQ(read_failure({"absent"}, 10, &token).code(), "missing_file");
}

TEST_F(BoundedReadTest, OpenRelativeFileKeepsTheHeldDescriptorAndIsCloseOnExec) {
  write("a/b/c.txt", "hello");
  // An empty path is a caller's mistake and is reported as invalid_argument, not as a LoadError.
  EXPECT_THROW(open_relative_file(dir_.get(), {}, "x"), std::invalid_argument);
  const int before = open_descriptor_count();
  UniqueFd fd = open_relative_file(dir_.get(), {"a", "b", "c.txt"}, "x");
  // Three components leave one new descriptor, so those of "a" and "b" were closed on the way
  // down.
  EXPECT_EQ(open_descriptor_count(), before + 1);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  fd.reset();
  struct stat st {};
  EXPECT_EQ(::fstat(dir_.get(), &st), 0);  // the held descriptor is still open
  EXPECT_EQ(read_bounded(dir_.get(), {"a", "b", "c.txt"}, 5, "x").view(), "hello");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(BoundedReadTest, StatRelativeNofollowReportsTheLinkItself) {
  write("d/f", "12345");
  fs::create_symlink("f", path("d/l"));
  EXPECT_TRUE(stat_relative_nofollow(dir_.get(), {"d", "l"}).mode != 0);
  EXPECT_TRUE(is_link_status(stat_relative_nofollow(dir_.get(), {"d", "l"})));
  EXPECT_EQ(stat_relative_nofollow(dir_.get(), {"d", "f"}).size, 5);
  EXPECT_TRUE(stat_relative_nofollow(dir_.get(), {"d"}).is_directory());
  // This helper reports the plain system error; it does not turn it into a LoadError as the reads
  // do.
  EXPECT_THROW(stat_relative_nofollow(dir_.get(), {"d", "missing"}), OsError);
}

// ---- identity ----------------------------------------------------------

TEST_F(BoundedReadTest, IdentityHoldsForUnchangedDirectories) {
  fs::create_directories(path("skill"));
  UniqueFd skill = open_directory_path(path("skill"));
  // Takes each directory both as a path and as a held descriptor, to see whether the path still
  // names what was opened.
  EXPECT_NO_THROW(verify_skill_identity(base_, dir_.get(), path("skill"), skill.get()));
}

TEST_F(BoundedReadTest, IdentityRefusesADirectoryReplacedLinkedOrRemoved) {
  struct Case {
    const char* why;
    void (*change)(const std::string& skill, const std::string& aside);
    // True where looking up the path itself fails. When the lookup works but finds something else,
    // there is no system error to attach.
    bool has_cause;
  };
  const Case cases[] = {
      {"moved away and created anew",
       [](const std::string& skill, const std::string& aside) {
         fs::rename(skill, aside);
         fs::create_directory(skill);
       },
       false},
      {"replaced by a link to the held directory",
       [](const std::string& skill, const std::string& aside) {
         // Following the new link would arrive at the very directory that is held, so this case
         // passes unnoticed unless the check looks at the link itself.
         fs::rename(skill, aside);
         fs::create_directory_symlink(aside, skill);
       },
       false},
      {"removed", [](const std::string& skill, const std::string&) { fs::remove(skill); }, true},
  };
  for (const Case& c : cases) {
    // The previous case may have left a directory, a link or nothing here, so both names are
    // cleared before a new directory is made and opened.
    fs::remove_all(path("skill"));
    fs::remove_all(path("aside"));
    fs::create_directories(path("skill"));
    UniqueFd skill = open_directory_path(path("skill"));
    c.change(path("skill"), path("aside"));
    try {
      verify_skill_identity(base_, dir_.get(), path("skill"), skill.get());
      ADD_FAILURE() << c.why;
    } catch (const LoadError& error) {
      EXPECT_STREQ(error.what(), "Skill directory changed during load") << c.why;
      EXPECT_EQ(error.code(), "resolution_error") << c.why;
      EXPECT_FALSE(error.raise_site().has_value()) << c.why;
      EXPECT_EQ(error.cause() != nullptr, c.has_cause) << c.why;
    }
  }
}

TEST_F(BoundedReadTest, IdentityChecksTheRootFirst) {
  fs::create_directories(path("root/skill"));
  UniqueFd root = open_directory_path(path("root"));
  UniqueFd skill = open_directory_path(path("root/skill"));
  // Moves the skill away along with its root, and the next line builds new directories at both
  // paths. Either check would now fail, so the message shows which one ran first.
  fs::rename(path("root"), path("old"));
  fs::create_directories(path("root/skill"));
  try {
    verify_skill_identity(path("root"), root.get(), path("root/skill"), skill.get());
    FAIL() << "both replaced";
  } catch (const LoadError& error) {
    EXPECT_STREQ(error.what(), "Skill root directory changed during load");
  }
}

}  // namespace
}  // namespace quor_skill::loader::detail
