// Scripted invokers that record every call the model adapter makes, one of
// the inference library's kind and one plain.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/support/async_event.hpp"

namespace quor_skill::adapters::quorlm::testing {

// What `invoke` does: wait for `gate` (when set), then fail or answer.
struct Script {
  // A null gate lets `invoke` go straight to its failure or output; a set one holds the turn open
  // until the test sets the event.
  std::shared_ptr<AsyncEvent> gate;
  // Created by default and held by pointer, so copying a Script shares the event: `invoke` sets it
  // through its own copy and a test waiting on the original still sees it.
  std::shared_ptr<AsyncEvent> entered = std::make_shared<AsyncEvent>();  // set when invoke starts
  // Takes precedence over `output`, because `invoke` checks it first; null means the turn answers.
  std::exception_ptr failure;
  inference::LMOutput output{.text = "ok"};
};

class ScriptedNative : public inference::BaseLMInvoker {
 public:
  std::optional<std::string> id;
  // Starts with one store, so `stores_seen` is 1 unless something changes it. An unset optional
  // stands for an invoker without the feature, and `set_data_stores` then leaves it unset.
  std::optional<std::vector<std::shared_ptr<inference::ProviderObject>>> stores =
      std::vector<std::shared_ptr<inference::ProviderObject>>{std::make_shared<inference::ProviderObject>()};
  std::optional<bool> image = true;
  bool set_tools_not_implemented = false;
  // Compared with the number of calls recorded so far, so 0 fails the first call and 1 the second;
  // -1 matches none.
  int fail_set_tools_at = -1;  // the set_tools call (0-based) that throws std::runtime_error
  bool fail_tools_read = false;
  Script script;

  std::vector<std::vector<inference::AnyTool>> set_tools_calls;
  std::vector<std::vector<inference::Message>> invocations;
  std::vector<std::string> events;  // "set_tools", "invoke", "assign_tools", ...
  // Both *_seen fields hold what was in force when `invoke` ran, so a test can still check it
  // after the values have been restored. `stores_seen` is empty before the first turn and also
  // when `stores` itself is unset.
  std::optional<std::size_t> stores_seen;
  std::optional<bool> image_seen;

  std::string class_name() const override { return "ScriptedNative"; }
  std::optional<std::string> model_id() const override { return id; }
  std::vector<inference::Tool> tools() const override {
    if (fail_tools_read) throw std::runtime_error("tools unreadable");
    return BaseLMInvoker::tools();
  }
  void assign_tools(std::vector<inference::Tool> tools) override {
    events.push_back("assign_tools");
    BaseLMInvoker::assign_tools(std::move(tools));
  }
  std::optional<std::vector<std::shared_ptr<inference::ProviderObject>>> data_stores() const override {
    return stores;
  }
  void set_data_stores(std::vector<std::shared_ptr<inference::ProviderObject>> value) override {
    if (stores) stores = std::move(value);
  }
  std::optional<bool> image_generation() const override { return image; }
  void set_image_generation(bool value) override {
    if (image) image = value;
  }
  void set_derived_state(inference::DerivedState state) override {
    events.push_back("set_derived_state");
    BaseLMInvoker::set_derived_state(std::move(state));
  }
  // Each call is recorded before a failure can be thrown, so a failed attempt still shows in
  // `events` and `set_tools_calls` while the base class keeps its previous tools.
  void set_tools(std::vector<inference::AnyTool> tools) override {
    events.push_back("set_tools");
    const int index = static_cast<int>(set_tools_calls.size());
    set_tools_calls.push_back(tools);
    // Checked before the indexed failure, so with both configured the caller gets
    // NotImplementedError.
    if (set_tools_not_implemented) throw NotImplementedError("no tools here");
    if (index == fail_set_tools_at) throw std::runtime_error("set_tools broke");
    std::vector<inference::Tool> functions;
    std::vector<inference::NativeTool> natives;
    // Splits the mixed list by kind, keeping the order within each: function A, native N, function
    // B becomes functions [A, B] and natives [N].
    for (auto& tool : tools) {
      if (auto* function = std::get_if<inference::Tool>(&tool)) {
        functions.push_back(*function);
      } else {
        natives.push_back(std::get<inference::NativeTool>(tool));
      }
    }
    BaseLMInvoker::assign_tools(std::move(functions));  // not the recorded direct assignment
    BaseLMInvoker::assign_native_tools(std::move(natives));
  }
  asio::awaitable<inference::LMOutput> invoke(std::vector<inference::Message> messages, int max_calls) override {
    events.push_back("invoke");
    // A wrong limit leaves "invoke" in `events` but adds nothing to `invocations`, since the
    // messages are stored only after this check.
    if (max_calls != 1) throw std::logic_error("max_calls must be 1");
    invocations.push_back(std::move(messages));
    stores_seen = stores ? std::optional<std::size_t>(stores->size()) : std::nullopt;
    image_seen = image;
    const Script script_now = script;  // the script may change for a later turn
    // Set before the wait on the gate, so a test can wait for this event, act while the turn is
    // suspended, and then open the gate.
    script_now.entered->set();
    if (script_now.gate) {
      auto waiting = script_now.gate->wait();
      co_await std::move(waiting);
    }
    // Reached only after the gate has opened, so a scripted failure can also be made to arrive
    // late, in the middle of a test's other steps.
    if (script_now.failure) std::rethrow_exception(script_now.failure);
    co_return script_now.output;
  }
};

// Runs the same Script as ScriptedNative but deals in raw Json. It keeps no event log, takes any
// call limit, and stores tools as one list without sorting native ones out.
class ScriptedPlain : public PlainLMInvoker {
 public:
  std::string name = "ScriptedPlain";
  std::optional<std::string> id;
  // Stays unset until tools are assigned, so `tools()` can report "none configured" as distinct
  // from an empty list.
  std::optional<std::vector<Json>> own_tools;
  std::optional<std::vector<Json>> own_native_tools;
  bool set_tools_not_implemented = false;
  int fail_set_tools_at = -1;
  Script script;

  std::vector<std::vector<Json>> set_tools_calls;
  std::vector<std::vector<Json>> invocations;

  std::string class_name() const override { return name; }
  std::optional<std::string> model_id() const override { return id; }
  std::optional<std::vector<Json>> tools() const override { return own_tools; }
  void assign_tools(std::vector<Json> tools) override { own_tools = std::move(tools); }
  std::optional<std::vector<Json>> native_tools() const override { return own_native_tools; }
  void assign_native_tools(std::vector<Json> tools) override { own_native_tools = std::move(tools); }
  // The list is copied into the record first and moved into `own_tools` only after both failure
  // checks, so a throwing call leaves the earlier tools in place.
  void set_tools(std::vector<Json> tools) override {
    const int index = static_cast<int>(set_tools_calls.size());
    set_tools_calls.push_back(tools);
    if (set_tools_not_implemented) throw NotImplementedError("no tools here");
    if (index == fail_set_tools_at) throw std::runtime_error("set_tools broke");
    own_tools = std::move(tools);
  }
  asio::awaitable<inference::LMOutput> invoke(std::vector<Json> messages, int) override {
    invocations.push_back(std::move(messages));
    const Script script_now = script;
    script_now.entered->set();
    if (script_now.gate) {
      auto waiting = script_now.gate->wait();
      co_await std::move(waiting);
    }
    if (script_now.failure) std::rethrow_exception(script_now.failure);
    co_return script_now.output;
  }
};

}  // namespace quor_skill::adapters::quorlm::testing
