// quor_skill/inference/events.hpp
//
// The inference library's event record and the emitter interface its event
// sinks implement.
//
//   Event event{.id = "run-1:1", .value = wire, .value_type = EventValueType::JSON,
//               .level = EventLevel::INFO, .type = "quor_skill.run_started",
//               .timestamp = utc_instant(1.5), .metadata = Json::object()};
//   co_await emitter->emit(std::move(event));
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "quor_skill/support/json.hpp"

namespace quor_skill::inference {

enum class EventValueType { JSON, TEXT };

enum class EventLevel { DEBUG, INFO, WARNING, ERROR };

struct Event {
  std::string id{};
  Json value{};
  EventValueType value_type = EventValueType::JSON;
  EventLevel level = EventLevel::INFO;
  std::string type{};
  std::chrono::sys_time<std::chrono::microseconds> timestamp{};  // UTC
  Json metadata = Json::object();

  bool operator==(const Event& other) const;
};

// A sink for native events.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // Delivers one event; failures are thrown.
  virtual asio::awaitable<void> emit(Event event) = 0;
};

}  // namespace quor_skill::inference
