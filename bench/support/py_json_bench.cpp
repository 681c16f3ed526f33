// The JSON writer on a document of about 1 MB: many records of mixed kinds,
// with non-ASCII text, floats and nesting, as run results and receipts carry.
//
// Beside it, the string writer against CPython's json.dumps (its C
// accelerator) on the same 64 KB strings, in the same run: ASCII prose, text
// dense in characters to escape, and non-ASCII text (é, CJK, emoji), each
// with ensure_ascii on (the wire text of tool messages and wire sizes) and
// off (canonical texts and digests). /usr/bin/python3 times json.dumps over
// the same bytes first; each benchmark reports `x_cpython`, CPython's time
// per string divided by ours (above 1: faster than CPython).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>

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

// ---------------------------------------------------------------------------
// The string writer against CPython

constexpr std::size_t STRING_BYTES = 64 * 1024;

enum Input { ASCII_PROSE, ESCAPE_DENSE, NON_ASCII, INPUT_COUNT };
constexpr const char* INPUT_NAMES[] = {"ascii_prose", "escape_dense", "non_ascii"};

// Whole pieces only, so that the text stays valid UTF-8.
std::string text_of(const std::vector<std::string>& pieces, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (true) {
    const std::string& piece = pieces[rng() % pieces.size()];
    if (text.size() + piece.size() > STRING_BYTES) break;
    text += piece;
  }
  return text;
}

std::string make_input(Input input) {
  switch (input) {
    case ASCII_PROSE:
      return text_of({"the ", "quick ", "brown ", "fox ", "reads ", "notes ", "about ", "bounded ", "skill ",
                      "runs, ", "tools ", "and ", "receipts. ", "Then ", "it ", "writes ", "(a) ", "summary: "},
                     1);
    case ESCAPE_DENSE:
      return text_of({"a", "b", "\"", "\\", "\n", "\t", "\r", "\x01", "\x1f", "/", "<", "{", "x"}, 2);
    default:
      return text_of({"\u00e9t\u00e9 ", "caf\u00e9 ", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
                      "\U0001F600", "na\u00efve ", "\u4e2d\u6587", "\U0001F680 ", "plain "},
                     3);
  }
}

const std::string& input_text(Input input) {
  static const std::array<std::string, INPUT_COUNT> texts = [] {
    std::array<std::string, INPUT_COUNT> made;
    for (int i = 0; i < INPUT_COUNT; ++i) made[i] = make_input(static_cast<Input>(i));
    return made;
  }();
  return texts[input];
}

// What the callers pass: the wire text (ASCII escapes, NaN allowed) and the
// canonical text (UTF-8 as itself, NaN refused), both compact and sorted.
quor_skill::DumpOptions caller_options(bool ensure_ascii) {
  quor_skill::DumpOptions options;
  options.sort_keys = true;
  options.separators = quor_skill::Separators{",", ":"};
  options.ensure_ascii = ensure_ascii;
  options.allow_nan = ensure_ascii;
  return options;
}

// Seconds per json.dumps call, by input and ensure_ascii: the best of seven
// rounds of 200 calls in one python3 process, which reads the same bytes.
constexpr const char* PYTHON_TIMER = R"(
import json, sys, time
for path in sys.argv[1:]:
    text = open(path, 'rb').read().decode('utf-8')
    for ensure_ascii in (True, False):
        best = None
        for _ in range(7):
            start = time.perf_counter()
            for _ in range(200):
                json.dumps(text, ensure_ascii=ensure_ascii, sort_keys=True, separators=(',', ':'),
                           allow_nan=ensure_ascii)
            elapsed = (time.perf_counter() - start) / 200
            best = elapsed if best is None else min(best, elapsed)
        print(best)
)";

using PythonTimes = std::map<std::pair<int, bool>, double>;

PythonTimes time_python() {
  namespace fs = std::filesystem;
  PythonTimes times;
  const fs::path dir = fs::temp_directory_path() / ("quor-py-json-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string command = "/usr/bin/python3 " + (dir / "timer.py").string();
  std::ofstream(dir / "timer.py", std::ios::binary) << PYTHON_TIMER;
  for (int i = 0; i < INPUT_COUNT; ++i) {
    const fs::path path = dir / INPUT_NAMES[i];
    std::ofstream(path, std::ios::binary) << input_text(static_cast<Input>(i));
    command += " " + path.string();
  }
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    if (::pclose(pipe) != 0) output.clear();
  }
  fs::remove_all(dir);
  std::istringstream lines(output);
  for (int i = 0; i < INPUT_COUNT; ++i) {
    for (const bool ensure_ascii : {true, false}) {
      double seconds = 0;
      if (lines >> seconds) times[{i, ensure_ascii}] = seconds;
    }
  }
  return times;
}

const PythonTimes& python_times() {
  static const PythonTimes times = time_python();
  return times;
}

void BM_QuoteVsCPython(benchmark::State& state) {
  const auto input = static_cast<Input>(state.range(0));
  const bool ensure_ascii = state.range(1) != 0;
  const auto found = python_times().find({input, ensure_ascii});
  if (found == python_times().end()) {
    state.SkipWithError("python3 could not time json.dumps");
    return;
  }
  const quor_skill::Json value = input_text(input);
  const quor_skill::DumpOptions options = caller_options(ensure_ascii);
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string text = quor_skill::py_json_dumps(value, options);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double ours = elapsed.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_text(input).size()));
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["cpython_us"] = found->second * 1e6;
  state.counters["x_cpython"] = found->second / ours;
  state.SetLabel(std::string(INPUT_NAMES[input]) + (ensure_ascii ? " ensure_ascii" : " utf8"));
}
BENCHMARK(BM_QuoteVsCPython)->ArgsProduct({{ASCII_PROSE, ESCAPE_DENSE, NON_ASCII}, {1, 0}})->ArgNames({"input", "ascii"});

}  // namespace
