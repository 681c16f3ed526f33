// The excerpt of a failed reply at the reply limit (8 MiB), which runs on the
// event loop: the server's text with the key over and over, as a raw body and
// as a JSON error message. The excerpt reads only what can reach its 200
// bytes, so its time stays flat in the body's size; a JSON body is parsed
// once, in linear time.
#include <string>

#include <benchmark/benchmark.h>

#include "inference_openai/internal.hpp"
#include "quor_skill/support/py_json.hpp"

namespace {

using namespace quor_skill;

constexpr const char* KEY = "sk-proj-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
constexpr std::size_t REPLY_LIMIT = 8 * 1024 * 1024;

std::string filled(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

std::string json_error(const std::string& message) {
  return py_json_dumps(Json{{"error", {{"message", message}}}}, DumpOptions{.ensure_ascii = false});
}

// range(0): 0 = 8 MiB of the key, 1 = 5 MB of "rate limited <key>",
// 2 = the same as a JSON error message.
void BM_ErrorExcerpt(benchmark::State& state) {
  std::string body;
  switch (state.range(0)) {
    case 0: body = filled(KEY, REPLY_LIMIT); break;
    case 1: body = filled(std::string("rate limited ") + KEY + " ", 5'000'000); break;
    default: body = json_error(filled(std::string("rate limited ") + KEY + " ", REPLY_LIMIT - 64)); break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(inference::openai_detail::error_excerpt(body, KEY));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ErrorExcerpt)->ArgName("body")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
