// Loading one skill end to end: 1,000 resource files spread over 10,000
// listed entries (1,000 directories holding a file and empty
// subdirectories), and a flat variant of 5,000 sibling directories. Each run
// reports the most descriptors the load held open at once, counted by a
// backend that wraps the host's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

  void reset() const { open_ = high_water_ = 0; }
  long high_water() const { return high_water_; }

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

void run_load(benchmark::State& state, const std::string& root, const LoadLimits& limits, std::size_t files) {
  static const CountingBackend backend;
  const auto provider = quor_skill::loader::detail::ProviderAccess::with_backend({}, backend);
  const quor_skill::loader::SkillLocatorData locator{.source = "file://" + root, .ref = "bench-skill"};
  long high_water = 0;
  for (auto _ : state) {
    backend.reset();
    auto doc = provider->load_sync(locator, limits);
    if (doc->resources.size() != files) state.SkipWithError("unexpected resource count");
    benchmark::DoNotOptimize(doc);
    high_water = std::max(high_water, backend.high_water());
  }
  state.counters["fd_high_water"] = static_cast<double>(high_water);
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

}  // namespace
