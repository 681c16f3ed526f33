// The available-skills inventory of a root holding 500 valid skills: one
// bounded listing, 500 probes, and 50 SKILL.md reads and validations through
// a lenient LocalSkillProvider; beside it the enumeration alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_tree.hpp"
#include "loader/local/inventory.hpp"
#include "loader/local/local_constants.hpp"
#include "loader/local/provider_async.hpp"

namespace {

using namespace quor_skill::loader;
using namespace quor_skill::loader::detail;
using quor_skill::UniqueFd;

constexpr int SKILLS = 500;

// A temporary root of 500 skill directories, removed when the program ends.
const quor_skill::bench::BenchTree& root() {
  static const quor_skill::bench::BenchTree instance("quor-inventory-bench", [](const std::string& path) {
    for (int i = 0; i < SKILLS; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "skill-%03d", i);
      std::filesystem::create_directory(path + "/" + name);
      std::ofstream(path + "/" + name + "/SKILL.md")
          << "---\nname: " << name << "\ndescription: Benchmark skill number " << i
          << ".\nlicense: MIT\nmetadata:\n  owner: bench\n---\n# " << name << "\n\nFollow the steps.\n";
    }
  });
  return instance;
}

void BM_ScanAvailableSkills(benchmark::State& state) {
  const LocalSkillProvider provider;
  const std::string source = "file://" + root().path();
  for (auto _ : state) {
    auto found = scan_available_skills(provider, source, "missing", std::nullopt, nullptr);
    benchmark::DoNotOptimize(found);
    if (found.size() != MAX_AVAILABLE_SKILLS_READS) state.SkipWithError("unexpected candidate count");
  }
}
BENCHMARK(BM_ScanAvailableSkills)->Unit(benchmark::kMillisecond);

void BM_EnumerateEligibleNames(benchmark::State& state) {
  const UniqueFd fd = open_source_root(root().path());
  const LoadLimits limits;
  for (auto _ : state) {
    auto names = enumerate_eligible_names(fd.get(), limits, "missing", nullptr);
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_EnumerateEligibleNames)->Unit(benchmark::kMillisecond);

}  // namespace
