/*
 * Puts tool receipts through validate_receipt and checks which of three ends follows: the receipt
 * comes back equal, a failed copy comes back in its place, or a TerminalFailure is thrown. Table
 * rows carry a function that alters a fresh ReceiptCase; expect_cases then validates the altered
 * receipt against its descriptor and byte budget, once without and once with a schema cache. Tests
 * that look at fields outside this pattern call validate_receipt directly. CALL, the receipt
 * helpers and the descriptors share identity values and have to change together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "executor/validation_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using testing::DescriptorSpec;
using testing::make_descriptor;
using testing::nested_arrays;
using testing::parse;

// Neither NaN nor infinity can be written as JSON text, and NaN compares false with every number,
// so a plain "less than zero" test on a duration would let it through.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The call that the receipts are checked against. valid_receipt repeats its request ID, call ID,
// capability ID and name, so changing one side alone turns accepted cases into identity refusals.
const ToolCallData CALL{.call_id = "c1", .capability_id = "workspace.write@1", .name = "workspace_write",
                         .arguments = {{"path", "a"}}, .request_id = "run-1", .turn = 1};

// Builds the five keys a provenance must have, no more and no fewer. The source ID is derived from
// the kind, so "mcp" gives "mcp-source", and it has to agree with the source in the descriptor
// used. Passing nullptr stores a JSON null, which the validator treats differently from an empty
// string.
Json provenance_for(const std::string& kind, Json workspace_id = "ws-1", Json backend = "fake") {
  return {{"skill_ref", "demo"},
          {"source_kind", kind},
          {"source_id", kind + "-source"},
          {"workspace_id", std::move(workspace_id)},
          {"sandbox_backend", std::move(backend)}};
}

// The starting point of the cases: its identity matches CALL, and its output matches the schema
// that ReceiptCase sets up.
ToolReceiptData valid_receipt() {
  return ToolReceiptData{.request_id = "run-1", .call_id = "c1", .capability_id = "workspace.write@1",
                         .name = "workspace_write", .success = true, .output = {{"ok", true}},
                         .duration_ms = 12.5, .provenance = provenance_for("builtin_workspace")};
}

SkillError tool_error() { return SkillError{"workspace_not_found", "Workspace file not found: a"}; }

// The output is set to null because validation returns a failed receipt without its output; with
// any other value here the accepted cases would no longer compare equal. The error is required,
// since a failed receipt without one is refused.
ToolReceiptData failed_receipt() {
  ToolReceiptData receipt = valid_receipt();
  receipt.success = false;
  receipt.output = nullptr;
  receipt.error = tool_error();
  return receipt;
}

// ACCEPT means the receipt is returned equal to the input, DEGRADE that a failed receipt with the
// error capability_output_invalid is returned instead, and REFUSE that TerminalFailure is thrown
// and nothing is returned.
enum class Outcome { ACCEPT, DEGRADE, REFUSE };

// The inputs of one validation. Left as they are they give an accepted receipt, so a row has to
// change only what it is about.
struct ReceiptCase {
  ToolReceiptData receipt = valid_receipt();
  // The schema names "ok" but does not require it and does not forbid other keys. An output such
  // as {"x": ...} therefore passes it, while {"ok": 1} and a null output do not.
  Json descriptor = make_descriptor(
      {.output_schema = parse(R"({"type":"object","properties":{"ok":{"type":"boolean"}}})")});
  // When false, the validator gets a null descriptor pointer, and the descriptor field above is
  // ignored.
  bool has_descriptor = true;
  long long max_output_bytes = 1000;
};

// One table row. The change runs on a new ReceiptCase for each of the two cache settings, so it
// must give the same result when repeated.
struct Case {
  std::function<void(ReceiptCase&)> change;
  Outcome outcome;
  std::string message;  // the degraded or refused error's message
  const char* why;
};

// Runs every case with and without a schema cache; for a degrade, also
// checks the shape every degraded receipt has.
void expect_cases(const std::vector<Case>& cases) {
  // The outcome must not depend on whether a cache is passed.
  for (bool cached : {false, true}) {
    for (const auto& c : cases) {
      ReceiptCase setup;
      c.change(setup);
      // Each case has its own cache, so nothing stored for one descriptor can affect a later case
      // that uses another.
      SchemaCache cache;
      const auto run = [&] {
        // Two of the arguments are optional pointers: has_descriptor and cached decide between the
        // local object and null.
        return validate_receipt(setup.receipt, CALL, "demo", setup.max_output_bytes,
                                setup.has_descriptor ? &setup.descriptor : nullptr, cached ? &cache : nullptr);
      };
      if (c.outcome == Outcome::REFUSE) {
        // Only TerminalFailure is caught. Any other exception leaves the function and fails the
        // whole test instead of counting as a refusal.
        try {
          run();
          ADD_FAILURE() << c.why << ": accepted";
        } catch (const TerminalFailure& failure) {
          EXPECT_EQ(failure.status, TerminalStatus::TOOL_ERROR) << c.why;
          EXPECT_EQ(failure.error.code, "capability_output_invalid") << c.why;
          EXPECT_EQ(failure.error.message, c.message) << c.why;
        }
        continue;
      }
      const ToolReceiptData out = run();
      if (c.outcome == Outcome::ACCEPT) {
        // The comparison covers the whole receipt, so an accepted receipt may not be normalized on
        // the way either.
        EXPECT_EQ(out, setup.receipt) << c.why << ": " << out.to_wire().dump();
        continue;
      }
      EXPECT_FALSE(out.success) << c.why;
      EXPECT_TRUE(out.output.is_null()) << c.why;
      // ASSERT returns from expect_cases at once. This protects the dereferences below, at the
      // price of skipping the remaining cases.
      ASSERT_TRUE(out.error.has_value()) << c.why;
      EXPECT_EQ(out.error->code, "capability_output_invalid") << c.why;
      EXPECT_EQ(out.error->message, c.message) << c.why;
      EXPECT_FALSE(out.error->retryable) << c.why;
      // A degraded receipt still belongs to its call: provenance and call ID are those of the
      // input, and only the result is replaced.
      EXPECT_TRUE(json_equal_strict(out.provenance, setup.receipt.provenance)) << c.why;
      EXPECT_EQ(out.call_id, setup.receipt.call_id) << c.why;
    }
  }
}

// These texts are compared exactly. In the tables below the identity, provenance and not-JSON
// messages come with a refusal, the others with a degraded receipt.
constexpr const char* IDENTITY = "The tool receipt identity is invalid.";
constexpr const char* ERROR_INVALID = "The tool receipt error is invalid.";
constexpr const char* DURATION = "The tool receipt duration is invalid.";
constexpr const char* PROVENANCE = "The tool receipt provenance is invalid.";
constexpr const char* MISMATCH = "The tool output does not match its registered output schema.";
constexpr const char* NOT_JSON = "The tool output is not JSON-compatible.";
constexpr const char* TOO_LARGE = "The tool output exceeds its byte budget.";
constexpr const char* DETAILS = "The tool error details are invalid or too large.";

// Negative zero is included because it is not less than zero: it falls on the accepted side of the
// bound, while -1 is degraded further down.
TEST(ValidateReceipt, AcceptsAValidReceiptUnchanged) {
  expect_cases({
      {[](ReceiptCase&) {}, Outcome::ACCEPT, "", "a valid successful receipt"},
      {[](ReceiptCase& s) { s.receipt = failed_receipt(); }, Outcome::ACCEPT, "", "a valid failed receipt"},
      {[](ReceiptCase& s) { s.receipt.duration_ms = 0; }, Outcome::ACCEPT, "", "zero duration"},
      {[](ReceiptCase& s) { s.receipt.duration_ms = -0.0; }, Outcome::ACCEPT, "", "negative zero duration"},
  });
}

// The first four rows each change one of the identity fields shared with CALL. The last has a
// correct identity but no error, which is also refused, not replaced by a degraded receipt.
TEST(ValidateReceipt, RefusesReceiptsThatCannotBeAttributedToTheCall) {
  expect_cases({
      {[](ReceiptCase& s) { s.receipt.request_id = "run-2"; }, Outcome::REFUSE, IDENTITY, "another request"},
      {[](ReceiptCase& s) { s.receipt.call_id = "c2"; }, Outcome::REFUSE, IDENTITY, "another call"},
      {[](ReceiptCase& s) { s.receipt.capability_id = "workspace.read@1"; }, Outcome::REFUSE, IDENTITY,
       "another capability"},
      {[](ReceiptCase& s) { s.receipt.name = "workspace_read"; }, Outcome::REFUSE, IDENTITY, "another name"},
      {[](ReceiptCase& s) { s.receipt = failed_receipt(); s.receipt.error.reset(); }, Outcome::REFUSE,
       "A failed receipt must contain an error.", "a failure without a reason"},
  });
}

// Most of these rows start from a failed receipt, so that only the error's content is at fault and
// not the pairing of success with an error.
TEST(ValidateReceipt, DegradesBadErrorsDurationsAndPairings) {
  const auto failed_with = [](SkillError error) {
    // The inner lambda copies the error, because it is stored in the table and runs after
    // failed_with has returned and its parameter is gone.
    return [error](ReceiptCase& s) {
      s.receipt = failed_receipt();
      s.receipt.error = error;
    };
  };
  expect_cases({
      {failed_with({"no_such_code", "m"}), Outcome::DEGRADE, ERROR_INVALID, "an unknown code"},
      {failed_with({"tool_failed", ""}), Outcome::DEGRADE, ERROR_INVALID, "an empty message"},
      {failed_with({"tool_failed", "m", false, Json::array()}), Outcome::DEGRADE, ERROR_INVALID,
       "details that are not an object"},
      {failed_with({"tool_failed", "m", false, {{"x", QUIET_NAN}}}), Outcome::DEGRADE, ERROR_INVALID,
       "details with a non-finite number"},
      {failed_with({"tool_failed", "   "}), Outcome::ACCEPT, "", "a message of blanks is admissible"},
      {[](ReceiptCase& s) { s.receipt.duration_ms = QUIET_NAN; }, Outcome::DEGRADE, DURATION, "NaN duration"},
      {[](ReceiptCase& s) { s.receipt.duration_ms = INF; }, Outcome::DEGRADE, DURATION, "infinite duration"},
      {[](ReceiptCase& s) { s.receipt.duration_ms = -1; }, Outcome::DEGRADE, DURATION, "negative duration"},
      {[](ReceiptCase& s) { s.receipt.error = tool_error(); }, Outcome::DEGRADE,
       "A successful receipt cannot contain an error.", "success with an error"},
      {[](ReceiptCase& s) {
         // Two faults at once: the unknown code and empty message alone would give ERROR_INVALID,
         // but the NaN duration is examined afterwards and its message replaces the first. This
         // fixes the order of the two checks.
         s.receipt = failed_receipt();
         s.receipt.error = SkillError{"bogus", ""};
         s.receipt.duration_ms = QUIET_NAN;
       },
       Outcome::DEGRADE, DURATION, "the last degrade wins"},
  });
}

// Looks at what the table helper leaves out. A NaN duration is replaced by 0.0 in the degraded
// copy, while an output_truncated flag that was already set stays set.
TEST(ValidateReceipt, DegradedCopiesKeepWhatTheyDoNotReplace) {
  ReceiptCase setup;
  setup.receipt.duration_ms = QUIET_NAN;
  setup.receipt.output_truncated = true;
  const ToolReceiptData out = validate_receipt(setup.receipt, CALL, "demo", 1000, &setup.descriptor);
  EXPECT_EQ(out.duration_ms, 0.0);
  EXPECT_TRUE(out.output_truncated) << "only the byte budget sets or clears it";

  // A failed receipt that still carries output is not degraded: its own error comes back, and only
  // the output is dropped.
  ToolReceiptData failed = failed_receipt();
  failed.output = {{"partial", 1}};
  const ToolReceiptData kept = validate_receipt(failed, CALL, "demo", 1000, &setup.descriptor);
  EXPECT_EQ(kept.error, tool_error()) << "a failed receipt keeps its own error";
  EXPECT_TRUE(kept.output.is_null()) << "and loses its output";
}

// The permitted workspace and backend values depend on the source kind and on success. A
// successful built-in call needs both, a caller tool must leave the workspace null, and an mcp
// source may give an empty string.
TEST(ValidateReceipt, ProvenanceMustNameTheSkillAndTheRegisteredSource) {
  // Both specs keep the capability ID and name of CALL, so the rows using them differ from the
  // built-in case in the source, not in identity.
  const DescriptorSpec caller{.capability_id = "workspace.write@1", .name = "workspace_write",
                              .source_kind = "caller"};
  const DescriptorSpec mcp{.capability_id = "workspace.write@1", .name = "workspace_write", .source_kind = "mcp"};
  expect_cases({
      {[](ReceiptCase& s) { s.receipt.provenance = Json::array(); }, Outcome::REFUSE, PROVENANCE, "not a mapping"},
      {[](ReceiptCase& s) { s.receipt.provenance["extra"] = 1; }, Outcome::REFUSE, PROVENANCE, "a sixth key"},
      {[](ReceiptCase& s) { s.receipt.provenance.erase("workspace_id"); }, Outcome::REFUSE, PROVENANCE, "a missing key"},
      {[](ReceiptCase& s) { s.receipt.provenance["source_id"] = "elsewhere"; }, Outcome::REFUSE, PROVENANCE,
       "another source id"},
      {[](ReceiptCase& s) { s.receipt.provenance["source_kind"] = "mcp"; }, Outcome::REFUSE, PROVENANCE,
       "another source kind"},
      {[](ReceiptCase& s) { s.receipt.provenance["skill_ref"] = "other"; }, Outcome::REFUSE, PROVENANCE,
       "another skill"},
      {[](ReceiptCase& s) { s.receipt.provenance["workspace_id"] = 7; }, Outcome::REFUSE, PROVENANCE,
       "a workspace id that is not text"},
      {[](ReceiptCase& s) { s.has_descriptor = false; }, Outcome::REFUSE, PROVENANCE,
       "no descriptor: never attributed"},
      {[](ReceiptCase& s) { s.descriptor["source"]["kind"] = "elsewhere"; }, Outcome::REFUSE, PROVENANCE,
       "a descriptor source of unknown kind"},
      {[&](ReceiptCase& s) {
         // An empty workspace ID is still a workspace ID for a caller tool; the next row passes
         // null instead and is accepted.
         s.descriptor = make_descriptor(caller);
         s.receipt.provenance = provenance_for("caller", "", nullptr);
       },
       Outcome::REFUSE, PROVENANCE, "a caller tool names a workspace"},
      {[&](ReceiptCase& s) {
         s.descriptor = make_descriptor(caller);
         s.receipt.provenance = provenance_for("caller", nullptr, nullptr);
       },
       Outcome::ACCEPT, "", "a caller tool without workspace attribution"},
      {[&](ReceiptCase& s) {
         s.descriptor = make_descriptor(mcp);
         s.receipt.provenance = provenance_for("mcp", "", nullptr);
       },
       Outcome::ACCEPT, "", "any string is admissible outside the built-in workspace"},
      {[](ReceiptCase& s) { s.receipt.provenance["sandbox_backend"] = nullptr; }, Outcome::REFUSE, PROVENANCE,
       "a successful built-in call must name its backend"},
      {[](ReceiptCase& s) { s.receipt.provenance["workspace_id"] = ""; }, Outcome::REFUSE, PROVENANCE,
       "and a non-empty workspace"},
      {[](ReceiptCase& s) {
         s.receipt = failed_receipt();
         s.receipt.provenance["sandbox_backend"] = nullptr;
       },
       Outcome::ACCEPT, "", "a failed built-in call need not"},
      {[](ReceiptCase& s) {
         // The null backend alone would be refused, as an earlier row shows. Here the NaN duration
         // has already turned the receipt into a failure when provenance is examined, and a failed
         // built-in call need not name a backend.
         s.receipt.provenance["sandbox_backend"] = nullptr;
         s.receipt.duration_ms = QUIET_NAN;
       },
       Outcome::DEGRADE, DURATION, "also when it failed through an earlier degrade"},
  });
}

// The error's wire form and the output are measured separately against the same limit, and a size
// equal to the limit still passes.
TEST(ValidateReceipt, ErrorWireFormsAndOutputsKeepToTheByteBudget) {
  // The sizes are measured, not written as numbers, so the boundary cases follow any change in the
  // fixture texts or in the wire format.
  const std::size_t error_size = wire_size(tool_error().to_wire());
  const std::size_t output_size = wire_size(valid_receipt().output);
  expect_cases({
      {[&](ReceiptCase& s) {
         s.receipt = failed_receipt();
         s.max_output_bytes = static_cast<long long>(error_size);
       },
       Outcome::ACCEPT, "", "an error wire form exactly at the limit"},
      {[&](ReceiptCase& s) {
         s.receipt = failed_receipt();
         // The cast comes before the subtraction, so the arithmetic is done in the signed type of
         // the limit.
         s.max_output_bytes = static_cast<long long>(error_size) - 1;
       },
       Outcome::DEGRADE, DETAILS, "one byte more"},
      {[&](ReceiptCase& s) { s.max_output_bytes = static_cast<long long>(output_size); }, Outcome::ACCEPT, "",
       "an output exactly at the limit"},
      {[&](ReceiptCase& s) { s.max_output_bytes = static_cast<long long>(output_size) - 1; }, Outcome::DEGRADE, TOO_LARGE,
       "one byte more"},
      {[](ReceiptCase& s) {
         // The error alone is also longer than 3 bytes, but the null output, at 4 bytes, is over
         // the limit too, and the later degrade supplies the message.
         s.receipt = failed_receipt();
         s.max_output_bytes = 3;
       },
       Outcome::DEGRADE, TOO_LARGE, "an absent output is written null: 4 bytes"},
  });

  // Only the size check sets the truncation flag and adds details, so these are tested apart from
  // the table. The details give the limit that was exceeded, not the size of the output.
  ReceiptCase setup;
  setup.max_output_bytes = static_cast<long long>(output_size) - 1;
  const ToolReceiptData out =
      validate_receipt(setup.receipt, CALL, "demo", setup.max_output_bytes, &setup.descriptor);
  EXPECT_TRUE(out.output_truncated);
  EXPECT_TRUE(json_equal_strict(out.error->details, {{"limit_bytes", setup.max_output_bytes}}));
}

// The schema check sees a non-finite number as null, so its place decides the outcome. Under "ok"
// the null is not a boolean and the receipt is degraded as a mismatch; under the unnamed key "x"
// it passes the schema, and the later JSON check refuses the receipt.
TEST(ValidateReceipt, OutputsMatchTheirRegisteredSchemaAndAreJson) {
  expect_cases({
      {[](ReceiptCase& s) { s.receipt.output = {{"ok", 1}}; }, Outcome::DEGRADE, MISMATCH, "a schema mismatch"},
      {[](ReceiptCase& s) {
         // Written compactly, {"ok":1} takes 8 bytes and would exceed the limit of 5, yet the
         // mismatch is what gets reported.
         s.receipt.output = {{"ok", 1}};
         s.max_output_bytes = 5;
       },
       Outcome::DEGRADE, MISMATCH, "a mismatch skips the byte budget"},
      {[](ReceiptCase& s) { s.receipt = failed_receipt(); }, Outcome::ACCEPT, "",
       "a failed receipt is never checked against the schema (its null output would not match)"},
      {[](ReceiptCase& s) {
         s.descriptor = make_descriptor({.output_schema = Json::object()});
         s.receipt.output = Json::array({1});
       },
       Outcome::ACCEPT, "", "an empty output schema checks nothing"},
      {[](ReceiptCase& s) {
         s.descriptor = make_descriptor({.output_schema = Json::object()});
         s.receipt.output = {{"x", QUIET_NAN}};
       },
       Outcome::REFUSE, NOT_JSON, "a non-finite number without a schema"},
      {[](ReceiptCase& s) { s.receipt.output = {{"x", QUIET_NAN}}; }, Outcome::REFUSE, NOT_JSON,
       "a schema that accepts the thawed null"},
      {[](ReceiptCase& s) { s.receipt.output = {{"ok", QUIET_NAN}}; }, Outcome::DEGRADE, MISMATCH,
       "a schema that rejects the thawed null"},
  });
}

// Checks the predicate alone, without a receipt. The binary value in the last row can be held by
// the Json type but has no form in JSON text.
TEST(ValidError, ChecksCodeMessageAndDetails) {
  struct ErrorCase {
    SkillError error;
    bool expected;
    const char* why;
  };
  const std::vector<ErrorCase> cases = {
      {{"tool_failed", "The capability handler failed.", true}, true, "a handler failure"},
      {{"workspace_unavailable", "x"}, true, "the last code"},
      {{"capability_input_invalid", "x"}, true, "the first code"},
      {{"Tool_failed", "x"}, false, "codes are case-sensitive"},
      {{"tool_failed", ""}, false, "an empty message"},
      {{"tool_failed", " "}, true, "a blank message"},
      {{"tool_failed", "x", false, {{"a", Json::binary({1})}}}, false, "details that are not JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_error(c.error), c.expected) << c.why;
}

// Receipts come from tool runtimes the executor does not trust: a value far
// deeper than the stack could copy fails with the depth error wherever it
// sits, before anything copies or walks it recursively.
TEST(ValidateReceipt, TooDeepValuesFailWithTheDepthErrorBeforeAnyCopy) {
  const int depth = 200000;
  const Json descriptor = make_descriptor();
  // The rows store functions, not finished receipts: the vector copies its initializers, and
  // copying a value this deep would exhaust the stack before the validator is called.
  const std::vector<std::pair<std::function<void(ToolReceiptData&)>, const char*>> cases = {
      {[&](ToolReceiptData& r) { r.output = nested_arrays(depth); }, "the output"},
      {[&](ToolReceiptData& r) {
         r = failed_receipt();
         // The details have to be an object, so the deep value is placed one key below it and
         // depth is the only fault.
         r.error->details = Json::object();
         r.error->details["deep"] = nested_arrays(depth);
       },
       "the error details"},
      {[&](ToolReceiptData& r) { r.provenance["workspace_id"] = nested_arrays(depth); }, "the provenance"},
  };
  for (const auto& [change, why] : cases) {
    ToolReceiptData receipt = valid_receipt();
    change(receipt);
    EXPECT_THROW(validate_receipt(receipt, CALL, "demo", 1000, &descriptor, nullptr), JsonDepthError) << why;
  }
  // The other side of the boundary. The budget is raised to 1,000,000 bytes here, and the
  // assertion is only that no exception is thrown.
  ToolReceiptData at_limit = valid_receipt();
  at_limit.output = nested_arrays(MAX_JSON_DEPTH - 1);
  EXPECT_NO_THROW(validate_receipt(at_limit, CALL, "demo", 1'000'000, &descriptor, nullptr))
      << "MAX_JSON_DEPTH containers in all are accepted";
}

}  // namespace
}  // namespace quor_skill::executor::engine
