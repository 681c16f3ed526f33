// Scripted runtimes and helpers of the run-loop tests: a model runtime whose
// turns the test scripts, a tool runtime with "read"-style caller
// capabilities, a counting token, and collecting a run's items.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "executor/async_fixtures.hpp"
#include "executor/validation_fixtures.hpp"
#include "quor_skill/executor/engine.hpp"
#include "quor_skill/support/task.hpp"

namespace quor_skill::executor::engine::testing {

using contracts::ModelCallOwnership;
using contracts::ModelReplyData;
using contracts::SkillEventData;
using contracts::SkillRunResultData;
using contracts::ToolContext;

// ---------------------------------------------------------------------------
// Capabilities

// A caller capability "<name>" with id "caller.<name>@1", taking {"q": string}
// and returning any object.
inline Json caller_descriptor(const std::string& name, const std::string& side_effect = "read") {
  DescriptorSpec spec;
  spec.capability_id = "caller." + name + "@1";
  spec.name = name;
  // Has to agree with ok_receipt, whose provenance names the source kind "caller" and the source
  // ID "caller-source".
  spec.source_kind = "caller";
  spec.side_effect = side_effect;
  spec.input_schema = parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  spec.output_schema = parse(R"({"type":"object"})");
  return make_descriptor(spec);
}

// The default for arguments is a JSON null, which stands for "not given" and becomes {"q":
// call_id}. To send empty arguments, pass Json::object(), which is not null and is kept. The
// request ID is not set here.
inline ToolCallData tool_call(const std::string& call_id, const std::string& name = "read", Json arguments = {}) {
  return ToolCallData{.call_id = call_id,
                      .capability_id = "caller." + name + "@1",
                      .name = name,
                      .arguments = arguments.is_null() ? Json{{"q", call_id}} : std::move(arguments)};
}

// A receipt that validates for `call` against `caller_descriptor`.
inline ToolReceiptData ok_receipt(const ToolCallData& call, const std::string& skill_ref, Json output) {
  // The identity is copied from the call, so the receipt fits whatever request ID the call carries
  // on arrival. The workspace and backend are null because a caller tool may not claim a
  // workspace; skill_ref must be that of the run.
  return ToolReceiptData{.request_id = call.request_id,
                         .call_id = call.call_id,
                         .capability_id = call.capability_id,
                         .name = call.name,
                         .success = true,
                         .output = std::move(output),
                         .error = std::nullopt,
                         .duration_ms = 1.5,
                         .output_truncated = false,
                         .provenance = Json{{"skill_ref", skill_ref},
                                            {"source_kind", "caller"},
                                            {"source_id", "caller-source"},
                                            {"workspace_id", nullptr},
                                            {"sandbox_backend", nullptr}}};
}

// ---------------------------------------------------------------------------
// Free coroutines behind the scripts (a lambda coroutine would outlive its
// lambda).

inline asio::awaitable<ModelReplyData> replying(ModelReplyData reply) { co_return reply; }

// The gate is a shared pointer taken by value, so the suspended coroutine keeps the event alive by
// itself.
inline asio::awaitable<ModelReplyData> replying_after(std::shared_ptr<AsyncEvent> gate, ModelReplyData reply) {
  co_await gate->wait();
  co_return reply;
}

// Cancellation arrives as an exception from the sleep. It is noted in the flag, which may be null,
// and thrown on, so that the awaiting code still sees the call as cancelled.
inline asio::awaitable<ModelReplyData> reply_forever(std::shared_ptr<bool> cancelled) {
  try {
    co_await sleep_for(FOREVER);
  } catch (...) {
    if (cancelled) *cancelled = true;
    throw;
  }
  co_return ModelReplyData{};
}

// Sets `event` once running, then waits for its cancellation.
inline asio::awaitable<ModelReplyData> set_then_reply_forever(std::shared_ptr<AsyncEvent> event,
                                                              std::shared_ptr<bool> cancelled) {
  // Set before the wait begins, so a test that waits for the event knows the model call has
  // started before it cancels.
  event->set();
  auto waiting = reply_forever(cancelled);
  co_return co_await std::move(waiting);
}

// Ignores its cancellation and ends (with a reply nobody reads) only when
// `release` is set.
inline asio::awaitable<ModelReplyData> hostile_reply(std::shared_ptr<AsyncEvent> release,
                                                     std::shared_ptr<bool> ended) {
  // Must come first: otherwise a cancellation could end the wait for the release. The coroutine
  // stays pending until the test sets it, and "ended" may not be null.
  co_await ignore_cancellation();
  co_await release->wait();
  *ended = true;
  co_return ModelReplyData{.text = "too late"};
}

inline asio::awaitable<ToolReceiptData> receipt_now(ToolReceiptData receipt) { co_return receipt; }

// The counterpart for tools, which ends with an exception instead of a value, so a late failure of
// an abandoned call can be tested too.
inline asio::awaitable<ToolReceiptData> hostile_receipt(std::shared_ptr<AsyncEvent> release,
                                                        std::shared_ptr<bool> ended) {
  co_await ignore_cancellation();
  co_await release->wait();
  *ended = true;
  throw std::runtime_error("too late");
}

inline asio::awaitable<void> no_cleanup() { co_return; }

// ---------------------------------------------------------------------------
// Runtimes

struct ModelCall {
  JsonList messages;
  std::string model_id;
  double timeout = 0.0;
  std::optional<JsonList> tools;
  std::shared_ptr<const ModelCallOwnership> ownership;
};

// Replays scripted turns in order and records the arguments of each call. complete is a plain
// function that returns the script's awaitable, so recording and choosing the turn happen when it
// is called, not when the result is awaited.
class ScriptedModel : public contracts::ModelRuntimeProtocol {
 public:
  using Turn = std::function<asio::awaitable<ModelReplyData>(std::shared_ptr<ModelCall>)>;

  // Each turn takes the next script; once they are used up, `fallback`.
  std::deque<Turn> turns;
  // Empty unless a test sets it; a call beyond the last script then throws std::logic_error.
  Turn fallback;
  std::vector<ModelCall> calls;

  // The reply is captured by copy and copied again on each use, so the same turn can serve
  // repeatedly, for instance as the fallback.
  static Turn reply(ModelReplyData reply) {
    return [reply](std::shared_ptr<ModelCall>) { return replying(reply); };
  }
  static Turn text(std::string text) { return reply(ModelReplyData{.text = std::move(text)}); }
  static Turn calls_of(std::vector<ToolCallData> calls, std::optional<std::string> text = std::nullopt) {
    return reply(ModelReplyData{.text = std::move(text), .tool_calls = std::move(calls)});
  }

  asio::awaitable<ModelReplyData> complete(JsonList messages, std::string model_id, double timeout,
                                           std::optional<JsonList> tools,
                                           std::shared_ptr<const ModelCallOwnership> ownership) override {
    // Recorded before a turn is chosen, so a call that finds no script is listed as well.
    calls.push_back(ModelCall{std::move(messages), std::move(model_id), timeout, std::move(tools),
                              std::move(ownership)});
    Turn turn;
    if (!turns.empty()) {
      turn = std::move(turns.front());
      turns.pop_front();
    } else {
      turn = fallback;
    }
    if (!turn) throw std::logic_error("no scripted turn left");
    // The script gets its own shared copy of the record, which stays valid when later calls make
    // the vector reallocate.
    return turn(std::make_shared<ModelCall>(calls.back()));
  }
};

struct ExecuteCall {
  ToolCallData call;
  ToolContext context;
};

// Serves descriptors from a map, records what it is asked to do and lets a test replace single
// steps through its hooks. As in ScriptedModel, the asynchronous methods are plain functions and
// record at the moment of the call.
class ScriptedTools : public contracts::ToolRuntimeProtocol {
 public:
  using Handler = std::function<asio::awaitable<ToolReceiptData>(const ToolCallData&, const ToolContext&)>;
  using Cleaning = std::function<asio::awaitable<void>()>;

  std::map<std::string, Json> descriptors;  // by capability id
  std::function<Json(const std::set<std::string>&)> schemas_hook;
  // The references passed to a handler end when execute returns, so a coroutine made by the
  // handler must take what it needs by value.
  Handler handler;  // default: an ok receipt echoing the arguments
  Cleaning cleaning = [] { return no_cleanup(); };
  // Goes into the provenance of the default receipts and must equal the Skill reference of the
  // run, or they are refused.
  std::string skill_ref = "demo";

  int schemas_calls = 0;
  std::vector<ExecuteCall> executed;
  std::vector<std::string> cleanups;  // request ids

  explicit ScriptedTools(std::vector<std::string> names = {"read"}) {
    for (const std::string& name : names) add(name);
  }

  void add(const std::string& name, const std::string& side_effect = "read") {
    Json descriptor = caller_descriptor(name, side_effect);
    // Keyed by the ID in the descriptor itself; adding the same name again replaces the entry.
    descriptors[descriptor["capability_id"].get<std::string>()] = descriptor;
  }

  std::optional<Json> capability(const std::string& capability_id) override {
    const auto found = descriptors.find(capability_id);
    if (found == descriptors.end()) return std::nullopt;
    return found->second;
  }

  Json schemas(const std::set<std::string>& allowed) override {
    // Counted even when the hook supplies the answer. Without the hook, an allowed ID that has no
    // descriptor is left out of the result.
    ++schemas_calls;
    if (schemas_hook) return schemas_hook(allowed);
    Json out = Json::object();
    for (const auto& [id, descriptor] : descriptors) {
      if (allowed.contains(id)) out[id] = advertised(descriptor);
    }
    return out;
  }

  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) override {
    executed.push_back(ExecuteCall{call, context});
    if (handler) return handler(call, context);
    return receipt_now(ok_receipt(call, skill_ref, Json{{"echo", call.arguments}}));
  }

  asio::awaitable<void> cleanup(std::string request_id, contracts::RunOwner) override {
    cleanups.push_back(request_id);
    return cleaning();
  }
};

// A token over an AsyncEvent that counts how often it is read.
class CountingToken : public contracts::CancellationTokenProtocol {
 public:
  std::shared_ptr<AsyncEvent> event = std::make_shared<AsyncEvent>();
  // Counts calls to is_set and wait together; a wait counts when it is called, even if it is never
  // awaited.
  int reads = 0;
  bool is_set() override {
    ++reads;
    return event->is_set();
  }
  asio::awaitable<bool> wait() override {
    ++reads;
    return event->wait();
  }
};

// ---------------------------------------------------------------------------
// Requests and items

inline SkillRunRequestData run_request(std::set<std::string> allowed = {"caller.read@1"}) {
  // The default set holds the one capability that a default ScriptedTools registers.
  return SkillRunRequestData{.request_id = "r1",
                             .query = "find it",
                             .skill_ref = "demo",
                             .allowed_tools = std::move(allowed),
                             .instructions = "be brief",
                             .model_id = "openai/gpt-4o"};
}

// Every item of `stream`, until it ends.
inline asio::awaitable<std::vector<RunItem>> drain_stream(RunStream& stream) {
  std::vector<RunItem> items;
  while (true) {
    auto pulling = stream.next();
    // An asio awaitable can only be moved, so the named one is moved into co_await. An empty
    // optional marks the end of the stream.
    std::optional<RunItem> item = co_await std::move(pulling);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

inline std::vector<RunItem> run_to_end(asio::io_context& io, RunStream& stream) {
  return run_until_complete(io, drain_stream(stream));
}

inline std::vector<std::string> event_types(const std::vector<RunItem>& items) {
  std::vector<std::string> types;
  for (const RunItem& item : items) {
    // Items that are not events, such as the result, are skipped, so positions here can differ
    // from those in the items.
    if (const auto* event = std::get_if<SkillEventData>(&item)) types.push_back(event->type);
  }
  return types;
}

// Expects a non-empty list whose last item is the result; std::get throws if that item is of
// another type. The reference points into the list, which must outlive it.
inline const SkillRunResultData& result_of(const std::vector<RunItem>& items) {
  return std::get<SkillRunResultData>(items.back());
}

inline const SkillEventData& event_at(const std::vector<RunItem>& items, std::size_t index) {
  // The index counts all items, not just events. An index out of range or an item that is no event
  // throws.
  return std::get<SkillEventData>(items.at(index));
}

}  // namespace quor_skill::executor::engine::testing
