// Cost of the executor's admission work: the schema digest of a large
// capability schema, and the preflight of a full batch of tool calls against
// schemas compiled once per run.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "executor/engine/validation.hpp"

namespace {

using namespace quor_skill;
using namespace quor_skill::executor::engine;

// An object schema of about `bytes` bytes of canonical text.
Json large_schema(std::size_t bytes) {
  // Grows by size rather than by a fixed count, so the last property may carry the text a little
  // past `bytes`; 0 bytes gives an empty property map.
  Json properties = Json::object();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    const std::string number = std::to_string(i);
    std::string description = "Property ";
    description.append(number).append(" of a large schema, é ünïcödé text.");
    // The limit is a double and the description holds multi-byte characters, so the digest has to
    // write out both, not just plain ASCII and integers.
    Json property = {{"type", "string"}, {"maxLength", 64.0}, {"description", std::move(description)}};
    // Measured before the move below empties `property`. The dump leaves out the key, hence the
    // 12: "p1234" with its quotes, colon and comma takes 9, so the sum runs slightly ahead of the
    // compact text.
    size += property.dump().size() + 12;
    properties[std::string("p").append(number)] = std::move(property);
  }
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

void BM_SchemaDigest1MB(benchmark::State& state) {
  // Built outside the loop, so that only the digest is timed and not the making of the schema.
  const Json input = large_schema(1 << 20);
  const Json output = {{"type", "object"}};
  for (auto _ : state) benchmark::DoNotOptimize(schema_digest(input, output));
  // Counts the nominal 1,048,576 bytes per iteration; the few bytes of the output schema and the
  // overshoot of the last property are left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_SchemaDigest1MB)->Unit(benchmark::kMillisecond);

// A runtime that exists only to be passed to the preflight. `execute` is a plain function, not a
// coroutine, so a call would throw at once instead of when the result is awaited, and a preflight
// that dispatched a tool could not go unnoticed.
class NoIdentity : public ToolRuntimeProtocol {
 public:
  asio::awaitable<ToolReceiptData> execute(ToolCallData, executor::contracts::ToolContext) override {
    throw std::logic_error("not dispatched");
  }
};

void BM_PreflightBatchOf16(benchmark::State& state) {
  const Json input_schema = Json::parse(
      R"({"type":"object","additionalProperties":false,"required":["path","content"],
          "properties":{"path":{"type":"string","minLength":1,"maxLength":4096},
                        "content":{"type":"string","maxLength":1000000},
                        "mode":{"enum":["create","overwrite"],"default":null}}})");
  const Json output_schema = {{"type", "object"}};
  const std::string id = "workspace.write@1";
  // The digest is computed from the same two schema objects stored beside it, so an edit to either
  // schema carries through to it.
  const Json descriptor = {{"capability_id", id},
                           {"name", "workspace_write"},
                           {"source", {{"kind", "builtin_workspace"}, {"id", "workspace"}}},
                           {"input_schema", input_schema},
                           {"output_schema", output_schema},
                           {"schema_sha256", schema_digest(input_schema, output_schema)},
                           {"effects",
                            {{"side_effect", "write"},
                             {"idempotency", "none"},
                             {"retry", "never"},
                             {"cancellation", "hard_deadline"},
                             {"sandbox", "required"},
                             {"network_access", false}}}};
  CapabilityMap descriptors = Json::object();
  descriptors[id] = owned_mapping(descriptor);
  Json schema = Json::object();
  // Copied from the descriptor rather than written out again, so the two maps cannot disagree on
  // identity, schemas or digest.
  for (const char* key : {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
    schema[key] = descriptor[key];
  }
  CapabilityMap schemas = Json::object();
  schemas[id] = owned_mapping(schema);
  SkillRunRequestData request{.request_id = "run-1", .query = "q", .skill_ref = "demo", .allowed_tools = {id},
                              .model_id = "openai/gpt-4o"};
  std::vector<ToolCallData> calls;
  // Ids run from call-0 to call-15, so no two calls in the batch share one. Each call gives the
  // two required arguments, with 200 characters of content against a limit of 1,000,000, and
  // leaves out the optional mode.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(ToolCallData{.call_id = "call-" + std::to_string(i),
                                 .capability_id = id,
                                 .name = "workspace_write",
                                 .arguments = {{"path", "out/file-" + std::to_string(i) + ".txt"},
                                               {"content", std::string(200, 'x')}}});
  }
  NoIdentity tools;
  SchemaCache cache;  // one per run: compiled on the first batch, reused after
  for (auto _ : state) {
    // New sets for each iteration: the same 16 call ids come back every time, and nothing recorded
    // for one batch may carry over into the next. The cache, in contrast, lives across iterations.
    std::set<std::string> seen, admitted;
    auto result = preflight_batch(tools, calls, request, 1, schemas, descriptors, seen, admitted, &cache);
    // A refused batch would time a different path from the full admission meant here, so it is
    // reported as an error instead of a figure.
    if (result.denial) state.SkipWithError(result.denial->error.message.c_str());
    benchmark::DoNotOptimize(result);
  }
  // Items are calls, not batches: a batch that took 32 microseconds would show as 500,000 items
  // per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_PreflightBatchOf16)->Unit(benchmark::kMicrosecond);

}  // namespace
