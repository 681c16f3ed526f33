/*
 * Exercises the checks a model's tool call passes before it may run, one call at a time and in
 * batches, and the projection of raw calls for events. Single-call cases start from a fresh run
 * state whose write call is valid, change one thing, and compare the denial in full, both with and
 * without a schema cache. The batch tests instead keep one state across calls, because the sets of
 * seen call IDs and admitted operations grow as calls are checked and decide later outcomes. The
 * last tests cover the schema cache itself and arguments nested too deeply, which throw rather
 * than produce a denial.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "executor/validation_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using testing::advertised;
using testing::DescriptorSpec;
using testing::FakeTools;
using testing::make_descriptor;
using testing::parse;
using testing::valid_request;

constexpr const char* WRITE = "workspace.write@1";
constexpr const char* READ = "workspace.read@1";
constexpr const char* FETCH = "mcp.fetch@1";

// One run's admitted capabilities and per-run sets.
struct RunState {
  FakeTools tools;
  // The tests expect this request's ID to be "run-1" wherever a call is stamped with it.
  SkillRunRequestData request = valid_request();
  // What the model was shown, keyed by capability ID. It is kept apart from `descriptors` so that
  // a test can make the two disagree.
  CapabilityMap schemas = Json::object();
  CapabilityMap descriptors = Json::object();
  // Call IDs already used in the run. A well-formed ID goes in even when a later step denies the
  // call.
  std::set<std::string> seen;
  // Keys of admitted side-effectful operations, each starting with the capability ID and a colon.
  // Reads and denied calls add nothing.
  std::set<std::string> admitted;
  // Used only when a test asks for it, since the validators also accept no cache.
  SchemaCache cache;

  // Admits a write, a read and an external capability, so each test starts with something valid of
  // each kind.
  RunState() {
    add(make_descriptor());
    add(make_descriptor({.capability_id = READ, .name = "workspace_read", .side_effect = "read"}));
    // The empty input schema lets a fetch call pass with no arguments, which keeps the policy
    // tests about policy.
    Json fetch = make_descriptor({.capability_id = FETCH, .name = "fetch", .source_kind = "mcp",
                                  .side_effect = "external", .input_schema = Json::object()});
    add(fetch);
  }

  // Registers a capability in all three places a call is checked against. The advertised schema is
  // derived from the descriptor, so they agree until a test edits one. Adding an ID again replaces
  // its entries, which is how tests swap the write capability's input schema.
  void add(const Json& descriptor) {
    const std::string id = descriptor["capability_id"];
    descriptors[id] = owned_mapping(descriptor);
    schemas[id] = owned_mapping(advertised(descriptor));
    request.allowed_tools.insert(id);
  }

  // Runs one call against this state and returns the denial, or nullopt when it passes. It changes
  // `seen` and `admitted`, so a second check with the same call ID is a duplicate.
  std::optional<PolicyDenied> check(const ToolCallData& call, bool cached = false) {
    return validate_raw_call(tools, call, request, request.allowed_tools, schemas, descriptors, seen, admitted,
                             cached ? &cache : nullptr);
  }
};

// With its defaults this call passes against a fresh RunState. Tests that check several writes in
// one run must vary the call ID, and the arguments too if the second is meant to be admitted.
ToolCallData write_call(std::string call_id = "c1", Json arguments = {{"path", "a.txt"}}) {
  return ToolCallData{.call_id = std::move(call_id),
                      .capability_id = WRITE,
                      .name = "workspace_write",
                      .arguments = std::move(arguments)};
}

// Holds just the parts that differ between denials. The status and the retryable flag are the same
// for all of them and are asserted in `expect_steps`.
struct Expected {
  const char* code;
  std::string message;
  Json details;
};

// For denials whose details hold nothing but the capability ID. Pass `id` when the case is not
// about the write capability, or the details will not match.
Expected capability_denial(const char* code, std::string message, const std::string& id = WRITE) {
  return {code, std::move(message), {{"capability_id", id}}};
}

struct StepCase {
  // Applied to a fresh state and a valid write call before the check. It may also run earlier
  // checks on the state to set up a repeat.
  std::function<void(RunState&, ToolCallData&)> change;
  std::optional<Expected> expected;  // nullopt: the call passes
  const char* why;
};

// Every case runs twice, without and with a schema cache, because caching must not change a
// verdict or its wording.
void expect_steps(const std::vector<StepCase>& cases) {
  for (bool cached : {false, true}) {
    for (const auto& c : cases) {
      // Built anew for each case, so that IDs and operations recorded by one case cannot deny the
      // next.
      RunState run;
      ToolCallData call = write_call();
      c.change(run, call);
      const std::optional<PolicyDenied> denial = run.check(call, cached);
      if (!c.expected) {
        EXPECT_FALSE(denial.has_value()) << c.why << ": " << (denial ? denial->error.message : "");
        continue;
      }
      // A missing denial stops the whole table here, since the lines below read through the
      // optional.
      ASSERT_TRUE(denial.has_value()) << c.why;
      EXPECT_EQ(denial->status, TerminalStatus::POLICY_DENIED) << c.why;
      EXPECT_EQ(denial->error.code, c.expected->code) << c.why;
      EXPECT_EQ(denial->error.message, c.expected->message) << c.why;
      EXPECT_TRUE(json_equal_strict(denial->error.details, c.expected->details))
          << c.why << ": " << denial->error.details.dump();
      EXPECT_FALSE(denial->error.retryable) << c.why;
    }
  }
}

// The details stay empty: the malformed ID is not echoed back.
const Expected BAD_CALL_ID{"capability_input_invalid", "The tool call has an invalid call ID.", Json::object()};

// Pins the limits of a call ID: 256 characters pass and 257 fail, and so does an empty one. The
// trailing line feed case catches a pattern that matches up to the end of a line instead of the
// whole string.
TEST(ValidateRawCall, CallIdsMustBeWellFormedAndNew) {
  // Here the details carry the call ID rather than the capability ID, so the capability helper
  // does not fit.
  const Expected duplicate{"capability_input_invalid", "The tool-call batch contains a duplicate call ID.",
                           {{"call_id", "c1"}}};
  expect_steps({
      {[](RunState&, ToolCallData&) {}, std::nullopt, "a valid write call"},
      {[](RunState&, ToolCallData& c) { c.call_id = std::string(256, 'a'); }, std::nullopt, "256 characters"},
      {[](RunState&, ToolCallData& c) { c.call_id = "A-z_0.9:x"; }, std::nullopt, "every allowed character"},
      {[](RunState&, ToolCallData& c) { c.call_id = std::string(257, 'a'); }, BAD_CALL_ID, "257 characters"},
      {[](RunState&, ToolCallData& c) { c.call_id = ""; }, BAD_CALL_ID, "empty"},
      {[](RunState&, ToolCallData& c) { c.call_id = "c 1"; }, BAD_CALL_ID, "a space"},
      {[](RunState&, ToolCallData& c) { c.call_id = "cé"; }, BAD_CALL_ID, "a non-ASCII letter"},
      {[](RunState&, ToolCallData& c) { c.call_id = "c1\n"; }, BAD_CALL_ID, "a trailing line feed"},
      {[](RunState& r, ToolCallData&) { r.seen.insert("c1"); }, duplicate, "an id seen earlier in the run"},
  });
}

// A capability must be in the allowed set, have both a schema and a descriptor, and have the two
// agree on ID, name, schemas and digest. Each row breaks one of these links and expects the
// message for that link, so most failures share a code but can still be told apart.
TEST(ValidateRawCall, TheCapabilityMustBeAllowedRegisteredAndBound) {
  expect_steps({
      {[](RunState&, ToolCallData& c) { c.capability_id = "workspace.delete@1"; },
       capability_denial("capability_not_allowed", "Capability 'workspace.delete@1' is not allowed.",
                         "workspace.delete@1"),
       "not in the allowed set"},
      {[](RunState& r, ToolCallData&) { r.request.allowed_tools.erase(WRITE); },
       capability_denial("capability_not_allowed", "Capability 'workspace.write@1' is not allowed."),
       "registered but not allowed"},
      {[](RunState&, ToolCallData& c) { c.capability_id = "it's"; },
       capability_denial("capability_not_allowed", "Capability \"it's\" is not allowed.", "it's"),
       "the quoted form switches quotes"},
      {[](RunState& r, ToolCallData&) { r.schemas.erase(WRITE); },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' is not registered."),
       "no model-visible schema"},
      {[](RunState& r, ToolCallData&) { r.descriptors.erase(WRITE); },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has no registry descriptor."),
       "no descriptor"},
      {[](RunState& r, ToolCallData&) { r.descriptors[WRITE]["name"] = "Bad"; },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has an invalid registry descriptor."),
       "an invalid descriptor"},
      {[](RunState& r, ToolCallData&) { r.descriptors[WRITE] = Json::array(); },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has an invalid registry descriptor."),
       "a descriptor that is not an object"},
      {[](RunState& r, ToolCallData&) { r.schemas[WRITE]["capability_id"] = "other@1"; },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has a mismatched model descriptor."),
       "a schema under another id"},
      {[](RunState& r, ToolCallData&) { r.schemas[WRITE].erase("capability_id"); },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has a mismatched model descriptor."),
       "a schema without an id"},
      {[](RunState&, ToolCallData& c) { c.name = "other"; },
       capability_denial("capability_name_mismatch",
                         "Capability 'workspace.write@1' does not match name 'other'."),
       "the call names another tool"},
      {[](RunState& r, ToolCallData& c) {
         // Renaming the schema and the call together leaves the descriptor as the only one that
         // disagrees, so this row fails only if the descriptor's name is compared as well.
         r.schemas[WRITE]["name"] = "renamed";
         c.name = "renamed";
       },
       capability_denial("capability_name_mismatch",
                         "Capability 'workspace.write@1' does not match name 'renamed'."),
       "schema and call agree but the descriptor differs"},
      {[](RunState& r, ToolCallData&) { r.schemas[WRITE]["input_schema"]["title"] = "x"; },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has a mismatched input_schema."),
       "the input schemas differ"},
      {[](RunState& r, ToolCallData&) { r.schemas[WRITE]["output_schema"]["title"] = "x"; },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has a mismatched output_schema."),
       "the output schemas differ"},
      {[](RunState& r, ToolCallData&) { r.schemas[WRITE]["schema_sha256"] = std::string(64, 'a'); },
       capability_denial("capability_not_found", "Capability 'workspace.write@1' has a mismatched schema digest."),
       "the digests differ"},
      {[](RunState& r, ToolCallData& c) {
         // The arguments lack the `path` that the descriptor's schema requires, so passing shows
         // that the descriptor's schema is not used in place of the null one.
         r.schemas[WRITE]["input_schema"] = nullptr;
         c.arguments = {{"anything", 1}};
       },
       std::nullopt, "a null advertised input schema is not compared and checks no arguments"},
  });
}

TEST(ValidateRawCall, WorkspacePolicyRulesOnNetworkAndSandbox) {
  // Has the shape of a case's `change`, so it serves as the passing baseline row and as the first
  // step of the denied rows. Those rows then differ from a valid call by one effect.
  const auto fetch_call = [](RunState&, ToolCallData& c) {
    c.capability_id = FETCH;
    c.name = "fetch";
    c.arguments = Json::object();
  };
  expect_steps({
      {fetch_call, std::nullopt, "an mcp capability without network or sandbox"},
      {[&](RunState& r, ToolCallData& c) {
         fetch_call(r, c);
         r.descriptors[FETCH]["effects"]["network_access"] = true;
       },
       capability_denial("workspace_policy_denied",
                         "Network-enabled capabilities are not admitted by the MVP workspace policy.", FETCH),
       "network access"},
      {[&](RunState& r, ToolCallData& c) {
         fetch_call(r, c);
         // The fetch capability comes from an "mcp" source, and that together with the required
         // sandbox is what gets it refused.
         r.descriptors[FETCH]["effects"]["sandbox"] = "required";
       },
       capability_denial("workspace_policy_denied",
                         "Sandbox-required capabilities must be built-in workspace capabilities.", FETCH),
       "a sandbox outside the built-in workspace"},
  });
}

TEST(ValidateRawCall, ArgumentsMustMatchTheSchemaAndBeJson) {
  // Shared by the rows that fail at the schema step. The NaN row has a different message, which
  // shows it got past that step.
  const auto mismatch = capability_denial("capability_input_invalid",
                                          "The tool arguments do not match the capability input schema.");
  // JSON has no NaN, so a value like this can sit in the in-memory arguments but not in their text
  // form.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_steps({
      {[](RunState&, ToolCallData& c) { c.arguments = Json::object(); }, mismatch, "a required argument missing"},
      {[](RunState&, ToolCallData& c) { c.arguments = {{"path", 5}}; }, mismatch, "a wrong argument type"},
      {[](RunState&, ToolCallData& c) { c.arguments = Json::array({"a.txt"}); }, mismatch,
       "a sequence fails the schema step, not the JSON step"},
      {[&](RunState&, ToolCallData& c) { c.arguments = {{"path", "a"}, {"extra", nan}}; },
       capability_denial("capability_input_invalid", "The tool arguments are invalid."),
       "NaN thaws to null for the schema, then is refused"},
      {[](RunState& r, ToolCallData& c) {
         // Registers the write capability again with an empty input schema. Without that, `{"x":
         // 1}` would be denied for its missing `path`.
         DescriptorSpec spec;
         spec.input_schema = Json::object();
         r.add(make_descriptor(spec));
         c.arguments = {{"x", 1}};
       },
       std::nullopt, "an empty input schema accepts any object"},
  });
}

// A side-effectful operation may be admitted once in a run. Repeats pass when the descriptor
// declares intrinsic idempotency or a safe retry, and different arguments count as a different
// operation.
TEST(ValidateRawCall, SideEffectsAreAdmittedOncePerRunUnlessRepeatsAreHarmless) {
  const auto identity_denial =
      capability_denial("capability_input_invalid", "The capability idempotency identity is invalid.");
  const auto repeated =
      capability_denial("capability_input_invalid", "The side-effectful capability was already admitted in this run.");
  // Admits the same write under the ID "c0". The case's own call is "c1", so a denial can only
  // come from the repeated operation and not from a duplicate ID.
  const auto admit_same_first = [](RunState& r, ToolCallData&) {
    ASSERT_FALSE(r.check(write_call("c0")).has_value());
  };
  expect_steps({
      {[](RunState& r, ToolCallData&) { r.tools.identity = [](const ToolCallData&) { return std::string(); }; },
       identity_denial, "an empty identity"},
      {[](RunState& r, ToolCallData&) {
         // An exception from the identity hook becomes an ordinary denial and does not escape the
         // check, and its text "boom" does not reach the message.
         r.tools.identity = [](const ToolCallData&) -> std::optional<std::string> {
           throw std::runtime_error("boom");
         };
       },
       identity_denial, "the runtime's own failure"},
      {[](RunState& r, ToolCallData&) {
         // The byte 0xff never occurs in valid UTF-8, so this string is non-empty but still
         // unusable as an identity.
         r.tools.identity = [](const ToolCallData&) { return std::string("\xff"); };
       },
       identity_denial, "an identity that is not text"},
      {admit_same_first, repeated, "the same write again"},
      {[&](RunState& r, ToolCallData& c) {
         admit_same_first(r, c);
         // Changed only after the first admission, so the earlier key is already recorded and the
         // repeat is let through by the descriptor as it stands now.
         r.descriptors[WRITE]["effects"]["idempotency"] = "intrinsic";
       },
       std::nullopt, "intrinsic idempotency allows a repeat"},
      {[&](RunState& r, ToolCallData& c) {
         admit_same_first(r, c);
         r.descriptors[WRITE]["effects"]["retry"] = "safe";
       },
       std::nullopt, "a safe retry allows a repeat"},
      {[&](RunState& r, ToolCallData& c) {
         admit_same_first(r, c);
         // The first write was to "a.txt". Changing the path alone is enough to give a new
         // operation key.
         c.arguments = {{"path", "b.txt"}};
       },
       std::nullopt, "another write operation"},
  });
}

TEST(ValidateRawCall, RecordsTheCallIdFirstAndTheKeyOnlyOnSuccess) {
  RunState run;
  ToolCallData call = write_call();
  call.capability_id = "not.allowed@1";
  ASSERT_TRUE(run.check(call).has_value());
  EXPECT_EQ(run.seen, std::set<std::string>{"c1"}) << "the id is recorded before later steps";
  EXPECT_TRUE(run.admitted.empty());

  // Needs a new ID, because "c1" is taken even though its call was denied.
  ASSERT_FALSE(run.check(write_call("c2")).has_value());
  EXPECT_EQ(run.admitted.size(), 1u);
  const std::string key = *run.admitted.begin();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the key is left open.
  EXPECT_EQ(key.rfind("workspace.write@1:", 0), 0u);

  // Reads record nothing and may repeat.
  ToolCallData read{.call_id = "r1", .capability_id = READ, .name = "workspace_read", .arguments = {{"path", "x"}}};
  ASSERT_FALSE(run.check(read).has_value());
  // Only the ID changes. The same read with the same arguments passes again, and the count below
  // still reflects the single write.
  read.call_id = "r2";
  ASSERT_FALSE(run.check(read).has_value());
  EXPECT_EQ(run.admitted.size(), 1u);
}

TEST(ValidateRawCall, IdentityIsAskedForTheCallUnderTheRunsRequestId) {
  RunState run;
  std::string seen_request_id;
  // A start value that differs from the expected 7, so the assertion fails if the hook is never
  // called.
  long long seen_turn = -1;
  run.tools.identity = [&](const ToolCallData& call) -> std::optional<std::string> {
    seen_request_id = call.request_id;
    seen_turn = call.turn;
    // Having no identity is allowed and the call is admitted, unlike an empty identity, which is
    // denied.
    return std::nullopt;
  };
  ToolCallData call = write_call();
  call.turn = 7;
  ASSERT_FALSE(run.check(call).has_value());
  EXPECT_EQ(seen_request_id, "run-1");
  EXPECT_EQ(seen_turn, 7) << "the raw call's turn is kept";
}

// The second call arrives with its own request ID and turn, "model-said" and 99. Both must be
// replaced by the run's, "run-1" and 3, so a model cannot choose them.
TEST(PreflightBatch, AdmitsAWholeBatchAsNormalisedCalls) {
  RunState run;
  const std::vector<ToolCallData> calls = {
      write_call("c1"),
      ToolCallData{.call_id = "c2", .capability_id = READ, .name = "workspace_read", .arguments = {{"path", "x"}, {"p", 1.0}},
                   .request_id = "model-said", .turn = 99}};
  const BatchPreflight result = preflight_batch(run.tools, calls, run.request, 3, run.schemas, run.descriptors,
                                                run.seen, run.admitted, &run.cache);
  ASSERT_FALSE(result.denial.has_value());
  ASSERT_EQ(result.calls.size(), 2u);
  EXPECT_EQ(result.calls[1].call_id, "c2");
  EXPECT_EQ(result.calls[1].request_id, "run-1");
  EXPECT_EQ(result.calls[1].turn, 3);
  // `path` still comes before `p`, and 1.0 has not become 1.
  EXPECT_EQ(result.calls[1].arguments.dump(), R"({"path":"x","p":1.0})") << "arguments are copied, not canonicalised";
  EXPECT_EQ(run.seen, (std::set<std::string>{"c1", "c2"}));
}

// Checking stops at the first denial, and no calls are returned, even those that had already
// passed. The records they left in the run's sets are not rolled back.
TEST(PreflightBatch, TheFirstDenialEndsTheBatch) {
  RunState run;
  // The first call passes, the second repeats its ID, and the third has an empty ID. The duplicate
  // message below shows that the second ended the batch before the third was looked at.
  std::vector<ToolCallData> calls = {write_call("c1"), write_call("c1"), write_call("")};
  BatchPreflight result =
      preflight_batch(run.tools, calls, run.request, 1, run.schemas, run.descriptors, run.seen, run.admitted);
  ASSERT_TRUE(result.denial.has_value());
  EXPECT_TRUE(result.calls.empty());
  EXPECT_EQ(result.denial->error.message, "The tool-call batch contains a duplicate call ID.");
  EXPECT_TRUE(json_equal_strict(result.denial->error.details, {{"call_id", "c1"}}));
  EXPECT_EQ(run.admitted.size(), 1u) << "what the first call recorded stays";

  // A denied first call: later calls, even malformed ones, are never examined.
  RunState fresh;
  // "bad id" contains a space and is refused before it is recorded. As "c9" is not reached either,
  // `seen` stays empty and the identity hook is not called.
  calls = {write_call("bad id"), write_call("c9"), write_call("c9")};
  result = preflight_batch(fresh.tools, calls, fresh.request, 1, fresh.schemas, fresh.descriptors, fresh.seen,
                           fresh.admitted);
  ASSERT_TRUE(result.denial.has_value());
  EXPECT_EQ(result.denial->error.message, "The tool call has an invalid call ID.");
  EXPECT_TRUE(fresh.seen.empty());
  EXPECT_EQ(fresh.tools.identity_calls, 0);
}

// The same two sets are passed for turn 1 and turn 2, and that alone is what carries the
// uniqueness rules across turns.
TEST(PreflightBatch, CallIdsAndOperationsStayTakenInLaterTurns) {
  RunState run;
  ASSERT_FALSE(preflight_batch(run.tools, {write_call("c1")}, run.request, 1, run.schemas, run.descriptors, run.seen,
                               run.admitted)
                   .denial);
  // A different path makes this a new operation, so the reused ID is the only thing that can deny
  // it.
  auto again = preflight_batch(run.tools, {write_call("c1", {{"path", "other"}})}, run.request, 2, run.schemas,
                               run.descriptors, run.seen, run.admitted);
  ASSERT_TRUE(again.denial.has_value());
  EXPECT_EQ(again.denial->error.message, "The tool-call batch contains a duplicate call ID.");
  // Now the ID is new and the arguments are those of turn 1, so only the operation rule can deny
  // it.
  again = preflight_batch(run.tools, {write_call("c2")}, run.request, 2, run.schemas, run.descriptors, run.seen,
                          run.admitted);
  ASSERT_TRUE(again.denial.has_value());
  EXPECT_EQ(again.denial->error.message, "The side-effectful capability was already admitted in this run.");
}

TEST(PreflightBatch, AnOmittedNullDefaultAndAnExplicitNullAreOneOperation) {
  RunState run;
  DescriptorSpec spec;
  // `mode` is optional and defaults to null, so leaving it out and sending null mean the same
  // thing to the tool.
  spec.input_schema = parse(
      R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"},"mode":{"default":null}}})");
  run.add(make_descriptor(spec));
  // Denying the second call shows that both give one operation key. The keys are also in a
  // different order, so argument order must not matter either.
  const std::vector<ToolCallData> calls = {write_call("c1", {{"path", "a"}}),
                                           write_call("c2", {{"mode", nullptr}, {"path", "a"}})};
  const auto result =
      preflight_batch(run.tools, calls, run.request, 1, run.schemas, run.descriptors, run.seen, run.admitted);
  ASSERT_TRUE(result.denial.has_value());
  EXPECT_EQ(result.denial->error.message, "The side-effectful capability was already admitted in this run.");
}

// A call that was refused still has to appear in events, so its unusable parts are replaced by
// placeholders and its ID is made unique on request.
TEST(ObservedCall, ProjectsMalformedCallsAndKeepsEventIdsUnique) {
  std::set<std::string> observed;
  std::vector<std::string> ids;
  const std::vector<std::string> raw = {"a", "a", "bad id", "bad id"};
  // The position passed in is one-based. "a" is kept at 1, its duplicate at 2 becomes "denied-2",
  // the malformed ID at 3 takes the free "denied", and the one at 4 finds that taken and becomes
  // "denied-4".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    ids.push_back(observed_call(write_call(raw[i]), "run-1", 1, static_cast<long long>(i + 1), true, observed).call_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "denied-2", "denied", "denied-4"}));

  // The suffix starts at the call's position and moves up while the name is taken: "denied-2" is
  // in the set, so the result is "denied-3".
  std::set<std::string> taken = {"a", "denied-2"};
  EXPECT_EQ(observed_call(write_call("a"), "run-1", 1, 2, true, taken).call_id, "denied-3");
  EXPECT_EQ(observed_call(write_call("a"), "run-1", 1, 2, false, taken).call_id, "a")
      << "without force_unique a duplicate is kept";

  std::set<std::string> fresh;
  // Everything except the call ID is unusable: upper-case letters in the capability ID and name,
  // and an infinity that JSON cannot hold. The request ID and turn are valid but must give way to
  // the values passed in.
  ToolCallData raw_call{.call_id = "c1", .capability_id = "Write@1", .name = "Write",
                        .arguments = {{"x", std::numeric_limits<double>::infinity()}}, .request_id = "x", .turn = 9};
  const ToolCallData out = observed_call(raw_call, "run-1", 2, 1, false, fresh);
  EXPECT_EQ(out.capability_id, "invalid@1");
  EXPECT_EQ(out.name, "invalid_tool");
  EXPECT_TRUE(out.arguments.is_object() && out.arguments.empty());
  EXPECT_EQ(out.request_id, "run-1");
  EXPECT_EQ(out.turn, 2);
  // The ID is recorded even without `force_unique`, so later calls that do ask for uniqueness will
  // avoid it.
  EXPECT_EQ(fresh, std::set<std::string>{"c1"});

  // A well-formed call keeps its capability, name and arguments, so the placeholders are only for
  // parts that fail.
  const ToolCallData valid = observed_call(write_call("c5"), "run-1", 1, 1, false, fresh);
  EXPECT_EQ(valid.capability_id, WRITE);
  EXPECT_EQ(valid.name, "workspace_write");
  EXPECT_EQ(valid.arguments.dump(), R"({"path":"a.txt"})");
}

}  // namespace
}  // namespace quor_skill::executor::engine

namespace quor_skill::executor::engine {
namespace {

// The key alone must not decide a hit. After "k" has been used with the string schema, a number
// schema under "k" accepts 1, which the string schema has just refused.
TEST(SchemaCache, ReusesACompiledSchemaOnlyForTheSameSchema) {
  SchemaCache cache;
  const Json strings = parse(R"({"type":"string"})");
  const Json numbers = parse(R"({"type":"number"})");
  EXPECT_TRUE(cache.matches("k", strings, "a"));
  EXPECT_FALSE(cache.matches("k", strings, 1));
  EXPECT_TRUE(cache.matches("k", numbers, 1)) << "another schema under the same key is compiled afresh";
  EXPECT_FALSE(cache.matches("bad", parse(R"({"type":"thing"})"), "a")) << "an invalid schema matches nothing";
  // The uncached function gives the same answer for an invalid schema: no match, and no exception.
  EXPECT_EQ(schema_matches(parse(R"({"type":"thing"})"), "a"), false);
}

TEST(ValidateRawCall, TooDeepArgumentsAreUnexpectedNotDenied) {
  RunState run;
  DescriptorSpec spec;
  // An empty schema puts no limit on the arguments, so the nesting depth is the only thing left to
  // fail.
  spec.input_schema = Json::object();
  run.add(make_descriptor(spec));
  Json deep = Json::array();
  // Starts from one array and wraps it MAX_JSON_DEPTH + 1 times, so the value is over the limit
  // before the arguments object around it is counted.
  for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(run.check(write_call("c1", {{"deep", deep}})), JsonDepthError);
}

// Far deeper arguments, from a model the executor does not trust, fail the
// same way before anything copies them.
TEST(ValidateRawCall, ArgumentsDeeperThanTheStackFailWithTheDepthError) {
  RunState run;
  DescriptorSpec spec;
  spec.input_schema = Json::object();
  run.add(make_descriptor(spec));
  Json deep = 1;
  for (int i = 0; i < 200000; ++i) {
    Json wrapper = Json::array();
    // Moving hands the nest over to its new wrapper. Copying it at each of the 200000 levels would
    // walk the whole nest again every time.
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  ToolCallData call = write_call("c1", Json::object());
  // Moved in after the call is built, so that the test itself does not copy the nest on the way
  // into the arguments.
  call.arguments["deep"] = std::move(deep);
  EXPECT_THROW(run.check(call), JsonDepthError);
  std::set<std::string> observed;
  // The projection for events has to refuse the same call, because it also takes the raw
  // arguments. It throws here instead of replacing them with an empty object as it does for an
  // infinity.
  EXPECT_THROW(observed_call(call, "run-1", 1, 0, false, observed), JsonDepthError);
}

}  // namespace
}  // namespace quor_skill::executor::engine
