// Scanning a skill root of 10,000 entries: the exact-identity check that
// every load runs twice, and the bare listing beneath it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "loader/local/confined.hpp"

namespace {

using namespace quor_skill::loader;
using namespace quor_skill::loader::detail;

constexpr int ROOT_ENTRIES = 10000;

// A temporary root holding one skill directory among 9,999 files, removed
// when the program ends.
class Root {
 public:
  Root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quor-scan-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/skill");
    for (int i = 1; i < ROOT_ENTRIES; ++i) {
      const int fd = ::open((path_ + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~Root() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const Root& root() {
  static const Root instance;
  return instance;
}

void BM_RequireExactDirectoryIdentity(benchmark::State& state) {
  UniqueFd fd = open_directory_path(root().path());
  const LoadLimits limits;
  for (auto _ : state) {
    require_exact_directory_identity(fd.get(), "skill", limits, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * ROOT_ENTRIES);
}
BENCHMARK(BM_RequireExactDirectoryIdentity)->Unit(benchmark::kMillisecond);

void BM_DirectoryEntries(benchmark::State& state) {
  UniqueFd fd = open_directory_path(root().path());
  for (auto _ : state) {
    std::size_t directories = 0;
    for (const DirectoryEntry& entry : directory_entries(fd.get())) directories += entry.is_directory ? 1 : 0;
    benchmark::DoNotOptimize(directories);
  }
  state.SetItemsProcessed(state.iterations() * ROOT_ENTRIES);
}
BENCHMARK(BM_DirectoryEntries)->Unit(benchmark::kMillisecond);

}  // namespace
