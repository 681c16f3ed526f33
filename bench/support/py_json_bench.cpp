// The JSON writer on a document of about 1 MB: many records of mixed kinds,
// with non-ASCII text, floats and nesting, as run results and receipts carry.
#include <benchmark/benchmark.h>

#include "quor_skill/support/py_json.hpp"

namespace {

quor_skill::Json make_document() {
  using quor_skill::Json;
  Json records = Json::array();
  for (int i = 0; i < 5000; ++i) {
    records.push_back(Json{{"id", "req-" + std::to_string(i)},
                           {"sequence", i},
                           {"duration_ms", i * 1.0625 + 0.1},
                           {"ok", i % 3 != 0},
                           {"text", "line \u00e9t\u00e9 \U0001F600 \"quoted\"\n"},
                           {"values", Json::array({1, 2.5, 1e-7, 1e16, nullptr})},
                           {"meta", Json{{"zeta", "z"}, {"alpha", "a"}, {"mid", Json::object()}}}});
  }
  return Json{{"contract_version", "1.0"}, {"records", std::move(records)}};
}

void BM_PyJsonDumpsCompactSorted(benchmark::State& state) {
  const auto doc = make_document();
  quor_skill::DumpOptions options;
  options.sort_keys = true;
  options.separators = quor_skill::Separators{",", ":"};
  options.ensure_ascii = false;
  options.allow_nan = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quor_skill::py_json_dumps(doc, options);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PyJsonDumpsCompactSorted);

void BM_PyJsonDumpsDefaults(benchmark::State& state) {
  const auto doc = make_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = quor_skill::py_json_dumps(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PyJsonDumpsDefaults);

void BM_PyJsonDumpsIndented(benchmark::State& state) {
  const auto doc = make_document();
  quor_skill::DumpOptions options;
  options.indent = 2;
  for (auto _ : state) benchmark::DoNotOptimize(quor_skill::py_json_dumps(doc, options));
}
BENCHMARK(BM_PyJsonDumpsIndented);

}  // namespace
