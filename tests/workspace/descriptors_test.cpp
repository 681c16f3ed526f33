// The four built-in workspace capability descriptors.
#include "workspace/descriptors.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/canonical_json.hpp"
#include "support/digest.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill::workspace::detail {
namespace {

// Returns keys in iteration order, so comparing the result with a vector checks their order as
// well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(BuiltinDescriptors, HoldTheFourCapabilitiesWithSevenKeysInOrder) {
  const Json& all = builtin_descriptors();
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"workspace.list@1", "workspace.read@1", "workspace.write@1",
                                                    "workspace.execute_command@1"}));
  const std::vector<std::string> seven = {"capability_id", "name",          "source", "input_schema",
                                          "output_schema", "schema_sha256", "effects"};
  for (const auto& [id, descriptor] : all.items()) {
    EXPECT_EQ(keys_of(descriptor), seven) << id;
    EXPECT_EQ(descriptor["capability_id"], id);
    // at() throws for an id that has no entry, so a descriptor without a registered name fails the
    // test too.
    EXPECT_EQ(descriptor["name"], capability_names().at(id));
    EXPECT_EQ(descriptor["source"], Json::parse(R"({"kind": "builtin_workspace", "id": "quor-skill.workspace"})"));
    EXPECT_EQ(keys_of(descriptor["source"]), (std::vector<std::string>{"kind", "id"}));
  }
  EXPECT_EQ(all["workspace.execute_command@1"]["name"], "workspace_execute_command");
  EXPECT_EQ(keys_of(all["workspace.write@1"]["input_schema"]),
            (std::vector<std::string>{"type", "additionalProperties", "required", "properties"}));
  EXPECT_EQ(keys_of(all["workspace.read@1"]["output_schema"]),
            (std::vector<std::string>{"type", "required", "properties"}));
  // The exit code may be null as well as an integer, so consumers of the result must accept both.
  EXPECT_EQ(all["workspace.execute_command@1"]["output_schema"]["properties"]["exit_code"],
            Json::parse(R"({"type": ["integer", "null"]})"));
}

// Reads are intrinsically idempotent and safe to retry; writing and executing have no idempotency
// and must never be retried. The other three effects are the same for all four capabilities, so
// they are asserted as constants in the loop.
TEST(BuiltinDescriptors, EffectsFollowTheSideEffect) {
  struct Case {
    const char* id;
    const char* side_effect;
    const char* idempotency;
    const char* retry;
  };
  const Case cases[] = {
      {"workspace.list@1", "read", "intrinsic", "safe"},
      {"workspace.read@1", "read", "intrinsic", "safe"},
      {"workspace.write@1", "write", "none", "never"},
      {"workspace.execute_command@1", "execute", "none", "never"},
  };
  for (const auto& c : cases) {
    const Json& effects = builtin_descriptors().at(c.id).at("effects");
    EXPECT_EQ(keys_of(effects), (std::vector<std::string>{"side_effect", "idempotency", "retry", "cancellation",
                                                          "sandbox", "network_access"}));
    EXPECT_EQ(effects["side_effect"], c.side_effect) << c.id;
    EXPECT_EQ(effects["idempotency"], c.idempotency) << c.id;
    EXPECT_EQ(effects["retry"], c.retry) << c.id;
    EXPECT_EQ(effects["cancellation"], "hard_deadline");
    EXPECT_EQ(effects["sandbox"], "required");
    EXPECT_EQ(effects["network_access"], false);
  }
}

// Without the requirement, "required" is empty and "path" has no minLength, so an empty string
// also satisfies the schema. With it, the path must be present and at least one character long.
TEST(BuiltinDescriptors, PathSchemaRequiresAPathOnlyWhenAsked) {
  EXPECT_EQ(path_schema(false).dump(),
            R"({"type":"object","additionalProperties":false,"required":[],"properties":{"path":{"type":"string"}}})");
  EXPECT_EQ(path_schema(true).dump(),
            R"({"type":"object","additionalProperties":false,"required":["path"],)"
            R"("properties":{"path":{"type":"string","minLength":1}}})");
  // Pins the default argument: leaving it out means the path is required.
  EXPECT_EQ(path_schema(), path_schema(true));
}

TEST(BuiltinDescriptors, CanonicalJsonNormalisesNumbersAndRefusesNonFinite) {
  // Json(1.0) and Json(1) compare equal by value, so the type has to be asserted separately to
  // prove the conversion.
  EXPECT_TRUE(canonical_schema_json(Json(1.0)).is_number_integer());
  EXPECT_EQ(canonical_schema_json(Json(1.0)), Json(1));
  EXPECT_TRUE(canonical_schema_json(Json(-0.0)).is_number_integer());
  EXPECT_EQ(canonical_schema_json(Json(2.5)), Json(2.5));
  EXPECT_EQ(canonical_schema_json(Json(true)), Json(true));
  // Conversion reaches into nested arrays and objects, and -0.0 comes out as plain 0. Key order is
  // left alone here: "b" still precedes "a".
  EXPECT_EQ(canonical_schema_json(Json::parse(R"({"b": [1.0, {"c": -0.0}], "a": "x"})")).dump(),
            R"({"b":[1,{"c":0}],"a":"x"})");
  // The bad number sits inside an array, so the refusal must come from the recursive walk and not
  // just from a check of the top-level value.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    try {
      canonical_schema_json(Json::array({1, bad}));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "schema JSON contains a non-finite number");
    }
  }
}

// The two input schemas differ in key order and in 1 against 1.0, yet must hash alike.
TEST(BuiltinDescriptors, DigestIgnoresKeyOrderAndNumberSpellingAndHashesUtf8) {
  const Json a = Json::parse(R"({"type": "object", "minProperties": 1})");
  const Json b = Json::parse(R"({"minProperties": 1.0, "type": "object"})");
  const Json out = Json::parse(R"({"type": "string"})");
  EXPECT_EQ(schema_sha256(a, out), schema_sha256(b, out));
  const Json text = Json::parse(R"({"description": "café"})");
  EXPECT_EQ(schema_sha256(text, out),
            sha256_hex(R"({"input_schema":{"description":"café"},"output_schema":{"type":"string"}})"));
}

TEST(BuiltinDescriptors, EachDigestIsTheDigestOfItsOwnSchemasAsPythonComputesIt) {
  std::string input;
  for (const auto& [id, d] : builtin_descriptors().items()) {
    // This comparison comes before the Python check, so it still runs on machines where the rest
    // is skipped.
    EXPECT_EQ(d["schema_sha256"], schema_digest(d["input_schema"], d["output_schema"])) << id;
    Json pair = Json::object();
    pair["input_schema"] = d["input_schema"];
    pair["output_schema"] = d["output_schema"];
    // dump() without indentation yields a single line, which lets the script treat each line as
    // one descriptor.
    input += pair.dump() + "\n";
  }
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // Sorted keys, compact separators and unescaped text reproduce the canonical form independently.
  // Python keeps 1.0 as 1.0, however, so a built-in schema containing such a number would make the
  // two digests differ.
  const auto output = testing::run_python(
      "import hashlib, json, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    text = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "    print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n",
      input);
  // Must stop the test here, because the next line dereferences the output.
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  // Walks the descriptors in the same order as the loop that built the input, which pairs each
  // digest with its line. If the script printed too few lines, expected is empty and the
  // comparison fails.
  for (const auto& [id, d] : builtin_descriptors().items()) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(d["schema_sha256"], expected) << id;
  }
}

}  // namespace
}  // namespace quor_skill::workspace::detail
