#include "loader/local/resource_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "loader/local/confined.hpp"
#include "posix_forwarding_backend.hpp"
#include "support/digest.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail {
namespace {

namespace fs = std::filesystem;

using quor_skill::testing::open_descriptor_count;

class ResourceWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { write("SKILL.md", "---\nname: x\n---\nbody\n"); }
  std::string path(const std::string& tail) const { return tmp_.path(tail); }
  void write(const std::string& tail, const std::string& data = "") const { testing::write_file(path(tail), data); }
  void dir(const std::string& tail) const { testing::make_dirs(path(tail)); }
  void link(const std::string& target, const std::string& tail) const {
    testing::make_dirs(fs::path(path(tail)).parent_path().string());
    fs::create_symlink(target, path(tail));
  }

  ScanResult scan(const LoadLimits& limits = {}, const std::stop_token* cancel = nullptr) {
    UniqueFd skill = open_directory_path(base_);
    return scan_resources(limits, skill.get(), cancel);
  }
  LoadError scan_failure(const LoadLimits& limits = {}, const std::stop_token* cancel = nullptr) {
    try {
      scan(limits, cancel);
    } catch (const LoadError& error) {
      return error;
    }
    throw std::logic_error("scan succeeded");
  }

  static std::vector<std::string> paths(const ScanResult& result) {
    std::vector<std::string> out;
    for (const ResourceEntry& e : result.resources) out.push_back(e.path);
    return out;
  }
  static std::vector<std::string> omitted(const ScanResult& result) {
    std::vector<std::string> out;
    for (const OmittedResource& o : result.omitted) out.push_back(o.path);
    return out;
  }

  testing::TempDir tmp_{"quor-walk"};
  const std::string base_ = tmp_.path();
};

TEST_F(ResourceWalkTest, OnlySkillMdGivesNothing) {
  const ScanResult result = scan();
  EXPECT_TRUE(result.resources.empty());
  EXPECT_TRUE(result.omitted.empty());
}

TEST_F(ResourceWalkTest, EntriesAreSortedByCodePointsWithSlashAsAnOrdinaryCharacter) {
  for (const char* p : {"b.md", "a/z.md", "a-b.md", "a.md"}) write(p, "x");
  EXPECT_EQ(paths(scan()), (std::vector<std::string>{"a-b.md", "a.md", "a/z.md", "b.md"}));
}

TEST_F(ResourceWalkTest, EntryCarriesSizeDigestKindAndSummary) {
  write("scripts/build.sh", "#!/bin/sh\n# Builds the site\n");
  write("empty.txt", "");
  const ScanResult result = scan();
  ASSERT_EQ(result.resources.size(), 2u);
  const ResourceEntry& empty = result.resources[0];
  EXPECT_EQ(empty.path, "empty.txt");
  EXPECT_EQ(empty.size_bytes, 0);
  EXPECT_EQ(empty.sha256, sha256_hex(""));
  EXPECT_EQ(empty.summary, "");
  const ResourceEntry& script = result.resources[1];
  EXPECT_EQ(script.path, "scripts/build.sh");
  EXPECT_EQ(script.kind, "script");
  EXPECT_EQ(script.size_bytes, 28);
  EXPECT_EQ(script.sha256, sha256_hex("#!/bin/sh\n# Builds the site\n"));
  EXPECT_EQ(script.summary, "Builds the site");
}

TEST(ClassifyResourceTest, KindFollowsTheLowerCasedSuffix) {
  struct Case {
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {"run.SH", "script"},     {"tool.py", "script"},   {"config.yml", "asset"}, {"photo.JPEG", "asset"},
      {"x.yaml", "asset"},      {"notes.md", "reference"}, {"archive.tar.gz", "reference"},
      {"Makefile", "reference"}, {".bashrc", "reference"}, {"LICENSE", "reference"}, {"page.htm", "reference"},
      {"trailing.", "reference"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_resource(c.name), c.kind) << c.name;
}

TEST(RelativePathContractTest, RefusesNonPortableComponents) {
  const char* refused[] = {"a:b", "what?", "50%", "x|y", "a<b", "a>b", "a*", "q\"q", "back\\slash", "name.",
                           "name ", "...", ".", "..", "CON", "nul.txt", "COM1", "lpt\u00b2", "Lpt\u00b3.log",
                           "tab\there", "del\x7f", "c1\u0085", "bad\xff"};
  for (const char* name : refused) EXPECT_FALSE(is_valid_relative_path({"docs", name})) << name;
  const char* accepted[] = {"console", "com0", "com10", ".env", "a b.txt", "\u00fcn\u00efc\u00f6d\u00e9.md",
                            "nb\u00a0sp", "ls\u2028"};
  for (const char* name : accepted) EXPECT_TRUE(is_valid_relative_path({"docs", name})) << name;
  EXPECT_TRUE(is_valid_relative_path({}));
}

TEST_F(ResourceWalkTest, InvalidComponentFailsWithTheWholePathEvenForDirectoriesAndLinks) {
  write("docs/a:b", "x");
  LoadError error = scan_failure();
  EXPECT_STREQ(error.what(), "Resource path contains invalid component: docs/a:b");
  EXPECT_EQ(error.code(), "path_traversal");
  EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);

  fs::remove_all(path("docs"));
  dir("empty?");
  EXPECT_STREQ(scan_failure().what(), "Resource path contains invalid component: empty?");

  fs::remove_all(path("empty?"));
  link("SKILL.md", "link*");
  EXPECT_EQ(scan_failure().code(), "path_traversal");
}

TEST_F(ResourceWalkTest, LinksAreOmittedSortedAndNeverFollowed) {
  write("real.txt", "x");
  dir("target");
  write("target/inside.md", "x");
  link("../real.txt", "scripts/tool");
  link("nowhere", "dangling");
  link("target", "adir");
  link("/etc/passwd", "outside");
  link("target", "deep/.git");          // excluded name: nothing at all
  link("target", "node_modules");        // likewise at the top
  const ScanResult result = scan();
  EXPECT_EQ(omitted(result), (std::vector<std::string>{"adir", "dangling", "outside", "scripts/tool"}));
  for (const OmittedResource& o : result.omitted) EXPECT_EQ(o.reason, "symlink");
  EXPECT_EQ(paths(result), (std::vector<std::string>{"real.txt", "target/inside.md"}));
}

TEST_F(ResourceWalkTest, ExcludedDirectoriesCountOnceAndAreNeverEntered) {
  for (const char* d : {".git", ".hg", ".svn", ".venv", "__pycache__", "node_modules"}) {
    write(std::string("sub/") + d + "/a.txt", "x");
    write(std::string("sub/") + d + "/b.txt", "x");
  }
  write(".Git/kept.txt", "x");
  write("Node_modules/kept.txt", "x");
  write("files/.venv", "regular file with an excluded name");
  // Entries: SKILL.md, sub, .Git, Node_modules, files, 6 excluded, kept.txt x2, files/.venv = 14.
  LoadLimits limits;
  limits.max_resource_scan_entries = 14;
  EXPECT_EQ(paths(scan(limits)),
            (std::vector<std::string>{".Git/kept.txt", "Node_modules/kept.txt", "files/.venv"}));
  limits.max_resource_scan_entries = 13;
  const LoadError error = scan_failure(limits);
  EXPECT_STREQ(error.what(), "Resource scan exceeds entry limit (13)");
  EXPECT_EQ(error.code(), "oversize");
  EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);
}

TEST_F(ResourceWalkTest, ZeroScanEntriesFailsAtSkillMd) {
  LoadLimits limits;
  limits.max_resource_scan_entries = 0;
  EXPECT_STREQ(scan_failure(limits).what(), "Resource scan exceeds entry limit (0)");
}

TEST_F(ResourceWalkTest, NegativeLimitsFailAsOversizeWithoutReading) {
  write("a.txt", "abc");
  struct Case {
    long long LoadLimits::*limit;
    const char* message;
  };
  const Case cases[] = {
      {&LoadLimits::max_resource_scan_entries, "Resource scan exceeds entry limit (-1)"},
      {&LoadLimits::max_resource_count, "Resource count exceeds limit (-1)"},
      {&LoadLimits::max_total_resources_bytes, "Total resource bytes exceed limit (-1)"},
      {&LoadLimits::max_resource_bytes, "resource a.txt exceeds size limit (-1 bytes): 0 bytes"},
  };
  for (const Case& c : cases) {
    LoadLimits limits;
    limits.*c.limit = -1;
    const LoadError error = scan_failure(limits);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), "oversize") << c.message;
    EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE) << c.message;
  }
}

TEST_F(ResourceWalkTest, FifoFailsAsNotARegularFileWithoutBeingOpened) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const LoadError error = scan_failure();
  EXPECT_STREQ(error.what(), "Resource is not a regular file: pipe");
  EXPECT_EQ(error.code(), "invalid_file_type");
}

TEST_F(ResourceWalkTest, CountLimitHoldsAtItsValueAndFailsOnePast) {
  for (int i = 0; i < 1000; ++i) write("r/f" + std::to_string(i), "");
  dir("r/empty-dir");
  link("f0", "r/link");
  EXPECT_EQ(scan().resources.size(), 1000u);  // directories, links and SKILL.md do not count
  write("r/f1000", "");
  const LoadError error = scan_failure();
  EXPECT_STREQ(error.what(), "Resource count exceeds limit (1000)");
  EXPECT_EQ(error.code(), "oversize");
}

TEST_F(ResourceWalkTest, TotalByteBudgetIsTestedBeforeReading) {
  LoadLimits limits;
  limits.max_total_resources_bytes = 1000;
  write("a.bin", std::string(600, 'a'));
  write("b.bin", std::string(400, 'b'));
  EXPECT_EQ(scan(limits).resources.size(), 2u);  // exactly the budget
  write("c.bin", "");
  EXPECT_EQ(scan(limits).resources.size(), 3u);  // an empty file still fits
  write("d.bin", "d");
  const LoadError error = scan_failure(limits);
  EXPECT_STREQ(error.what(), "Total resource bytes exceed limit (1,000)");
  EXPECT_EQ(error.code(), "oversize");
  EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);
}

TEST_F(ResourceWalkTest, DefaultTotalMessageAndPerFileLimit) {
  LoadLimits limits;
  limits.max_resource_bytes = 100;
  write("big.bin", std::string(101, 'x'));
  LoadError error = scan_failure(limits);
  EXPECT_STREQ(error.what(), "resource big.bin exceeds size limit (100 bytes): 101 bytes");
  EXPECT_EQ(error.code(), "oversize");
  EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);

  fs::resize_file(path("big.bin"), 60000001);  // sparse: the status size alone decides
  error = scan_failure();
  EXPECT_STREQ(error.what(), "Total resource bytes exceed limit (50,000,000)");
}

TEST_F(ResourceWalkTest, CancellationBeforeTheScanIsUntagged) {
  write("a.txt", "x");
  std::stop_source source;
  source.request_stop();
  const std::stop_token token = source.get_token();
  const int before = open_descriptor_count();
  const LoadError error = scan_failure({}, &token);
  EXPECT_STREQ(error.what(), "Skill loading cancelled");
  EXPECT_FALSE(error.raise_site().has_value());
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ResourceWalkTest, DeepFailureClosesEveryDescriptorAndKeepsTheSkillDescriptor) {
  for (int i = 0; i < 20; ++i) write("w/d" + std::to_string(i) + "/f.txt", "x");
  write("a/b/c/d/e/ok.txt", "x");
  ASSERT_EQ(::mkfifo(path("a/b/c/d/e/pipe").c_str(), 0600), 0);
  UniqueFd skill = open_directory_path(base_);
  const int before = open_descriptor_count();
  try {
    scan_resources({}, skill.get());
    FAIL() << "scan succeeded";
  } catch (const LoadError& error) {
    EXPECT_STREQ(error.what(), "Resource is not a regular file: a/b/c/d/e/pipe");
  }
  EXPECT_EQ(open_descriptor_count(), before);
  // The skill descriptor still lists every entry.
  int listed = 0;
  for ([[maybe_unused]] const DirectoryEntry& e : directory_entries(skill.get())) ++listed;
  EXPECT_EQ(listed, 3);
}

TEST_F(ResourceWalkTest, UnenterableDirectoryFailsWhereItIsMet) {
  if (::geteuid() == 0) GTEST_SKIP() << "root enters every directory";
  write("locked/inside.txt", "x");
  fs::permissions(path("locked"), fs::perms::none);
  const LoadError error = scan_failure();
  EXPECT_STREQ(error.what(), "Cannot scan resource directory: [Errno 13] Permission denied: 'locked'");
  EXPECT_EQ(error.code(), "resolution_error");
  EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);
  EXPECT_NE(error.cause(), nullptr);
}

// A directory replaced by a link before the walk opens it fails the open; one
// replaced after it was opened (while it waits for its listing) is listed
// through the descriptor opened when it was met: the link is never entered.
TEST_F(ResourceWalkTest, DirectoryReplacedByALinkIsNeverEntered) {
  write("sub/x.txt", "x");
  write("other/y.txt", "x");
  write("elsewhere/outside.txt", "x");
  struct Case {
    const char* why;
    bool swap_on_own_entry;  // else: after it was met, before it is listed
  };
  for (const Case& c : {Case{"swapped when met", true}, Case{"swapped while waiting", false}}) {
    UniqueFd skill = open_directory_path(base_);
    ResourceScanState state;
    bool swapped = false;
    bool followed = false;
    auto swap = [&](const std::string& name) {
      fs::rename(path(name), path(name + "-old"));
      fs::create_directory_symlink("elsewhere", path(name));
      swapped = true;
    };
    try {
      walk_resource_paths({}, state, skill.get(), nullptr, default_backend(), [&](const RelativeParts& parts) {
        if (parts.size() == 2 && parts[0] != "elsewhere" && parts[1] == "outside.txt") followed = true;
        if (swapped) return;
        if (c.swap_on_own_entry && parts == RelativeParts{"sub"}) swap("sub");
        if (!c.swap_on_own_entry && parts.size() == 2 && parts[0] != "elsewhere") {
          swap(parts[0] == "sub" ? "other" : "sub");
        }
      });
      EXPECT_FALSE(c.swap_on_own_entry) << c.why << ": walked through a link";
    } catch (const LoadError& error) {
      EXPECT_TRUE(c.swap_on_own_entry) << c.why << ": " << error.what();
      EXPECT_EQ(error.code(), "resolution_error") << c.why;
      EXPECT_EQ(std::string(error.what()).rfind("Cannot scan resource directory: [Errno ", 0), 0u) << error.what();
      EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE) << c.why;
    }
    EXPECT_TRUE(swapped) << c.why;
    EXPECT_FALSE(followed) << c.why;
    for (const char* name : {"sub", "other"}) {
      if (fs::is_symlink(path(name))) {
        fs::remove(path(name));
        fs::rename(path(std::string(name) + "-old"), path(name));
      }
    }
  }
}

// The host's backend, running `on_duplicate` once, at the first duplicate of
// a descriptor: the first step of every nested status and of every read.
class SwapOnDuplicateBackend final : public PosixForwardingBackend {
 public:
  mutable std::function<void()> on_duplicate;

  UniqueFd duplicate(int fd) const override {
    if (on_duplicate) std::exchange(on_duplicate, {})();
    return posix().duplicate(fd);
  }
};

TEST_F(ResourceWalkTest, AnEntryReplacedByALinkDuringItsInspectionOrReadIsNeverFollowed) {
  write("a.txt", "regular");
  write("sub/f.txt", "nested");
  write("elsewhere/f.txt", "outside the listed entry");
  struct Case {
    RelativeParts parts;
    std::string swapped;  // replaced by a link to "elsewhere" (or elsewhere/f.txt)
    std::string message_prefix;
    const char* code;
    const char* why;
  };
  const Case cases[] = {
      {{"a.txt"}, "a.txt", "Cannot safely open resource a.txt: [Errno 40] ", "invalid_file_type",
       "a top-level file swapped between its status and its read"},
      {{"sub", "f.txt"}, "sub", "Cannot safely inspect resource sub/f.txt: [Errno 20] ", "resolution_error",
       "an intermediate directory swapped before the entry's status"},
  };
  for (const Case& c : cases) {
    UniqueFd skill = open_directory_path(base_);
    SwapOnDuplicateBackend backend;
    backend.on_duplicate = [&] {
      fs::rename(path(c.swapped), path(c.swapped + "-old"));
      fs::create_symlink(c.parts.size() == 1 ? "elsewhere/f.txt" : "elsewhere", path(c.swapped));
    };
    ResourceScanState state;
    ResourceScanContext context{.limits = {}, .skill_fd = skill.get(), .state = state, .fs = backend};
    const int before = open_descriptor_count();
    try {
      process_single_item(c.parts, context);
      ADD_FAILURE() << c.why << ": followed a link";
    } catch (const LoadError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message_prefix, 0), 0u) << c.why << ": " << error.what();
      EXPECT_EQ(error.code(), c.code) << c.why;
      EXPECT_NE(error.cause(), nullptr) << c.why;
    }
    EXPECT_TRUE(state.omitted.empty()) << c.why;
    EXPECT_EQ(open_descriptor_count(), before) << c.why;
    fs::remove(path(c.swapped));
    fs::rename(path(c.swapped + "-old"), path(c.swapped));
  }
}

// A skill descriptor that cannot be duplicated for the walk (no descriptor
// left) fails the scan as the walk's own error, like any listing failure.
TEST_F(ResourceWalkTest, SkillDescriptorThatCannotBeDuplicatedFailsAsAScanError) {
  UniqueFd skill = open_directory_path(base_);
  SwapOnDuplicateBackend backend;
  backend.on_duplicate = [] { throw OsError::from_errno(EMFILE); };
  try {
    scan_resources({}, skill.get(), nullptr, backend);
    FAIL() << "scan succeeded";
  } catch (const LoadError& error) {
    EXPECT_STREQ(error.what(), "Cannot scan resource directory: [Errno 24] Too many open files");
    EXPECT_EQ(error.code(), "resolution_error");
    EXPECT_EQ(error.raise_site(), RaiseSite::RESOURCE);
    EXPECT_NE(error.cause(), nullptr);
  }
}

// The host's backend, counting what a scan asks of it.
class CountingBackend final : public PosixForwardingBackend {
 public:
  mutable int duplicates = 0;
  mutable int directory_opens = 0;
  mutable int file_opens = 0;
  mutable int statuses = 0;

  UniqueFd open_child(int parent, std::string_view name, ChildKind kind) const override {
    ++(kind == ChildKind::DIRECTORY ? directory_opens : file_opens);
    return posix().open_child(parent, name, kind);
  }
  UniqueFd duplicate(int fd) const override {
    ++duplicates;
    return posix().duplicate(fd);
  }
  FileStatus fstat(int fd) const override {
    ++statuses;
    return posix().fstat(fd);
  }
};

// Each directory is opened once, when it is met, and each file once, in the
// directory it was listed in, where one status and its reads follow: nothing
// is reached again from the skill directory, component by component.
TEST_F(ResourceWalkTest, ReachesEachDirectoryOnceAndEachFileWhereItWasListed) {
  write("root.txt", "r");
  for (const char* top : {"a", "b"}) {
    write(std::string(top) + "/top.txt", "t");
    for (const char* sub : {"x", "y"}) {
      write(std::string(top) + "/" + sub + "/f1.txt", "1");
      write(std::string(top) + "/" + sub + "/f2.md", "# two\n");
    }
  }
  const CountingBackend backend;
  UniqueFd skill = open_directory_path(base_);
  const ScanResult result = scan_resources({}, skill.get(), nullptr, backend);
  EXPECT_EQ(result.resources.size(), 11u);
  EXPECT_EQ(backend.directory_opens, 6) << "a, b and their four subdirectories";
  EXPECT_EQ(backend.file_opens, 11);
  EXPECT_EQ(backend.statuses, 11);
  EXPECT_EQ(backend.duplicates, 1) << "the skill directory's own, for its listing";
}

TEST_F(ResourceWalkTest, TwoScansThroughOneDescriptorSeeTheSameEntries) {
  write("a/b.txt", "x");
  write("c.txt", "x");
  UniqueFd skill = open_directory_path(base_);
  const ScanResult first = scan_resources({}, skill.get());
  const ScanResult second = scan_resources({}, skill.get());
  EXPECT_EQ(first.resources, second.resources);
  EXPECT_EQ(first.resources.size(), 2u);
}

TEST_F(ResourceWalkTest, WalkListsDepthFirstLastMetDirectoryFirst) {
  write("p/one.txt", "x");
  write("q/two.txt", "x");
  UniqueFd skill = open_directory_path(base_);
  std::vector<std::string> top;
  std::vector<std::string> order;
  ResourceScanState state;
  walk_resource_paths({}, state, skill.get(), nullptr, default_backend(), [&](const RelativeParts& parts) {
    order.push_back(posix_relative_path(parts));
    if (parts.size() == 1 && (parts[0] == "p" || parts[0] == "q")) top.push_back(parts[0]);
  });
  ASSERT_EQ(top.size(), 2u);
  // The whole skill directory is listed first, then the directory met last.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[3], top[1] + (top[1] == "p" ? "/one.txt" : "/two.txt"));
  EXPECT_EQ(state.scanned_entries, 5);
}

// Runs `body` in a forked child with at most `limit` descriptors; returns
// the child's exit status (0: the body returned true).
int run_with_descriptor_limit(rlim_t limit, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit lowered {limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ResourceWalkTest, FiveThousandSiblingDirectoriesLoadUnderALowDescriptorLimit) {
  for (int i = 0; i < 5000; ++i) write("wide/d" + std::to_string(i) + "/f.txt", std::to_string(i));
  const std::string base = base_;
  const int status = run_with_descriptor_limit(64, [&] {
    LoadLimits limits;
    limits.max_resource_scan_entries = 20000;
    limits.max_resource_count = 10000;
    UniqueFd skill = open_directory_path(base);
    const ScanResult result = scan_resources(limits, skill.get());
    return result.resources.size() == 5000u && result.resources.front().path == "wide/d0/f.txt";
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ResourceWalkTest, DeepBranchingTreeLoadsUnderALowDescriptorLimit) {
  // Every level holds a leaf directory and the next level: each ancestor
  // has a subdirectory still waiting while the walk is deeper down.
  std::string level = "t";
  for (int i = 0; i < 150; ++i) {
    write(level + "/leaf/f.txt", "x");
    write(level + "/g.txt", "y");
    level += "/n";
  }
  const std::string base = base_;
  const int status = run_with_descriptor_limit(48, [&] {
    UniqueFd skill = open_directory_path(base);
    const ScanResult result = scan_resources({}, skill.get());
    return result.resources.size() == 300u;
  });
  EXPECT_EQ(status, 0);
}

// A comb: a spine of nested directories, each also holding a leaf
// directory with one file. The leaf is named so that it is listed before the
// spine: the walk then goes down the spine first and every leaf waits, the
// deepest first, for the way back up, far past the descriptors it may hold.
class CombTest : public ResourceWalkTest {
 protected:
  static constexpr int DEPTH = 600;

  void SetUp() override {
    ResourceWalkTest::SetUp();
    dir("probe/a");
    dir("probe/b");
    UniqueFd probe = open_directory_path(path("probe"));
    for (const DirectoryEntry& entry : directory_entries(probe.get())) (leaf_.empty() ? leaf_ : spine_) = entry.name;
    probe.reset();
    fs::remove_all(path("probe"));
    // Made one level at a time relative to the level above: a path from the
    // top for every level would cost the square of the depth.
    UniqueFd level(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string prefix;
    for (int i = 0; i < DEPTH; ++i) {
      ASSERT_EQ(::mkdirat(level.get(), leaf_.c_str(), 0755), 0);
      ASSERT_EQ(::mkdirat(level.get(), spine_.c_str(), 0755), 0);
      const UniqueFd leaf(::openat(level.get(), leaf_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const UniqueFd file(::openat(leaf.get(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(file.valid());
      expected_.push_back(prefix + leaf_ + "/f.txt");
      prefix += spine_ + "/";
      level = UniqueFd(::openat(level.get(), spine_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(level.valid());
    }
    std::sort(expected_.begin(), expected_.end());
    limits_.max_resource_count = DEPTH;
  }

  // Taken apart from the top, a level at a time, so that no path grows long.
  void TearDown() override {
    std::error_code ignored;
    for (;;) {
      fs::remove_all(path(leaf_), ignored);
      if (fs::rename(path(spine_), path("level"), ignored), ignored) break;
      fs::rename(path("level/" + leaf_), path(leaf_), ignored);
      fs::rename(path("level/" + spine_), path(spine_), ignored);
      fs::remove(path("level"), ignored);
    }
  }

  // The relative path of the spine directory at `depth` (1 is the first).
  std::string spine_at(int depth) const {
    std::string joined;
    for (int i = 0; i < depth; ++i) joined += (i == 0 ? "" : "/") + spine_;
    return joined;
  }

  std::string leaf_;
  std::string spine_;
  std::vector<std::string> expected_;  // every leaf's file, sorted
  LoadLimits limits_;
};

// Each directory is opened a bounded number of times however deep the
// comb: a waiting leaf is opened again from its parent, which is reached by
// climbing from below, not by walking down from the skill directory.
TEST_F(CombTest, ADeepCombIsWalkedWhollyWithABoundedNumberOfOpensPerDirectory) {
  const CountingBackend backend;
  UniqueFd skill = open_directory_path(base_);
  const ScanResult result = scan_resources(limits_, skill.get(), nullptr, backend);
  EXPECT_EQ(paths(result), expected_);
  EXPECT_LT(backend.directory_opens, 4 * 2 * DEPTH) << "directory opens for " << 2 * DEPTH << " directories";
  EXPECT_EQ(backend.file_opens, DEPTH);
}

// Links swapped in while the walk is at the bottom of the comb, where every
// leaf above waits with its descriptor closed: a spine directory replaced by
// a link is never entered (the walk climbs back through the directories it
// met and lists them all); a waiting leaf replaced by a link fails the scan
// when it is opened again, without following it.
TEST_F(CombTest, ALinkSwappedInWhileLeavesWaitIsNeverFollowed) {
  const testing::TempDir outside("quor-decoy");
  testing::write_file(outside.path(leaf_ + "/planted.txt"), "outside the comb");
  testing::write_file(outside.path(spine_ + "/" + leaf_ + "/planted.txt"), "outside the comb");
  struct Case {
    std::string swapped;  // replaced by a link to "decoy"
    bool fails;
    const char* why;
  };
  const Case cases[] = {
      {spine_at(5), false, "a spine directory above the waiting leaves"},
      {spine_at(5) + "/" + leaf_, true, "a waiting leaf"},
  };
  for (const Case& c : cases) {
    UniqueFd skill = open_directory_path(base_);
    ResourceScanState state;
    std::vector<std::string> walked;
    bool swapped = false;
    try {
      walk_resource_paths(limits_, state, skill.get(), nullptr, default_backend(), [&](const RelativeParts& parts) {
        const std::string joined = posix_relative_path(parts);
        if (joined.find("planted") != std::string::npos) ADD_FAILURE() << c.why << ": followed into " << joined;
        if (parts.back() == "f.txt") walked.push_back(joined);
        if (!swapped && static_cast<int>(parts.size()) == DEPTH + 1) {
          fs::rename(path(c.swapped), path("moved-away"));
          fs::create_directory_symlink(outside.path(), path(c.swapped));
          swapped = true;
        }
      });
      EXPECT_FALSE(c.fails) << c.why << ": the walk went on";
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(walked, expected_) << c.why;
    } catch (const LoadError& error) {
      EXPECT_TRUE(c.fails) << c.why << ": " << error.what();
      EXPECT_EQ(error.code(), "resolution_error") << c.why;
      EXPECT_EQ(std::string(error.what()).rfind("Cannot scan resource directory: [Errno ", 0), 0u) << error.what();
    }
    EXPECT_TRUE(swapped) << c.why;
    fs::remove(path(c.swapped));
    fs::rename(path("moved-away"), path(c.swapped));
  }
}

}  // namespace
}  // namespace quor_skill::loader::detail
