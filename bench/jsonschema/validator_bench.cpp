// Validations per second of compiled schemas over the valid instances of the
// official test suite, plus the one-call validate (schema check, compile,
// validate) that the executor uses for tool arguments and outputs.
#include <benchmark/benchmark.h>

#include <vector>

#include "jsonschema/suite_data.hpp"
#include "quor_skill/jsonschema/validator.hpp"

namespace {

using quor_skill::Json;
using namespace quor_skill::jsonschema;

// One valid instance with its own copy of the compiled schema, so the timed loop needs no lookup.
struct Sample {
  CompiledSchema schema;
  Json instance;
};

const std::vector<Sample>& valid_samples() {
  // Built by the first caller and kept for the whole program, so when the library runs the
  // benchmark again with more iterations the suite is not compiled again.
  static const std::vector<Sample> samples = [] {
    std::vector<Sample> out;
    CompileOptions options;
    // The suite's remote documents are handed over before compiling, for schemas that refer to
    // them.
    options.resources = suite::suite_remotes();
    for (const std::string& file : suite::suite_files()) {
      for (const Json& test_case : suite::suite_file(file)) {
        // Compiled once per test group; a group with three valid tests yields three samples from
        // this one compile.
        CompiledSchema compiled = CompiledSchema::compile(test_case.at("schema"), options);
        for (const Json& test : test_case.at("tests")) {
          if (test.at("valid").get<bool>()) out.push_back(Sample{compiled, test.at("data")});
        }
      }
    }
    return out;
  }();
  return samples;
}

void BM_CompiledSuiteValidInstances(benchmark::State& state) {
  const std::vector<Sample>& samples = valid_samples();
  // Without samples the loop would time nothing and still report a result.
  if (samples.empty()) {
    state.SkipWithError("no test suite");
    return;
  }
  // Summing the results, and using the sum after the loop, keeps the compiler from dropping the
  // validations.
  std::size_t valid = 0;
  for (auto _ : state) {
    for (const Sample& sample : samples) valid += sample.schema.is_valid(sample.instance) ? 1 : 0;
  }
  benchmark::DoNotOptimize(valid);
  // One iteration is a pass over all samples: 10 iterations over 1,000 samples count as 10,000
  // validations.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
  state.SetLabel(std::to_string(samples.size()) + " instances; items/s = validations per second");
}
BENCHMARK(BM_CompiledSuiteValidInstances);

// A tool-argument schema of typical shape, compiled once.
const Json& tool_schema() {
  static const Json schema = Json::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["path", "mode"],
    "properties": {
      "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^[^\\u0000]+$"},
      "mode": {"enum": ["read", "write", "append"]},
      "limits": {"type": "object", "properties": {"max_bytes": {"type": "integer", "minimum": 0, "maximum": 1048576}}},
      "tags": {"type": "array", "items": {"type": "string"}, "uniqueItems": true, "maxItems": 16}}})");
  return schema;
}

const Json& tool_arguments() {
  // Meets every rule of the schema above: 65536 is under the maximum of 1048576, and the three
  // tags are distinct and within the limit of 16.
  static const Json arguments = Json::parse(
      R"({"path": "src/main.cpp", "mode": "read", "limits": {"max_bytes": 65536}, "tags": ["a", "b", "c"]})");
  return arguments;
}

void BM_CompiledToolArguments(benchmark::State& state) {
  // Compiled before the loop, so this is the cost per call once a schema is kept; the one-call
  // benchmark below pays for the compile each time.
  CompiledSchema compiled = CompiledSchema::compile(tool_schema());
  for (auto _ : state) benchmark::DoNotOptimize(compiled.is_valid(tool_arguments()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompiledToolArguments);

void BM_OneCallValidateToolArguments(benchmark::State& state) {
  for (auto _ : state) validate(tool_arguments(), tool_schema());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneCallValidateToolArguments);

// Times the schema check alone, which shows how much of the one-call figure above goes to it.
void BM_CheckSchema(benchmark::State& state) {
  for (auto _ : state) check_schema(tool_schema());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckSchema);

}  // namespace
