/*
 * Pins down the value records, wire forms, cancellation wrappers and runtime interfaces of the
 * executor contracts. Record tests build a value with designated initialisers, convert it with
 * to_wire or detail::thaw_json and mostly compare the dumped text, so a changed key order, number
 * kind or null shows up as a text difference. Coroutine tests drive a local io_context, in most
 * cases through run_on_loop, which hands an exception from the coroutine back to the test. The
 * tests share just two numeric constants, so they do not depend on the order in which they run.
 */
#include "quor_skill/executor/contracts.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quor_skill/executor.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::contracts {
namespace {

// Order- and kind-sensitive: 5 and 5.0 differ, and so do {"a","b"} and {"b","a"}.
std::string text_of(const Json& value) { return value.dump(); }

// NaN is unequal to itself, so EXPECT_EQ on the number would fail even for a correct value; the
// tests look at it with std::isnan or through a dumped text.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Defaults

TEST(RunLimitsTest, DefaultsAreTheDocumentedBudgets) {
  // The two seconds values can be compared exactly because 120.0 and 2.0 have exact binary forms.
  // Other tests compare against RunLimits{} and would follow a changed default, so the numbers are
  // held in place here.
  RunLimits limits;
  EXPECT_EQ(limits.max_turns, 8);
  EXPECT_EQ(limits.max_tool_calls, 16);
  EXPECT_EQ(limits.timeout_seconds, 120.0);
  EXPECT_EQ(limits.max_output_bytes, 100000);
  EXPECT_EQ(limits.cleanup_seconds, 2.0);
}

TEST(WorkspacePolicyTest, RequestDefaultHasTheSevenKeysInOrderWithTheirKinds) {
  // Just the four members named here are set, so each check below reads a default member
  // initialiser.
  SkillRunRequestData request{.request_id = "r", .query = "q", .skill_ref = "s", .allowed_tools = {}};
  // The dump also fixes key order and number kind: 20 in place of 20.0 would fail here, although
  // the two compare equal as JSON numbers.
  EXPECT_EQ(text_of(request.workspace_policy),
            R"({"max_files":100,"max_total_bytes":10000000,"max_file_bytes":1000000,)"
            R"("command_timeout_seconds":20.0,"max_command_output_bytes":100000,)"
            R"("environment_allowlist":[],"network_access":false})");
  EXPECT_EQ(request.limits, RunLimits{});
  EXPECT_FALSE(request.metadata.has_value());
  EXPECT_EQ(request.instructions, "");
  EXPECT_EQ(request.model_id, "");
}

TEST(WorkspacePolicyTest, EveryDefaultIsAFreshCopy) {
  // One edit goes to a nested array and one to a top-level number, so neither depth may be shared
  // with the value that the next call returns.
  Json first = default_workspace_policy();
  first["environment_allowlist"].push_back("PATH");
  first["max_files"] = 1;
  EXPECT_TRUE(default_workspace_policy()["environment_allowlist"].empty());
  EXPECT_EQ(default_workspace_policy()["max_files"], 100);

  // The same rule one level up: two requests that took their policy from the default initialiser
  // must not share the nested list, or a name allowed for one request would appear in the other.
  SkillRunRequestData a{.request_id = "a", .query = "q", .skill_ref = "s", .allowed_tools = {}};
  SkillRunRequestData b{.request_id = "b", .query = "q", .skill_ref = "s", .allowed_tools = {}};
  a.workspace_policy["environment_allowlist"].push_back("HOME");
  EXPECT_TRUE(b.workspace_policy["environment_allowlist"].empty());
}

// ---------------------------------------------------------------------------
// Statuses and derived properties

TEST(TerminalStatusTest, TextsAndLookupFollowTheDeclarationOrder) {
  struct Case {
    TerminalStatus status;
    std::string_view text;
  };
  const Case cases[] = {
      {TerminalStatus::SUCCEEDED, "succeeded"},   {TerminalStatus::POLICY_DENIED, "policy_denied"},
      {TerminalStatus::MODEL_ERROR, "model_error"}, {TerminalStatus::TOOL_ERROR, "tool_error"},
      {TerminalStatus::TIMEOUT, "timeout"},       {TerminalStatus::CANCELLED, "cancelled"},
      {TerminalStatus::FAILED, "failed"},
  };
  // Each row is read in both directions: the status must give the text, and that text must give
  // the same status back.
  for (const Case& c : cases) {
    EXPECT_EQ(to_text(c.status), c.text);
    EXPECT_EQ(terminal_status_from_text(c.text), c.status) << c.text;
  }
  // The lookup is an exact match. Upper case, a trailing space, the empty text and an unknown word
  // give no status at all instead of falling back to FAILED.
  for (std::string_view other : {"TIMEOUT", "", "succeeded ", "error"}) {
    EXPECT_FALSE(terminal_status_from_text(other).has_value()) << other;
  }
}

TEST(SkillRunResultTest, SucceededOnlyForTheSucceededStatus) {
  // The statuses are listed by hand, so a new enum value is not covered until it is added to this
  // list as well.
  for (TerminalStatus status :
       {TerminalStatus::SUCCEEDED, TerminalStatus::POLICY_DENIED, TerminalStatus::MODEL_ERROR,
        TerminalStatus::TOOL_ERROR, TerminalStatus::TIMEOUT, TerminalStatus::CANCELLED,
        TerminalStatus::FAILED}) {
    SkillRunResult result{.request_id = "r", .status = status, .output_text = std::nullopt};
    EXPECT_EQ(result.succeeded(), status == TerminalStatus::SUCCEEDED) << to_text(status);
  }
}

TEST(SkillRunEventTest, EventIdJoinsRequestIdAndSequence) {
  SkillRunEvent event{.request_id = "run-1", .sequence = 12, .type = "t", .terminal = false,
                      .value = Json::object(), .timestamp = 0.0};
  EXPECT_EQ(event.event_id(), "run-1:12");
  // The id is worked out at the time of the call, so changing sequence afterwards changes it. The
  // number is written as it stands, with no range check: -3 gives "run-1:-3".
  event.sequence = -3;
  EXPECT_EQ(event.event_id(), "run-1:-3");
}

TEST(ModelReplyDataTest, IsEmptyOnlyWithoutTextAndWithoutCalls) {
  const ToolCallData call{.call_id = "c", .capability_id = "cap", .name = "n"};
  struct Case {
    ModelReplyData reply;
    bool empty;
    const char* why;
  };
  // The table crosses text with calls. Both sides have to be missing for a reply to count as
  // empty, so one call is enough to make a reply with empty text non-empty, and a single space
  // counts as text because nothing is trimmed.
  const Case cases[] = {
      {ModelReplyData{}, true, "nothing at all"},
      {ModelReplyData{.text = ""}, true, "empty text counts as none"},
      {ModelReplyData{.text = " "}, false, "whitespace is still text"},
      {ModelReplyData{.tool_calls = {call}}, false, "a call without text"},
      {ModelReplyData{.text = "", .tool_calls = {call}}, false, "empty text with a call"},
      {ModelReplyData{.text = "done"}, false, "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply.is_empty(), c.empty) << c.why;
}

// ---------------------------------------------------------------------------
// Values are detached, copies are complete, equality ignores member order

TEST(ToolReceiptDataTest, CopyWithNewOutputHoldsItsOwnOutput) {
  ToolReceiptData receipt{.request_id = "r", .call_id = "c", .capability_id = "cap", .name = "n",
                          .success = true, .output = {{"a", 1}}};
  // An object inside an array, so that the edits below reach two levels: push_back changes the
  // outer array and [1]["b"] the inner object.
  Json replacement = Json::array({1, Json::object({{"b", 2}})});
  ToolReceiptData copy = receipt;
  copy.output = replacement;
  // Both edits come after the assignment, so a copy that still pointed into replacement would show
  // the 3 or the 99 in the checks below.
  replacement.push_back(3);
  replacement[1]["b"] = 99;

  EXPECT_EQ(text_of(copy.output), R"([1,{"b":2}])");
  EXPECT_EQ(text_of(receipt.output), R"({"a":1})");
  EXPECT_EQ(text_of(copy.to_wire()["output"]), R"([1,{"b":2}])");
  // The copy started as the receipt and had its output replaced, so this check also shows that
  // output takes part in equality.
  EXPECT_NE(copy, receipt);
}

TEST(RecordEqualityTest, JsonFieldsIgnoreMemberOrderButNotKinds) {
  ToolCallData a{.call_id = "c", .capability_id = "cap", .name = "n",
                 .arguments = Json::parse(R"({"x":1,"y":[true]})")};
  ToolCallData b = a;
  // The same members in swapped order: the dumps of the two values differ, yet the records must
  // compare equal.
  b.arguments = Json::parse(R"({"y":[true],"x":1})");
  EXPECT_EQ(a, b);
  b.arguments = Json::parse(R"({"y":[1],"x":1})");
  EXPECT_NE(a, b) << "true never equals 1 in a record";
  // Starting again from a leaves turn as the single difference for the next check.
  b = a;
  b.turn = 1;
  EXPECT_NE(a, b);

  SkillError e1{"code", "message"};
  // Writes out the two members that e1 leaves to their defaults, so the equality below fixes those
  // defaults as not retryable and an empty object.
  SkillError e2{"code", "message", false, Json::object()};
  EXPECT_EQ(e1, e2);
  e2.details["k"] = "v";
  EXPECT_NE(e1, e2);
}

// ---------------------------------------------------------------------------
// Wire forms

TEST(WireFormTest, KeysValuesAndAbsentVersusNull) {
  const SkillError error{.code = "tool_failed", .message = "boom", .retryable = true,
                         .details = {{"path", "a.txt"}, {"sizes", {1, 2}}}};
  const ToolCallData call{.call_id = "c1", .capability_id = "workspace.read", .name = "read",
                          .arguments = {{"path", "a.txt"}}, .request_id = "run-1", .turn = 2};
  const ToolReceiptData ok{.request_id = "run-1", .call_id = "c1", .capability_id = "workspace.read",
                           .name = "read", .success = true, .output = {{"text", "hi"}},
                           .duration_ms = 12.3456, .provenance = {{"sha256", "ab"}}};
  // Starts as a copy of ok, so the two receipts differ just in the four fields set here.
  // with_metadata is derived from bare in the same way.
  ToolReceiptData failed = ok;
  failed.success = false;
  failed.output = nullptr;
  failed.error = error;
  failed.duration_ms = 0.0;
  const EventMetadata metadata{.correlation_id = "corr", .caller_kind = "cli", .skill_ref = "demo"};
  const SkillRunEvent bare{.request_id = "run-1", .sequence = 3, .type = "quor_skill.tool_call",
                           .terminal = false, .value = {{"call_id", "c1"}}, .timestamp = 0.0};
  SkillRunEvent with_metadata = bare;
  with_metadata.metadata = metadata;
  with_metadata.timestamp = 0.5;
  // Leaves the lists, counters and error at their defaults, to show that to_wire still writes each
  // of those keys, with [], zero or null.
  const SkillRunResult empty{.request_id = "run-1", .status = TerminalStatus::FAILED,
                             .output_text = std::nullopt};
  // Carries an error together with SUCCEEDED, since to_wire writes the fields as they are held and
  // does not check that they agree. The evidence pair skill_ref and demo comes out as an object
  // with the keys kind and value, and 0.1875 ms is written as 0.188.
  const SkillRunResult full{.request_id = "run-1", .status = TerminalStatus::SUCCEEDED,
                            .output_text = "done", .tool_receipts = {ok},
                            .artifacts = {Json{{"a", Json::array({1})}}},
                            .evidence = {{"skill_ref", "demo"}}, .turns_used = 2,
                            .tool_calls_made = 1, .elapsed_ms = 0.1875, .error = error};

  // These two texts are kept apart because they recur inside larger ones: the error in the failed
  // receipt and in the full result, the receipt in the full result's tool_receipts. A change to
  // either nested form therefore shows in several cases at once.
  const std::string error_wire =
      R"({"code":"tool_failed","message":"boom","retryable":true,"details":{"path":"a.txt","sizes":[1,2]}})";
  const std::string ok_wire =
      R"({"request_id":"run-1","call_id":"c1","capability_id":"workspace.read","name":"read",)"
      R"("success":true,"output":{"text":"hi"},"error":null,"duration_ms":12.346,)"
      R"("output_truncated":false,"provenance":{"sha256":"ab"}})";
  struct Case {
    const char* why;
    Json wire;
    std::string expected;
  };
  // The wire forms are computed while the table is being built, so a to_wire that throws ends the
  // test before the first comparison.
  const Case cases[] = {
      {"error: four keys, details thawed", error.to_wire(), error_wire},
      {"call: request identity and turn first", call.to_wire(),
       R"({"request_id":"run-1","turn":2,"call_id":"c1","capability_id":"workspace.read",)"
       R"("name":"read","arguments":{"path":"a.txt"}})"},
      {"receipt without error: error is null", ok.to_wire(), ok_wire},
      {"receipt with error: error is its wire form, absent output null", failed.to_wire(),
       R"({"request_id":"run-1","call_id":"c1","capability_id":"workspace.read","name":"read",)"
       R"("success":false,"output":null,"error":)" +
           error_wire +
           R"(,"duration_ms":0.0,"output_truncated":false,"provenance":{"sha256":"ab"}})"},
      {"event without metadata: eight keys, no metadata key", bare.to_wire(),
       R"({"contract_version":"1.0","event_id":"run-1:3","request_id":"run-1","sequence":3,)"
       R"("timestamp":"1970-01-01T00:00:00Z","type":"quor_skill.tool_call","terminal":false,)"
       R"("value":{"call_id":"c1"}})"},
      {"event with metadata: nine keys, metadata last", with_metadata.to_wire(),
       R"({"contract_version":"1.0","event_id":"run-1:3","request_id":"run-1","sequence":3,)"
       R"("timestamp":"1970-01-01T00:00:00.500000Z","type":"quor_skill.tool_call",)"
       R"("terminal":false,"value":{"call_id":"c1"},)"
       R"("metadata":{"correlation_id":"corr","caller_kind":"cli","skill_ref":"demo"}})"},
      {"empty result: three empty lists, usage present, nulls", empty.to_wire(),
       R"({"contract_version":"1.0","request_id":"run-1","status":"failed","output_text":null,)"
       R"("tool_receipts":[],"artifacts":[],"evidence":[],)"
       R"("usage":{"turns":0,"tool_calls":0,"elapsed_ms":0.0},"error":null})"},
      {"full result: nested wire forms, status text, rounded usage", full.to_wire(),
       R"({"contract_version":"1.0","request_id":"run-1","status":"succeeded",)"
       R"("output_text":"done","tool_receipts":[)" +
           ok_wire +
           R"(],"artifacts":[{"a":[1]}],"evidence":[{"kind":"skill_ref","value":"demo"}],)"
           R"("usage":{"turns":2,"tool_calls":1,"elapsed_ms":0.188},"error":)" +
           error_wire + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.wire), c.expected) << c.why;
}

TEST(WireFormTest, DurationsRoundHalfEvenToThreeDecimals) {
  struct Case {
    double ms;
    double wire;
    const char* why;
  };
  // 0.0625 and 0.1875 are exact in binary, so they are true ties between two three-decimal values.
  // 0.0625 lies between 0.062 and 0.063 and goes to the even 2; 0.1875 lies between 0.187 and
  // 0.188 and goes to the even 8. Rounding halves up would give 0.063 for the first, so that case
  // tells the two rules apart.
  const Case cases[] = {
      {0.0625, 0.062, "exact tie goes to the even digit"},
      {0.1875, 0.188, "exact tie goes to the even digit upwards"},
      {12.3456, 12.346, "ordinary rounding"},
      {5.0, 5.0, "a whole number stays itself"},
  };
  for (const Case& c : cases) {
    // The same number goes through a receipt's duration_ms and a result's elapsed_ms, because both
    // have to round alike.
    ToolReceiptData receipt{.request_id = "r", .call_id = "c", .capability_id = "cap", .name = "n",
                            .duration_ms = c.ms};
    SkillRunResult result{.request_id = "r", .status = TerminalStatus::SUCCEEDED,
                          .output_text = "", .elapsed_ms = c.ms};
    // An exact comparison: the rounded number has to be the very double that the literal 0.062
    // stands for, not a neighbour one bit away.
    EXPECT_EQ(receipt.to_wire()["duration_ms"].get<double>(), c.wire) << c.why;
    EXPECT_EQ(result.to_wire()["usage"]["elapsed_ms"].get<double>(), c.wire) << c.why;
  }
}

TEST(WireFormTest, TimestampsAreIsoUtcAndUnwritableOnesThrow) {
  // The timestamp counts seconds from the start of 1970 in UTC. A whole second is written without
  // a fraction, while 0.5 gets six digits.
  SkillRunEvent event{.request_id = "r", .sequence = 1, .type = "t", .terminal = true,
                      .value = nullptr, .timestamp = 0.0};
  EXPECT_EQ(event.to_wire()["timestamp"], "1970-01-01T00:00:00Z");
  event.timestamp = 0.5;
  EXPECT_EQ(event.to_wire()["timestamp"], "1970-01-01T00:00:00.500000Z");
  // NaN names no point in time, so to_wire throws here, whereas a NaN inside value is written as
  // null.
  event.timestamp = NaN;
  EXPECT_THROW(event.to_wire(), std::invalid_argument);
}

TEST(WireFormTest, NonFiniteAndBinaryLeavesBecomeNullWhileTheRecordKeepsThem) {
  Json value = {{"nan", NaN}, {"inf", -INF}, {"bytes", Json::binary({1, 2})},
                {"neg_zero", -0.0}, {"list", {1.5, NaN}}};
  SkillRunEvent event{.request_id = "r", .sequence = 1, .type = "t", .terminal = false,
                      .value = value, .timestamp = 0.0};
  // The conversion works on a copy, so the checks on event.value further down still find the
  // original NaN and bytes.
  Json wire = event.to_wire()["value"];
  EXPECT_EQ(text_of(wire), R"({"nan":null,"inf":null,"bytes":null,"neg_zero":-0.0,"list":[1.5,null]})");
  // Equality cannot see a lost sign because -0.0 == 0.0, so the sign bit itself is read.
  EXPECT_TRUE(std::signbit(wire["neg_zero"].get<double>()));
  EXPECT_TRUE(std::isnan(event.value["nan"].get<double>()));
  EXPECT_TRUE(event.value["bytes"].is_binary());
}

TEST(WireFormTest, WireFormsAreFreshCopies) {
  SkillRunResult result{.request_id = "r", .status = TerminalStatus::TOOL_ERROR,
                        .output_text = std::nullopt,
                        .tool_receipts = {{.request_id = "r", .call_id = "c", .capability_id = "cap",
                                           .name = "n", .output = {{"k", {1}}}}}};
  // One nested list and one nested number are changed in the returned value. The record and a
  // second wire form are read afterwards and must show neither the added 2 nor the 7.
  Json wire = result.to_wire();
  wire["tool_receipts"][0]["output"]["k"].push_back(2);
  wire["usage"]["turns"] = 7;
  EXPECT_EQ(text_of(result.tool_receipts[0].output), R"({"k":[1]})");
  // A copied result must give the same text as its source, so copying may not lose a field that
  // reaches the wire.
  EXPECT_EQ(text_of(result.to_wire()), text_of(SkillRunResult(result).to_wire()));
  EXPECT_EQ(result.to_wire()["usage"]["turns"], 0);
}

TEST(ThawJsonTest, KeepsJsonLeavesWithTheirKindsAndNullsTheRest) {
  struct Case {
    Json value;
    std::string expected;  // dump of the thawed value: kinds show (5 vs 5.0)
    const char* why;
  };
  // Kinds matter as much as values here: true must not turn into 1, nor 5.0 into 5. The largest
  // unsigned value, 18446744073709551615, does not fit a signed 64-bit integer and has no exact
  // double, so a detour through either type would change its digits.
  const Case cases[] = {
      {nullptr, "null", "null stays null"},
      {true, "true", "a boolean stays a boolean, never 1"},
      {false, "false", "false stays false, never 0"},
      {0, "0", "an integer stays an integer"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "an unsigned integer keeps its value"},
      {5.0, "5.0", "an integral float stays a float"},
      {"", "\"\"", "the empty text stays itself"},
      {NaN, "null", "NaN becomes null"},
      {INF, "null", "an infinity becomes null"},
      {Json::binary({0xff}), "null", "bytes become null"},
      {Json::object(), "{}", "an empty object stays an empty object"},
      {Json::array(), "[]", "an empty array stays an empty array"},
      {Json::parse(R"({"b":{"y":[1,{"z":null}]},"a":2})"), R"({"b":{"y":[1,{"z":null}]},"a":2})",
       "nested containers keep their member order"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(detail::thaw_json(c.value)), c.expected) << c.why;
}

TEST(ThawJsonTest, DeepValuesDoNotExhaustTheStack) {
  Json deep = 1;
  const int depth = 200000;
  // Builds the nesting from the inside out. Each turn moves the value so far into a new
  // one-element array, so no level is copied and the work stays proportional to the depth.
  for (int i = 0; i < depth; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  // A thaw that called itself once per level would need 200000 nested frames here, so it has to
  // keep its pending work off the call stack.
  Json thawed = detail::thaw_json(deep);
  // Walks down by pointer instead of dumping, because dump recurses per level and could exhaust
  // the stack itself.
  const Json* cursor = &thawed;
  int levels = 0;
  // Stops at the innermost 1, which is not an array, so levels ends up as the number of arrays
  // around it.
  while (cursor->is_array()) {
    cursor = &(*cursor)[0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(*cursor, 1);
}

// ---------------------------------------------------------------------------
// Cancellation token view and tool context

// Runs `body` to completion on a fresh io_context.
template <typename Body>
void run_on_loop(Body body) {
  // body stays in this frame until run has returned, and the coroutine depends on that: a
  // coroutine made from a capturing lambda reads its captures through the closure object and does
  // not copy them into its own frame.
  asio::io_context io;
  // An exception that leaves the coroutine arrives at the completion handler as a pointer. Keeping
  // it and rethrowing it after run makes it surface in the calling test; ignoring it would let a
  // failed body look like a finished one.
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(CancellationTokenViewTest, FollowsItsTokenWhenSetLaterAndWaitedOn) {
  auto event = std::make_shared<AsyncEvent>();
  // The view sees the event through its token, while the test keeps the event itself and can set
  // it without going through the view.
  auto view = std::make_shared<CancellationTokenView>(as_cancellation_token(event));
  std::vector<std::string> steps;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The order of the steps does not depend on which coroutine gets ahead: the setter records
    // "unset" before it sets the event, and wait cannot finish earlier because nothing else sets
    // it.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          steps.push_back(view->is_set() ? "set" : "unset");
          event->set();
          co_return;
        },
        asio::detached);
    // The result of wait and the state after it go into the same vector as the setter's entry, so
    // one comparison checks the values and their order.
    bool result = co_await view->wait();
    steps.push_back(result ? "woke:true" : "woke:false");
    steps.push_back(view->is_set() ? "set" : "unset");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"unset", "woke:true", "set"}));
}

TEST(CancellationTokenViewTest, CancellingAWaitThroughTheViewAbortsItAndLeavesTheTokenUnset) {
  // The executor races the token against each child and cancels the losing
  // waiter; that cancellation must reach the event underneath.
  asio::io_context io;
  auto event = std::make_shared<AsyncEvent>();
  auto view = std::make_shared<CancellationTokenView>(as_cancellation_token(event));
  asio::cancellation_signal signal;
  std::string outcome;
  // The slot bound to the completion handler links signal to this coroutine, so an emit reaches
  // the operation in which it is currently suspended.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An aborted wait leaves co_await as a system_error carrying operation_aborted. Turning
        // each way out into a text lets the test tell an abort from a normal wake-up and from
        // another error.
        try {
          co_await view->wait();
          outcome = "woke";
        } catch (const asio::system_error& e) {
          outcome = e.code() == asio::error::operation_aborted ? "aborted" : "error";
        }
      },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  // poll returns once no handler is ready, which leaves the coroutine suspended inside wait. The
  // signal has to come after that, when there is a wait to cancel.
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  // Drives the coroutine from the emitted abort through its catch block to its end, so outcome is
  // settled before it is read.
  io.run();
  EXPECT_EQ(outcome, "aborted");
  // Dropping one waiter is not a cancellation of the run, so others that hold the token must still
  // see it unset.
  EXPECT_FALSE(view->is_set());
}

TEST(ToolContextTest, WrapsARawTokenOnceAndKeepsAGivenView) {
  auto event = std::make_shared<AsyncEvent>();
  auto token = as_cancellation_token(event);
  const Json policy = default_workspace_policy();

  // With no token given the context holds a null pointer, not a view that is never set, so code
  // that takes a context has to test the pointer before using it.
  ToolContext none("r", policy, 1.0);
  EXPECT_EQ(none.cancellation_token, nullptr);
  EXPECT_EQ(none.run_owner, nullptr);

  ToolContext raw("r", policy, 1.0, token);
  ASSERT_NE(raw.cancellation_token, nullptr);
  // The addresses are compared as void*: the context must hold an object of its own, not the one
  // the caller passed.
  EXPECT_NE(static_cast<void*>(raw.cancellation_token.get()), static_cast<void*>(token.get()));
  EXPECT_FALSE(raw.cancellation_token->is_set());
  // The event is set after raw was built and seen unset, so the next check shows that the view
  // reads the token's current state and took no snapshot of it.
  event->set();
  EXPECT_TRUE(raw.cancellation_token->is_set()) << "the view follows the caller's token";

  // Context equality looks at the view's address. raw and from_view share one view and are equal,
  // while rewrapped below gets a second view over the same token and differs, even though both
  // report the same state.
  ToolContext from_view("r", policy, 1.0, raw.cancellation_token);
  EXPECT_EQ(from_view.cancellation_token, raw.cancellation_token) << "a view is never wrapped twice";
  EXPECT_EQ(from_view, raw);

  ToolContext rewrapped("r", policy, 1.0, token);
  EXPECT_NE(rewrapped, raw) << "a new view over the same token is a different authority";
}

TEST(ToolContextTest, RunOwnerComparesByIdentity) {
  // The owner counts as an address, not as a value. Each make_shared<char>() holds a zero
  // character, so comparing contents would wrongly make a and c equal.
  RunOwner owner = std::make_shared<char>();
  ToolContext a("r", Json::object(), 2.5, nullptr, owner);
  ToolContext b("r", Json::object(), 2.5, nullptr, owner);
  ToolContext c("r", Json::object(), 2.5, nullptr, std::make_shared<char>());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(CancellationTokenViewTest, RefusesANullToken) {
  // A null token is refused while the wrapper is being made, so the mistake shows there and not at
  // the first is_set or wait.
  EXPECT_THROW(CancellationTokenView(nullptr), std::invalid_argument);
  EXPECT_THROW(as_cancellation_token(nullptr), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Interfaces and model-call ownership

class OnlyExecutes : public ToolRuntimeProtocol {
 public:
  // The single override; the other operations used by the test come from the base class. The
  // arguments are taken by value, so the coroutine frame owns them for as long as it runs.
  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) override {
    co_return ToolReceiptData{.request_id = context.request_id, .call_id = call.call_id,
                              .capability_id = call.capability_id, .name = call.name,
                              .success = true};
  }
};

TEST(ToolRuntimeProtocolTest, UndefinedOperationsOfferNothing) {
  OnlyExecutes runtime;
  ToolCallData call{.call_id = "c", .capability_id = "cap", .name = "n"};
  // The base class answers these three with nothing found, an empty object and no identity, and
  // does not throw, so a runtime can get by with execute alone.
  EXPECT_FALSE(runtime.capability("cap").has_value());
  EXPECT_EQ(text_of(runtime.schemas({"cap"})), "{}");
  EXPECT_FALSE(runtime.idempotency_identity(call).has_value())
      << "calls fall back to canonical-argument identity";
  bool cleaned = false;
  ToolReceiptData receipt;
  run_on_loop([&]() -> asio::awaitable<void> {
    receipt = co_await runtime.execute(call, ToolContext("run-1", Json::object(), 1.0));
    // The inherited cleanup must complete when awaited, even with a null second argument. cleaned
    // is set after it, so the flag proves that it returned.
    co_await runtime.cleanup("run-1", nullptr);
    cleaned = true;
  });
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(receipt.request_id, "run-1");
}

class OwnershipProbe : public ModelRuntimeProtocol {
 public:
  // One entry per complete call, in call order.
  std::vector<bool> seen;
  asio::awaitable<ModelReplyData> complete(JsonList, std::string, double, std::optional<JsonList>,
                                           std::shared_ptr<const ModelCallOwnership> ownership) override {
    // The marker is examined inside the running call and the answer is not kept for the next one,
    // so a revoke between two calls shows up in the second.
    seen.push_back(owns_call_time(ownership));
    co_return ModelReplyData{.text = "ok"};
  }
};

TEST(ModelCallOwnershipTest, RuntimeSeesOwnershipOnlyWhileActive) {
  OwnershipProbe model;
  auto ownership = std::make_shared<ModelCallOwnership>();
  run_on_loop([&]() -> asio::awaitable<void> {
    const JsonList no_messages;
    // The three calls pass no marker, an active marker and the same marker after its revocation,
    // which gives false, true, false.
    co_await model.complete(no_messages, "m", 1.0, std::nullopt, nullptr);
    co_await model.complete(no_messages, "m", 1.0, std::nullopt, ownership);
    // Revoked twice, because a repeated revoke must be harmless and must not switch the marker
    // back on.
    ownership->revoke();
    ownership->revoke();
    co_await model.complete(no_messages, "m", 1.0, std::nullopt, ownership);
  });
  EXPECT_EQ(model.seen, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(ownership->active.load()) << "a revoked marker stays revoked";
}

// ---------------------------------------------------------------------------
// Package surface

TEST(PackageSurfaceTest, SecondNamesAreTheSameTypes) {
  // These hold at compile time: if a second name became a type of its own, the test would no
  // longer build. Inside this namespace the unqualified names are the contracts types, and the
  // executor:: ones are what the package offers.
  static_assert(std::is_same_v<executor::SkillEventData, SkillRunEvent>);
  static_assert(std::is_same_v<executor::SkillRunResultData, SkillRunResult>);
  static_assert(std::is_same_v<executor::ToolContext, ToolContext>);
  static_assert(std::is_same_v<executor::TerminalStatus, TerminalStatus>);
  SUCCEED();
}

}  // namespace
}  // namespace quor_skill::executor::contracts
