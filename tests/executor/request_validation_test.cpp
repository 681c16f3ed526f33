/*
 * Checks the validation of run requests and the building of a substitute for malformed ones.
 * validate_request returns the first error it finds or nothing, so the tables start from a valid
 * request, alter it and compare the message, with a null expectation standing for a pass.
 * valid_workspace_policy is tested alone, since the request error does not tell which policy rule
 * was broken. safe_request replaces bad fields one by one and keeps the rest, but an object policy
 * is kept even when it is invalid, unless it is nested too deeply.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "executor/validation_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using testing::nested_arrays;
using testing::parse;
using testing::valid_request;

// NaN compares false with both ends of a range, so a check that only rejects values below or above
// the bounds would accept it. The time limits and the policy timeout are therefore tested with it.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The messages stand in the order in which validate_request makes its checks, which the first test
// below pins down.
constexpr const char* REQUEST_ID = "The request ID must be a non-empty string.";
constexpr const char* QUERY = "The query must be a non-empty string.";
constexpr const char* SKILL_REF = "The Skill reference must be a non-empty string.";
constexpr const char* MODEL_ID = "The model ID must have a provider/name form.";
constexpr const char* POLICY = "Workspace policy must be an object.";
constexpr const char* ALLOWED = "Allowed capabilities contain an invalid identifier.";
constexpr const char* INTEGERS = "Run limits contain an invalid integer bound.";
constexpr const char* TIMES = "Run limits contain an invalid time bound.";
constexpr const char* METADATA = "Event metadata is invalid.";

struct RequestCase {
  std::function<void(SkillRunRequestData&)> change;
  const char* expected;  // nullptr: the request passes
  const char* why;
};

// Every case alters its own valid request, so the cases are independent of one another. A reported
// error must also have the code invalid_request, not be retryable, and have an empty object, not
// null, as its details.
void expect_cases(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    SkillRunRequestData request = valid_request();
    c.change(request);
    const std::optional<SkillError> error = validate_request(request);
    if (c.expected == nullptr) {
      // The message is read only if there is an error, so that a failing expectation can print
      // what was wrongly reported.
      EXPECT_FALSE(error.has_value()) << c.why << ": " << (error ? error->message : "");
      continue;
    }
    // Stops at a missing error, because the lines below dereference it; the cases after it are
    // then not run.
    ASSERT_TRUE(error.has_value()) << c.why;
    EXPECT_EQ(error->message, c.expected) << c.why;
    EXPECT_EQ(error->code, "invalid_request") << c.why;
    EXPECT_FALSE(error->retryable) << c.why;
    EXPECT_TRUE(error->details.is_object() && error->details.empty()) << c.why;
  }
}

// Most rows break two neighbouring checks at once and expect the earlier message. The pairs
// overlap, request ID with query, query with Skill reference and so on up to metadata, and so
// together they fix the whole order.
TEST(ValidateRequest, ReportsOnlyTheFirstFailingCheckInOrder) {
  expect_cases({
      {[](auto&) {}, nullptr, "a valid request"},
      {[](auto& r) { r.request_id = ""; r.query = ""; }, REQUEST_ID, "request id before query"},
      {[](auto& r) { r.query = ""; r.skill_ref = ""; }, QUERY, "query before skill ref"},
      {[](auto& r) { r.skill_ref = ""; r.model_id = "x"; }, SKILL_REF, "skill ref before model id"},
      {[](auto& r) { r.model_id = ""; r.workspace_policy = Json::array(); }, MODEL_ID, "model id before policy"},
      {[](auto& r) { r.workspace_policy["extra"] = 1; r.allowed_tools = {"Bad"}; }, POLICY,
       "policy before allowed tools, although they come first in the record"},
      {[](auto& r) { r.allowed_tools = {"Bad"}; r.limits.max_turns = 0; }, ALLOWED, "allowed tools before limits"},
      {[](auto& r) { r.limits.max_turns = 0; r.limits.timeout_seconds = 0; }, INTEGERS,
       "integer bounds before time bounds"},
      {[](auto& r) { r.limits.cleanup_seconds = 0; r.metadata = EventMetadata{}; }, TIMES,
       "time bounds before metadata"},
      {[](auto& r) { r.metadata = EventMetadata{}; }, METADATA, "empty metadata"},
  });
}

// Strings are tested for emptiness, not for visible content, so a single space passes. In a model
// ID the first slash ends the provider: "hf/org/model" has provider "hf" and name "org/model". A
// line feed is accepted inside the provider part but refused at the end of the name.
TEST(ValidateRequest, StringFieldsNeedOneCharacterAndModelIdsAProviderForm) {
  expect_cases({
      {[](auto& r) { r.request_id = " "; r.query = " "; r.skill_ref = " "; }, nullptr, "one space is not empty"},
      {[](auto& r) { r.model_id = ""; }, MODEL_ID, "the record's default model id"},
      {[](auto& r) { r.model_id = "openai/"; }, MODEL_ID, "a trailing slash"},
      {[](auto& r) { r.model_id = "/gpt"; }, MODEL_ID, "a leading slash"},
      {[](auto& r) { r.model_id = "gpt-4o"; }, MODEL_ID, "no slash"},
      {[](auto& r) { r.model_id = "openai/gpt\n"; }, MODEL_ID, "a trailing line feed"},
      {[](auto& r) { r.model_id = "hf/org/model"; }, nullptr, "further slashes in the name"},
      {[](auto& r) { r.model_id = "a\nb/c"; }, nullptr, "a line feed in the provider part matches [^/]"},
      {[](auto& r) { r.instructions = ""; }, nullptr, "empty instructions"},
  });
}

// One bad entry is enough to refuse the whole set. The version is a positive number without
// leading zeros, so "@12" passes while "@0" and "@01" do not. The trailing line feed has a row
// because in some regex dialects an end anchor also matches just before a final line feed.
TEST(ValidateRequest, AllowedCapabilityIdsMustHaveTheVersionedForm) {
  expect_cases({
      {[](auto& r) { r.allowed_tools = {}; }, nullptr, "the empty set"},
      {[](auto& r) { r.allowed_tools = {"workspace.read@1", "a@1", "my_tool-x.y@12"}; }, nullptr, "valid ids"},
      {[](auto& r) { r.allowed_tools = {"Workspace.read@1"}; }, ALLOWED, "an upper-case first letter"},
      {[](auto& r) { r.allowed_tools = {"1tool@1"}; }, ALLOWED, "a digit first"},
      {[](auto& r) { r.allowed_tools = {"workspace.read"}; }, ALLOWED, "no version"},
      {[](auto& r) { r.allowed_tools = {"tool@0"}; }, ALLOWED, "version 0"},
      {[](auto& r) { r.allowed_tools = {"tool@01"}; }, ALLOWED, "a leading zero"},
      {[](auto& r) { r.allowed_tools = {"tool@1\n"}; }, ALLOWED, "a trailing line feed"},
      {[](auto& r) { r.allowed_tools = {"tool@1@2"}; }, ALLOWED, "two versions"},
  });
}

// The rows stand on both sides of each bound: 1 to 32 turns, 0 to 128 tool calls, at most
// 10,000,000 output bytes. Zero tool calls is a usable budget, but zero turns or output bytes is
// not. Both times must be finite and above zero; only the timeout also has an upper bound, 3600
// seconds.
TEST(ValidateRequest, LimitBoundsAreInclusiveAndTimesFinite) {
  expect_cases({
      {[](auto& r) { r.limits.max_turns = 0; }, INTEGERS, "no turns"},
      {[](auto& r) { r.limits.max_turns = 33; }, INTEGERS, "above 32 turns"},
      {[](auto& r) { r.limits.max_turns = 1; }, nullptr, "one turn"},
      {[](auto& r) { r.limits.max_turns = 32; }, nullptr, "32 turns"},
      {[](auto& r) { r.limits.max_tool_calls = 0; }, nullptr, "zero calls is a budget"},
      {[](auto& r) { r.limits.max_tool_calls = 128; }, nullptr, "128 calls"},
      {[](auto& r) { r.limits.max_tool_calls = 129; }, INTEGERS, "129 calls"},
      {[](auto& r) { r.limits.max_tool_calls = -1; }, INTEGERS, "negative calls"},
      {[](auto& r) { r.limits.max_output_bytes = 10000000; }, nullptr, "the largest output budget"},
      {[](auto& r) { r.limits.max_output_bytes = 10000001; }, INTEGERS, "one byte more"},
      {[](auto& r) { r.limits.max_output_bytes = 0; }, INTEGERS, "no output bytes"},
      {[](auto& r) { r.limits.timeout_seconds = 0; }, TIMES, "zero timeout"},
      {[](auto& r) { r.limits.timeout_seconds = 0.001; }, nullptr, "a millisecond"},
      {[](auto& r) { r.limits.timeout_seconds = 3600; }, nullptr, "an hour"},
      {[](auto& r) { r.limits.timeout_seconds = 3600.5; }, TIMES, "above an hour"},
      {[](auto& r) { r.limits.timeout_seconds = QUIET_NAN; }, TIMES, "NaN"},
      {[](auto& r) { r.limits.timeout_seconds = INF; }, TIMES, "infinity"},
      {[](auto& r) { r.limits.cleanup_seconds = 0; }, TIMES, "zero cleanup"},
      {[](auto& r) { r.limits.cleanup_seconds = -1; }, TIMES, "negative cleanup"},
      {[](auto& r) { r.limits.cleanup_seconds = 0.000001; }, nullptr, "a microsecond of cleanup"},
      {[](auto& r) { r.limits.cleanup_seconds = 1000000.0; }, nullptr, "cleanup has no upper bound"},
      {[](auto& r) { r.limits.cleanup_seconds = INF; }, TIMES, "infinite cleanup"},
      {[](auto& r) { r.limits.cleanup_seconds = QUIET_NAN; }, TIMES, "NaN cleanup"},
  });
}

// Metadata may be missing altogether, but once present all three of its strings are checked. Its
// Skill reference only has to be non-empty and may differ from that of the request.
TEST(ValidateRequest, MetadataNeedsACorrelationIdAKnownCallerKindAndASkillRef) {
  const auto meta = [](std::string correlation, std::string kind, std::string ref) {
    // The strings are captured by copy, because the returned function runs after meta has
    // returned. They are passed by position, so their order must follow the fields of
    // EventMetadata.
    return [=](SkillRunRequestData& r) { r.metadata = EventMetadata{correlation, kind, ref}; };
  };
  expect_cases({
      {[](auto& r) { r.metadata.reset(); }, nullptr, "absent"},
      {meta("c", "kiv", "demo"), nullptr, "kiv"},
      {meta("c", "direct", "demo"), nullptr, "direct"},
      {meta("c", "other", "another-skill"), nullptr, "a different skill ref is not compared"},
      {meta("c", "KIV", "demo"), METADATA, "caller kinds are case-sensitive"},
      {meta("c", "", "demo"), METADATA, "empty caller kind"},
      {meta("", "direct", "demo"), METADATA, "empty correlation id"},
      {meta("c", "direct", ""), METADATA, "empty skill ref"},
  });
}

// The policy must have exactly its seven keys, and JSON types are not converted: true, 100.0 and
// "100" are no integers, and 0 and null do not count as false.
TEST(ValidWorkspacePolicy, AcceptsTheDefaultAndRefusesEachBadValue) {
  struct Case {
    std::function<void(Json&)> change;
    bool expected;
    const char* why;
  };
  // The value 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1 if
  // read as a signed one, so it tests the lower bound as well as the missing upper bound. The
  // command timeout may be an integer or a float, unlike the integer limits, which refuse even
  // 100.0. Names in the allowlist start with an upper-case letter or an underscore and may not
  // repeat.
  const std::vector<Case> cases = {
      {[](Json&) {}, true, "the default policy"},
      {[](Json& p) { p["extra"] = 1; }, false, "an eighth key"},
      {[](Json& p) { p.erase("network_access"); }, false, "a missing key"},
      {[](Json& p) { p = Json::array(); }, false, "not an object"},
      {[](Json& p) { p["max_files"] = 10000; }, true, "10000 files"},
      {[](Json& p) { p["max_files"] = 10001; }, false, "10001 files"},
      {[](Json& p) { p["max_files"] = 0; }, false, "no files"},
      {[](Json& p) { p["max_files"] = 100.0; }, false, "an integral float"},
      {[](Json& p) { p["max_files"] = true; }, false, "a boolean"},
      {[](Json& p) { p["max_total_bytes"] = 1000000000000LL; }, true, "10**12 total bytes"},
      {[](Json& p) { p["max_total_bytes"] = std::uint64_t{18446744073709551615u}; }, true, "no upper bound"},
      {[](Json& p) { p["max_file_bytes"] = -1; }, false, "negative file bytes"},
      {[](Json& p) { p["max_command_output_bytes"] = "100"; }, false, "a numeric string"},
      {[](Json& p) { p["command_timeout_seconds"] = 3600; }, true, "an hour, as an integer"},
      {[](Json& p) { p["command_timeout_seconds"] = 0; }, false, "zero seconds"},
      {[](Json& p) { p["command_timeout_seconds"] = 3600.5; }, false, "above an hour"},
      {[](Json& p) { p["command_timeout_seconds"] = QUIET_NAN; }, false, "NaN"},
      {[](Json& p) { p["command_timeout_seconds"] = true; }, false, "a boolean is not a number"},
      {[](Json& p) { p["environment_allowlist"] = parse(R"(["PATH","HOME","_X1"])"); }, true, "valid names"},
      {[](Json& p) { p["environment_allowlist"] = parse(R"(["path"])"); }, false, "a lower-case name"},
      {[](Json& p) { p["environment_allowlist"] = parse(R"(["1PATH"])"); }, false, "a digit first"},
      {[](Json& p) { p["environment_allowlist"] = parse(R"(["PATH","PATH"])"); }, false, "a repeated name"},
      {[](Json& p) { p["environment_allowlist"] = parse(R"(["PATH\n"])"); }, false, "a trailing line feed"},
      {[](Json& p) { p["environment_allowlist"] = "PATH"; }, false, "a string, not a list"},
      {[](Json& p) { p["environment_allowlist"] = parse("[1]"); }, false, "a non-string entry"},
      {[](Json& p) { p["network_access"] = true; }, false, "network access"},
      {[](Json& p) { p["network_access"] = 0; }, false, "zero is not false"},
      {[](Json& p) { p["network_access"] = nullptr; }, false, "null is not false"},
  };
  for (const auto& c : cases) {
    // A new default policy for each case, since some changes erase keys or replace the whole
    // value.
    Json policy = contracts::default_workspace_policy();
    c.change(policy);
    EXPECT_EQ(valid_workspace_policy(policy), c.expected) << c.why;
  }
}

// For a valid request the substitute must equal the original, including the optional metadata and
// a limit set by the caller.
TEST(SafeRequest, KeepsAValidRequestFieldByField) {
  SkillRunRequestData request = valid_request();
  request.metadata = EventMetadata{"corr", "kiv", "demo"};
  request.limits.max_turns = 3;
  EXPECT_EQ(safe_request(request), request);
}

// Many fields are broken at the same time, to show that replacing one does not affect another. The
// instructions have no rule to break and come through unchanged.
TEST(SafeRequest, ReplacesEachMalformedFieldOnItsOwn) {
  SkillRunRequestData request = valid_request();
  request.request_id = "";
  request.query = "";
  request.skill_ref = "";
  request.model_id = "no-slash";
  // One valid and one invalid ID, so the result tells emptying the set apart from filtering it.
  request.allowed_tools = {"workspace.read@1", "Bad"};
  // The zero cleanup time makes the limits invalid, while max_turns on the next line is valid by
  // itself and is lost with them.
  request.limits.cleanup_seconds = 0;
  request.limits.max_turns = 5;
  request.metadata = EventMetadata{"corr", "robot", "demo"};
  request.workspace_policy = Json::array();
  request.instructions = "keep me";
  const SkillRunRequestData safe = safe_request(request);
  EXPECT_EQ(safe.request_id, "invalid-request");
  EXPECT_EQ(safe.query, "invalid request");
  EXPECT_EQ(safe.skill_ref, "unknown");
  EXPECT_EQ(safe.model_id, "invalid/model");
  EXPECT_TRUE(safe.allowed_tools.empty()) << "a malformed id empties the set; nothing is filtered";
  EXPECT_EQ(safe.limits, RunLimits{}) << "limits are replaced as a whole, the valid max_turns included";
  EXPECT_FALSE(safe.metadata.has_value());
  // An array cannot stand as a policy, so an empty object takes its place. That lacks the seven
  // keys and is still refused by validate_request, which the end of this test relies on.
  EXPECT_TRUE(safe.workspace_policy.is_object() && safe.workspace_policy.empty());
  EXPECT_EQ(safe.instructions, "keep me");
  // Validation stops at the first failure, so the policy message shows that the replaced request
  // ID, query, Skill reference and model ID passed. Fields checked after the policy are covered by
  // the direct expectations above.
  const auto error = validate_request(safe);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, POLICY) << "every field but the unchecked policy passes its own check";
}

TEST(SafeRequest, CarriesOverWellFormedFieldsBesideBadOnes) {
  SkillRunRequestData request = valid_request();
  request.query = "";
  request.metadata = EventMetadata{"corr", "direct", "another-skill"};
  // The extra key makes the policy invalid without changing its type, which is all that keeping it
  // requires apart from the depth limit.
  request.workspace_policy["extra"] = "kept";
  const SkillRunRequestData safe = safe_request(request);
  EXPECT_EQ(safe.query, "invalid request");
  EXPECT_EQ(safe.request_id, request.request_id);
  EXPECT_EQ(safe.model_id, request.model_id);
  EXPECT_EQ(safe.allowed_tools, request.allowed_tools);
  EXPECT_EQ(safe.metadata, request.metadata) << "a differing skill ref in metadata is carried over";
  EXPECT_TRUE(json_equal_strict(safe.workspace_policy, request.workspace_policy))
      << "an object policy is kept unchecked";
}

// A policy from outside may be nested far deeper than a recursive copy
// survives: the safe identity measures it first and drops it, anywhere in it.
TEST(SafeRequest, DropsAPolicyTooDeepToCopy) {
  struct Case {
    std::function<void(Json&)> change;
    bool kept;
    const char* why;
  };
  // The enclosing object counts as one level. With MAX_JSON_DEPTH arrays inside it the policy is
  // one level over the limit and dropped; with one array fewer it is exactly at the limit and
  // kept. The kept policy is still invalid because of its extra key, so validation reports the
  // policy in all these cases.
  const std::vector<Case> cases = {
      {[](Json& p) { p["environment_allowlist"] = nested_arrays(100000); }, false, "a deep allowlist"},
      {[](Json& p) { p["extra"] = nested_arrays(1000000); }, false, "a deep eighth key"},
      {[](Json& p) { p = Json::object(); p["a"] = nested_arrays(MAX_JSON_DEPTH); }, false, "one level too deep"},
      {[](Json& p) { p["extra"] = nested_arrays(MAX_JSON_DEPTH - 1); }, true, "at the limit, kept unchecked"},
  };
  for (const Case& c : cases) {
    SkillRunRequestData request = valid_request();
    // The change is made directly in the request, so the test itself never copies the deep value.
    c.change(request.workspace_policy);
    // Must hold before the next line dereferences a second result of the same call.
    ASSERT_TRUE(validate_request(request).has_value()) << c.why;
    EXPECT_EQ(validate_request(request)->message, POLICY) << c.why;
    const SkillRunRequestData safe = safe_request(request);
    EXPECT_TRUE(safe.workspace_policy.is_object()) << c.why;
    // Emptiness tells the two outcomes apart, as a dropped policy becomes {} and a kept one still
    // has its keys.
    EXPECT_EQ(safe.workspace_policy.empty(), !c.kept) << c.why;
    EXPECT_EQ(safe.request_id, request.request_id) << "the other fields are kept: " << c.why;
  }
}

}  // namespace
}  // namespace quor_skill::executor::engine
