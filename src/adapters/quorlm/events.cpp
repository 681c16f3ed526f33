/*
 * Turns run events into one of two shapes and hands them to a sink: a JSON mapping that emit
 * passes to a plain callable, or the inference library's own event that emit_async sends through
 * an emitter and awaits. Both shapes carry the event's wire form as their value and share one
 * metadata builder. The sinks sit behind shared pointers, and equality and hash go by those
 * pointers.
 */
#include <utility>

#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/support/errors.hpp"
#include "support/iso_time.hpp"
#include "quor_skill/support/numeric.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using executor::contracts::SkillRunEvent;

constexpr const char* PROJECTION_TAG = "quor_skill.neutral.v1";
constexpr const char* NEEDS_EMIT_ASYNC = "asynchronous event sink requires emit_async()";
constexpr const char* NOT_CALLABLE = "event sink must be callable";
constexpr const char* NEEDS_EMITTER = "asynchronous projection requires an object with emit()";
constexpr const char* EMIT_NOT_AWAITABLE = "the emitter's emit() returned no awaitable";

// The wire form's event metadata (when it has any), then the source's
// sequence and raw time and the projection tag.
Json projection_metadata(const Json& wire, const SkillRunEvent& event) {
  // Starts from the wire's own metadata and writes the three projection keys last, so they replace
  // members of the same name; metadata that is absent or not an object counts as empty.
  Json metadata = Json::object();
  if (const auto found = wire.find("metadata"); found != wire.end() && found->is_object()) {
    for (const auto& [key, value] : found->items()) metadata[key] = value;
  }
  metadata["source_sequence"] = event.sequence;
  metadata["source_timestamp"] = event.timestamp;
  metadata["projection"] = PROJECTION_TAG;
  return metadata;
}

}  // namespace

QuorLMEventProjector::QuorLMEventProjector(Callable callable)
    : QuorLMEventProjector(std::move(callable), nullptr) {}

QuorLMEventProjector::QuorLMEventProjector(std::shared_ptr<inference::EventEmitter> emitter)
    : QuorLMEventProjector(Callable(), std::move(emitter)) {}

// An empty callable becomes a null pointer, which is what emit tests. Each construction allocates
// anew, so two projectors built from the same function compare unequal.
QuorLMEventProjector::QuorLMEventProjector(Callable callable, std::shared_ptr<inference::EventEmitter> emitter)
    : callable_(callable ? std::make_shared<const Callable>(std::move(callable)) : nullptr),
      emitter_(std::move(emitter)) {}

Json QuorLMEventProjector::build(const SkillRunEvent& event) {
  Json wire = event.to_wire();
  // Must come before the wire is moved into the output, since it reads the wire's metadata.
  Json metadata = projection_metadata(wire, event);
  Json out = Json::object();
  out["id"] = event.event_id();
  out["value"] = std::move(wire);
  out["value_type"] = "JSON";
  out["level"] = "INFO";
  out["type"] = event.type;
  out["metadata"] = std::move(metadata);
  return out;
}

inference::Event QuorLMEventProjector::build_native(const SkillRunEvent& event) {
  Json wire = event.to_wire();
  // The timestamp is converted to an instant here, while the metadata keeps the raw value.
  inference::Event native{.id = event.event_id(),
                          .value_type = inference::EventValueType::JSON,
                          .level = inference::EventLevel::INFO,
                          .type = event.type,
                          .timestamp = utc_instant(event.timestamp)};
  native.metadata = projection_metadata(wire, event);
  native.value = std::move(wire);
  return native;
}

// A callable wins when both sinks are set; an emitter alone is refused because its delivery has to
// be awaited.
void QuorLMEventProjector::emit(const SkillRunEvent& event) const {
  if (callable_) {
    (*callable_)(build(event));
    return;
  }
  if (emitter_) throw TypeError(NEEDS_EMIT_ASYNC);
  throw TypeError(NOT_CALLABLE);
}

namespace {

// Owns the emitter and the event, so the projector may go once emit_async
// has returned.
asio::awaitable<void> deliver_native(std::shared_ptr<inference::EventEmitter> emitter, SkillRunEvent event) {
  if (!emitter) throw TypeError(NEEDS_EMITTER);
  inference::Event native = QuorLMEventProjector::build_native(event);
  auto delivery = emitter->emit(std::move(native));
  if (!delivery.valid()) throw TypeError(EMIT_NOT_AWAITABLE);
  co_await std::move(delivery);
}

}  // namespace

// Not a coroutine itself: it copies the emitter pointer and moves the event into deliver_native's
// frame. A missing emitter therefore throws when the result is awaited, not at this call.
asio::awaitable<void> QuorLMEventProjector::emit_async(SkillRunEvent event) const {
  return deliver_native(emitter_, std::move(event));
}

bool QuorLMEventProjector::operator==(const QuorLMEventProjector& other) const noexcept {
  return callable_ == other.callable_ && emitter_ == other.emitter_;
}

std::size_t QuorLMEventProjector::hash() const noexcept {
  const std::size_t callable = std::hash<const void*>()(callable_.get());
  return hash_combine(callable, std::hash<const void*>()(emitter_.get()));
}

}  // namespace quor_skill::adapters::quorlm
