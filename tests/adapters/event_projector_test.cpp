// Run events projected for the inference library's event sinks.
#include <gtest/gtest.h>

#include <cstdlib>

#include <asio/io_context.hpp>

#include "common/run_on.hpp"
#include "quor_skill/adapters/quorlm.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using executor::contracts::EventMetadata;
using executor::contracts::SkillRunEvent;
using quor_skill::testing::run_on;

// Fixed sample event, so separate calls give equal events. The fraction .25 is exact in binary,
// which allows the tests to compare the timestamp with plain equality.
SkillRunEvent event(bool with_metadata) {
  SkillRunEvent out{.request_id = "run-1",
                    .sequence = 3,
                    .type = "quor_skill.tool_result",
                    .terminal = false,
                    .value = {{"call_id", "c1"}},
                    .timestamp = 1700000000.25};
  if (with_metadata) out.metadata = EventMetadata{"corr-1", "cli", "word-count"};
  return out;
}

// Returns keys in iteration order, so the comparisons below check the order of the keys as well as
// their names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class RecordingEmitter : public inference::EventEmitter {
 public:
  std::vector<inference::Event> events;
  asio::awaitable<void> emit(inference::Event event) override {
    // Keeps each event so that the tests can count deliveries.
    events.push_back(std::move(event));
    co_return;
  }
};

TEST(EventProjector, BuildsTheSixKeyProjection) {
  const Json plain = QuorLMEventProjector::build(event(false));
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"id", "value", "value_type", "level", "type", "metadata"}));
  // The id joins the request id and the sequence number: "run-1" and 3.
  EXPECT_EQ(plain["id"], "run-1:3");
  EXPECT_EQ(plain["value_type"], "JSON");
  EXPECT_EQ(plain["level"], "INFO");
  EXPECT_EQ(plain["type"], "quor_skill.tool_result");
  EXPECT_TRUE(json_equal_strict(plain["value"], event(false).to_wire()));
  // The wire form writes the time as UTC text with six decimals, so .25 becomes .250000, while the
  // metadata keeps the number itself.
  EXPECT_EQ(plain["value"]["timestamp"], "2023-11-14T22:13:20.250000Z");
  EXPECT_EQ(keys(plain["metadata"]), (std::vector<std::string>{"source_sequence", "source_timestamp", "projection"}));
  EXPECT_EQ(plain["metadata"]["source_timestamp"], 1700000000.25) << "the raw epoch seconds";
  EXPECT_EQ(plain["metadata"]["projection"], "quor_skill.neutral.v1");

  const Json with = QuorLMEventProjector::build(event(true));
  // Event metadata comes first and the three source keys follow, so the order differs from a
  // simple append at the end.
  EXPECT_EQ(keys(with["metadata"]), (std::vector<std::string>{"correlation_id", "caller_kind", "skill_ref",
                                                              "source_sequence", "source_timestamp", "projection"}));
  EXPECT_EQ(keys(with["value"]["metadata"]), (std::vector<std::string>{"correlation_id", "caller_kind", "skill_ref"}));

  Json again = QuorLMEventProjector::build(event(true));
  // Changing one projection and then building another shows that build() hands out no shared
  // state: neither the earlier result nor a later one sees the edits.
  again["metadata"]["source_sequence"] = 99;
  again["value"]["type"] = "changed";
  EXPECT_TRUE(json_equal_strict(with, QuorLMEventProjector::build(event(true)))) << "independent projections";
  EXPECT_EQ(with["value"]["type"], "quor_skill.tool_result");
}

TEST(EventProjector, DeliversToTheKindOfSinkItHas) {
  asio::io_context io;
  std::vector<Json> received;
  auto emitter = std::make_shared<RecordingEmitter>();
  // The lambda holds received by reference, so the vector must outlive the projectors.
  const QuorLMEventProjector callable([&received](Json value) { received.push_back(std::move(value)); });
  const QuorLMEventProjector emitting(emitter);
  const QuorLMEventProjector both([&received](Json value) { received.push_back(std::move(value)); }, emitter);

  callable.emit(event(false));
  both.emit(event(false));
  // One delivery came from callable and one from both; the emitter is not reached by emit().
  EXPECT_EQ(received.size(), 2u);
  run_on(io, emitting.emit_async(event(true)));
  run_on(io, both.emit_async(event(true)));
  EXPECT_EQ(emitter->events.size(), 2u);
  EXPECT_EQ(received.size(), 2u) << "emit_async never calls the callable";

  try {
    emitting.emit(event(false));
    // Reached only if nothing was thrown. It records a failure and lets the test go on.
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "asynchronous event sink requires emit_async()");
  }
  try {
    run_on(io, callable.emit_async(event(false)));
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "asynchronous projection requires an object with emit()");
  }
  try {
    // Construction and emit() are both inside the try, so the test accepts the error from either.
    QuorLMEventProjector(QuorLMEventProjector::Callable()).emit(event(false));
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "event sink must be callable");
  }

  // An emitter whose emit() gives nothing to await fails like any emitter.
  class NoAwaitableEmitter : public inference::EventEmitter {
   public:
    // Not a coroutine: it returns a default-constructed awaitable with nothing behind it, unlike
    // RecordingEmitter, whose co_return makes a real one.
    asio::awaitable<void> emit(inference::Event) override { return {}; }
  };
  const QuorLMEventProjector broken(std::make_shared<NoAwaitableEmitter>());
  EXPECT_THROW(run_on(io, broken.emit_async(event(true))), TypeError);

  const QuorLMEventProjector copy = emitting;
  // A copy shares the same emitter and so compares and hashes equal. Two projectors with different
  // emitter objects are unequal even though the emitter type is the same.
  EXPECT_EQ(copy, emitting);
  EXPECT_EQ(std::hash<QuorLMEventProjector>()(copy), std::hash<QuorLMEventProjector>()(emitting));
  EXPECT_FALSE(QuorLMEventProjector(emitter) == QuorLMEventProjector(std::make_shared<RecordingEmitter>()));
}

TEST(EventProjector, NativeEventsCarryUtcTimeWhateverTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied into a string at once, because the setenv call below may invalidate the pointer from
  // getenv.
  const std::string saved_tz = saved != nullptr ? saved : "";
  ::setenv("TZ", "Asia/Kathmandu", 1);
  ::tzset();
  // Built while the local zone is 5 hours 45 minutes ahead of UTC, so a conversion through local
  // time would shift the result by 20700 seconds.
  const inference::Event native = QuorLMEventProjector::build_native(event(true));
  // An unset variable and an empty one are different states, so each is restored in its own way.
  if (saved != nullptr) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Microseconds since the epoch: 1700000000.25 times 1000000.
  EXPECT_EQ(native.timestamp.time_since_epoch().count(), 1700000000250000);
  EXPECT_EQ(native.id, "run-1:3");
  EXPECT_EQ(native.value_type, inference::EventValueType::JSON);
  EXPECT_EQ(native.level, inference::EventLevel::INFO);
  EXPECT_TRUE(json_equal_strict(native.metadata, QuorLMEventProjector::build(event(true))["metadata"]));

  SkillRunEvent far = event(false);
  // Far more seconds than a 64-bit microsecond count can hold, so the conversion has to refuse it.
  far.timestamp = 1e300;
  EXPECT_THROW(QuorLMEventProjector::build_native(far), std::overflow_error);
}

}  // namespace
}  // namespace quor_skill::adapters::quorlm
