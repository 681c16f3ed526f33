// Loading one skill end to end: 1,000 resource files spread over 10,000
// listed entries (1,000 directories holding a file and empty
// subdirectories), a flat variant of 5,000 sibling directories, and a comb
// (a spine of 4,000 nested directories, each also holding an empty leaf
// directory) loaded side by side with `find -type d` over the same tree.
// Each run reports the most descriptors the load held open at once and the
// opens it made, counted by a backend that wraps the host's.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_pair.hpp"
#include "bench_tree.hpp"
#include "loader/local/fs_backend.hpp"
#include "loader/local/provider_access.hpp"
#include "quor_skill/loader/local.hpp"

namespace {

namespace fs = std::filesystem;
using quor_skill::loader::LoadLimits;
using quor_skill::loader::LocalSkillProvider;
using quor_skill::loader::detail::ChildKind;
using quor_skill::loader::detail::DirectoryCursor;
using quor_skill::loader::detail::DirectoryEntry;
using quor_skill::loader::detail::DirectoryListing;
using quor_skill::loader::detail::FileStatus;
using quor_skill::loader::detail::FileSystemBackend;
using quor_skill::loader::detail::posix_backend;
using quor_skill::loader::detail::RootComponents;
using quor_skill::UniqueFd;

// The host's backend, counting the descriptors it holds (a listing holds one
// from its first entry until it is released).
class CountingBackend final : public FileSystemBackend {
 public:
  bool is_windows() const noexcept override { return false; }
  std::string resolve_path(std::string_view path) const override { return inner().resolve_path(path); }
  RootComponents root_components(std::string_view path) const override { return inner().root_components(path); }
  UniqueFd open_root(std::string_view root) const override { return adopt(inner().open_root(root)); }
  UniqueFd open_child(int parent_fd, std::string_view name, ChildKind kind) const override {
    ++opens_;
    return adopt(inner().open_child(parent_fd, name, kind));
  }
  DirectoryListing list_directory(int directory_fd) const override {
    return DirectoryListing(std::make_unique<CountingCursor>(*this, inner().list_directory(directory_fd)));
  }
  UniqueFd duplicate(int fd) const override { return adopt(inner().duplicate(fd)); }
  FileStatus fstat(int fd) const override { return inner().fstat(fd); }
  std::size_t read(int fd, char* buffer, std::size_t size) const override { return inner().read(fd, buffer, size); }
  void close(int fd) const override {
    --open_;
    inner().close(fd);
  }

  void reset() const { open_ = high_water_ = opens_ = 0; }
  long high_water() const { return high_water_; }
  long opens() const { return opens_; }

 private:
  class CountingCursor final : public DirectoryCursor {
   public:
    CountingCursor(const CountingBackend& owner, DirectoryListing listing)
        : owner_(owner), listing_(std::move(listing)) {}
    ~CountingCursor() override { close(); }
    std::optional<DirectoryEntry> next() override {
      if (!counted_) {
        counted_ = true;
        owner_.opened();
      }
      return listing_.next();
    }
    void close() noexcept override {
      listing_.close();
      if (counted_) {
        counted_ = false;
        --owner_.open_;
      }
    }

   private:
    const CountingBackend& owner_;
    DirectoryListing listing_;
    bool counted_ = false;
  };

  static const FileSystemBackend& inner() { return posix_backend(); }
  void opened() const { high_water_ = std::max(high_water_, ++open_); }
  UniqueFd adopt(UniqueFd fd) const {
    opened();
    return UniqueFd(fd.release(), this);
  }

  mutable long open_ = 0;
  mutable long high_water_ = 0;
  mutable long opens_ = 0;
};

void write_skill_md(const std::string& skill) {
  std::ofstream(skill + "/SKILL.md") << "---\nname: bench-skill\ndescription: A benchmark skill.\n---\nBody.\n";
}

// 1 SKILL.md + 1,000 directories + 1,000 files + 7,999 empty directories.
const std::string& deep_root() {
  static const quor_skill::bench::BenchTree root("quor-load-bench", [](const std::string& r) {
    const std::string skill = r + "/bench-skill";
    fs::create_directories(skill);
    write_skill_md(skill);
    int empty = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::string d = skill + "/d" + std::to_string(i);
      fs::create_directory(d);
      std::ofstream(d + "/notes.md") << "# Notes " << i << "\n\nSome text for the summary.\n";
      for (int j = 0; j < 8 && empty < 7999; ++j, ++empty) fs::create_directory(d + "/e" + std::to_string(j));
    }
  });
  return root.path();
}

// 5,000 sibling directories, each holding one file.
const std::string& wide_root() {
  static const quor_skill::bench::BenchTree root("quor-wide-bench", [](const std::string& r) {
    const std::string skill = r + "/bench-skill";
    fs::create_directories(skill);
    write_skill_md(skill);
    for (int i = 0; i < 5000; ++i) {
      const std::string d = skill + "/s" + std::to_string(i);
      fs::create_directory(d);
      std::ofstream(d + "/f.txt") << i;
    }
  });
  return root.path();
}

// The comb: a spine of COMB_DEPTH nested directories, each also holding an
// empty leaf directory. The names are chosen so that each spine directory is
// listed after its leaf: the walk then goes down the spine first and every
// leaf waits, the deepest first, for the way back up. Its paths are longer
// than PATH_MAX, so it is made one level at a time relative to its parent
// and removed with `rm -rf`.
constexpr int COMB_DEPTH = 4000;

// Runs `argv` with its output thrown away; true when it exits with 0.
bool run_quietly(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two names of a comb level, the one listed first first.
std::pair<std::string, std::string> listing_order(const std::string& probe) {
  fs::create_directories(probe + "/a");
  fs::create_directories(probe + "/b");
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(probe.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "a" || name == "b") names.push_back(name);
    }
    ::closedir(dir);
  }
  fs::remove_all(probe);
  if (names.size() != 2) std::abort();
  return {names[0], names[1]};
}

struct Comb {
  std::string root;
  std::string skill;
};

const Comb& comb() {
  static Comb made;
  static const quor_skill::bench::BenchTree dir("quor-comb-bench", [](const std::string& r) {
    made.root = r;
    made.skill = r + "/bench-skill";
    fs::create_directories(made.skill);
    write_skill_md(made.skill);
    const auto [leaf, spine] = listing_order(r + "/probe");
    int level = ::open(made.skill.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < COMB_DEPTH && level >= 0; ++i) {
      if (::mkdirat(level, leaf.c_str(), 0755) != 0 || ::mkdirat(level, spine.c_str(), 0755) != 0) std::abort();
      const int next = ::openat(level, spine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(level);
      level = next;
    }
    if (level < 0) std::abort();
    ::close(level);
  });
  // Destroyed before the tree, whose own removal cannot reach that deep.
  static const struct Remover {
    ~Remover() { run_quietly({"rm", "-rf", comb().skill.c_str()}); }
  } remover;
  return made;
}

void run_load(benchmark::State& state, const std::string& root, const LoadLimits& limits, std::size_t files) {
  static const CountingBackend backend;
  const auto provider = quor_skill::loader::detail::ProviderAccess::with_backend({}, backend);
  const quor_skill::loader::SkillLocatorData locator{.source = "file://" + root, .ref = "bench-skill"};
  long high_water = 0;
  long opens = 0;
  for (auto _ : state) {
    backend.reset();
    auto doc = provider->load_sync(locator, limits);
    if (doc->resources.size() != files) state.SkipWithError("unexpected resource count");
    benchmark::DoNotOptimize(doc);
    high_water = std::max(high_water, backend.high_water());
    opens = std::max(opens, backend.opens());
  }
  state.counters["fd_high_water"] = static_cast<double>(high_water);
  state.counters["opens"] = static_cast<double>(opens);
  state.counters["files"] = static_cast<double>(files);
}

void BM_LoadSkill_1000Files_10000Entries(benchmark::State& state) { run_load(state, deep_root(), LoadLimits{}, 1000); }
BENCHMARK(BM_LoadSkill_1000Files_10000Entries)->Unit(benchmark::kMillisecond);

void BM_LoadSkill_5000SiblingDirectories(benchmark::State& state) {
  LoadLimits limits;
  limits.max_resource_count = 5000;
  limits.max_resource_scan_entries = 20000;
  run_load(state, wide_root(), limits, 5000);
}
BENCHMARK(BM_LoadSkill_5000SiblingDirectories)->Unit(benchmark::kMillisecond);

// The comb's load beside `find -type d` over the same skill directory (a
// process of its own, so its start is in its time); `ratio` is the load's
// median over find's.
void BM_LoadComb4000_AgainstFind(benchmark::State& state) {
  const Comb& c = comb();
  static const CountingBackend backend;
  const auto provider = quor_skill::loader::detail::ProviderAccess::with_backend({}, backend);
  const quor_skill::loader::SkillLocatorData locator{.source = "file://" + c.root, .ref = "bench-skill"};
  long opens = 0;
  long high_water = 0;
  auto load = [&] {
    backend.reset();
    auto doc = provider->load_sync(locator);
    if (!doc->resources.empty()) state.SkipWithError("the comb holds no file");
    opens = backend.opens();
    high_water = backend.high_water();
  };
  auto find = [&] {
    if (!run_quietly({"find", c.skill.c_str(), "-type", "d"})) state.SkipWithError("find failed");
  };
  quor_skill::bench::run_pair(state, load, find, 2 * COMB_DEPTH, "load", "find");
  state.counters["opens"] = static_cast<double>(opens);
  state.counters["fd_high_water"] = static_cast<double>(high_water);
}
BENCHMARK(BM_LoadComb4000_AgainstFind)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
