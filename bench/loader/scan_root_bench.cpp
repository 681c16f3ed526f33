// Scanning a skill root of 10,000 entries: the exact-identity check that
// every load runs twice, and the bare listing beneath it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_tree.hpp"
#include "loader/local/confined.hpp"

namespace {

using namespace quor_skill::loader;
using namespace quor_skill::loader::detail;
using quor_skill::UniqueFd;

constexpr int ROOT_ENTRIES = 10000;

// A temporary root holding one skill directory among 9,999 files, removed
// when the program ends.
const quor_skill::bench::BenchTree& root() {
  static const quor_skill::bench::BenchTree instance("quor-scan-bench", [](const std::string& path) {
    std::filesystem::create_directory(path + "/skill");
    for (int i = 1; i < ROOT_ENTRIES; ++i) {
      const int fd = ::open((path + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  });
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
