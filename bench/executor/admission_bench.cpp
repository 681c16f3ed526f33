// Capability admission with 256 tools: the time from a run's start to its
// first model turn (request validation, the run-started event, then the
// admission of every allowed capability), for a first run of a fresh set
// of tools and for a second run of the very same tools, measured pair by
// pair in one benchmark. Runs share the verdicts of the descriptor and
// schema checks, so the second run skips the meta-schema checks and the
// digests.
//
// The tool runtime's own work (building its answers to `schemas` and
// `capability`, copies of 256 schemas and descriptors that the protocol
// returns by value) is the same in both runs and is not the executor's to
// save; the runtime times it. `second_over_first` is the executor's cost of
// the second run over the first's, without that work (the goal: at most
// 0.25); `with_runtime` the same ratio with it; `runtime_ms` its time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/executor.hpp"
#include "bench_capabilities.hpp"

namespace {

using namespace quor_skill;
using namespace quor_skill::executor;
using contracts::ModelCallOwnership;
using contracts::ModelReplyData;
using contracts::ToolContext;
using contracts::ToolReceiptData;
using Clock = std::chrono::steady_clock;

constexpr int TOOLS = 256;

// A caller capability with an input schema of the size tools usually have.
Json descriptor(const std::string& capability_id, const std::string& name) {
  const Json input = Json::parse(R"({
    "type": "object",
    "properties": {
      "path": {"type": "string", "minLength": 1, "description": "File to read, relative to the root."},
      "offset": {"type": "integer", "minimum": 0, "default": 0},
      "limit": {"type": "integer", "minimum": 1, "maximum": 100000},
      "encoding": {"enum": ["utf-8", "latin-1"]},
      "follow": {"type": "boolean"}
    },
    "required": ["path"],
    "additionalProperties": false
  })");
  const Json output = Json::parse(R"({"type": "object", "properties": {"text": {"type": "string"}}})");
  return bench::read_descriptor(capability_id, name, input, output);
}

asio::awaitable<ModelReplyData> reply_now(ModelReplyData reply) { co_return reply; }

// Answers at once, noting when it was first asked.
class FirstTurnModel : public contracts::ModelRuntimeProtocol {
 public:
  asio::awaitable<ModelReplyData> complete(JsonList, std::string, double, std::optional<JsonList>,
                                           std::shared_ptr<const ModelCallOwnership>) override {
    if (!asked) asked = Clock::now();
    return reply_now(ModelReplyData{.text = "done"});
  }

  std::optional<Clock::time_point> asked;
};

// 256 tools whose ids carry `generation`, so that every set is new to the
// process; the registry's answers are built once.
class ManyTools : public contracts::ToolRuntimeProtocol {
 public:
  explicit ManyTools(int generation) {
    for (int i = 0; i < TOOLS; ++i) {
      const std::string id = "bench.g" + std::to_string(generation) + ".t" + std::to_string(i) + "@1";
      const Json made = descriptor(id, "tool_" + std::to_string(i));
      Json schema = Json::object();
      for (const char* key : {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
        schema[key] = made[key];
      }
      schemas_[id] = std::move(schema);
      descriptors_[id] = made;
      ids_.insert(id);
    }
  }

  const std::set<std::string>& ids() const { return ids_; }

  // Time spent in the registry calls, and what adds to it.
  Clock::duration inside{};
  struct Timed {
    explicit Timed(Clock::duration& total) : total_(total) {}
    ~Timed() { total_ += Clock::now() - start_; }
    Clock::duration& total_;
    Clock::time_point start_ = Clock::now();
  };

  std::optional<Json> capability(const std::string& capability_id) override {
    const Timed timed(inside);
    const auto found = descriptors_.find(capability_id);
    if (found == descriptors_.end()) return std::nullopt;
    return found->second;
  }
  Json schemas(const std::set<std::string>&) override {
    const Timed timed(inside);
    return schemas_;
  }
  asio::awaitable<ToolReceiptData> execute(contracts::ToolCallData, ToolContext) override {
    throw std::logic_error("no call is made");
  }

 private:
  std::set<std::string> ids_;
  Json schemas_ = Json::object();
  std::map<std::string, Json> descriptors_;
};

asio::awaitable<void> drain(RunStream stream) {
  while (true) {
    auto pulling = stream.next();
    std::optional<RunItem> item = co_await std::move(pulling);
    if (!item) break;
  }
}

struct Cost {
  double total = 0;    // seconds from the start of a run to its first model turn
  double runtime = 0;  // of which in the tool runtime's registry calls
};

Cost time_to_first_turn(const std::shared_ptr<ManyTools>& tools) {
  SkillRunRequestData request{.request_id = "bench-admission",
                              .query = "use any tool",
                              .skill_ref = "bench",
                              .allowed_tools = tools->ids(),
                              .model_id = "bench/instant"};
  request.limits.max_tool_calls = 0;
  auto model = std::make_shared<FirstTurnModel>();
  asio::io_context io;
  SkillExecutor executor(model, tools);
  asio::co_spawn(io, drain(executor.run(std::move(request))), asio::detached);
  tools->inside = {};
  const Clock::time_point started = Clock::now();
  io.run();
  if (!model->asked) return {};
  return {std::chrono::duration<double>(*model->asked - started).count(),
          std::chrono::duration<double>(tools->inside).count()};
}

void BM_AdmissionOf256Tools(benchmark::State& state) {
  int generation = 0;
  Cost first;
  Cost second;
  for (auto _ : state) {
    state.PauseTiming();
    auto tools = std::make_shared<ManyTools>(++generation);
    state.ResumeTiming();
    const Cost a = time_to_first_turn(tools);
    const Cost b = time_to_first_turn(tools);
    first.total += a.total;
    first.runtime += a.runtime;
    second.total += b.total;
    second.runtime += b.runtime;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["first_ms"] = (first.total - first.runtime) / runs * 1e3;
  state.counters["second_ms"] = (second.total - second.runtime) / runs * 1e3;
  state.counters["runtime_ms"] = (first.runtime + second.runtime) / 2 / runs * 1e3;
  state.counters["second_over_first"] = (second.total - second.runtime) / (first.total - first.runtime);
  state.counters["with_runtime"] = second.total / first.total;
}

BENCHMARK(BM_AdmissionOf256Tools)->Unit(benchmark::kMillisecond);

}  // namespace
