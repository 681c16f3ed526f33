/*
 * Checks what a caller tool specification accepts when it is constructed, what it keeps, and
 * whether the descriptor and digest it produces satisfy the executor's own checks. Refusals are
 * compared by exact message or exception type, because bad names, wrong JSON kinds and schema
 * violations are reported differently. The later tests pass a built descriptor to the executor's
 * validators, so a change to the rules on one side alone shows up as a disagreement. Nothing here
 * runs a tool handler; handlers matter only for equality.
 */
#include "quor_skill/api/caller_tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tool_runtimes.hpp"
#include "api_fixtures.hpp"
#include "executor/engine/validation.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/jsonschema/errors.hpp"

namespace quor_skill::api {
namespace {

using testing::object_schema;
using testing::read_only_effects;

// Everything except the id and name is fixed and valid, so a refusal can come only from those two
// arguments.
CallerToolSpec spec_with(const std::string& id, const std::string& name) {
  return CallerToolSpec(id, name, "d", object_schema(), object_schema(), read_only_effects(), {});
}

// The accepted ids show digits, dots, hyphens and underscores after a leading lowercase letter.
// The refused ones cover a missing version, version 0, a leading zero as in "@01", and bad first
// characters.
TEST(CallerToolSpec, AcceptsAndRefusesCapabilityIds) {
  for (const char* id : {"a@1", "math.add-2_x.y@10", "a9.b@123"}) {
    EXPECT_NO_THROW(spec_with(id, "tool")) << id;
  }
  // The entries with a trailing space or newline require the whole string to match; in some regex
  // dialects `$` also matches just before a final newline and would let "math@1\n" through.
  const char* refused[] = {"Math.add@1", "math.add",  "math.add@0", "math.add@01", "1math@1", ".math@1",
                           "_math@1",    "-math@1",   "math@1 ",    "math@1\n",    "",        "math@"};
  for (const char* id : refused) {
    try {
      spec_with(id, "tool");
      // Reached only when the constructor did not throw; an exception of an unrelated type escapes
      // the catch and fails the test as well.
      ADD_FAILURE() << id;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "CallerToolSpec capability ID is invalid.") << id;
    }
  }
}

// Names are stricter than ids: the hyphen and dot that an id may contain are refused here.
TEST(CallerToolSpec, AcceptsAndRefusesNamesAndReportsTheIdFirst) {
  EXPECT_NO_THROW(spec_with("a@1", "a"));
  // 64 characters is the longest accepted length; the first refused entry below has 65.
  EXPECT_NO_THROW(spec_with("a@1", std::string(64, 'a')));
  for (const std::string& name : {std::string(65, 'a'), std::string("Add"), std::string("a-b"), std::string("a.b"),
                                  std::string("a b"), std::string("1a"), std::string("_a"), std::string("a\n")}) {
    try {
      spec_with("a@1", name);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "CallerToolSpec model-visible name is invalid.") << name;
    }
  }
  // Both arguments are invalid here, so the message shows which check runs first.
  try {
    spec_with("A@1", "A");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "CallerToolSpec capability ID is invalid.");
  }
}

TEST(CallerToolSpec, KeepsItsOwnCopiesAndDigestsLikeTheExecutor) {
  Json input = Json::parse(R"({"type": "object", "properties": {"n": {"type": "number", "maximum": 10.0}}})");
  const CallerToolSpec spec("math.n@1", "n", "d", input, object_schema(), read_only_effects(), {});
  const Json descriptor_before = spec.descriptor();
  const std::string digest_before = spec.schema_sha256();
  // Edits the caller's Json after construction; the stored schema, descriptor and digest must all
  // stay at the old maximum of 10.
  input["properties"]["n"]["maximum"] = 99;
  EXPECT_EQ(spec.input_schema()["properties"]["n"]["maximum"], 10.0);
  EXPECT_TRUE(json_equal_strict(spec.descriptor(), descriptor_before));
  EXPECT_EQ(spec.schema_sha256(), digest_before);

  // Reordered keys and 10 for 10.0 digest alike, as the executor computes it.
  const CallerToolSpec reordered(
      "math.n@1", "n", "d",
      Json::parse(R"({"properties": {"n": {"maximum": 10, "type": "number"}}, "type": "object"})"), object_schema(),
      read_only_effects(), {});
  // The digest has to be taken over a canonical form: key order differs between the two schemas
  // and one writes 10 where the other has 10.0.
  EXPECT_EQ(reordered.schema_sha256(), spec.schema_sha256());
  EXPECT_EQ(spec.schema_sha256(), executor::engine::schema_digest(spec.input_schema(), spec.output_schema()));
  // Equal records compare equal; the handler is compared by identity.
  EXPECT_EQ(reordered, spec);
  // The same handler object goes into two specs, so equality must survive copying the handler; two
  // records that differ only in having one must not be equal.
  CallerHandler handler = [](const Json&) { return Json::object(); };
  const CallerToolSpec with_handler("math.n@1", "n", "d", spec.input_schema(), object_schema(), read_only_effects(),
                                    handler);
  EXPECT_NE(with_handler, spec);
  EXPECT_EQ(with_handler, CallerToolSpec("math.n@1", "n", "d", spec.input_schema(), object_schema(),
                                         read_only_effects(), handler));
}

TEST(CallerToolSpec, DescriptorHasSevenKeysNoDescriptionAndTheExecutorAdmitsIt) {
  const CallerToolSpec spec("notes.find@1", "find", "Sucht Notizen — 日本語の説明",
                            Json::parse(R"({"type": "object", "description": "検索する語"})"), object_schema(),
                            read_only_effects(), {});
  const Json descriptor = spec.descriptor();
  std::vector<std::string> keys;
  for (const auto& [key, value] : descriptor.items()) keys.push_back(key);
  // The expected list is not alphabetical, so this also fixes the order in which the descriptor's
  // keys are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"capability_id", "name", "source", "input_schema", "output_schema",
                                            "schema_sha256", "effects"}));
  EXPECT_EQ(descriptor["source"].dump(), R"({"kind":"caller","id":"quor_skill.public_api.CallerToolSpec"})");
  // "Notizen" occurs only in the tool's description, so finding it in the dump would mean the
  // description had leaked into the descriptor.
  EXPECT_EQ(descriptor.dump().find("Notizen"), std::string::npos);
  EXPECT_TRUE(executor::engine::descriptor_valid(descriptor, "notes.find@1"));
  detail::CallerToolAdapter adapter(spec, "demo");
  // The advertised entry is a separate form from the descriptor, looked up by capability id, and
  // the executor has its own check for it.
  const Json entry = adapter.schemas({"notes.find@1"})["notes.find@1"];
  EXPECT_TRUE(executor::engine::advertised_schema_valid("notes.find@1", entry));
  // The digest covers the non-Latin text as UTF-8, not as escapes.
  EXPECT_EQ(spec.schema_sha256(), schema_digest(spec.input_schema(), spec.output_schema()));
}

TEST(CallerToolSpec, RefusesNonObjectsNonFiniteNumbersAndInvalidSchemas) {
  // An array as schema and a string as effects are the wrong kind of JSON, which is a TypeError
  // and not a schema violation.
  EXPECT_THROW(CallerToolSpec("a@1", "a", "d", Json::array(), object_schema(), read_only_effects(), {}), TypeError);
  EXPECT_THROW(CallerToolSpec("a@1", "a", "d", object_schema(), object_schema(), Json("none"), {}), TypeError);
  // The schema is still an object, so it passes the kind check and must be stopped by the search
  // for non-finite numbers, with its own message.
  Json nan_schema = object_schema();
  nan_schema["maximum"] = std::numeric_limits<double>::quiet_NaN();
  try {
    CallerToolSpec("a@1", "a", "d", nan_schema, object_schema(), read_only_effects(), {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "non-finite JSON number");
  }

  struct Case {
    Json input;
    Json effects;
    const char* message;
  };
  // The value itself is what is refused: the message lists the two cancellation modes a caller
  // tool may declare.
  Json hard_deadline = read_only_effects();
  hard_deadline["cancellation"] = "hard_deadline";
  // Each value is acceptable alone, but retrying by idempotency key rules out idempotency "none";
  // the message therefore names the idempotency value and not the retry.
  Json keyed_retry = read_only_effects();
  keyed_retry["retry"] = "idempotency_key";
  keyed_retry["idempotency"] = "none";
  const Case cases[] = {
      {object_schema(), hard_deadline,
       "Invalid caller tool specification: 'hard_deadline' is not one of ['cooperative', 'non_hard_cancellable']"},
      {object_schema(), keyed_retry,
       "Invalid caller tool specification: 'none' is not one of ['key_required', 'intrinsic']"},
      {Json::parse(R"({"type": 5})"), read_only_effects(), "Invalid caller tool specification: 5 is not valid under any of the given schemas"},
  };
  for (const Case& c : cases) {
    try {
      CallerToolSpec("a@1", "a", "d", c.input, object_schema(), c.effects, {});
      ADD_FAILURE() << c.message;
    } catch (const ContractError& error) {
      EXPECT_STREQ(error.what(), c.message);
      // Stops the test if there is no cause, since rethrowing a null exception_ptr is undefined
      // behaviour. The cause keeps the underlying schema error available behind the ContractError.
      ASSERT_TRUE(error.cause());
      EXPECT_THROW(std::rethrow_exception(error.cause()), jsonschema::Error);
    }
  }
}

// What the capability schema accepts the executor admits, over a table of
// effects that keep to the caller rules.
TEST(CallerToolSpec, EveryAcceptedDescriptorPassesTheExecutorsDescriptorCheck) {
  // Covers 5 × 3 × 3 × 3 × 3 = 405 combinations of effects, with network access off throughout.
  for (const char* side : {"none", "read", "write", "execute", "external"}) {
    for (const char* idempotency : {"none", "intrinsic", "key_required"}) {
      for (const char* retry : {"never", "safe", "idempotency_key"}) {
        for (const char* cancellation : {"cooperative", "non_hard_cancellable", "hard_deadline"}) {
          for (const char* sandbox : {"required", "caller_managed", "not_applicable"}) {
            Json effects = {{"side_effect", side}, {"idempotency", idempotency}, {"retry", retry},
                            {"cancellation", cancellation}, {"sandbox", sandbox}, {"network_access", false}};
            bool accepted = true;
            Json descriptor;
            try {
              descriptor = CallerToolSpec("x.y@1", "y", "d", object_schema(), object_schema(), effects, {}).descriptor();
            } catch (const ContractError&) {
              accepted = false;
            }
            // A refused spec yields no descriptor, so one is built from valid effects and the
            // tested effects are swapped in afterwards. The schema digest covers only the two
            // schemas, so it still matches after the swap.
            Json as_caller = CallerToolSpec("x.y@1", "y", "d", object_schema(), object_schema(), read_only_effects(), {})
                                 .descriptor();
            as_caller["effects"] = effects;
            // Compares the two verdicts for equality, so it fails both when the executor refuses
            // what the constructor accepts and when it admits what the constructor refuses.
            EXPECT_EQ(accepted, executor::engine::descriptor_valid(as_caller, "x.y@1")) << effects.dump();
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quor_skill::api
