/*
 * Tests the key that marks two side-effecting calls as the same operation: the capability id, a
 * colon, and the SHA-256 hex of a text. That text is the identity the tools supply for the call
 * or, when they supply none, the canonical form of its arguments. The earlier tests pin down the
 * canonical form through key comparisons and exact digests; the last one sets an identity on the
 * fake tools and checks that it takes over.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "executor/validation_fixtures.hpp"
#include "support/digest.hpp"

namespace quor_skill::executor::engine {
namespace {

using testing::FakeTools;
using testing::parse;

ToolCallData call_with(Json arguments, std::string capability_id = "workspace.write@1") {
  return ToolCallData{.call_id = "c1", .capability_id = std::move(capability_id), .name = "workspace_write",
                      .arguments = std::move(arguments)};
}

// Leaves the capability id at the default of call_with, so two keys from here can differ through
// the arguments or the schema alone. Both parameters are JSON text; the default "null" parses to a
// null schema, which offers no defaults to fill in.
std::string key_of(const std::string& arguments, const std::string& schema = "null") {
  return canonical_argument_key(call_with(parse(arguments)), parse(schema));
}

TEST(SideEffectKey, CanonicalArgumentsIdentifyTheOperation) {
  struct Case {
    const char* a;
    const char* b;
    const char* schema;
    bool same;
    const char* why;
  };
  // There is no required list, so p is optional and {} is completed to {"p":null}, giving it the
  // same key as the explicit null.
  const char* null_default = R"({"properties":{"p":{"default":null}}})";
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", "null", true, "member order"},
      {R"({"a":1})", R"({"a":1.0})", "null", true, "1 against 1.0"},
      {R"({"a":[0.0]})", R"({"a":[-0.0]})", "null", true, "zero of either sign"},
      {R"({"a":true})", R"({"a":1})", "null", false, "true against 1"},
      {R"({"a":"A"})", R"({"a":"a"})", "null", false, "case matters"},
      {R"({})", R"({"p":null})", null_default, true, "an omitted null default and an explicit null"},
      {R"({})", R"({"p":null})", R"({"properties":{"p":{"default":0}}})", false, "a default other than null"},
      {R"({})", R"({"p":null})", R"({"properties":{"p":{}}})", false, "no default"},
      {R"({})", R"({"p":null})", R"({"required":["p"],"properties":{"p":{"default":null}}})", false,
       "a required property"},
      {R"({})", R"({"p":null})", R"({"required":"p","properties":{"p":{"default":null}}})", true,
       "a required entry that is not a list requires nothing"},
      {R"({})", R"({"p":null})", R"({"properties":[{"default":null}]})", false, "properties not an object"},
      {R"({})", R"({"p":null})", R"([1])", false, "a schema that is not an object"},
      {R"({"o":{}})", R"({"o":{"p":null}})", R"({"properties":{"o":{"properties":{"p":{"default":null}}}}})",
       false, "nested schemas are not consulted"},
  };
  for (const auto& c : cases) {
    // Both sides use the row's own schema, and the comparison is reduced to a bool so that one
    // table holds matches and mismatches alike.
    EXPECT_EQ(key_of(c.a, c.schema) == key_of(c.b, c.schema), c.same) << c.why;
  }
}

TEST(SideEffectKey, HashesTheAsciiEscapedCanonicalText) {
  // The worked example: é escaped, 1.0 as 1, the null default filled in.
  const Json schema = parse(R"({"required":["b"],"properties":{"b":{},"c":{"default":null}}})");
  const Json arguments = {{"b", 1.0}, {"a", "é"}};
  const Json canonical = canonical_side_effect_arguments(arguments, schema);
  // The filled-in c is appended after the given members and b still precedes a, so sorting is not
  // part of this step; it appears in the text hashed for the key below.
  EXPECT_EQ(canonical.dump(), R"({"b":1,"a":"é","c":null})");
  EXPECT_EQ(canonical_argument_key(call_with(arguments), schema),
            "workspace.write@1:" + sha256_hex(R"({"a":"\u00e9","b":1,"c":null})"));
  // U+1F600 lies above U+FFFF, so its ASCII escape is a surrogate pair, d83d then de00.
  EXPECT_EQ(canonical_argument_key(call_with({{"a", "😀"}}), Json()),
            "workspace.write@1:" + sha256_hex(R"({"a":"\ud83d\ude00"})"));
  EXPECT_EQ(arguments.dump(), R"({"b":1.0,"a":"é"})") << "the arguments are left alone";
}

TEST(SideEffectKey, UnderivableArgumentsThrow) {
  // std::invalid_argument derives from std::logic_error, so this check would accept either, while
  // the next one demands the narrower type.
  EXPECT_THROW(canonical_side_effect_arguments(Json::array(), Json()), std::logic_error);
  // JSON has no spelling for NaN. Writing it as null instead would give it the key of an explicit
  // null, so the derivation has to throw.
  EXPECT_THROW(canonical_argument_key(call_with({{"a", std::numeric_limits<double>::quiet_NaN()}}), Json()),
               std::invalid_argument);
}

TEST(SideEffectKey, ACapabilityOwnedIdentityReplacesTheArguments) {
  FakeTools tools;
  EXPECT_EQ(side_effect_key(tools, call_with({{"a", 1}}), Json()), key_of(R"({"a":1})"))
      << "no identity: canonical arguments";

  tools.identity = [](const ToolCallData&) { return std::string("op-1"); };
  const std::string first = side_effect_key(tools, call_with({{"a", 1}}), Json());
  EXPECT_EQ(first, "workspace.write@1:" + sha256_hex("op-1"));
  EXPECT_EQ(side_effect_key(tools, call_with({{"a", 2}}), Json()), first) << "whatever the arguments";
  EXPECT_NE(side_effect_key(tools, call_with({{"a", 1}}, "other.write@1"), Json()), first)
      << "scoped to the capability";

  tools.identity = [](const ToolCallData&) { return std::string(" "); };
  EXPECT_EQ(side_effect_key(tools, call_with(Json::object()), Json()), "workspace.write@1:" + sha256_hex(" "))
      << "a blank identity is hashed unchanged";

  tools.identity = [](const ToolCallData&) { return std::string(); };
  // EXPECT_THROW would check the type alone; the catch compares the message too. An empty identity
  // is an error, unlike having no identity set, which falls back to the arguments.
  try {
    side_effect_key(tools, call_with(Json::object()), Json());
    ADD_FAILURE() << "an empty identity was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "capability idempotency identity must be a non-empty string");
  }
}

}  // namespace
}  // namespace quor_skill::executor::engine
