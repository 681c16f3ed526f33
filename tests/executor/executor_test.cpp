/*
 * Runs SkillExecutor from end to end against a scripted model and scripted tools and checks the
 * stream it yields: numbered events, one terminal event, then the result. A test queues model
 * turns, may replace the tool handler, the registry hooks or the cleanup, and then drains the
 * stream on its own io_context. The scripted doubles record what they were asked, so the tests can
 * also prove that a step did not happen. Later tests leave the normal path by cancelling, closing
 * or destroying the stream, or by using runtimes that ignore cancellation, which need their
 * release event or the end of the loop to go away.
 */
#include "quor_skill/executor/engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "common/capturing_sink.hpp"
#include "executor/run_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using namespace testing;
using quor_skill::testing::CapturingSink;
using contracts::TerminalStatus;


// The legal terminal event types of each status.
std::string legal_terminal_type(const std::string& status) {
  // Statuses other than these two share the error type, so a run that times out or is denied by
  // policy is expected to end with quor_skill.error.
  if (status == "succeeded") return "quor_skill.final_response";
  if (status == "cancelled") return "quor_skill.cancelled";
  return "quor_skill.error";
}

// Checks what every run's stream must keep: sequences 1..n, one terminal
// event (last but one) embedding the result, a legal type/status pair, and
// the run's metadata on every event.
void expect_stream_shape(const std::vector<RunItem>& items, const contracts::EventMetadata& metadata) {
  // The shortest stream is the started event, the terminal event and the result. Stopping here
  // also keeps items.size() - 2 further down from wrapping around on a short list.
  ASSERT_GE(items.size(), 3u);
  // The last item is the result, not an event, so the loop stops before it. With four items i runs
  // from 0 to 2, the sequences are 1, 2 and 3, and only i = 2 may be terminal because 2 + 2 == 4.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const SkillEventData& event = event_at(items, i);
    EXPECT_EQ(event.sequence, static_cast<long long>(i) + 1);
    EXPECT_EQ(event.terminal, i + 2 == items.size());
    EXPECT_EQ(event.metadata, metadata);
    EXPECT_EQ(event.request_id, result_of(items).request_id);
  }
  const SkillEventData& terminal = event_at(items, items.size() - 2);
  const Json wire = result_of(items).to_wire();
  EXPECT_EQ(terminal.value, (Json{{"result", wire}}));
  EXPECT_EQ(terminal.type, legal_terminal_type(wire["status"].get<std::string>()));
}

// One run with usable defaults that a test changes before calling go(). The doubles are held by
// shared_ptr so that the test can still read their recordings after go() has destroyed its
// executor, stream and loop. A token left null means the run gets no cancellation token.
struct Scenario {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
  SkillRunRequestData request = run_request();
  std::shared_ptr<contracts::CancellationTokenProtocol> token;

  // Drains the run on a fresh loop and checks the stream's shape before returning, so a test built
  // on Scenario gets those checks without asking. The loop is declared first and therefore
  // destroyed last, after the stream that works on it. The request is passed without a move
  // because its metadata is read again afterwards.
  std::vector<RunItem> go() {
    asio::io_context io;
    SkillExecutor executor(model, tools);
    RunStream stream = executor.run(request, token);
    std::vector<RunItem> items = run_to_end(io, stream);
    // A request without metadata gets the run's own: its (safe) id, "direct" and its skill ref.
    const SkillRunResultData& result = result_of(items);
    expect_stream_shape(items, request.metadata.value_or(contracts::EventMetadata{
                                   result.request_id, "direct", result.evidence.at(0).value}));
    return items;
  }
};

// The outcome expect_run compares. The defaults of the trailing fields describe a run without
// error details that used no turn and made no call, so rows that end before the first turn differ
// mainly in status and code.
struct Expected {
  std::vector<std::string> types;
  TerminalStatus status;
  std::string code;  // "" for no error
  bool retryable = false;
  Json details = Json::object();
  long long turns = 0;
  long long calls = 0;
};

// Compares the event types first and then the result. An expected code with no error in the result
// is reported as a failure of its own, because reading through the empty optional would be
// undefined. The text in why tells which table row failed.
void expect_run(const std::vector<RunItem>& items, const Expected& expected, const std::string& why) {
  EXPECT_EQ(event_types(items), expected.types) << why;
  const SkillRunResultData& result = result_of(items);
  EXPECT_EQ(result.status, expected.status) << why;
  if (expected.code.empty()) {
    EXPECT_FALSE(result.error.has_value()) << why;
  } else if (result.error) {
    EXPECT_EQ(result.error->code, expected.code) << why;
    EXPECT_EQ(result.error->retryable, expected.retryable) << why;
    EXPECT_EQ(result.error->details, expected.details) << why;
  } else {
    ADD_FAILURE() << "no error: " << why;
  }
  EXPECT_EQ(result.turns_used, expected.turns) << why;
  EXPECT_EQ(result.tool_calls_made, expected.calls) << why;
}

const std::string STARTED = "quor_skill.run_started";
const std::string CALL = "quor_skill.tool_call";
const std::string RESULT = "quor_skill.tool_result";
const std::string FINAL = "quor_skill.final_response";
const std::string ERROR_EVENT = "quor_skill.error";
const std::string CANCELLED_EVENT = "quor_skill.cancelled";

// An asio awaitable does not run its body until it is awaited, so the call and the skill ref are
// taken by value: the coroutine frame then owns them even if the handler's reference arguments are
// gone by that time.
asio::awaitable<ToolReceiptData> failed_receipt(ToolCallData call, std::string skill_ref) {
  ToolReceiptData receipt = ok_receipt(call, skill_ref, nullptr);
  receipt.success = false;
  receipt.error = SkillError{"tool_failed", "The capability handler failed.", true};
  co_return receipt;
}

// Reports failure through a receipt, not an exception. The receipt names the right call and the
// run's own skill, so it is accepted and recorded as a failed one, which the budget rows below
// depend on.
ScriptedTools::Handler failing_handler() {
  return [](const ToolCallData& call, const ToolContext&) { return failed_receipt(call, "demo"); };
}

// Each row scripts a whole run and states its event order, status, error, turns and calls.
// Together the rows fix how the limits are counted, when a batch is refused as a whole, and which
// error wins when a limit is reached after a tool has failed.
TEST(SkillExecutorRun, ScriptedRuns) {
  struct Row {
    const char* why;
    std::function<void(Scenario&)> setup;
    Expected expected;
  };
  const std::vector<Row> rows = {
      {"a first reply with text", [](Scenario& run) { run.model->turns.push_back(ScriptedModel::text("done")); },
       {{STARTED, FINAL}, TerminalStatus::SUCCEEDED, "", false, Json::object(), 1, 0}},
      {"an empty text", [](Scenario& run) { run.model->turns.push_back(ScriptedModel::text("")); },
       {{STARTED, ERROR_EVENT}, TerminalStatus::MODEL_ERROR, "model_empty", false, Json::object(), 1, 0}},
      {"max_tool_calls 0",
       [](Scenario& run) {
         // With a limit of 0 the first call is already one too many. The batch is refused before
         // its calls are announced, so there is no tool-call event, but the model turn that asked
         // for it counts.
         run.request.limits.max_tool_calls = 0;
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
       },
       {{STARTED, ERROR_EVENT}, TerminalStatus::FAILED, "max_tool_calls_exceeded", false, Json{{"limit", 0}}, 1, 0}},
      {"a budget of 3 with batches of 2 and 2",
       [](Scenario& run) {
         // The first batch uses 2 of the 3 calls. The second would bring the total to 4, so it is
         // refused as a whole: c3 would still fit by itself, yet it is neither announced nor run,
         // and the result shows two turns and two calls.
         run.request.limits.max_tool_calls = 3;
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c3"), tool_call("c4")}));
       },
       {{STARTED, CALL, CALL, RESULT, RESULT, ERROR_EVENT}, TerminalStatus::FAILED, "max_tool_calls_exceeded", false,
        Json{{"limit", 3}}, 2, 2}},
      {"the same budget with a failed receipt recorded",
       [](Scenario& run) {
         // Same counts as the row before, but now failed receipts are on record. The tool failure
         // takes the place of the limit error, so the status, the code, the retryable flag and the
         // empty details all come from the receipt's error.
         run.request.limits.max_tool_calls = 3;
         run.tools->handler = failing_handler();
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c3"), tool_call("c4")}));
       },
       {{STARTED, CALL, CALL, RESULT, RESULT, ERROR_EVENT}, TerminalStatus::TOOL_ERROR, "tool_failed", true,
        Json::object(), 2, 2}},
      {"a denied batch of three",
       [](Scenario& run) {
         // Only the middle call is outside the allowed set. All three calls are still announced,
         // and then the whole batch is denied before c1 runs, which is why the call count is 0.
         // The error's details name the capability that was refused.
         run.model->turns.push_back(
             ScriptedModel::calls_of({tool_call("c1"), tool_call("c2", "write"), tool_call("c3")}));
       },
       {{STARTED, CALL, CALL, CALL, ERROR_EVENT}, TerminalStatus::POLICY_DENIED, "capability_not_allowed", false,
        Json{{"capability_id", "caller.write@1"}}, 1, 0}},
      {"turns exhausted",
       [](Scenario& run) {
         // Both allowed turns go to tool calls, so there is never a text to finish with. The
         // second batch is still carried out in full, and the run ends after its result and not
         // before it.
         run.request.limits.max_turns = 2;
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c2")}));
       },
       {{STARTED, CALL, RESULT, CALL, RESULT, ERROR_EVENT}, TerminalStatus::FAILED, "max_turns_exceeded", true,
        Json::object(), 2, 2}},
      {"turns exhausted with a failed receipt",
       [](Scenario& run) {
         // The one allowed turn ends with a failed receipt. As with the call budget, the recorded
         // tool failure is reported instead of the exhausted limit.
         run.request.limits.max_turns = 1;
         run.tools->handler = failing_handler();
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
       },
       {{STARTED, CALL, RESULT, ERROR_EVENT}, TerminalStatus::TOOL_ERROR, "tool_failed", true, Json::object(), 1,
        1}},
      {"a failed receipt the model recovers from",
       [](Scenario& run) {
         // A failed receipt alone does not end a run: the model gets another turn and its text
         // makes the run succeed. The text "trying" comes together with a tool call and so is not
         // taken as the final answer.
         run.tools->handler = failing_handler();
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}, "trying"));
         run.model->turns.push_back(ScriptedModel::text("recovered"));
       },
       {{STARTED, CALL, RESULT, FINAL}, TerminalStatus::SUCCEEDED, "", false, Json::object(), 2, 1}},
      {"a refused first receipt stops a two-call batch",
       [](Scenario& run) {
         // The receipt names a skill other than the run's "demo" and is refused. One result event
         // and one counted call remain for c1, while c2 was announced but gets no result, because
         // a refused receipt ends the batch, unlike a receipt that merely reports failure.
         run.tools->handler = [](const ToolCallData& call, const ToolContext&) {
           ToolReceiptData receipt = ok_receipt(call, "another-skill", Json::object());
           return receipt_now(receipt);
         };
         run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
       },
       {{STARTED, CALL, CALL, RESULT, ERROR_EVENT}, TerminalStatus::TOOL_ERROR, "capability_output_invalid", false,
        Json::object(), 1, 1}},
  };
  for (const Row& row : rows) {
    Scenario run;
    // Makes "write" known to the registry without adding it to the request's allowed tools. The
    // denied row needs exactly that difference; the other rows call only the default tool.
    run.tools->add("write", "write");
    row.setup(run);
    expect_run(run.go(), row.expected, row.why);
    // Whatever the outcome of the row, the cleanup must have run once, under the request's id.
    EXPECT_EQ(run.tools->cleanups, std::vector<std::string>{"r1"}) << row.why;
  }
}

TEST(SkillExecutorRun, AFirstReplyWithTextSucceedsWithThatText) {
  Scenario run;
  run.model->turns.push_back(ScriptedModel::text("the answer"));
  const auto items = run.go();
  EXPECT_EQ(result_of(items).output_text, "the answer");
  EXPECT_EQ(event_at(items, 0).value, (Json{{"model_id", "openai/gpt-4o"}}));
  EXPECT_EQ(result_of(items).evidence, (std::vector<contracts::EvidenceData>{{"skill_ref", "demo"}}));
}

// An invalid request still gives a complete stream. The empty id is replaced by "invalid-request",
// and the result and the cleanup both use that name. The run stops before it asks for schemas,
// calls the model or reads the token, as the zero counters show.
TEST(SkillExecutorRun, AnInvalidRequestEndsUnderItsSafeIdentity) {
  Scenario run;
  auto token = std::make_shared<CountingToken>();
  run.token = token;
  run.request.request_id = "";
  run.request.query = "";
  const auto items = run.go();
  expect_run(items, {{STARTED, ERROR_EVENT}, TerminalStatus::FAILED, "invalid_request", false, Json::object(), 0, 0},
             "invalid request");
  EXPECT_EQ(result_of(items).request_id, "invalid-request");
  EXPECT_EQ(run.tools->schemas_calls, 0);
  EXPECT_TRUE(run.model->calls.empty());
  EXPECT_EQ(run.tools->cleanups, std::vector<std::string>{"invalid-request"});
  EXPECT_EQ(token->reads, 0);
}

// A policy nested deeper than any stack could copy or destroy recursively,
// handed over by move as a host would: the run ends like any invalid request.
TEST(SkillExecutorRun, AWorkspacePolicyNestedFarTooDeepEndsAsAnInvalidRequest) {
  // The nested value is tried once in place of the whole policy and once under a key inside it.
  // Both places must give the same error and message, at both depths.
  for (const std::size_t depth : {std::size_t{100000}, std::size_t{1000000}}) {
    for (const bool whole_policy : {false, true}) {
      asio::io_context io;
      auto model = std::make_shared<ScriptedModel>();
      auto tools = std::make_shared<ScriptedTools>();
      SkillRunRequestData request = run_request();
      if (whole_policy) {
        request.workspace_policy = nested_arrays(depth);
      } else {
        request.workspace_policy["environment_allowlist"] = nested_arrays(depth);
      }
      // The executor is a temporary that is gone when this statement ends, so the stream has to
      // keep alive whatever the run needs. The request must not be read after the move.
      RunStream stream = SkillExecutor(model, tools).run(std::move(request));
      const auto items = run_to_end(io, stream);
      const std::string why = std::to_string(depth) + (whole_policy ? " as the policy" : " in the allowlist");
      expect_run(items, {{STARTED, ERROR_EVENT}, TerminalStatus::FAILED, "invalid_request", false, Json::object(), 0, 0},
                 why);
      EXPECT_EQ(result_of(items).error->message, "Workspace policy must be an object.") << why;
      // Only the policy is at fault here, so the request keeps its own id, unlike a request whose
      // id is empty.
      EXPECT_EQ(result_of(items).request_id, "r1") << why;
      EXPECT_TRUE(model->calls.empty()) << why;
      EXPECT_EQ(tools->cleanups, std::vector<std::string>{"r1"}) << why;
    }
  }
}

// Each row damages one step of the comparison between the advertised schemas and the registry's
// descriptors. The run must end right after its started event, with no model call and no turn
// used. Several steps share the code capability_not_found, so the message is what tells them
// apart.
TEST(SkillExecutorRun, AdmissionDenials) {
  const Json read = caller_descriptor("read");
  const Json other = caller_descriptor("other");
  struct Row {
    const char* why;
    std::function<void(Scenario&)> setup;
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"schemas not an object",
       [](Scenario& run) { run.tools->schemas_hook = [](const auto&) { return Json::array(); }; }, "capability_not_found",
       "The capability registry returned an invalid schema map."},
      {"a schema that cannot be copied",
       [read](Scenario& run) {
         // JSON has no notation for NaN, so a single such number is enough to make the returned
         // schemas malformed, although the rest of the entry is a proper advertised schema.
         run.tools->schemas_hook = [read](const auto&) {
           Json schemas = Json::object();
           schemas["caller.read@1"] = advertised(read);
           schemas["caller.read@1"]["x"] = std::numeric_limits<double>::quiet_NaN();
           return schemas;
         };
       },
       "capability_not_found", "The capability registry returned malformed schemas."},
      {"two advertised schemas share a name the request does not allow",
       [read](Scenario& run) {
         // The same spec is used twice with only the id changed, so caller.twin@1 and
         // caller.twin@2 both carry the name "twin". The request allows neither, which shows that
         // names must be unique over the whole advertised map and not just among the allowed
         // tools.
         run.tools->schemas_hook = [read](const auto&) {
           DescriptorSpec spec;
           spec.capability_id = "caller.twin@1";
           spec.name = "twin";
           spec.source_kind = "caller";
           spec.side_effect = "read";
           Json twin_a = advertised(make_descriptor(spec));
           spec.capability_id = "caller.twin@2";
           Json twin_b = advertised(make_descriptor(spec));
           Json schemas = Json::object();
           schemas["caller.read@1"] = advertised(read);
           schemas["caller.twin@1"] = twin_a;
           schemas["caller.twin@2"] = twin_b;
           return schemas;
         };
       },
       "capability_name_mismatch", "Capability names must be unique in the registry."},
      {"a skipped non-object schema leaves an allowed capability without one",
       [](Scenario& run) {
         run.tools->schemas_hook = [](const auto&) { return Json{{"caller.read@1", "not a schema"}}; };
       },
       "capability_not_found", "The capability registry returned incomplete schemas."},
      {"an allowed capability's schema fails its check",
       [read](Scenario& run) {
         // The entry is a correct schema except for its overwritten schema_sha256 field. It is
         // treated like a schema that is absent, so this row expects the same message as the
         // non-object entry above.
         run.tools->schemas_hook = [read](const auto&) {
           Json schema = advertised(read);
           schema["schema_sha256"] = std::string(64, '0');
           return Json{{"caller.read@1", schema}};
         };
       },
       "capability_not_found", "The capability registry returned incomplete schemas."},
      {"no descriptor",
       [read](Scenario& run) {
         // The hook supplies a good schema independently of the descriptors cleared on the next
         // line. The run therefore gets past the schema checks, and the missing descriptor is what
         // stops it.
         run.tools->schemas_hook = [read](const auto&) { return Json{{"caller.read@1", advertised(read)}}; };
         run.tools->descriptors.clear();
       },
       "capability_not_found", "The capability registry returned an invalid descriptor."},
      {"a descriptor that cannot be copied",
       [](Scenario& run) {
         // The counterpart of the NaN row on the descriptor side. The schema comes from a fresh,
         // undamaged descriptor through the hook, so only the infinite number in the registry's
         // copy can cause the denial.
         run.tools->descriptors["caller.read@1"]["effects"]["x"] = std::numeric_limits<double>::infinity();
         run.tools->schemas_hook = [](const auto&) { return Json{{"caller.read@1", advertised(caller_descriptor("read"))}}; };
       },
       "capability_not_found", "The capability registry returned malformed descriptors."},
      {"an invalid descriptor",
       [](Scenario& run) {
         run.tools->schemas_hook = [](const auto&) { return Json{{"caller.read@1", advertised(caller_descriptor("read"))}}; };
         run.tools->descriptors["caller.read@1"]["source"]["kind"] = "nobody";
       },
       "capability_not_found", "The capability registry returned an invalid descriptor."},
      {"schema and descriptor differ",
       [other](Scenario& run) {
         // A descriptor built for "reader" is filed under the id caller.read@1. Schema and
         // descriptor are each acceptable alone, and the denial comes only from comparing the two.
         Json renamed = caller_descriptor("reader");
         renamed["capability_id"] = "caller.read@1";
         run.tools->descriptors["caller.read@1"] = renamed;
         run.tools->schemas_hook = [](const auto&) { return Json{{"caller.read@1", advertised(caller_descriptor("read"))}}; };
       },
       "capability_not_found", "Model and registry capability schemas differ."},
  };
  for (const Row& row : rows) {
    Scenario run;
    row.setup(run);
    const auto items = run.go();
    expect_run(items, {{STARTED, ERROR_EVENT}, TerminalStatus::POLICY_DENIED, row.code, false, Json::object(), 0, 0},
               row.why);
    ASSERT_TRUE(result_of(items).error) << row.why;
    EXPECT_EQ(result_of(items).error->message, row.message) << row.why;
    EXPECT_TRUE(run.model->calls.empty()) << row.why;
  }
}

// Having no allowed tools is a valid request, not an admission failure: the model is still called
// and can finish the run with text.
TEST(SkillExecutorRun, AnEmptyAllowedSetPassesAdmission) {
  Scenario run;
  run.request.allowed_tools = {};
  run.model->turns.push_back(ScriptedModel::text("no tools needed"));
  const auto items = run.go();
  EXPECT_EQ(result_of(items).status, TerminalStatus::SUCCEEDED);
  ASSERT_EQ(run.model->calls.size(), 1u);
  EXPECT_EQ(run.model->calls[0].tools, std::vector<Json>{}) << "an empty tool list, never none";
}

// The token does not suppress the started event. It is noticed before the first turn is counted,
// so the model is not called and turns_used stays 0.
TEST(SkillExecutorRun, ATokenSetBeforeTheStartEndsTheRunAtTheFirstTurn) {
  Scenario run;
  EventToken token;
  token.event->set();
  run.token = token.token;
  const auto items = run.go();
  expect_run(items, {{STARTED, CANCELLED_EVENT}, TerminalStatus::CANCELLED, "run_cancelled", true, Json::object(), 0, 0},
             "token set before the start");
  EXPECT_TRUE(run.model->calls.empty());
}

// Looks at the two model requests of one run. The second must repeat the system and user messages
// and add the assistant's reply with its tool call and the tool's answer, so it holds 2 + 2 = 4
// messages.
TEST(SkillExecutorRun, TheModelSeesTheConversation) {
  Scenario run;
  run.model->turns.push_back(ScriptedModel::calls_of({tool_call("c1", "read", Json{{"q", "b\u00e9"}})}, "looking"));
  run.model->turns.push_back(ScriptedModel::text("done"));
  run.go();
  ASSERT_EQ(run.model->calls.size(), 2u);
  const ModelCall& first = run.model->calls[0];
  EXPECT_EQ(first.model_id, "openai/gpt-4o");
  EXPECT_EQ(first.messages, (std::vector<Json>{Json{{"role", "system"}, {"content", "be brief"}},
                                               Json{{"role", "user"}, {"content", "find it"}}}));
  ASSERT_TRUE(first.tools.has_value());
  EXPECT_EQ(*first.tools, std::vector<Json>{advertised(caller_descriptor("read"))});
  EXPECT_GT(first.timeout, 0.0);
  EXPECT_LE(first.timeout, 120.0);

  const JsonList& second = run.model->calls[1].messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2], (Json{{"role", "assistant"},
                             {"content", "looking"},
                             {"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "read"},
                                                              {"arguments", Json{{"q", "b\u00e9"}}}}})}}));
  EXPECT_EQ(second[3], (Json{{"role", "tool"},
                             {"content", R"({"error":null,"output":{"echo":{"q":"b\u00e9"}},"output_truncated":false,"success":true})"},
                             {"name", "read"},
                             {"tool_call_id", "c1"}}));
}

}  // namespace
}  // namespace quor_skill::executor::engine

namespace quor_skill::executor::engine {
namespace {

using namespace testing;
using quor_skill::testing::CapturingSink;
using contracts::TerminalStatus;

constexpr const char* LOGGER = "quor_skill.executor.engine";

// Log records can carry the error's text after the first line. Without a line break find returns
// npos, and substr then yields the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Pulls items until one of `type` has been received.
asio::awaitable<std::vector<RunItem>> pull_until(RunStream& stream, std::string type) {
  std::vector<RunItem> items;
  while (true) {
    auto pulling = stream.next();
    std::optional<RunItem> item = co_await std::move(pulling);
    // A stream that ends without the wanted event gives back everything received so far. Otherwise
    // the wanted event is the last item, and the stream is left waiting there for the caller to
    // resume, close or destroy it. The result item is not an event, so get_if yields null for it.
    if (!item) break;
    items.push_back(std::move(*item));
    const auto* event = std::get_if<SkillEventData>(&items.back());
    if (event != nullptr && event->type == type) break;
  }
  co_return items;
}

// Wraps close() so that run_until_complete can drive it. The stream is taken by reference and has
// to outlive this coroutine.
asio::awaitable<void> close_stream(RunStream& stream) {
  auto closing = stream.close();
  co_await std::move(closing);
}

// The registry hook throws during admission, before any model turn. A terminal failure keeps its
// own status and code, while any other exception becomes a general internal error. In all three
// rows the stream is still complete, with a started event, a terminal event and the result, and
// the cleanup runs once.
TEST(SkillExecutorExits, SignalsFromTheRegistryEndTheRunWithTheirOwnEvent) {
  struct Row {
    std::function<Json(const std::set<std::string>&)> schemas;
    TerminalStatus status;
    std::string type;
    std::string code;
    const char* why;
  } rows[] = {
      {[](const auto&) -> Json {
         throw TerminalFailure(TerminalStatus::CANCELLED, SkillError{"run_cancelled", "The Quor Skill run was cancelled.", true});
       },
       TerminalStatus::CANCELLED, "quor_skill.cancelled", "run_cancelled", "a terminal failure with status cancelled"},
      {[](const auto&) -> Json {
         // The kind of exception decides the event type here: the result keeps the status
         // cancelled, but a deadline signal still ends the stream with an error event. This pair
         // differs from legal_terminal_type, and this test does not use the shape check.
         throw DeadlineExpired(TerminalStatus::CANCELLED, SkillError{"run_timeout", "late", true});
       },
       TerminalStatus::CANCELLED, "quor_skill.error", "run_timeout", "a deadline signal whatever its status"},
      {[](const auto&) -> Json { throw std::runtime_error("registry down"); }, TerminalStatus::FAILED,
       "quor_skill.error", "internal_error", "an unexpected error"},
  };
  for (const Row& row : rows) {
    // The sink has to be attached before the run starts, or records written early in the run would
    // be missed.
    auto sink = CapturingSink::attach(LOGGER);
    asio::io_context io;
    auto model = std::make_shared<ScriptedModel>();
    auto tools = std::make_shared<ScriptedTools>();
    tools->schemas_hook = row.schemas;
    RunStream stream = SkillExecutor(model, tools).run(run_request());
    const auto items = run_to_end(io, stream);
    ASSERT_EQ(items.size(), 3u) << row.why;
    EXPECT_EQ(event_at(items, 1).type, row.type) << row.why;
    EXPECT_EQ(result_of(items).status, row.status) << row.why;
    EXPECT_EQ(result_of(items).error->code, row.code) << row.why;
    EXPECT_EQ(tools->cleanups.size(), 1u) << row.why;
    const auto records = sink->records();
    // Only the unexpected error is logged. The cause, "registry down", appears in the log record,
    // while the result carries a fixed message, so the exception's text does not reach the
    // consumer. The two expected signals must leave the log empty.
    if (row.code == "internal_error") {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, spdlog::level::err);
      EXPECT_EQ(first_line(records[0].message), "Quor Skill run r1 failed unexpectedly");
      EXPECT_NE(records[0].message.find("registry down"), std::string::npos);
      EXPECT_EQ(result_of(items).error->message, "The Quor Skill run failed unexpectedly.");
      EXPECT_FALSE(result_of(items).error->retryable);
    } else {
      EXPECT_TRUE(records.empty()) << row.why;
    }
  }
}

TEST(SkillExecutorExits, ATokenSetDuringAModelTurnCancelsTheRunAfterTheCleanup) {
  asio::io_context io;
  EventToken token;
  auto gate = std::make_shared<AsyncEvent>();
  auto model = std::make_shared<ScriptedModel>();
  auto cancelled = std::make_shared<bool>(false);
  model->turns.push_back(
      [cancelled, event = token.event](std::shared_ptr<ModelCall>) { return set_then_reply_forever(event, cancelled); });
  auto tools = std::make_shared<ScriptedTools>();
  RunStream stream = SkillExecutor(model, tools).run(run_request(), token.token);
  const auto items = run_to_end(io, stream);
  EXPECT_EQ(event_types(items), (std::vector<std::string>{"quor_skill.run_started", "quor_skill.cancelled"}));
  const SkillRunResultData& result = result_of(items);
  EXPECT_EQ(result.status, TerminalStatus::CANCELLED);
  EXPECT_EQ(result.error, (SkillError{"run_cancelled", "The Quor Skill run was cancelled.", true}));
  // The interrupted turn had begun, so it counts, in contrast to a token that is set before the
  // run starts, which leaves the count at 0.
  EXPECT_EQ(result.turns_used, 1);
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(tools->cleanups.size(), 1u);
}

// Cancels the coroutine that is reading the stream, not the run's token. The consumer then gets
// operation_aborted and neither a terminal event nor a result, at whichever of the three points
// the run is waiting. The cleanup must still run once before the error reaches the consumer.
TEST(SkillExecutorExits, CancellingTheConsumerEndsTheStreamWithoutAResult) {
  enum class When { FIRST_TURN, TOOL_CALL, SUCCESS_CLEANUP };
  for (When when : {When::FIRST_TURN, When::TOOL_CALL, When::SUCCESS_CLEANUP}) {
    auto sink = CapturingSink::attach(LOGGER);
    asio::io_context io;
    asio::cancellation_signal signal;
    auto model = std::make_shared<ScriptedModel>();
    auto tools = std::make_shared<ScriptedTools>();
    // in_flight tells the cancelling coroutine that the run has reached the chosen point, and
    // interrupted records that the work there really was cancelled. Both are shared because the
    // lambdas and coroutine frames that write them have lifetimes of their own.
    auto in_flight = std::make_shared<bool>(false);
    auto interrupted = std::make_shared<bool>(false);
    if (when == When::FIRST_TURN) {
      model->turns.push_back([in_flight, interrupted](std::shared_ptr<ModelCall>) {
        *in_flight = true;
        return reply_forever(interrupted);
      });
    } else if (when == When::TOOL_CALL) {
      model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
      tools->handler = [in_flight, interrupted](const ToolCallData&, const ToolContext&) {
        *in_flight = true;
        // The flag is passed as a parameter and not captured. Captures live in the lambda object,
        // a temporary that is gone once this return statement is done, whereas parameters are
        // copied into the coroutine frame and remain valid when the body runs later.
        return [](std::shared_ptr<bool> interrupted) -> asio::awaitable<ToolReceiptData> {
          try {
            co_await sleep_for(FOREVER);
          } catch (...) {
            *interrupted = true;
            throw;
          }
          co_return ToolReceiptData{};
        }(interrupted);
      };
    } else {
      model->turns.push_back(ScriptedModel::text("done"));
      // Here the model has already answered, but the run is still in its cleanup. The consumer is
      // expected to have seen only the started event, which shows that the final response is
      // delivered after the cleanup and that cancelling at this point gives up the success.
      tools->cleaning = [in_flight, interrupted] {
        *in_flight = true;
        return [](std::shared_ptr<bool> interrupted) -> asio::awaitable<void> {
          try {
            co_await sleep_for(FOREVER);
          } catch (...) {
            *interrupted = true;
            throw;
          }
        }(interrupted);
      };
    }
    RunStream stream = SkillExecutor(model, tools).run(run_request());
    std::vector<std::string> seen;
    auto consume = [&]() -> asio::awaitable<void> {
      while (true) {
        auto pulling = stream.next();
        std::optional<RunItem> item = co_await std::move(pulling);
        if (!item) co_return;
        // std::get throws if the item is the result and not an event, so a result that slips
        // through fails the test as well.
        seen.push_back(std::get<SkillEventData>(*item).type);
      }
    };
    // Runs beside the consumer on the same loop and yields until the chosen point is reached, so
    // the signal cannot fire too early. The signal is held by reference and lives in the loop
    // body, beyond the consumer's run.
    asio::co_spawn(
        io,
        [in_flight, &signal]() -> asio::awaitable<void> {
          while (!*in_flight) co_await yield_once();
          signal.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    try {
      run_until_complete(io, consume(), &signal);
      ADD_FAILURE() << "the stream ended normally";
    } catch (const asio::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    if (when == When::TOOL_CALL) {
      EXPECT_EQ(seen, (std::vector<std::string>{"quor_skill.run_started", "quor_skill.tool_call"}))
          << "no receipt and no tool-result event";
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{"quor_skill.run_started"});
    }
    EXPECT_TRUE(*interrupted);
    EXPECT_EQ(tools->cleanups, std::vector<std::string>{"r1"});
    // A direct cancellation is a normal way to stop, so it leaves one debug record and no error.
    // Its wording also fixes the order: the record is written after the cleanup.
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].message, "Quor Skill run r1 was directly cancelled after cleanup");
  }
}

// Closes the stream at two points. After the started event the model must not have been called,
// and the cleanup still has to run. After the final response the cleanup has already been done,
// and closing must not repeat it. In both cases nothing more is delivered, not even the result.
TEST(SkillExecutorExits, ClosingEarlyRunsTheCleanupOnceAndYieldsNothingMore) {
  for (const char* stop_at : {"quor_skill.run_started", "quor_skill.final_response"}) {
    asio::io_context io;
    auto model = std::make_shared<ScriptedModel>();
    model->turns.push_back(ScriptedModel::text("done"));
    auto tools = std::make_shared<ScriptedTools>();
    RunStream stream = SkillExecutor(model, tools).run(run_request());
    const auto items = run_until_complete(io, pull_until(stream, stop_at));
    EXPECT_EQ(event_types(items).back(), stop_at);
    run_until_complete(io, close_stream(stream));
    EXPECT_EQ(tools->cleanups.size(), 1u) << stop_at;
    EXPECT_TRUE(run_to_end(io, stream).empty()) << stop_at;
    if (std::string(stop_at) == "quor_skill.run_started") {
      EXPECT_TRUE(model->calls.empty());
    }
  }
}

// Fails only after giving way to the loop once, so the error surfaces while the cleanup is being
// awaited.
asio::awaitable<void> failing_cleanup() {
  co_await yield_once();
  throw std::runtime_error("sandbox stuck");
}

// An int does not derive from std::exception, so a handler for that type alone would let it
// through. The run has to cope with a thrown value of any type.
asio::awaitable<void> cleanup_throwing_an_int() {
  co_await yield_once();
  throw 42;
}

TEST(SkillExecutorExits, AFailingCleanupIsLoggedAndTheRunKeepsItsOutcome) {
  // The lambdas marked "when called" contain no coroutine keyword, so they are plain functions
  // that throw before an awaitable exists. The other two return an awaitable that throws later.
  // The executor has to guard both the call and the wait.
  const std::vector<std::pair<ScriptedTools::Cleaning, const char*>> cleanings = {
      {[] { return failing_cleanup(); }, "fails"},
      {[]() -> asio::awaitable<void> { throw std::runtime_error("sandbox stuck"); }, "fails when called"},
      {[] { return cleanup_throwing_an_int(); }, "throws an int"},
      {[]() -> asio::awaitable<void> { throw 42; }, "throws an int when called"},
  };
  for (const auto& [cleaning, why] : cleanings) {
    auto sink = CapturingSink::attach(LOGGER);
    asio::io_context io;
    auto model = std::make_shared<ScriptedModel>();
    model->turns.push_back(ScriptedModel::text("done"));
    auto tools = std::make_shared<ScriptedTools>();
    tools->cleaning = cleaning;
    RunStream stream = SkillExecutor(model, tools).run(run_request());
    const auto items = run_to_end(io, stream);
    EXPECT_EQ(event_types(items), (std::vector<std::string>{"quor_skill.run_started", "quor_skill.final_response"}))
        << why;
    // The cleanup's failure shows only in the log: the consumer still gets the final response and
    // a succeeded result.
    EXPECT_EQ(result_of(items).status, TerminalStatus::SUCCEEDED) << why;
    EXPECT_EQ(tools->cleanups.size(), 1u) << why;
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u) << why;
    EXPECT_EQ(records[0].level, spdlog::level::err) << why;
    EXPECT_EQ(first_line(records[0].message), "Cleanup failed for Quor Skill run r1") << why;
  }
}

asio::awaitable<ToolReceiptData> late_receipt(ToolCallData call, double seconds) {
  // A duration in floating-point seconds does not convert by itself to the clock's integer ticks,
  // hence the cast; 0.002 becomes 2 ms. Callers pass 3600 where the receipt is meant to come far
  // too late.
  co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_return ok_receipt(call, "demo", Json::object());
}

// As a coroutine it sets the event only when its body runs, which is after the call has started.
// That timing is the point: a token set earlier, while the handler is merely being invoked, leaves
// no receipt at all.
asio::awaitable<ToolReceiptData> set_then_late_receipt(std::shared_ptr<AsyncEvent> event, ToolCallData call) {
  event->set();  // while the call runs
  auto late = late_receipt(call, 3600);
  co_return co_await std::move(late);
}

// Ends in an exception instead of a receipt. The run is expected to turn it into a failed receipt
// with a fixed message and to go on.
asio::awaitable<ToolReceiptData> throwing_receipt() {
  co_await yield_once();
  throw std::runtime_error("handler exploded");
}

// In each row the first of two calls goes wrong in a way that ends the run. A failed receipt for
// c1 must be recorded, counted and sent as a tool-result event before the terminal event, and c2
// must not be started.
TEST(SkillExecutorDispatch, FailuresOfACallLeaveItsReceiptBeforeTheRunEnds) {
  struct Row {
    const char* why;
    std::function<void(ScriptedTools&, EventToken&, SkillRunRequestData&)> setup;
    std::vector<std::string> types;
    TerminalStatus status;
    std::string code;
    std::optional<SkillError> receipt_error;  // the recorded failure receipt's error, if any
  };
  const SkillError late{"tool_failed", "The tool call did not complete before the run deadline.", true};
  const SkillError cancelled{"tool_failed", "The capability call was cancelled.", true};
  const SkillError unvalidated{"capability_output_invalid", "The tool receipt could not be validated.", false};
  const std::vector<std::string> with_receipt = {"quor_skill.run_started", "quor_skill.tool_call",
                                                 "quor_skill.tool_result", "quor_skill.error"};
  std::vector<std::string> cancelled_with_receipt = with_receipt;
  cancelled_with_receipt.back() = "quor_skill.cancelled";
  const std::vector<Row> rows = {
      {"the deadline is reached while the call runs",
       [](ScriptedTools& tools, EventToken&, SkillRunRequestData& request) {
         request.limits.timeout_seconds = 0.25;  // room for admission under a loaded sanitizer build
         tools.handler = [](const ToolCallData& call, const ToolContext&) { return late_receipt(call, 3600); };
       },
       with_receipt, TerminalStatus::TIMEOUT, "run_timeout", late},
      {"the token fires while the call runs",
       [](ScriptedTools& tools, EventToken& token, SkillRunRequestData&) {
         tools.handler = [event = token.event](const ToolCallData& call, const ToolContext&) {
           return set_then_late_receipt(event, call);
         };
       },
       cancelled_with_receipt, TerminalStatus::CANCELLED, "run_cancelled", cancelled},
      {"the receipt is refused",
       [](ScriptedTools& tools, EventToken&, SkillRunRequestData&) {
         tools.handler = [](const ToolCallData& call, const ToolContext&) {
           ToolReceiptData receipt = ok_receipt(call, "demo", Json::object());
           // The handler's receipt names another call, yet the checks below expect the recorded
           // one to say c1 and to have failed. What is kept is thus a receipt made for the real
           // call, not the refused one.
           receipt.call_id = "someone-else";
           return receipt_now(receipt);
         };
       },
       with_receipt, TerminalStatus::TOOL_ERROR, "capability_output_invalid", std::nullopt},
      {"any other error while the receipt is validated",
       [](ScriptedTools& tools, EventToken&, SkillRunRequestData&) {
         tools.handler = [](const ToolCallData& call, const ToolContext&) {
           Json deep = Json::object();
           Json* at = &deep;
           // Each pass stores an empty object under "d" and steps into it, giving 1100 levels
           // below the root. The pointer stays valid because a parent is not changed again once
           // the loop has moved into its child.
           for (int i = 0; i < 1100; ++i) at = &((*at)["d"] = Json::object());
           return receipt_now(ok_receipt(call, "demo", deep));
         };
       },
       with_receipt, TerminalStatus::TOOL_ERROR, "capability_output_invalid", unvalidated},
  };
  for (const Row& row : rows) {
    asio::io_context io;
    EventToken token;
    auto model = std::make_shared<ScriptedModel>();
    model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
    auto tools = std::make_shared<ScriptedTools>();
    SkillRunRequestData request = run_request();
    row.setup(*tools, token, request);
    RunStream stream = SkillExecutor(model, tools).run(request, token.token);
    const auto items = run_to_end(io, stream);
    std::vector<std::string> types = row.types;
    types.insert(types.begin() + 2, "quor_skill.tool_call");  // both calls are announced
    EXPECT_EQ(event_types(items), types) << row.why;
    const SkillRunResultData& result = result_of(items);
    EXPECT_EQ(result.status, row.status) << row.why;
    ASSERT_TRUE(result.error) << row.why;
    EXPECT_EQ(result.error->code, row.code) << row.why;
    ASSERT_EQ(result.tool_receipts.size(), 1u) << "the second call never runs: " << row.why;
    EXPECT_EQ(result.tool_calls_made, 1) << "the failing call's own receipt counts: " << row.why;
    const ToolReceiptData& receipt = result.tool_receipts[0];
    EXPECT_FALSE(receipt.success) << row.why;
    EXPECT_EQ(receipt.call_id, "c1") << row.why;
    // A row without an expected error still has its receipt checked for failure and for the call
    // id.
    if (row.receipt_error) {
      EXPECT_EQ(receipt.error, row.receipt_error) << row.why;
    }
    EXPECT_EQ(event_at(items, 3).value, receipt.to_wire()) << row.why;
    EXPECT_EQ(tools->executed.size(), 1u) << row.why;
  }
}

asio::awaitable<ToolReceiptData> output_receipt(ToolCallData call) {
  // The source text has b before a, while the message expected by the next test has a first.
  co_return ok_receipt(call, "demo", Json::parse(R"({"b":1,"a":"x"})"));
}

// One call succeeds and the other throws, and the second model request must show both as text. The
// thrown "handler exploded" is replaced by the fixed failure message. Of the five messages, the
// first three are the system, user and assistant ones, so the tool answers are at 3 and 4.
TEST(SkillExecutorDispatch, ToolMessagesAreCompactKeySortedTexts) {
  asio::io_context io;
  auto model = std::make_shared<ScriptedModel>();
  model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
  model->turns.push_back(ScriptedModel::text("done"));
  auto tools = std::make_shared<ScriptedTools>();
  tools->handler = [](const ToolCallData& call, const ToolContext&) {
    return call.call_id == "c1" ? output_receipt(call) : throwing_receipt();
  };
  RunStream stream = SkillExecutor(model, tools).run(run_request());
  const auto items = run_to_end(io, stream);
  ASSERT_EQ(result_of(items).status, TerminalStatus::SUCCEEDED) << "a failed receipt does not end the run";
  ASSERT_EQ(model->calls.size(), 2u);
  const JsonList& messages = model->calls[1].messages;
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3]["content"],
            R"({"error":null,"output":{"a":"x","b":1},"output_truncated":false,"success":true})");
  EXPECT_EQ(messages[4]["content"],
            R"({"error":{"code":"tool_failed","details":{},"message":"The capability handler failed.",)"
            R"("retryable":true},"output":null,"output_truncated":false,"success":false})");
  EXPECT_EQ(messages[4]["tool_call_id"], "c2");
}

// The handler sets the token while it is being invoked, before the awaitable it returns is
// started. The call has been announced and the handler entered, but the receipt is not used: the
// run ends cancelled with no receipts and a call count of 0.
TEST(SkillExecutorDispatch, ATokenFoundSetBeforeTheCallStartedLeavesNoReceipt) {
  asio::io_context io;
  EventToken token;
  auto model = std::make_shared<ScriptedModel>();
  model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
  auto tools = std::make_shared<ScriptedTools>();
  tools->handler = [event = token.event](const ToolCallData& call, const ToolContext&) {
    event->set();  // after the call's own check, before its child starts
    return receipt_now(ok_receipt(call, "demo", Json::object()));
  };
  RunStream stream = SkillExecutor(model, tools).run(run_request(), token.token);
  const auto items = run_to_end(io, stream);
  EXPECT_EQ(event_types(items), (std::vector<std::string>{"quor_skill.run_started", "quor_skill.tool_call",
                                                           "quor_skill.cancelled"}));
  EXPECT_EQ(result_of(items).status, TerminalStatus::CANCELLED);
  EXPECT_TRUE(result_of(items).tool_receipts.empty());
  EXPECT_EQ(result_of(items).tool_calls_made, 0);
}

TEST(SkillExecutorDispatch, CancellationOrDeadlineBeforeACallLeaveNoReceipt) {
  // The consumer holds the first tool-result event while the token is set or
  // the deadline passes; the second call's own checks then end the run.
  for (bool deadline : {false, true}) {
    asio::io_context io;
    EventToken token;
    auto model = std::make_shared<ScriptedModel>();
    model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
    auto tools = std::make_shared<ScriptedTools>();
    SkillRunRequestData request = run_request();
    if (deadline) request.limits.timeout_seconds = 0.25;
    RunStream stream = SkillExecutor(model, tools).run(request, token.token);
    auto first = run_until_complete(io, pull_until(stream, "quor_skill.tool_result"));
    if (deadline) {
      // The limit is 250 ms, so waiting 260 ms puts the run past its deadline. Nobody pulls the
      // stream meanwhile, so the run is still held at the first result event.
      run_until_complete(io, sleep_for(std::chrono::milliseconds(260)));
    } else {
      token.event->set();
    }
    const auto rest = run_to_end(io, stream);
    // Both calls were announced before the first result, so the terminal event is the only event
    // left. The first receipt stays successful and the second call is not executed.
    EXPECT_EQ(event_types(rest), std::vector<std::string>{deadline ? "quor_skill.error" : "quor_skill.cancelled"});
    const SkillRunResultData& result = result_of(rest);
    EXPECT_EQ(result.status, deadline ? TerminalStatus::TIMEOUT : TerminalStatus::CANCELLED);
    EXPECT_EQ(result.error->code, deadline ? "run_timeout" : "run_cancelled");
    EXPECT_EQ(result.tool_calls_made, 1) << "only the first call counts";
    EXPECT_TRUE(result.tool_receipts.at(0).success);
    EXPECT_EQ(tools->executed.size(), 1u);
  }
}

TEST(SkillExecutorDispatch, EachCallGetsItsOwnContextAndACopyOfTheCall) {
  asio::io_context io;
  EventToken token;
  auto model = std::make_shared<ScriptedModel>();
  model->turns.push_back(ScriptedModel::calls_of({tool_call("c1"), tool_call("c2")}));
  model->turns.push_back(ScriptedModel::text("done"));
  auto tools = std::make_shared<ScriptedTools>();
  // The 2 ms delay makes measurable time pass between the two calls, so the strict comparison of
  // their remaining budgets below cannot end in a tie.
  tools->handler = [](const ToolCallData& call, const ToolContext&) { return late_receipt(call, 0.002); };
  SkillRunRequestData request = run_request();
  RunStream stream = SkillExecutor(model, tools).run(request, token.token);
  const auto items = run_to_end(io, stream);
  ASSERT_EQ(result_of(items).status, TerminalStatus::SUCCEEDED);
  ASSERT_EQ(tools->executed.size(), 2u);
  const ToolContext& first = tools->executed[0].context;
  const ToolContext& second = tools->executed[1].context;
  EXPECT_EQ(first.request_id, "r1");
  EXPECT_EQ(first.workspace_policy, request.workspace_policy);
  EXPECT_LT(second.remaining_timeout, first.remaining_timeout) << "a budget read just before each call";
  EXPECT_LE(first.remaining_timeout, 120.0);
  ASSERT_TRUE(first.cancellation_token);
  EXPECT_FALSE(first.cancellation_token->is_set());
  // The run is over by now, but the token kept in the recorded context must still follow the
  // original one, which shows that it is a view and not a snapshot.
  token.event->set();
  EXPECT_TRUE(first.cancellation_token->is_set()) << "a read-only view of the run's token";
  ASSERT_TRUE(first.run_owner);
  // The owner is set and shared by the two calls, so it identifies the run and not the single
  // call.
  EXPECT_EQ(first.run_owner, second.run_owner);
  EXPECT_EQ(tools->executed[0].call.request_id, "r1");
  EXPECT_EQ(tools->executed[0].call.turn, 1);
  EXPECT_EQ(tools->executed[0].call.arguments, (Json{{"q", "c1"}}));
}

}  // namespace
}  // namespace quor_skill::executor::engine

namespace quor_skill::executor::engine {
namespace {

using namespace testing;
using quor_skill::testing::CapturingSink;
using contracts::TerminalStatus;

// Creating a stream must not start any work. Once the inner block has destroyed it, running the
// loop finds nothing to do, and not even a cleanup is owed for a run that did not begin.
TEST(RunStreamProperties, ANeverIteratedStreamStartsNothing) {
  asio::io_context io;
  auto model = std::make_shared<ScriptedModel>();
  auto tools = std::make_shared<ScriptedTools>();
  {
    RunStream stream = SkillExecutor(model, tools).run(run_request());
  }
  io.run();
  EXPECT_TRUE(model->calls.empty());
  EXPECT_EQ(tools->schemas_calls, 0);
  EXPECT_TRUE(tools->cleanups.empty());
}

// The consumer drops the stream after a call has been announced but before it is executed. The
// destructor cannot wait for a coroutine, so the cleanup has to be left to the loop, where it runs
// once; the announced call is not carried out.
TEST(RunStreamProperties, DestroyingAStreamAtAToolCallEventRunsTheCleanupOnceOnTheLoop) {
  asio::io_context io;
  auto model = std::make_shared<ScriptedModel>();
  model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
  auto tools = std::make_shared<ScriptedTools>();
  {
    RunStream stream = SkillExecutor(model, tools).run(run_request());
    const auto items = run_until_complete(io, pull_until(stream, "quor_skill.tool_call"));
    EXPECT_EQ(event_types(items).back(), "quor_skill.tool_call");
  }
  EXPECT_TRUE(tools->cleanups.empty()) << "nothing runs inside the destructor";
  // An io_context that has run out of work stays stopped, and restart() lets the next run() handle
  // the cleanup left by the destructor.
  io.restart();
  io.run();
  EXPECT_EQ(tools->cleanups, std::vector<std::string>{"r1"});
  EXPECT_TRUE(tools->executed.empty());
}

// Two turns per run: one call named after the query, then the text "done".
ScriptedModel::Turn per_query_turn() {
  return [](std::shared_ptr<ModelCall> call) {
    // Message 1 is the user's query. A conversation of two messages is the first turn; the
    // assistant and tool messages make it four on the second. For the query "qa" the replies are
    // the call "qa-1" and then the text "done qa".
    const std::string query = call->messages.at(1).at("content").get<std::string>();
    if (call->messages.size() == 2) return replying(ModelReplyData{.tool_calls = {tool_call(query + "-1")}});
    return replying(ModelReplyData{.text = "done " + query});
  };
}

TEST(RunStreamProperties, InterleavedRunsOnOneExecutorKeepTheirOwnState) {
  asio::io_context io;
  auto model = std::make_shared<ScriptedModel>();
  // The two runs share this model, so a queue of turns would be used up in whatever order they
  // arrive. The fallback works out its reply from the conversation alone, which keeps the runs
  // apart however they interleave.
  model->fallback = per_query_turn();
  auto tools = std::make_shared<ScriptedTools>();
  SkillExecutor executor(model, tools);
  SkillRunRequestData a = run_request();
  a.request_id = "ra";
  a.query = "qa";
  SkillRunRequestData b = run_request();
  b.request_id = "rb";
  b.query = "qb";
  b.metadata = contracts::EventMetadata{"corr-b", "kiv", "demo"};
  RunStream stream_a = executor.run(a);
  RunStream stream_b = executor.run(b);
  auto interleave = [&]() -> asio::awaitable<std::pair<std::vector<RunItem>, std::vector<RunItem>>> {
    std::vector<RunItem> items_a, items_b;
    bool a_open = true, b_open = true;
    // Each pass takes at most one item from each stream, so the runs advance in alternation on one
    // loop. A stream that has reported its end is not asked again, while the other may go on
    // alone.
    while (a_open || b_open) {
      if (a_open) {
        auto pulling = stream_a.next();
        auto item = co_await std::move(pulling);
        if (item) items_a.push_back(std::move(*item)); else a_open = false;
      }
      if (b_open) {
        auto pulling = stream_b.next();
        auto item = co_await std::move(pulling);
        if (item) items_b.push_back(std::move(*item)); else b_open = false;
      }
    }
    co_return std::make_pair(std::move(items_a), std::move(items_b));
  };
  const auto [items_a, items_b] = run_until_complete(io, interleave());
  expect_stream_shape(items_a, contracts::EventMetadata{"ra", "direct", "demo"});
  expect_stream_shape(items_b, contracts::EventMetadata{"corr-b", "kiv", "demo"});
  for (const auto* items : {&items_a, &items_b}) {
    EXPECT_EQ(event_types(*items), (std::vector<std::string>{"quor_skill.run_started", "quor_skill.tool_call",
                                                              "quor_skill.tool_result", "quor_skill.final_response"}));
  }
  ASSERT_EQ(result_of(items_a).tool_receipts.size(), 1u);
  ASSERT_EQ(result_of(items_b).tool_receipts.size(), 1u);
  EXPECT_EQ(result_of(items_a).tool_receipts[0].call_id, "qa-1");
  EXPECT_EQ(result_of(items_b).tool_receipts[0].call_id, "qb-1");
  EXPECT_EQ(result_of(items_a).output_text, "done qa");
  EXPECT_EQ(result_of(items_b).output_text, "done qb");
  EXPECT_EQ(tools->cleanups.size(), 2u);
}

// ---------------------------------------------------------------------------
// Hostile runtimes

asio::awaitable<void> hostile_cleanup(std::shared_ptr<AsyncEvent> release, std::shared_ptr<bool> ended) {
  // From here on a cancel request has no effect, and only the release event lets the coroutine
  // continue. It then fails, so the test can show that a late error goes nowhere.
  co_await ignore_cancellation();
  co_await release->wait();
  *ended = true;
  throw std::runtime_error("too late");
}

// A token that does not report cancellation and whose wait() ignores being cancelled. A run has to
// finish without waiting for that wait to end.
class DeafToken : public contracts::CancellationTokenProtocol {
 public:
  std::shared_ptr<AsyncEvent> release = std::make_shared<AsyncEvent>();
  bool is_set() override { return false; }
  asio::awaitable<bool> wait() override { return deaf_wait(release); }

 private:
  // Static, with the event passed by value, so a wait that is still pending does not depend on the
  // token object being alive.
  static asio::awaitable<bool> deaf_wait(std::shared_ptr<AsyncEvent> release) {
    co_await ignore_cancellation();
    co_return co_await release->wait();
  }
};

// One participant at a time refuses to stop. The result must arrive while that participant is
// still running: the model and the tool are cut off by the run's deadline, the cleanup by its own
// limit, and the deaf token must not delay a normal success.
TEST(HostileRuntimes, NoneCanHoldARunPastItsBudget) {
  enum class Hostile { MODEL, TOOL, CLEANUP, TOKEN };
  for (Hostile hostile : {Hostile::MODEL, Hostile::TOOL, Hostile::CLEANUP, Hostile::TOKEN}) {
    auto sink = CapturingSink::attach("quor_skill.executor.engine");
    asio::io_context io;
    auto release = std::make_shared<AsyncEvent>();
    auto ended = std::make_shared<bool>(false);
    auto model = std::make_shared<ScriptedModel>();
    auto tools = std::make_shared<ScriptedTools>();
    SkillRunRequestData request = run_request();
    // Room for admission under a loaded sanitizer build; only the hostile
    // model and tool meet the deadline.
    request.limits.timeout_seconds = hostile == Hostile::MODEL || hostile == Hostile::TOOL ? 0.25 : 120.0;
    // The cleanup's separate limit of 10 ms is what ends the CLEANUP case, where the run itself
    // still has 120 seconds.
    request.limits.cleanup_seconds = 0.01;
    std::shared_ptr<contracts::CancellationTokenProtocol> token;
    switch (hostile) {
      case Hostile::MODEL:
        model->turns.push_back([release, ended](std::shared_ptr<ModelCall>) { return hostile_reply(release, ended); });
        break;
      case Hostile::TOOL:
        model->turns.push_back(ScriptedModel::calls_of({tool_call("c1")}));
        tools->handler = [release, ended](const ToolCallData&, const ToolContext&) {
          return hostile_receipt(release, ended);
        };
        break;
      case Hostile::CLEANUP:
        model->turns.push_back(ScriptedModel::text("done"));
        tools->cleaning = [release, ended] { return hostile_cleanup(release, ended); };
        break;
      case Hostile::TOKEN: {
        auto deaf = std::make_shared<DeafToken>();
        // Sharing the release event lets the common ending below free the token's wait in the same
        // way as the other hostile children.
        deaf->release = release;
        token = deaf;
        model->turns.push_back(ScriptedModel::text("done"));
        *ended = true;  // nothing of the runtimes is hostile here
        break;
      }
    }
    RunStream stream = SkillExecutor(model, tools).run(request, token);
    const auto items = run_to_end(io, stream);
    const SkillRunResultData& result = result_of(items);
    switch (hostile) {
      case Hostile::MODEL:
        EXPECT_EQ(result.status, TerminalStatus::TIMEOUT);
        break;
      case Hostile::TOOL:
        EXPECT_EQ(result.status, TerminalStatus::TIMEOUT);
        ASSERT_EQ(result.tool_receipts.size(), 1u);
        EXPECT_EQ(result.tool_receipts[0].error->message, "The tool call did not complete before the run deadline.");
        break;
      case Hostile::CLEANUP:
      case Hostile::TOKEN:
        EXPECT_EQ(result.status, TerminalStatus::SUCCEEDED);
        break;
    }
    if (hostile != Hostile::TOKEN) {
      EXPECT_FALSE(*ended) << "the hostile child is still running when the result arrives";
    }
    // Frees the child left behind and lets the loop finish it. By then the run has its result, so
    // neither the child's value nor its exception may surface, and nothing is logged, not even for
    // the cleanup that overran its limit.
    release->set();
    EXPECT_NO_THROW(io.run()) << "a late outcome is dropped";
    EXPECT_TRUE(*ended);
    EXPECT_TRUE(sink->records().empty());
  }
}

// Ticker passes from the revocation of the turn's ownership to the terminal
// event, for a model that ignores its cancellation or one that ends on it.
long passes_to_terminal_event(bool hostile) {
  asio::io_context io;
  auto release = std::make_shared<AsyncEvent>();
  auto ended = std::make_shared<bool>(false);
  auto model = std::make_shared<ScriptedModel>();
  if (hostile) {
    model->turns.push_back([release, ended](std::shared_ptr<ModelCall>) { return hostile_reply(release, ended); });
  } else {
    model->turns.push_back([ended](std::shared_ptr<ModelCall>) { return reply_forever(ended); });
  }
  auto tools = std::make_shared<ScriptedTools>();
  SkillRunRequestData request = run_request();
  // Long enough that a loaded sanitizer build still reaches the model turn
  // before the deadline; the count starts at the revocation either way.
  request.limits.timeout_seconds = 0.25;
  RunStream stream = SkillExecutor(model, tools).run(request);

  auto tick = std::make_shared<long>(0);
  // The value -1 means that the revocation has not been seen yet; the ticker replaces it once, and
  // the check at the end makes sure that it did.
  auto revoked_at = std::make_shared<long>(-1);
  auto stop = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [tick, revoked_at, stop, model]() -> asio::awaitable<void> {
        // Counts its own turns on the loop instead of measuring time, so a slow machine does not
        // change the figure much. The test for an empty call list must come before calls[0] is
        // read, because the ticker is running before the model is called.
        while (!*stop) {
          if (*revoked_at < 0 && !model->calls.empty() && !contracts::owns_call_time(model->calls[0].ownership)) {
            *revoked_at = *tick;
          }
          ++*tick;
          co_await yield_once();
        }
      },
      asio::detached);
  auto consume = [&]() -> asio::awaitable<long> {
    auto until = pull_until(stream, "quor_skill.error");
    co_await std::move(until);
    // The count is read as soon as the error event arrives; draining the rest of the stream comes
    // afterwards so that it does not add to the figure.
    const long at = *tick;
    auto rest = drain_stream(stream);
    co_await std::move(rest);
    co_return at;
  };
  const long delivered_at = run_until_complete(io, consume());
  *stop = true;
  // The ticker ends on its stop flag and the hostile model on this event. Without both, the run()
  // below would not return.
  release->set();
  io.run();
  EXPECT_GE(*revoked_at, 0);
  // If the ownership was lost at pass 54 and the event arrived at pass 57, the result is 3.
  return delivered_at - *revoked_at;
}

// The cooperative run supplies the bound, so no fixed number of passes is written into the test.
// Were the run to wait for a model that ignores cancellation, even briefly, the hostile count
// would be the larger one.
TEST(HostileRuntimes, AModelIgnoringCancellationDelaysTheRunByNoMoreThanACooperativeOne) {
  const long cooperative = passes_to_terminal_event(false);
  const long hostile = passes_to_terminal_event(true);
  EXPECT_GT(hostile, 0) << "the terminal event follows the revocation";
  EXPECT_LE(hostile, cooperative) << "hostile " << hostile << " passes, cooperative " << cooperative;
}

// The release event is not set here, so the abandoned model reply and cleanup are still suspended
// when their loop is destroyed. Their frames must be torn down without the code after the wait
// running, which is what the two false flags show. Those flags are declared outside the block so
// that they can be read afterwards.
TEST(HostileRuntimes, DestroyingTheLoopWithDetachedChildrenIsClean) {
  auto release = std::make_shared<AsyncEvent>();
  auto model_ended = std::make_shared<bool>(false);
  auto cleanup_ended = std::make_shared<bool>(false);
  {
    asio::io_context io;
    auto model = std::make_shared<ScriptedModel>();
    model->turns.push_back(
        [release, model_ended](std::shared_ptr<ModelCall>) { return hostile_reply(release, model_ended); });
    auto tools = std::make_shared<ScriptedTools>();
    tools->cleaning = [release, cleanup_ended] { return hostile_cleanup(release, cleanup_ended); };
    SkillRunRequestData request = run_request();
    // Both limits are 10 ms, so the model is given up at the deadline and the cleanup soon after,
    // leaving two detached children behind.
    request.limits.timeout_seconds = 0.01;
    request.limits.cleanup_seconds = 0.01;
    RunStream stream = SkillExecutor(model, tools).run(request);
    EXPECT_EQ(result_of(run_to_end(io, stream)).status, TerminalStatus::TIMEOUT);
  }  // the loop goes with both detached children still waiting
  EXPECT_FALSE(*model_ended);
  EXPECT_FALSE(*cleanup_ended);
}

}  // namespace
}  // namespace quor_skill::executor::engine
