// Parsing the listing of 10,000 files, then encoding and sorting the 500
// entries a listing keeps: the host-side cost of every listing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "workspace/runtime_state.hpp"

namespace {

namespace detail = quor_skill::workspace::detail;

// Builds one synthetic listing, a size and a base64 path per line, then times parsing all of it
// and encoding and sorting the entries kept. The text is made before the timed loop, so base64 and
// listing add nothing to the result.
std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Testing i + 2 rather than size() - 2 keeps the unsigned arithmetic from wrapping on inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two leftover bytes are padded to four characters: "a" is 0x610000 here, giving indexes
  // 24 and 16, so "YQ==".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string listing(int files) {
  std::string text;
  for (int i = 0; i < files; ++i) {
    std::string path = "src/module_" + std::to_string(i % 97);
    // The spaces in the name are hidden by base64, whose alphabet has no space or newline, so each
    // line keeps a single separator.
    path += "/file name ";
    path += std::to_string(i);
    path += ".py";
    text += std::to_string(1000 + i) + " " + base64(path) + "\n";
  }
  return text;
}

void BM_ParseAndKeep500Of10000(benchmark::State& state) {
  const std::string text = listing(10000);
  for (auto _ : state) {
    const auto records = detail::parse_size_records(text);
    // The cut comes before the sort, so the entries kept are the first ones parsed, not the
    // smallest paths.
    const std::size_t kept = std::min<std::size_t>(records.size(), detail::LISTING_FILE_LIMIT);
    std::vector<std::pair<std::string, long long>> entries;
    entries.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) entries.emplace_back(detail::encoded_path(records[i].path), records[i].size);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(entries.data());
  }
  // Throughput counts the whole input text, although only the kept records are encoded and sorted.
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) * static_cast<long long>(text.size()));
}
BENCHMARK(BM_ParseAndKeep500Of10000)->Unit(benchmark::kMicrosecond);

}  // namespace
