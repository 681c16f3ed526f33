/*
 * Checks WorkspacePolicy validation through both ways of building one: from_mapping on a JSON
 * object and the constructor on a Fields struct. JSON cases usually start from defaults(), alter
 * it with with(), and go through refusal(), which turns success into an empty string and a
 * WorkspaceError into its message. The tables compare that string exactly, so they pin the wording
 * and, where a row breaks two rules, which one is reported. Separate tests cover the default
 * values, the round trip through to_mapping, and how timeouts and allowlists compare.
 */
#include "quor_skill/workspace/contracts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quor_skill/workspace.hpp"

namespace quor_skill::workspace::contracts {
namespace {

// Expected messages are compared in full, so rewording one in the policy code fails the tables
// until it is changed here as well. The "must be positive" messages are spelled out in the rows
// because they carry the name of the failing field.
constexpr const char* EXACT = "Workspace policy must contain exactly the supported fields.";
constexpr const char* SEQUENCE = "Environment allowlist must be a sequence.";
constexpr const char* BOUNDS = "Workspace policy exceeds supported bounds.";
constexpr const char* TIMEOUT = "command_timeout_seconds is outside supported bounds.";
constexpr const char* NAMES = "Environment allowlist names are invalid.";
constexpr const char* UNIQUE = "Environment allowlist names must be unique.";
constexpr const char* NETWORK = "Network access is disabled in this MVP.";

Json defaults() { return WorkspacePolicy().to_mapping(); }

// Works on its own copy of the mapping. Assigning through [] replaces a known key and adds an
// unknown one, which is how the "extra" row gets its eighth key; it cannot remove a key.
Json with(Json mapping, const std::vector<std::pair<std::string, Json>>& changes) {
  for (const auto& [key, value] : changes) mapping[key] = value;
  return mapping;
}

// Going through a vector gives a JSON array even for a single name, whereas a bare string would
// trigger the SEQUENCE rule instead.
Json names(std::vector<std::string> list) { return Json(std::move(list)); }

// The message `from_mapping` fails with, or "" when it succeeds.
std::string refusal(const Json& mapping) {
  // Only WorkspaceError counts as a refusal; an exception of another type escapes and fails the
  // running test.
  try {
    WorkspacePolicy::from_mapping(mapping);
    return "";
  } catch (const WorkspaceError& error) {
    // Checked here so that each refused row also proves the error code and that what() agrees with
    // message. These are EXPECTs, so the message is still returned when one fails.
    EXPECT_EQ(error.code, "workspace_policy_denied");
    EXPECT_STREQ(error.what(), error.message.c_str());
    return error.message;
  }
}

TEST(WorkspacePolicy, DefaultsAreTheSevenDocumentedValues) {
  const WorkspacePolicy policy;
  // Comparing dumped text pins the key order and the timeout's kind too: 20.0 must print with its
  // decimal point, so the default is a real and not an integer.
  EXPECT_EQ(policy.to_mapping().dump(),
            R"({"max_files":100,"max_total_bytes":10000000,"max_file_bytes":1000000,)"
            R"("command_timeout_seconds":20.0,"max_command_output_bytes":100000,)"
            R"("environment_allowlist":[],"network_access":false})");
  EXPECT_EQ(WorkspacePolicy::from_mapping(defaults()), policy);
  EXPECT_EQ(WorkspacePolicy(WorkspacePolicy::Fields{}), policy);
}

// Rows that break two rules fix the order of the checks. A non-sequence allowlist is reported
// before a zero max_files, positivity before upper bounds, and a zero output limit before a zero
// timeout. In {"A", "A", "b"} the lower-case b is reported, not the repeated A.
TEST(WorkspacePolicy, FromMappingAppliesTheRulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Read as a signed 64-bit number this would be -1 and give the "must be positive" message.
  // Expecting BOUNDS shows that the value keeps its size.
  const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Json mapping;
    std::string expected;  // "" accepted
    std::string why;
  };
  const Case cases[] = {
      {with(defaults(), {{"max_files", 10000}}), "", "max_files upper bound"},
      {with(defaults(), {{"max_files", 10001}}), BOUNDS, "one above"},
      {with(defaults(), {{"max_command_output_bytes", 10000000}}), "", "output upper bound"},
      {with(defaults(), {{"max_command_output_bytes", 10000001}}), BOUNDS, "one above"},
      {with(defaults(), {{"max_files", 0}}), "max_files must be positive.", "zero"},
      {with(defaults(), {{"max_files", -1}}), "max_files must be positive.", "negative"},
      {with(defaults(), {{"max_files", true}}), "max_files must be positive.", "a boolean is no integer"},
      {with(defaults(), {{"max_files", 5.0}}), "max_files must be positive.", "a float is no integer"},
      {with(defaults(), {{"max_files", "5"}}), "max_files must be positive.", "a string is no integer"},
      {with(defaults(), {{"max_total_bytes", 0}, {"network_access", true}}), "max_total_bytes must be positive.",
       "first failing rule wins"},
      {with(defaults(), {{"max_files", 0}, {"max_command_output_bytes", 20000000}}), "max_files must be positive.",
       "positivity before bounds"},
      {with(defaults(), {{"max_command_output_bytes", 0}, {"command_timeout_seconds", 0}}),
       "max_command_output_bytes must be positive.", "output tested before the timeout"},
      {with(defaults(), {{"max_file_bytes", 5000000}, {"max_total_bytes", 1000}}), "", "fields are independent"},
      {with(defaults(), {{"max_total_bytes", max_u64}}), BOUNDS, "2^64-1 is refused, never wrapped"},
      {with(defaults(), {{"command_timeout_seconds", 3600}}), "", "timeout upper bound"},
      {with(defaults(), {{"command_timeout_seconds", 3600.5}}), TIMEOUT, "above"},
      {with(defaults(), {{"command_timeout_seconds", 0}}), TIMEOUT, "zero"},
      {with(defaults(), {{"command_timeout_seconds", -1}}), TIMEOUT, "negative"},
      {with(defaults(), {{"command_timeout_seconds", nan}}), TIMEOUT, "NaN"},
      {with(defaults(), {{"command_timeout_seconds", inf}}), TIMEOUT, "infinity"},
      {with(defaults(), {{"command_timeout_seconds", true}}), TIMEOUT, "boolean"},
      {with(defaults(), {{"command_timeout_seconds", "20"}}), TIMEOUT, "string"},
      {with(defaults(), {{"environment_allowlist", names({"HOME", "PATH"})}}), "", "a list of names"},
      {with(defaults(), {{"environment_allowlist", "HOME"}}), SEQUENCE, "a single string"},
      {with(defaults(), {{"environment_allowlist", "HOME"}, {"max_files", 0}}), SEQUENCE,
       "the allowlist is looked at first"},
      {with(defaults(), {{"environment_allowlist", Json::object()}}), SEQUENCE, "a mapping"},
      {with(defaults(), {{"environment_allowlist", names({"HOME", "HOME"})}}), UNIQUE, "a name twice"},
      {with(defaults(), {{"environment_allowlist", names({"A", "A", "b"})}}), NAMES, "names before uniqueness"},
      {with(defaults(), {{"environment_allowlist", Json::array({1})}}), NAMES, "an entry that is no string"},
      {with(defaults(), {{"environment_allowlist", names({"HOME", "A1", "_X", "\u00c9T\u00c9"})}}), "",
       "upper-case identifiers, not only ASCII"},
      {with(defaults(), {{"environment_allowlist", names({"home"})}}), NAMES, "lower case"},
      {with(defaults(), {{"environment_allowlist", names({"Path"})}}), NAMES, "mixed case"},
      {with(defaults(), {{"environment_allowlist", names({"1A"})}}), NAMES, "digit first"},
      {with(defaults(), {{"environment_allowlist", names({"A-B"})}}), NAMES, "not an identifier"},
      {with(defaults(), {{"environment_allowlist", names({"_"})}}), NAMES, "no cased letter"},
      {with(defaults(), {{"environment_allowlist", names({"_1"})}}), NAMES, "no cased letter"},
      {with(defaults(), {{"environment_allowlist", names({""})}}), NAMES, "empty"},
      {with(defaults(), {{"environment_allowlist", names({"A\xff"})}}), NAMES, "not UTF-8"},
      {with(defaults(), {{"network_access", 0}}), NETWORK, "zero is not false"},
      {with(defaults(), {{"network_access", nullptr}}), NETWORK, "null is not false"},
      {with(defaults(), {{"network_access", true}}), NETWORK, "true"},
      {[] {
         // Built by hand because with() can only set keys.
         Json m = defaults();
         m.erase("network_access");
         return m;
       }(),
       EXACT, "a missing key"},
      {with(defaults(), {{"extra", 1}}), EXACT, "an eighth key"},
      {Json::array({1, 2}), EXACT, "not a mapping"},
      {Json(nullptr), EXACT, "null"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's reason is printed to
  // identify it.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.mapping), c.expected) << c.why;
}

// An integer 30 stays an integer and dumps as "30", not "30.0", yet a policy holding it equals one
// holding 30.0. Equality therefore cannot tell the two kinds apart, which is why the kind is
// asserted separately.
TEST(WorkspacePolicy, TimeoutKeepsItsKindAndComparesByValue) {
  const auto integer = WorkspacePolicy::from_mapping(with(defaults(), {{"command_timeout_seconds", 30}}));
  EXPECT_TRUE(integer.command_timeout_seconds().is_integer());
  EXPECT_TRUE(integer.to_mapping()["command_timeout_seconds"].is_number_integer());
  EXPECT_EQ(integer.to_mapping()["command_timeout_seconds"].dump(), "30");
  const WorkspacePolicy real({.command_timeout_seconds = 30.0});
  EXPECT_FALSE(real.command_timeout_seconds().is_integer());
  EXPECT_EQ(integer, real);
}

TEST(WorkspacePolicy, AllowlistOrderMattersForEquality) {
  const WorkspacePolicy a({.environment_allowlist = {"HOME", "PATH"}});
  const WorkspacePolicy b({.environment_allowlist = {"PATH", "HOME"}});
  EXPECT_EQ(a.environment_allowlist(), (std::vector<std::string>{"HOME", "PATH"}));
  EXPECT_FALSE(a == b);
  // Since equality depends on allowlist order, this round trip also proves that to_mapping and
  // from_mapping keep that order.
  EXPECT_EQ(a, WorkspacePolicy::from_mapping(a.to_mapping()));
}

// Repeats the value rules for the constructor. Rows for missing keys, extra keys or wrongly typed
// values have no counterpart, because the struct's fields rule them out at compile time.
TEST(WorkspacePolicy, ConstructionInCppMeetsTheSameRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // The row holds Fields rather than a finished policy, since building an invalid policy throws
    // and would abort the test while the table is being set up.
    WorkspacePolicy::Fields fields;
    std::string expected;
    std::string why;
  };
  const Case cases[] = {
      {{.max_files = 0}, "max_files must be positive.", "zero"},
      {{.max_total_bytes = std::numeric_limits<std::uint64_t>::max()}, BOUNDS, "unsigned beyond 64-bit signed"},
      {{.command_timeout_seconds = nan}, TIMEOUT, "NaN"},
      {{.command_timeout_seconds = std::numeric_limits<double>::infinity()}, TIMEOUT, "infinity"},
      {{.environment_allowlist = {"ok"}}, NAMES, "lower case"},
      {{.network_access = true}, NETWORK, "network"},
      {{.max_files = 10000, .command_timeout_seconds = 3600}, "", "both bounds"},
  };
  for (const auto& c : cases) {
    // Stays empty when construction succeeds, so an expected "" means accepted, as in the last
    // row, where both values sit exactly on their upper bounds.
    std::string got;
    try {
      WorkspacePolicy policy(c.fields);
    } catch (const WorkspaceError& error) {
      got = error.message;
    }
    EXPECT_EQ(got, c.expected) << c.why;
  }
}

}  // namespace
}  // namespace quor_skill::workspace::contracts
