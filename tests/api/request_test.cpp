/*
 * Checks that constructing a PublicRunRequest validates its fields, and that the wire functions
 * turn those fields into the expected JSON. Tests start from one valid set of fields and change a
 * little of it, so a refusal points to that change. A refusal is a ContractError whose text gives
 * the JSON path of the offending value. The last test puts the same edited fields through the
 * executor's validate_request and requires the same verdict, which keeps the two sets of rules
 * from drifting apart.
 */
#include "quor_skill/api/request.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "api/request_wire.hpp"
#include "executor/engine/validation.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/jsonschema/errors.hpp"

namespace quor_skill::api {
namespace {

using executor::contracts::RunLimits;
using workspace::contracts::WorkspacePolicy;

// Leaves out instructions, limits and workspace policy so that their defaults apply. Designated
// initializers have to follow the order in which the fields are declared.
PublicRunRequest::Fields required_fields() {
  return {.request_id = "run-1",
          .query = "Count the words.",
          .skill_source = "file:///srv/skills",
          .skill_ref = "word-count",
          .caller_kind = "direct",
          .correlation_id = "c-1",
          .model_id = "openai/gpt-5.6-luna",
          .allowed_tools = {"workspace.read@1"}};
}

// Returns an empty string when the fields are accepted, so comparing with a message also fails on
// an unexpected success. Exceptions of other types pass through and fail the calling test.
std::string refusal(const PublicRunRequest::Fields& fields) {
  try {
    PublicRunRequest request(fields);
  } catch (const ContractError& error) {
    // A ContractError from validation must carry the underlying error. EXPECT is used because the
    // ASSERT macros return without a value, which a function returning a string cannot do.
    EXPECT_TRUE(error.cause());
    return error.what();
  }
  return "";
}

TEST(PublicRunRequest, RequiredFieldsAloneGiveTheDefaultsAndTheirWireForm) {
  const PublicRunRequest request(required_fields());
  EXPECT_EQ(request.instructions(), "");
  EXPECT_EQ(request.limits(), RunLimits{});
  EXPECT_EQ(request.workspace_policy(), WorkspacePolicy{});
  // The comparison is on exact text, so key order and number form count: timeout_seconds is
  // written as 120.0, max_turns as 8. The flat fields are regrouped under "skill", "caller",
  // "model" and "capabilities", and cleanup_seconds does not appear under "limits".
  EXPECT_EQ(detail::public_request_wire(required_fields()).dump(),
            R"({"contract_version":"1.0","request_id":"run-1","query":"Count the words.",)"
            R"("skill":{"source":"file:///srv/skills","ref":"word-count"},)"
            R"("caller":{"kind":"direct","correlation_id":"c-1"},"model":{"model_id":"openai/gpt-5.6-luna"},)"
            R"("capabilities":{"allowed":["workspace.read@1"]},)"
            R"("limits":{"max_turns":8,"max_tool_calls":16,"timeout_seconds":120.0,"max_output_bytes":100000},)"
            R"("workspace_policy":{"max_files":100,"max_total_bytes":10000000,"max_file_bytes":1000000,)"
            R"("command_timeout_seconds":20.0,"max_command_output_bytes":100000,"environment_allowlist":[],)"
            R"("network_access":false}})");
  // Each call builds a new mapping.
  Json policy = detail::workspace_policy_wire(request.workspace_policy());
  policy["max_files"] = 1;
  EXPECT_EQ(detail::workspace_policy_wire(request.workspace_policy())["max_files"], 100);
}

TEST(PublicRunRequest, AllowedIdsAreASortedSetAndEqualityIgnoresOrderAndRepeats) {
  // Four entries with "caller.a@1" given twice come down to the same three ids as in `b`, and the
  // wire form lists them sorted whatever order they were given in.
  PublicRunRequest::Fields a = required_fields();
  a.allowed_tools = {"workspace.read@1", "caller.b@1", "caller.a@1", "caller.a@1"};
  PublicRunRequest::Fields b = required_fields();
  b.allowed_tools = {"caller.a@1", "workspace.read@1", "caller.b@1"};
  EXPECT_EQ(PublicRunRequest(a), PublicRunRequest(b));
  EXPECT_EQ(detail::public_request_wire(a)["capabilities"]["allowed"].dump(),
            R"(["caller.a@1","caller.b@1","workspace.read@1"])");
  // An empty list of tools is a valid request, not a missing field.
  PublicRunRequest::Fields none = required_fields();
  none.allowed_tools = {};
  EXPECT_NO_THROW(PublicRunRequest{none});
  // The ids of `a` and `b` still match as sets, so the inequality can come from the instructions
  // alone.
  b.instructions = "other";
  EXPECT_FALSE(PublicRunRequest(a) == PublicRunRequest(b));
}

TEST(PublicRunRequest, InstructionsAndCleanupSecondsNeverFailTheSchema) {
  // cleanup_seconds is not part of the wire form, so no bound of the schema can reach it; even a
  // negative number or a NaN is accepted. The two lengths of instructions, 0 and 100000, show that
  // text size is not a reason for refusal either.
  for (const double cleanup : {-1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    PublicRunRequest::Fields fields = required_fields();
    fields.instructions = "";
    fields.limits.cleanup_seconds = cleanup;
    EXPECT_NO_THROW(PublicRunRequest{fields});
    fields.instructions = std::string(100000, 'x');
    EXPECT_NO_THROW(PublicRunRequest{fields});
  }
}

TEST(PublicRunRequest, FailuresCarryTheValidatorsPathAndMessage) {
  PublicRunRequest::Fields turns = required_fields();
  turns.limits.max_turns = 1000;
  EXPECT_EQ(refusal(turns),
            "Invalid public run request at $.limits.max_turns: 1000 is greater than the maximum of 32");
  PublicRunRequest::Fields ids = required_fields();
  // "Bad@1" comes first both as given and when sorted, so its index is 0 either way.
  ids.allowed_tools = {"Bad@1", "workspace.read@1"};
  // rfind with position 0 finds a match at the start or nowhere, which makes this a prefix test.
  // The rest of the message is left open, and the full text is printed on failure.
  EXPECT_EQ(refusal(ids).rfind("Invalid public run request at $.capabilities.allowed[0]: 'Bad@1' does not match", 0),
            0u)
      << refusal(ids);
  // A policy the workspace accepts (É is upper case) but the executor's
  // environment names, and so the schema, do not.
  PublicRunRequest::Fields allowlist = required_fields();
  // The bytes C3 89 are É in UTF-8. "HOME" at index 0 passes, so the path must name index 1.
  allowlist.workspace_policy = WorkspacePolicy({.environment_allowlist = {"HOME", "\xC3\x89T\xC3\x89"}});
  EXPECT_EQ(refusal(allowlist).rfind("Invalid public run request at $.workspace_policy.environment_allowlist[1]: ", 0),
            0u)
      << refusal(allowlist);
  PublicRunRequest::Fields empty_id = required_fields();
  empty_id.request_id = "";
  EXPECT_EQ(refusal(empty_id), "Invalid public run request at $.request_id: '' is too short");
}

// The schema keeps to the executor's own request checks: a request it accepts
// passes validate_request once projected, and one it refuses over a field the
// executor checks is refused there too.
TEST(PublicRunRequest, TheSchemaAgreesWithTheExecutorsRequestChecks) {
  using Edit = void (*)(PublicRunRequest::Fields&);
  // Lambdas without captures convert to plain function pointers, so the table needs no
  // std::function. The first edit changes nothing and gives the baseline. Many others come in
  // pairs around a limit, such as 32 and 33 turns, 0 and -1 tool calls, 3600.0 and 3600.5 seconds,
  // or 10000000 and 10000001 output bytes, so a bound that is off by one on one side shows up.
  const Edit edits[] = {
      [](PublicRunRequest::Fields&) {},
      [](PublicRunRequest::Fields& f) { f.request_id = ""; },
      [](PublicRunRequest::Fields& f) { f.query = ""; },
      [](PublicRunRequest::Fields& f) { f.query = std::string(1, ' '); },  // blank counts as text
      [](PublicRunRequest::Fields& f) { f.skill_ref = ""; },
      [](PublicRunRequest::Fields& f) { f.model_id = "noslash"; },
      [](PublicRunRequest::Fields& f) { f.model_id = "/name"; },
      [](PublicRunRequest::Fields& f) { f.model_id = "openai/"; },
      [](PublicRunRequest::Fields& f) { f.model_id = "openai/x\n"; },
      [](PublicRunRequest::Fields& f) { f.model_id = "openai/x\ny"; },
      [](PublicRunRequest::Fields& f) { f.model_id = "open\nai/x"; },
      [](PublicRunRequest::Fields& f) { f.model_id = "openai/org/name"; },
      [](PublicRunRequest::Fields& f) { f.caller_kind = "kiv"; },
      [](PublicRunRequest::Fields& f) { f.caller_kind = "other"; },
      [](PublicRunRequest::Fields& f) { f.caller_kind = "Direct"; },
      [](PublicRunRequest::Fields& f) { f.caller_kind = ""; },
      [](PublicRunRequest::Fields& f) { f.correlation_id = ""; },
      [](PublicRunRequest::Fields& f) { f.allowed_tools = {"a@1\n"}; },
      [](PublicRunRequest::Fields& f) { f.allowed_tools = {"a@01"}; },
      [](PublicRunRequest::Fields& f) { f.allowed_tools = {"a-b.c_d@10"}; },
      [](PublicRunRequest::Fields& f) { f.limits.max_turns = 0; },
      [](PublicRunRequest::Fields& f) { f.limits.max_turns = 32; },
      [](PublicRunRequest::Fields& f) { f.limits.max_turns = 33; },
      [](PublicRunRequest::Fields& f) { f.limits.max_tool_calls = -1; },
      [](PublicRunRequest::Fields& f) { f.limits.max_tool_calls = 0; },
      [](PublicRunRequest::Fields& f) { f.limits.max_tool_calls = 129; },
      [](PublicRunRequest::Fields& f) { f.limits.timeout_seconds = 0.0; },
      [](PublicRunRequest::Fields& f) { f.limits.timeout_seconds = 0.001; },
      [](PublicRunRequest::Fields& f) { f.limits.timeout_seconds = 3600.0; },
      [](PublicRunRequest::Fields& f) { f.limits.timeout_seconds = 3600.5; },
      [](PublicRunRequest::Fields& f) { f.limits.timeout_seconds = std::numeric_limits<double>::infinity(); },
      // A NaN meets every numeric bound of a schema; the executor refuses it.
      [](PublicRunRequest::Fields& f) { f.limits.timeout_seconds = std::numeric_limits<double>::quiet_NaN(); },
      [](PublicRunRequest::Fields& f) { f.limits.max_output_bytes = 0; },
      [](PublicRunRequest::Fields& f) { f.limits.max_output_bytes = 10000000; },
      [](PublicRunRequest::Fields& f) { f.limits.max_output_bytes = 10000001; },
      [](PublicRunRequest::Fields& f) {
        f.workspace_policy = WorkspacePolicy({.max_files = 10000, .command_timeout_seconds = 3600});
      },
      [](PublicRunRequest::Fields& f) { f.workspace_policy = WorkspacePolicy({.environment_allowlist = {"A", "_B1"}}); },
  };
  // Counts acceptances so that the test cannot pass just because both sides refuse everything.
  int accepted_count = 0;
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    PublicRunRequest::Fields fields = required_fields();
    edits[i](fields);
    bool accepted = true;
    try {
      PublicRunRequest request(fields);
    } catch (const ContractError&) {
      // A ContractError is the one kind of failure that counts as a refusal; another exception
      // type ends the test.
      accepted = false;
    }
    accepted_count += accepted;
    // The projection fills the executor's request from the raw fields, not from the constructed
    // object, so it can be built even when construction failed. skill_ref goes into both its own
    // field and the metadata, and the policy goes over in wire form. skill_source has no place
    // here, which is why no edit touches it.
    const executor::contracts::SkillRunRequestData projected{
        .request_id = fields.request_id,
        .query = fields.query,
        .skill_ref = fields.skill_ref,
        .allowed_tools = fields.allowed_tools,
        .instructions = fields.instructions,
        .model_id = fields.model_id,
        .limits = fields.limits,
        .metadata = executor::contracts::EventMetadata{fields.correlation_id, fields.caller_kind, fields.skill_ref},
        .workspace_policy = detail::workspace_policy_wire(fields.workspace_policy)};
    // validate_request returns an empty optional when it finds nothing wrong, hence the negation.
    // The edits have no names, so the index identifies a failing one.
    EXPECT_EQ(accepted, !executor::engine::validate_request(projected).has_value()) << "edit " << i;
  }
  EXPECT_GT(accepted_count, 10);
}

}  // namespace
}  // namespace quor_skill::api
