// Time and peak heap of frontmatter work on hostile and large inputs: a
// megabyte of "[" (guard and composer), a billion-laughs document (guard,
// composition, construction, normalisation) and a 100 KB frontmatter.
// Peak heap is measured by counting operator new in this program; the
// process's peak resident size is reported beside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "../../tests/yaml/plain_construct.hpp"
#include "loader/local/frontmatter_common.hpp"
#include "quor_skill/yaml/compose.hpp"

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void* counted_alloc(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  long long now = live_bytes += static_cast<long long>(n);
  long long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}

void counted_free(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  live_bytes -= static_cast<long long>(*p);
  std::free(p);
}

// Peak heap growth over the body, reported once per benchmark.
template <typename Body>
void run_measured(benchmark::State& state, Body&& body) {
  long long peak_growth = 0;
  for (auto _ : state) {
    long long base = live_bytes.load();
    peak_bytes = base;
    body();
    peak_growth = std::max(peak_growth, peak_bytes.load() - base);
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_growth);
  // libyaml allocates with malloc, outside the count above; the process's
  // peak resident size covers it (run one benchmark per process to read it).
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}

std::string deep_brackets() { return "---\n" + std::string(1 << 20, '[') + "\n---\nbody\n"; }

// About 100 KB of ordinary frontmatter: nested mappings, lists and text.
std::string large_region() {
  std::string region = "name: large\ndescription: A large frontmatter\nmetadata:\n";
  for (int i = 0; region.size() < 100 * 1024; ++i) {
    std::string n = std::to_string(i);
    region.append("  key").append(n).append(":\n    title: \"value number ").append(n);
    region.append("\"\n    tags:\n      - alpha\n      - beta\n");
  }
  return region;
}

using quor_skill::loader::LoadError;
using quor_skill::loader::LoadLimits;
namespace fm = quor_skill::loader::detail;
namespace yaml = quor_skill::yaml;

void BM_GuardRejectsMegabyteOfBrackets(benchmark::State& state) {
  const std::string text = deep_brackets();
  run_measured(state, [&] {
    try {
      fm::reject_unbounded_frontmatter_structure(text, LoadLimits{});
      state.SkipWithError("not refused");
    } catch (const LoadError&) {
    }
  });
}
BENCHMARK(BM_GuardRejectsMegabyteOfBrackets)->Unit(benchmark::kMillisecond);

void BM_ComposerRejectsMegabyteOfBrackets(benchmark::State& state) {
  const std::string region(1 << 20, '[');
  run_measured(state, [&] {
    try {
      yaml::compose(region);
      state.SkipWithError("not refused");
    } catch (const yaml::NestingError&) {
    }
  });
}
BENCHMARK(BM_ComposerRejectsMegabyteOfBrackets)->Unit(benchmark::kMillisecond);

void BM_BillionLaughsFailsAtNodeLimit(benchmark::State& state) {
  const std::string region = yaml::testing::billion_laughs_region();
  const std::string text = "---\n" + region + "---\nbody\n";
  run_measured(state, [&] {
    fm::reject_unbounded_frontmatter_structure(text, LoadLimits{});
    yaml::Value tree = yaml::testing::plain_construct(yaml::compose(region));
    try {
      benchmark::DoNotOptimize(fm::normalize_frontmatter(tree, LoadLimits{}));
      state.SkipWithError("not refused");
    } catch (const LoadError&) {
    }
  });
}
BENCHMARK(BM_BillionLaughsFailsAtNodeLimit)->Unit(benchmark::kMillisecond);

void BM_Compose100KBFrontmatter(benchmark::State& state) {
  const std::string region = large_region();
  run_measured(state, [&] { benchmark::DoNotOptimize(yaml::compose(region)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * region.size()));
}
BENCHMARK(BM_Compose100KBFrontmatter)->Unit(benchmark::kMillisecond);

void BM_Guard100KBFrontmatter(benchmark::State& state) {
  const std::string text = "---\n" + large_region() + "---\nbody\n";
  LoadLimits limits;
  limits.max_frontmatter_nodes = 1'000'000;
  run_measured(state, [&] { fm::reject_unbounded_frontmatter_structure(text, limits); });
}
BENCHMARK(BM_Guard100KBFrontmatter)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
