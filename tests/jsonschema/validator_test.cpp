// The validator's own guarantees beyond the test suite: value semantics,
// failure locations, bounded recursion, references that are never fetched,
// bounded pattern searches and concurrent use of one compiled schema.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jsonschema/uri.hpp"
#include "quor_skill/jsonschema/validator.hpp"

namespace quor_skill::jsonschema {
namespace {

// Exercises the validator with small schemas and instances written as JSON text, which this helper
// turns into values. Tests either call the one-shot validate and inspect the typed exception, or
// compile a schema once and ask the result for verdicts and error lists. The depth tests generate
// their nested documents instead of spelling them out, and the last test checks the URI helpers
// directly. Tests share no state; only the threading test uses one compiled schema from several
// threads.
Json parse(const char* text) { return Json::parse(text); }

// Both schema and instance hold JSON text. In the raw strings only JSON escaping applies, so a
// pattern written with \\d reaches the regex engine as \d. The last field is shown as the trace
// when a row fails.
struct VerdictCase {
  const char* schema;
  const char* instance;
  bool valid;
  const char* why;
};

TEST(Validator, KeepsJsonValueKindsApart) {
  // 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. Compared as doubles it would
  // wrongly satisfy a maximum of 9007199254740992. It is also divisible by 3, while the rounded
  // value leaves remainder 2, so the multipleOf row fails if the instance passes through a double.
  // In the row with 1e-300 the quotient would be 1e600, beyond the range of a double.
  const VerdictCase cases[] = {
      {R"({"type": "integer"})", "1.0", true, "an integral float is an integer"},
      {R"({"type": "integer"})", "1e300", true, "a huge integral float is an integer"},
      {R"({"type": "number"})", "true", false, "a boolean is never a number"},
      {R"({"type": "integer"})", "false", false, "a boolean is never an integer"},
      {R"({"enum": [1]})", "true", false, "true differs from 1"},
      {R"({"enum": [0]})", "false", false, "false differs from 0"},
      {R"({"const": 1})", "1.0", true, "1 equals 1.0"},
      {R"({"const": {"a": [1]}})", R"({"a": [1.0]})", true, "nested numbers compare by value"},
      {R"({"uniqueItems": true})", "[1, true]", true, "1 and true are distinct items"},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false, "member order does not matter"},
      {R"({"maximum": 9007199254740992})", "9007199254740993", false, "integers compare exactly"},
      {R"({"maximum": 9007199254740992.0})", "9007199254740993", false, "integer against float compares exactly"},
      {R"({"minimum": 18446744073709551615})", "18446744073709551615", true, "unsigned 64-bit values"},
      {R"({"multipleOf": 0.01})", "0.07", false, "float division as Python does it: 0.07 / 0.01 != 7"},
      {R"({"multipleOf": 1e-300})", "1e300", false, "an overflowing quotient is decided exactly (as Fractions)"},
      {R"({"multipleOf": 0.75})", "1e308", true, "exact decision for a huge instance"},
      {R"({"multipleOf": 3})", "9007199254740993", true, "integer remainder, exact beyond 2^53"},
      {R"({"maxLength": 1})", R"("é")", true, "lengths count code points, not bytes"},
      {R"({"maxLength": 1})", R"("😀")", true, "a code point beyond the BMP counts once"},
      {R"({"pattern": "b"})", R"("abc")", true, "pattern searches, unanchored"},
      {R"({"pattern": "^\\d+$"})", R"("١٢٣")", false, "\\d is ASCII, as in ECMA-262"},
      {R"({"pattern": "^\\u00e9\\u{1F600}$"})", R"("é😀")", true, "\\u escapes as ECMA-262 writes them"},
      {R"({"pattern": "^[^\\u0000]+$"})", R"("abc")", true, "\\u inside a class"},
      {R"({"pattern": "^\\p{Uppercase_Letter}"})", R"("a")", false, "long Unicode property names"},
      {R"({"pattern": "\\\\u0041"})", R"("\\u0041")", true, "an escaped backslash stays a backslash"},
      {R"({"format": "email"})", R"("not an address")", true, "format is an annotation only"},
      {R"({"format": "regex"})", R"("(")", true, "not even regex is asserted on instances"},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Default options also check the schema, so a row with an invalid schema throws here instead
    // of giving a verdict.
    CompiledSchema compiled = CompiledSchema::compile(parse(c.schema));
    EXPECT_EQ(compiled.is_valid(parse(c.instance)), c.valid);
  }
}

TEST(Validator, ReportsWhereAndWhichKeywordFailed) {
  // The failing keyword sits behind a $ref inside nested properties, so instance path and schema
  // path differ: the instance path names members and indexes, the schema path names keywords as
  // well.
  const Json schema = parse(R"({"properties": {"capabilities": {"properties": {"allowed": {
      "items": {"$ref": "#/$defs/id"}}}}}, "$defs": {"id": {"type": "string", "maxLength": 3}}})");
  try {
    validate(parse(R"({"capabilities": {"allowed": ["abcd"]}})"), schema);
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    // Values appear in messages in Python notation, hence the single quotes around the string.
    EXPECT_EQ(e.message(), "'abcd' is too long");
    EXPECT_EQ(e.json_path(), "$.capabilities.allowed[0]");
    // Path steps are typed: member names are strings and array positions are std::size_t, so index
    // 0 and a member named "0" stay different.
    EXPECT_EQ(e.path(), (Path{std::string("capabilities"), std::string("allowed"), std::size_t{0}}));
    // $ref adds no step, as in jsonschema's schema paths.
    EXPECT_EQ(e.schema_path(), (Path{std::string("properties"), std::string("capabilities"), std::string("properties"),
                                     std::string("allowed"), std::string("items"), std::string("maxLength")}));
    EXPECT_EQ(e.keyword(), "maxLength");
  }
}

// jsonschema walks the additional properties of an object as a Python set, so
// which of several equally relevant failures it reports changes with the
// interpreter's hash seed; this validator reports the first in member order.
TEST(Validator, AmongFailingAdditionalPropertiesTheFirstMemberIsReported) {
  // All three members of the instance fail. "c" is written first but sorts last, so expecting $.c
  // also requires the parsed object to keep its members in written order.
  const Json schema = parse(R"({"additionalProperties": {"type": "integer"}})");
  try {
    validate(parse(R"({"c": [], "a": "ab", "b": 1.5})"), schema);
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.json_path(), "$.c");
    EXPECT_EQ(e.message(), "[] is not of type 'integer'");
  }
}

// A schema that is just false rejects through no keyword, so the error's keyword is an empty
// optional rather than some placeholder name.
TEST(Validator, FalseSchemaErrorHasNoKeyword) {
  try {
    validate(parse("1"), parse("false"));
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.message(), "False schema does not allow 1");
    EXPECT_FALSE(e.keyword().has_value());
  }
}

TEST(Validator, IterErrorsListsEveryTopLevelFailureInSchemaOrder) {
  // required yields one error for each missing name, while maxProperties yields one in total,
  // which makes three for {"c": 1}.
  CompiledSchema compiled = CompiledSchema::compile(parse(R"({"required": ["a", "b"], "maxProperties": 0})"));
  std::vector<ValidationError> errors = compiled.iter_errors(parse(R"({"c": 1})"));
  // Fatal on mismatch, because the lines below index the vector.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message(), "'a' is a required property");
  EXPECT_EQ(errors[1].message(), "'b' is a required property");
  EXPECT_EQ(errors[2].message(), "{'c': 1} has too many properties");
  // An empty object has 0 properties, which is within the maximum of 0, so only the two missing
  // names remain.
  EXPECT_TRUE(compiled.iter_errors(parse(R"({})")).size() == 2);
}

TEST(Validator, CheckSchemaLocatesTheFailureInTheSchema) {
  try {
    // The limit is the string "1" where the meta-schema wants a number. The schema acts as the
    // instance in this check, so json_path points into the schema.
    check_schema(parse(R"({"properties": {"limits": {"properties": {"max_turns": {"minimum": "1"}}}}})"));
    FAIL() << "no error";
  } catch (const SchemaError& e) {
    EXPECT_EQ(e.message(), "'1' is not of type 'number'");
    EXPECT_EQ(e.json_path(), "$.properties.limits.properties.max_turns.minimum");
  }
  EXPECT_NO_THROW(check_schema(parse("true")));
  // A schema must be an object or a boolean.
  EXPECT_THROW(check_schema(parse("1")), SchemaError);
}

TEST(Validator, ValidateChecksTheSchemaBeforeTheInstance) {
  // The instance would fail too, but the schema is reported.
  EXPECT_THROW(validate(parse("1"), parse(R"({"type": "string", "minLength": -1})")), SchemaError);
  // Compiling checks the schema by default, so the bad type name is caught before any instance is
  // seen.
  EXPECT_THROW(CompiledSchema::compile(parse(R"({"type": "foo"})")), SchemaError);
  CompileOptions unchecked;
  // With the check off, compile accepts the unknown type name without complaint.
  unchecked.check_schema = false;
  EXPECT_NO_THROW(CompiledSchema::compile(parse(R"({"type": "foo"})"), unchecked));
}

TEST(Validator, SelfReferenceWithoutProgressIsADepthError) {
  const Json schema = parse(R"({"$ref": "#"})");
  // The meta-schema check and compile both accept the loop, since the reference is well formed. It
  // shows only in evaluation, where "#" leads back to the same schema with the same instance and
  // nothing gets smaller, so the depth bound has to end it.
  EXPECT_NO_THROW(check_schema(schema));
  CompiledSchema compiled = CompiledSchema::compile(schema);
  EXPECT_THROW(compiled.is_valid(parse("1")), SchemaDepthError);
  EXPECT_THROW(validate(parse("1"), schema), SchemaDepthError);
  // A cycle through two definitions.
  EXPECT_THROW(validate(parse("1"), parse(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
                                              "$ref": "#/$defs/a"})")),
               SchemaDepthError);
}

// Each level adds two nested objects around an empty schema: depth 2 gives {"properties": {"a":
// {"properties": {"a": {}}}}}. The text is parsed, so the JSON parser must cope with the full
// depth too.
Json nested_schema(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"properties": {"a": )";
  text += "{}";
  for (std::size_t i = 0; i < depth; ++i) text += "}}";
  return Json::parse(text);
}

// Depth 2 gives [[1]].
Json nested_array(std::size_t depth) {
  return Json::parse(std::string(depth, '[') + "1" + std::string(depth, ']'));
}

TEST(Validator, DeepNestingIsADepthErrorNotACrash) {
  const Json deep_schema = nested_schema(10'000);
  // The meta-schema check descends as deep as the schema.
  EXPECT_THROW(check_schema(deep_schema), SchemaDepthError);
  CompileOptions unchecked;
  unchecked.check_schema = false;
  // Compiling without the check must cope with all 10,000 levels.
  CompiledSchema compiled = CompiledSchema::compile(deep_schema, unchecked);
  // properties applies only to members that are present, so this instance takes evaluation just
  // two levels down, and the depth bound is not reached.
  EXPECT_TRUE(compiled.is_valid(parse(R"({"a": {"a": 1}})")));

  // Here the instance sets the depth: each array level follows the reference once more, so 10,000
  // levels exceed the bound and 50 do not.
  const Json recursive = parse(R"({"items": {"$ref": "#"}})");
  const Json deep_instance = nested_array(10'000);
  EXPECT_THROW(validate(deep_instance, recursive), SchemaDepthError);
  EXPECT_NO_THROW(validate(nested_array(50), recursive));
  // Just inside the bound, the error report descends as deep as the check.
  try {
    // Every one of the 450 arrays passes the type check and only the innermost 1 fails, so the
    // error path holds 450 indexes.
    validate(nested_array(450), parse(R"({"type": "array", "items": {"$ref": "#"}})"));
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.message(), "1 is not of type 'array'");
    EXPECT_EQ(e.path().size(), 450u);
  }
  // Showing a too-deep value in a message is bounded as well.
  EXPECT_THROW(validate(deep_instance, parse(R"({"type": "string"})")), SchemaDepthError);
  EXPECT_NO_THROW(check_schema(nested_schema(60)));
}

TEST(Validator, UnresolvableReferencesAreReferenceErrors) {
  EXPECT_THROW(validate(parse("1"), parse(R"({"$ref": "#/$defs/missing"})")), ReferenceError);
  // A plain-name fragment is looked up as an anchor rather than as a JSON pointer, and ends in the
  // same error type.
  EXPECT_THROW(validate(parse("1"), parse(R"({"$ref": "#nowhere"})")), ReferenceError);
  // Nothing is fetched: a remote document unknown to the validator is unresolvable.
  EXPECT_THROW(validate(parse("1"), parse(R"({"$ref": "https://example.com/schema.json"})")), ReferenceError);
  try {
    validate(parse("1"), parse(R"({"$ref": "#/$defs/missing"})"));
  } catch (const ReferenceError& e) {
    // The message gives the pointer without its leading "#/".
    EXPECT_STREQ(e.what(), "Unresolvable JSON pointer: '$defs/missing'");
  }
  // Resolved when reached, as jsonschema does: a branch never taken is harmless.
  EXPECT_NO_THROW(validate(parse("1"), parse(R"({"anyOf": [true, {"$ref": "#/nope"}]})")));
}

TEST(Validator, ResolvesBundledMetaSchemasAndGivenResources) {
  // No resources are passed, so the 2020-12 meta-schema must come from the validator itself.
  const Json schema = parse(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})");
  CompiledSchema meta = CompiledSchema::compile(schema);
  EXPECT_TRUE(meta.is_valid(parse(R"({"type": "string"})")));
  EXPECT_FALSE(meta.is_valid(parse(R"({"type": 5})")));

  CompileOptions options;
  // The key is the URI that the $ref uses. The document has no $id, so the key alone identifies
  // it.
  options.resources.emplace("https://example.com/id.json", parse(R"({"type": "string", "pattern": "^[a-z]+$"})"));
  CompiledSchema compiled = CompiledSchema::compile(parse(R"({"items": {"$ref": "https://example.com/id.json"}})"), options);
  EXPECT_TRUE(compiled.is_valid(parse(R"(["abc"])")));
  EXPECT_FALSE(compiled.is_valid(parse(R"(["ABC"])")));
}

TEST(Validator, HostilePatternCountsAsNoMatchAndReturns) {
  // Catastrophic backtracking: the match limit stops the search.
  CompiledSchema compiled = CompiledSchema::compile(parse(R"({"pattern": "^(a+)+$"})"));
  // Forty letters can be split among the repeated groups in 2^39 ways, and the final "!" makes
  // each one fail. The true answer is also no match, so stopping early leaves this verdict
  // correct.
  const Json hostile(std::string(40, 'a') + "!");
  EXPECT_FALSE(compiled.is_valid(hostile));
  // A stopped search surfaces as an ordinary validation failure, not as an error type of its own.
  EXPECT_THROW(compiled.validate(hostile), ValidationError);
  // An ordinary search over a long text is unaffected.
  CompiledSchema simple = CompiledSchema::compile(parse(R"({"pattern": "b"})"));
  EXPECT_TRUE(simple.is_valid(Json(std::string(100'000, 'a') + "b")));
}

TEST(Validator, OneCompiledSchemaServesManyThreads) {
  CompiledSchema compiled = CompiledSchema::compile(parse(R"({
      "type": "object", "required": ["id"],
      "properties": {"id": {"type": "string", "pattern": "^[a-z]+@[0-9]+$"},
                     "tags": {"type": "array", "items": {"$ref": "#/$defs/tag"}, "uniqueItems": true}},
      "unevaluatedProperties": false,
      "$defs": {"tag": {"type": "string", "minLength": 1}}})"));
  // One instance is valid. The other four each break a different rule: the id pattern,
  // unevaluatedProperties, uniqueItems and required.
  const std::vector<std::pair<Json, bool>> instances = {
      {parse(R"({"id": "read@1", "tags": ["a", "b"]})"), true},
      {parse(R"({"id": "Read@1"})"), false},
      {parse(R"({"id": "read@1", "extra": 1})"), false},
      {parse(R"({"id": "read@1", "tags": ["a", "a"]})"), false},
      {parse(R"({"tags": []})"), false},
  };
  // One counter per thread, so the threads write to separate elements and need no lock. The
  // expectations run on the main thread after the joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (const auto& [instance, valid] : instances) {
          if (compiled.is_valid(instance) != valid) ++mismatches[t];
          if (compiled.iter_errors(instance).empty() != valid) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

TEST(Validator, VocabularyOfTheDeclaredMetaSchemaIsHonoured) {
  CompileOptions options;
  // This meta-schema declares the core and applicator vocabularies but not validation. For a
  // schema that names it in $schema, minimum is therefore no assertion and n may be 1, while
  // properties still applies and the false schema rejects x.
  options.resources.emplace("https://example.com/no-validation", parse(R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "$id": "https://example.com/no-validation",
      "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                      "https://json-schema.org/draft/2020-12/vocab/applicator": true},
      "$dynamicAnchor": "meta"})"));
  CompiledSchema compiled = CompiledSchema::compile(
      parse(R"({"$schema": "https://example.com/no-validation", "properties": {"n": {"minimum": 10}, "x": false}})"),
      options);
  EXPECT_TRUE(compiled.is_valid(parse(R"({"n": 1})")));
  EXPECT_FALSE(compiled.is_valid(parse(R"({"x": 1})")));
}

TEST(Uri, ResolvesReferencesAsRfc3986) {
  struct Case {
    const char* base;
    const char* ref;
    const char* expected;
  };
  const Case cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed", "#/$defs/x",
       "urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed#/$defs/x"},
      {"", "#foo", "#foo"},
      {"", "item.json", "item.json"},
      {"http://localhost:1234/draft2020-12/", "baseUriChange/folderInteger.json",
       "http://localhost:1234/draft2020-12/baseUriChange/folderInteger.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::resolve_uri(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
  }
  EXPECT_EQ(detail::percent_decode("foo%22bar%25"), "foo\"bar%");
  // "%2" lacks its second hex digit, so it is kept as written instead of being decoded or dropped.
  EXPECT_EQ(detail::percent_decode("bad%2"), "bad%2");
}

}  // namespace
}  // namespace quor_skill::jsonschema
