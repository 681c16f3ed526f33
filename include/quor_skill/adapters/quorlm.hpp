// quor_skill/adapters/quorlm.hpp
//
// The model adapter over the inference library: `QuorLMModelRuntime` lets an
// invoker that the caller built and still owns serve as the executor's model
// runtime, one provider turn per `complete`, and `QuorLMEventProjector`
// carries run events into the library's event form.
//
// For the length of one turn the runtime lends the invoker the run's tool
// set (and switches off its own data stores and image generation); on every
// way out, cancellation included, it gives the invoker back its own settings
// before the next turn of the runtime may start. Turns of one runtime are
// serialised on its lock; a host that needs concurrent turns gives each run
// its own invoker and runtime.
//
//   auto invoker = std::make_shared<inference::OpenAILMInvoker>("gpt-4o", options);
//   auto runtime = std::make_shared<QuorLMModelRuntime>(invoker);
//   auto turn = runtime->complete(messages, "openai/gpt-4o", 30.0, tools, nullptr);
//   ModelReplyData reply = co_await std::move(turn);
//
// Invokers of the library (`inference::BaseLMInvoker`, subclasses included)
// receive the library's `Message` and `Tool` records; any other invoker
// implements `PlainLMInvoker` and receives plain JSON mappings.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/inference/events.hpp"
#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::adapters::quorlm {

// An invoker that is not the inference library's: it takes messages as
// {"role", "content", ...} mappings and tools as {"name", "description",
// "input_schema"} mappings. `tools` and `native_tools` are none when the
// invoker has no such attribute.
class PlainLMInvoker {
 public:
  virtual ~PlainLMInvoker() = default;

  // The bare name of the invoker's class.
  virtual std::string class_name() const = 0;
  virtual std::optional<std::string> model_id() const { return std::nullopt; }

  virtual std::optional<std::vector<Json>> tools() const { return std::nullopt; }
  virtual void assign_tools(std::vector<Json>) {}
  virtual std::optional<std::vector<Json>> native_tools() const { return std::nullopt; }
  virtual void assign_native_tools(std::vector<Json>) {}

  // Replaces the whole tool set. Throws NotImplementedError by default.
  virtual void set_tools(std::vector<Json> tools);

  virtual asio::awaitable<inference::LMOutput> invoke(std::vector<Json> messages, int max_calls) = 0;
};

// The caller's invoker, shared with the caller. An application subclass of
// `inference::BaseLMInvoker` converts to the first alternative.
using Invoker = std::variant<std::shared_ptr<inference::BaseLMInvoker>, std::shared_ptr<PlainLMInvoker>>;

// Restoring the caller's invoker failed after a good turn: the reply is
// dropped, and the restore error is the cause.
class InvokerRestoreError : public std::runtime_error, public Caused {
 public:
  explicit InvokerRestoreError(std::exception_ptr cause);
};

class QuorLMModelRuntime : public executor::contracts::ModelRuntimeProtocol {
 public:
  // Recognises the invoker's kind once; reads no setting of it and calls
  // nothing on it. Throws std::invalid_argument for a null invoker.
  explicit QuorLMModelRuntime(Invoker invoker);
  ~QuorLMModelRuntime() override;

  // The caller's invoker itself.
  const Invoker& invoker() const noexcept;

  // One provider turn, on the awaiting coroutine's executor.
  //
  // `model_id` is the route the run expects ("" skips the check); `timeout`
  // bounds the whole call, the wait for the lock included, unless
  // `ownership` is active on entry (then the executor bounds the call and
  // only the final "time left" check before the provider call remains).
  //
  // Fails with std::invalid_argument for a model id that differs from the
  // invoker's or tool names that are not unique (the invoker untouched);
  // TimeoutError when the budget runs out; the provider's or the
  // projection's own error; InvokerRestoreError when restoring the invoker
  // fails after a good reply. Cancellation of the awaiting coroutine leaves
  // as cancellation, after the invoker was restored. The call owns what it
  // needs (the invoker and the lock included) from the moment `complete`
  // returns, so the runtime object may go at once and a turn that the
  // executor abandoned still restores the invoker.
  asio::awaitable<executor::contracts::ModelReplyData> complete(
      JsonList messages, std::string model_id, double timeout, std::optional<JsonList> tools,
      std::shared_ptr<const executor::contracts::ModelCallOwnership> ownership) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Projects run events for the inference library's event sinks: a JSON
// mapping to a callable (`emit`), a native `Event` to an emitter
// (`emit_async`). The sink is fixed at construction; two projectors compare
// equal when they hold the very same sink objects (copies of one projector).
class QuorLMEventProjector {
 public:
  using Callable = std::function<void(Json)>;

  explicit QuorLMEventProjector(Callable callable);
  explicit QuorLMEventProjector(std::shared_ptr<inference::EventEmitter> emitter);
  // A sink of both kinds: `emit` calls the callable, `emit_async` the emitter.
  QuorLMEventProjector(Callable callable, std::shared_ptr<inference::EventEmitter> emitter);

  // Delivers the JSON projection to the callable sink. Throws TypeError
  // "asynchronous event sink requires emit_async()" for an emitter-only sink
  // and "event sink must be callable" for no sink, before building anything;
  // the sink's own failure propagates.
  void emit(const executor::contracts::SkillRunEvent& event) const;

  // Delivers the native projection to the emitter and completes when its
  // `emit` has. The call holds the emitter and the event itself, so the
  // projector may go once emit_async has returned. Throws TypeError "asynchronous projection requires an object
  // with emit()" for a callable-only sink, TypeError for an emitter whose
  // `emit` returns no awaitable, and the timestamp conversion's error for an
  // instant out of range.
  asio::awaitable<void> emit_async(executor::contracts::SkillRunEvent event) const;

  // The two projections.
  static Json build(const executor::contracts::SkillRunEvent& event);
  static inference::Event build_native(const executor::contracts::SkillRunEvent& event);

  bool operator==(const QuorLMEventProjector& other) const noexcept;

  // Equal projectors hash alike.
  std::size_t hash() const noexcept;

 private:
  std::shared_ptr<const Callable> callable_;
  std::shared_ptr<inference::EventEmitter> emitter_;
};

}  // namespace quor_skill::adapters::quorlm

template <>
struct std::hash<quor_skill::adapters::quorlm::QuorLMEventProjector> {
  std::size_t operator()(const quor_skill::adapters::quorlm::QuorLMEventProjector& projector) const noexcept {
    return projector.hash();
  }
};
