// jsonschema's message and JSON path of the one reported failure, on a table
// whose expected texts come from Debian's python3-jsonschema 4.10 (the
// oracle); a second test asks the oracle again when it is installed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "jsonschema/suite_data.hpp"
#include "quor_skill/jsonschema/validator.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill::jsonschema {
namespace {

// Ties the validator's error reports to those of Python's jsonschema in three rounds. Fixed tables
// of MessageCase rows go through expect_reported; the main table is then replayed in a live
// jsonschema; finally our_report and the live oracle are compared on the invalid instances of the
// JSON Schema test suite. The replay compares the oracle with the table and not with the
// validator, so it needs the first round to connect the two. Live rounds send all rows in one
// document and match the answers by index, so both sides must keep the same order.
struct MessageCase {
  // JSON text, parsed anew by each test that uses the row. Raw literals spare a second level of
  // escaping for quotes and patterns.
  const char* schema;
  // Rows whose schema is itself refused carry null here, because the report is about the schema
  // and the instance plays no part in it.
  const char* instance;
  bool schema_error;  // the schema fails the meta-schema: SchemaError located in the schema
  // Values appear as Python's repr writes them, not as JSON: true becomes True, null becomes None,
  // and strings take single quotes unless they contain one, so "it's" keeps double quotes.
  const char* message;
  // "$" is the root. The path leads through the instance for a validation error, as in
  // "$.limits.max_turns", but through the schema for a schema error: {"minLength": -1} is reported
  // at "$.minLength".
  const char* json_path;
  // Only labels the row in failure output; no check depends on it.
  const char* why;
};

// Where several errors arise, the expected one is jsonschema's best match:
// the shortest path wins, anyOf/oneOf yield to other keywords at the same
// depth, and best_match descends into an anyOf/oneOf's alternatives unless
// the two least relevant of them tie (the "anyOf"/"oneOf" rows say which).
// A schema error is the first error of the meta-schema check.
const MessageCase CASES[] = {
    {R"json({"type": "object", "required": ["name"]})json",
     R"json({})json",
     false, R"json('name' is a required property)json", "$",
     "required"},
    {R"json({"properties": {"limits": {"properties": {"max_turns": {"type": "integer", "maximum": 64}}}}})json",
     R"json({"limits": {"max_turns": 1000}})json",
     false, R"json(1000 is greater than the maximum of 64)json", "$.limits.max_turns",
     "maximum, nested path"},
    {R"json({"type": "integer"})json",
     R"json("x")json",
     false, R"json('x' is not of type 'integer')json", "$",
     "type"},
    {R"json({"properties": {"a": {}}, "additionalProperties": false})json",
     R"json({"a": 1, "b": 2})json",
     false, R"json(Additional properties are not allowed ('b' was unexpected))json", "$",
     "additionalProperties false"},
    {R"json({"properties": {"a": {}}, "additionalProperties": false})json",
     R"json({"c": 1, "b": 2})json",
     false, R"json(Additional properties are not allowed ('b', 'c' were unexpected))json", "$",
     "two extras, sorted"},
    {R"json({"patternProperties": {"^x": {}, "^a": {}}, "additionalProperties": false})json",
     R"json({"b": 1})json",
     false, R"json('b' does not match any of the regexes: '^a', '^x')json", "$",
     "extras with patternProperties"},
    {R"json({"patternProperties": {"^x": {}}, "additionalProperties": false})json",
     R"json({"b": 1, "c": 2})json",
     false, R"json('b', 'c' do not match any of the regexes: '^x')json", "$",
     "two extras with patternProperties"},
    {R"json({"properties": {"capabilities": {"properties": {"allowed": {"type": "array", "items": {"type": "string", "pattern": "^[a-z]+@[0-9]+$"}}}}}})json",
     R"json({"capabilities": {"allowed": ["Write@1"]}})json",
     false, R"json('Write@1' does not match '^[a-z]+@[0-9]+$')json", "$.capabilities.allowed[0]",
     "pattern inside array item"},
    {R"json({"type": ["string", "null"]})json",
     R"json(5)json",
     false, R"json(5 is not of type 'string', 'null')json", "$",
     "type list"},
    {R"json({"type": "number"})json",
     R"json(true)json",
     false, R"json(True is not of type 'number')json", "$",
     "boolean is not a number"},
    {R"json({"type": "integer"})json",
     R"json(1.5)json",
     false, R"json(1.5 is not of type 'integer')json", "$",
     "float not integer"},
    {R"json({"enum": [1, "a", null]})json",
     R"json(true)json",
     false, R"json(True is not one of [1, 'a', None])json", "$",
     "enum, true is not 1"},
    {R"json({"enum": [[1], {"a": true}]})json",
     R"json(2)json",
     false, R"json(2 is not one of [[1], {'a': True}])json", "$",
     "enum repr of list and dict"},
    {R"json({"const": {"a": [1, 2.5, null, false]}})json",
     R"json({})json",
     false, R"json({'a': [1, 2.5, None, False]} was expected)json", "$",
     "const repr"},
    {R"json({"multipleOf": 3})json",
     R"json(7)json",
     false, R"json(7 is not a multiple of 3)json", "$",
     "multipleOf int"},
    {R"json({"multipleOf": 0.5})json",
     R"json(1.25)json",
     false, R"json(1.25 is not a multiple of 0.5)json", "$",
     "multipleOf float"},
    {R"json({"minimum": 10})json",
     R"json(9.5)json",
     false, R"json(9.5 is less than the minimum of 10)json", "$",
     "minimum"},
    {R"json({"exclusiveMinimum": 10})json",
     R"json(10)json",
     false, R"json(10 is less than or equal to the minimum of 10)json", "$",
     "exclusiveMinimum"},
    {R"json({"exclusiveMaximum": 1e+20})json",
     R"json(1e+21)json",
     false, R"json(1e+21 is greater than or equal to the maximum of 1e+20)json", "$",
     "exclusiveMaximum float repr"},
    {R"json({"maximum": 1.0})json",
     R"json(2)json",
     false, R"json(2 is greater than the maximum of 1.0)json", "$",
     "maximum float limit"},
    {R"json({"minLength": 3})json",
     R"json("ab")json",
     false, R"json('ab' is too short)json", "$",
     "minLength"},
    {R"json({"maxLength": 2})json",
     R"json("héllo")json",
     false, R"json('héllo' is too long)json", "$",
     "maxLength non-ASCII"},
    {R"json({"minItems": 2})json",
     R"json([1])json",
     false, R"json([1] is too short)json", "$",
     "minItems"},
    {R"json({"maxItems": 1})json",
     R"json([1, "x"])json",
     false, R"json([1, 'x'] is too long)json", "$",
     "maxItems"},
    {R"json({"uniqueItems": true})json",
     R"json([1, 1.0])json",
     false, R"json([1, 1.0] has non-unique elements)json", "$",
     "uniqueItems 1 == 1.0"},
    {R"json({"minProperties": 1})json",
     R"json({})json",
     false, R"json({} does not have enough properties)json", "$",
     "minProperties"},
    {R"json({"maxProperties": 1})json",
     R"json({"a": 1, "b": null})json",
     false, R"json({'a': 1, 'b': None} has too many properties)json", "$",
     "maxProperties"},
    {R"json({"dependentRequired": {"a": ["b", "c"]}})json",
     R"json({"a": 1, "c": 1})json",
     false, R"json('b' is a dependency of 'a')json", "$",
     "dependentRequired"},
    {R"json({"dependentSchemas": {"a": {"required": ["z"]}}})json",
     R"json({"a": 1})json",
     false, R"json('z' is a required property)json", "$",
     "dependentSchemas"},
    {R"json({"propertyNames": {"maxLength": 2}})json",
     R"json({"abc": 1})json",
     false, R"json('abc' is too long)json", "$",
     "propertyNames: path stays at the object"},
    {R"json({"contains": {"type": "string"}})json",
     R"json([1, 2])json",
     false, R"json([1, 2] does not contain items matching the given schema)json", "$",
     "contains none"},
    {R"json({"contains": {"type": "string"}, "minContains": 2})json",
     R"json(["a", 2])json",
     false, R"json(Too few items match the given schema (expected at least 2 but only 1 matched))json", "$",
     "minContains"},
    {R"json({"contains": {"type": "string"}, "maxContains": 1})json",
     R"json(["a", "b"])json",
     false, R"json(Too many items match the given schema (expected at most 1))json", "$",
     "maxContains"},
    {R"json({"prefixItems": [{"type": "string"}], "items": false})json",
     R"json(["a", 1, 2])json",
     false, R"json(Expected at most 1 items, but found 3)json", "$",
     "items false after prefixItems"},
    {R"json({"prefixItems": [{"type": "string"}, {"type": "integer"}]})json",
     R"json(["a", "b"])json",
     false, R"json('b' is not of type 'integer')json", "$[1]",
     "prefixItems path"},
    {R"json({"items": {"type": "integer"}})json",
     R"json([1, "x"])json",
     false, R"json('x' is not of type 'integer')json", "$[1]",
     "items path"},
    {R"json({"not": {"type": "string"}})json",
     R"json("a")json",
     false, R"json('a' should not be valid under {'type': 'string'})json", "$",
     "not"},
    {R"json({"anyOf": [{"type": "string"}, {"type": "integer", "minimum": 5}]})json",
     R"json(3)json",
     false, R"json(3 is less than the minimum of 5)json", "$",
     "anyOf: descends into the deeper-relevance error"},
    {R"json({"anyOf": [{"type": "string"}, {"type": "array"}]})json",
     R"json(3)json",
     false, R"json(3 is not valid under any of the given schemas)json", "$",
     "anyOf: equal relevance keeps the anyOf error"},
    {R"json({"oneOf": [{"type": "integer"}, {"minimum": 0}]})json",
     R"json(1)json",
     false, R"json(1 is valid under each of {'minimum': 0}, {'type': 'integer'})json", "$",
     "oneOf valid under each"},
    {R"json({"oneOf": [{"type": "string"}, {"type": "boolean"}]})json",
     R"json(1)json",
     false, R"json(1 is not valid under any of the given schemas)json", "$",
     "oneOf none valid"},
    {R"json({"if": {"type": "integer"}, "then": {"minimum": 10}, "else": {"type": "string"}})json",
     R"json(5)json",
     false, R"json(5 is less than the minimum of 10)json", "$",
     "if/then"},
    {R"json({"if": {"type": "integer"}, "then": {"minimum": 10}, "else": {"type": "string"}})json",
     R"json(5.5)json",
     false, R"json(5.5 is not of type 'string')json", "$",
     "if/else"},
    {R"json(false)json",
     R"json({"a": 1})json",
     false, R"json(False schema does not allow {'a': 1})json", "$",
     "false schema"},
    {R"json({"properties": {"a": false}})json",
     R"json({"a": "x"})json",
     false, R"json(False schema does not allow 'x')json", "$.a",
     "false subschema"},
    {R"json({"$defs": {"pos": {"type": "integer", "minimum": 1}}, "properties": {"n": {"$ref": "#/$defs/pos"}}})json",
     R"json({"n": 0})json",
     false, R"json(0 is less than the minimum of 1)json", "$.n",
     "$ref"},
    {R"json({"unevaluatedProperties": false, "properties": {"a": {}}})json",
     R"json({"a": 1, "b": 2, "c": 3})json",
     false, R"json(Unevaluated properties are not allowed ('b', 'c' were unexpected))json", "$",
     "unevaluatedProperties"},
    {R"json({"prefixItems": [{}], "unevaluatedItems": false})json",
     R"json(["z", "c", "b"])json",
     false, R"json(Unevaluated items are not allowed ('b', 'c' were unexpected))json", "$",
     "unevaluatedItems strings sorted"},
    {R"json({"prefixItems": [{}], "unevaluatedItems": false})json",
     R"json([1, 5, 3])json",
     false, R"json(Unevaluated items are not allowed (3, 5 were unexpected))json", "$",
     "unevaluatedItems numbers sorted"},
    {R"json({"required": ["a"], "properties": {"b": {"type": "string"}}})json",
     R"json({"b": 1})json",
     false, R"json('a' is a required property)json", "$",
     "shorter path wins: required over nested type"},
    {R"json({"properties": {"b": {"type": "string"}}, "required": ["a"]})json",
     R"json({"b": 1})json",
     false, R"json('a' is a required property)json", "$",
     "same regardless of order"},
    {R"json({"type": "object", "properties": {"a": {"type": "string"}}})json",
     R"json([])json",
     false, R"json([] is not of type 'object')json", "$",
     "type error at root"},
    {R"json({"minLength": 1, "maxLength": 0})json",
     R"json("😀")json",
     false, R"json('😀' is too long)json", "$",
     "code points: one emoji is length 1"},
    {R"json({"properties": {"x": {"anyOf": [{"type": "string"}, {"type": "object", "required": ["k"]}]}}})json",
     R"json({"x": {}})json",
     false, R"json('k' is a required property)json", "$.x",
     "anyOf: error whose instance matches the type is preferred when descending"},
    {R"json({"oneOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"type": "integer", "maximum": 0}}}]})json",
     R"json({"a": 5})json",
     false, R"json(5 is greater than the maximum of 0)json", "$.a",
     "oneOf deeper context"},
    {R"json({"allOf": [{"type": "string"}, {"minLength": 3}]})json",
     R"json(5)json",
     false, R"json(5 is not of type 'string')json", "$",
     "allOf: first error"},
    {R"json({"properties": {"workspace_policy": {"properties": {"environment_allowlist": {"items": {"pattern": "^[A-Z_]+$"}}}}}})json",
     R"json({"workspace_policy": {"environment_allowlist": ["HOME", "bad-name"]}})json",
     false, R"json('bad-name' does not match '^[A-Z_]+$')json", "$.workspace_policy.environment_allowlist[1]",
     "array index path"},
    {R"json({"type": "string"})json",
     R"json({"a": [1, {"b": null}], "c": "d'e"})json",
     false, R"json({'a': [1, {'b': None}], 'c': "d'e"} is not of type 'string')json", "$",
     "repr of nested value with quote"},
    {R"json({"type": "string"})json",
     R"json(1e+16)json",
     false, R"json(1e+16 is not of type 'string')json", "$",
     "float repr 1e+16"},
    {R"json({"type": "string"})json",
     R"json(0.0001)json",
     false, R"json(0.0001 is not of type 'string')json", "$",
     "float repr 0.0001"},
    {R"json({"const": "it's"})json",
     R"json("x")json",
     false, R"json("it's" was expected)json", "$",
     "quoted with double quotes"},
    {R"json({"type": "foo"})json",
     R"json(null)json",
     true, R"json('foo' is not valid under any of the given schemas)json", "$.type",
     "type name outside the simple types"},
    {R"json({"minLength": -1})json",
     R"json(null)json",
     true, R"json(-1 is less than the minimum of 0)json", "$.minLength",
     "negative length"},
    {R"json({"properties": {"a": {"type": 5}}})json",
     R"json(null)json",
     true, R"json(5 is not valid under any of the given schemas)json", "$.properties.a.type",
     "nested invalid subschema, located in the schema"},
    {R"json({"required": ["a", "a"]})json",
     R"json(null)json",
     true, R"json(['a', 'a'] has non-unique elements)json", "$.required",
     "required must be unique"},
    {R"json({"$defs": 1})json",
     R"json(null)json",
     true, R"json(1 is not of type 'object')json", "$.$defs",
     "$defs must be an object"},
    {R"json({"items": 1})json",
     R"json(null)json",
     true, R"json(1 is not of type 'object', 'boolean')json", "$.items",
     "items must be a schema"},
    {R"json({"minimum": "1"})json",
     R"json(null)json",
     true, R"json('1' is not of type 'number')json", "$.minimum",
     "minimum must be a number"},
    {R"json({"allOf": []})json",
     R"json(null)json",
     true, R"json([] is too short)json", "$.allOf",
     "allOf needs an entry"},
    {R"json({"$anchor": "1bad"})json",
     R"json(null)json",
     true, R"json('1bad' does not match '^[A-Za-z_][-A-Za-z0-9._]*$')json", "$.$anchor",
     "anchor name pattern"},
    {R"json({"$id": "http://x/y#frag"})json",
     R"json(null)json",
     true, R"json('http://x/y#frag' does not match '^[^#]*#?$')json", "$.$id",
     "$id with a fragment"},
};

// jsonschema 4.10 does not check "regex" formats in check_schema and fails
// later inside re.search; this validator refuses such a schema with the
// wording later jsonschema releases use, so these rows are not the oracle's.
const MessageCase REGEX_CASES[] = {
    {R"json({"pattern": "("})json", "null", true, "'(' is not a 'regex'", "$.pattern", "pattern that does not compile"},
    {R"json({"properties": {"a": {"pattern": "a{2,1}"}}})json", "null", true, "'a{2,1}' is not a 'regex'",
     "$.properties.a.pattern", "nested pattern that does not compile"},
    {R"json({"patternProperties": {"[": {}}})json", "null", true, "'[' is not a 'regex'", "$.patternProperties",
     "patternProperties name that does not compile: the name is checked by propertyNames"},
};

// Validates one row and compares the exception with it. Both handlers compare message and path
// even when the exception has the wrong type, so one run shows everything that differs. No row
// holds a valid instance, so returning without an exception is a failure as well.
void expect_reported(const MessageCase& c) {
  // The rows are run in a loop, so a failure's line number alone would not tell which one failed;
  // the trace adds the reason, schema and instance to each message.
  SCOPED_TRACE(std::string(c.why) + ": " + c.schema + " / " + c.instance);
  // Parsed outside the try block, so a malformed row ends the test with its parse error and is not
  // mixed up with a report of the validator.
  const Json schema = Json::parse(c.schema);
  const Json instance = Json::parse(c.instance);
  try {
    // The instance comes first and the schema second, as in jsonschema.validate. Both have the
    // same type, so swapping them would still compile.
    validate(instance, schema);
    ADD_FAILURE() << "no error reported";
  } catch (const SchemaError& e) {
    EXPECT_TRUE(c.schema_error) << "unexpected SchemaError: " << e.message();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.json_path(), c.json_path);
  } catch (const ValidationError& e) {
    EXPECT_FALSE(c.schema_error) << "unexpected ValidationError: " << e.message();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.json_path(), c.json_path);
    // what() must be the message alone, without the path; a caller who wants the location has to
    // ask json_path() for it.
    EXPECT_STREQ(e.what(), c.message);
  }
}

TEST(Messages, AgreeWithJsonschemaOnTheTable) {
  // Checked at compile time, so the table cannot shrink below 40 rows and leave a test that passes
  // while it covers little.
  static_assert(std::size(CASES) >= 40);
  for (const MessageCase& c : CASES) expect_reported(c);
}

TEST(Messages, PatternsThatDoNotCompileAreSchemaErrors) {
  // In the second row the bounds 2 and 1 are out of order, and the path runs through properties
  // and a down to the pattern. In the third the path stops at patternProperties, because a name
  // that fails propertyNames adds no step of its own.
  for (const MessageCase& c : REGEX_CASES) expect_reported(c);
}

// Runs jsonschema.validate on every row and compares its report with ours.
TEST(Messages, AgreeWithTheLiveOracle) {
  // A missing interpreter skips the test instead of failing it; the table test above still checks
  // the validator without any Python.
  if (!testing::python_available()) GTEST_SKIP() << "no " << testing::PYTHON;
  Json rows = Json::array();
  // Each row becomes the two-element array [schema, instance], which the script unpacks in that
  // order. The rows keep the order of CASES, and the answers are matched to them by position
  // alone.
  for (const MessageCase& c : CASES) rows.push_back({Json::parse(c.schema), Json::parse(c.instance)});
  // The script answers null for an instance that jsonschema accepts, and otherwise the exception's
  // class name, message and path. Its only output is one print at the end, so an exception of
  // another type leaves no partial list behind. A missing package is announced by a word of its
  // own with exit code 0, which keeps it apart from a crash.
  const char* script = R"py(
import json, sys
try:
    import jsonschema
except ImportError:
    print("missing")
    sys.exit(0)
out = []
for schema, instance in json.load(sys.stdin):
    try:
        jsonschema.validate(instance, schema)
        out.append(None)
    except (jsonschema.SchemaError, jsonschema.ValidationError) as e:
        out.append([type(e).__name__, e.message, e.json_path])
print(json.dumps(out))
)py";
  auto output = testing::run_python(script, rows.dump());
  ASSERT_TRUE(output.has_value());
  // Python's print adds the newline, so it is part of the comparison; without it the text would go
  // on to the JSON parser and fail there.
  if (*output == "missing\n") GTEST_SKIP() << "python3-jsonschema is not installed";
  const Json answers = Json::parse(*output);
  // Asserted before the loop, because the loop uses the index of an answer to pick its row in
  // CASES.
  ASSERT_EQ(answers.size(), std::size(CASES));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const MessageCase& c = CASES[i];
    SCOPED_TRACE(c.why);
    // Null here means that jsonschema found no error in a row that expects one. The assertion
    // stops the test before the elements of a value that is no array are read.
    ASSERT_TRUE(answers[i].is_array());
    // The script sends the bare class name, so the row's flag is turned into the same word. This
    // checks that the oracle, too, blames the schema or the instance as the table says.
    EXPECT_EQ(answers[i][0].get<std::string>(), c.schema_error ? "SchemaError" : "ValidationError");
    // The validator is not involved here: a mismatch means that the table's text differs from what
    // the installed jsonschema writes.
    EXPECT_EQ(answers[i][1].get<std::string>(), c.message);
    EXPECT_EQ(answers[i][2].get<std::string>(), c.json_path);
  }
}

// Where jsonschema 4.10 and the test suite disagree on a verdict (its
// $dynamicRef follows every scope entered so far and its unevaluated* ignore
// $dynamicRef; it lacks \p{...}), its report is no reference and is skipped.
// These suite cases are invalid for both, but 4.10 reaches its error through
// one of those faults, so the reports differ.
const std::set<std::pair<std::string, std::string>> ORACLE_FAULTS = {
    {"unevaluatedItems", "unevaluatedItems with $dynamicRef"},
    {"unevaluatedProperties", "unevaluatedProperties with $dynamicRef"},
    {"dynamicRef", "after leaving a dynamic scope, it is not used by a $dynamicRef"},
};

// Our report for one suite instance: null when valid, else [message, json
// path, schema path].
Json our_report(const Json& schema, const Json& instance, const CompileOptions& options) {
  try {
    // The schema is checked before it is compiled, in the order jsonschema.validate follows, so a
    // broken schema is reported as the oracle reports it and not by whatever compiling it would
    // run into.
    check_schema(schema);
    // The options carry the remote documents, which a $ref to another document needs when the
    // schema is compiled. check_schema needs none of them, as it only looks at the schema itself.
    CompiledSchema::compile(schema, options).validate(instance);
    // Becomes JSON null, which equals no report of the oracle. An invalid instance that the
    // validator accepts therefore shows up as a difference in the comparison.
    return nullptr;
  } catch (const Error& e) {
    // Created as an array so that an empty path is written as [] and not as null. An error of a
    // root schema that is just false has such a path, and Python's list() gives [] for it.
    Json schema_path = Json::array();
    for (const PathElement& step : e.schema_path()) {
      // Each step is added with its own type, so an index stays a number. The second item failing
      // {"prefixItems": [{...}, {"type": "integer"}]} gives ["prefixItems", 1, "type"], and "1" as
      // a string would not equal the oracle's 1.
      std::visit([&](const auto& value) { schema_path.push_back(value); }, step);
    }
    // The order must be that of the list the script builds, since the two arrays are compared as a
    // whole. The kind of error is not part of it on either side.
    return Json::array({e.message(), e.json_path(), schema_path});
  }
}

// Every invalid instance of the suite whose verdict the oracle shares gets
// the oracle's message, path and schema path; remote documents are handed to both.
TEST(Messages, AgreeWithTheLiveOracleOnTheSuite) {
  if (!testing::python_available()) GTEST_SKIP() << "no " << testing::PYTHON;
  // The suite is data that may be absent. Without this check the test would run on no rows and
  // then fail on the minimum count at its end.
  if (suite::suite_files().empty()) GTEST_SKIP() << "no test suite";
  CompileOptions options;
  options.resources = suite::suite_remotes();
  Json remotes = Json::object();
  // The same documents again as one JSON object from URI to document, the form in which the script
  // passes them to the resolver as its store.
  for (const auto& [uri, document] : options.resources) remotes[uri] = document;
  Json rows = Json::array();
  // ours, labels and rows grow together, one entry for each instance. Skipping an instance has to
  // happen before the first of the three is extended, or all later answers would be compared with
  // the wrong report.
  std::vector<Json> ours;
  std::vector<std::string> labels;
  for (const std::string& file : suite::suite_files()) {
    for (const Json& test_case : suite::suite_file(file)) {
      const std::string description = test_case.at("description").get<std::string>();
      // Leaves out the whole case with all its instances. The key is the file's name as
      // suite_files() gives it plus the case's description, so both must match the set's entries
      // exactly.
      if (ORACLE_FAULTS.count({file, description}) != 0) continue;
      for (const Json& test : test_case.at("tests")) {
        // A valid instance has no message or path to compare, so only the invalid ones are sent.
        if (test.at("valid").get<bool>()) continue;
        rows.push_back({test_case.at("schema"), test.at("data")});
        ours.push_back(our_report(test_case.at("schema"), test.at("data"), options));
        // File, case and instance descriptions together, because the descriptions of single
        // instances can repeat from case to case.
        labels.push_back(file + ": " + description + ": " + test.at("description").get<std::string>());
      }
    }
  }
  // The store lets the resolver find remote documents by URI without fetching them. The broad
  // handler comes after the two jsonschema errors and records "failed" for one row, so a schema
  // the oracle cannot handle does not cost the answers to all the others. absolute_schema_path
  // starts at the root schema, so errors found inside anyOf or a $ref carry their full path.
  const char* script = R"py(
import json, sys, warnings
warnings.simplefilter("ignore")
try:
    import jsonschema
except ImportError:
    print("missing")
    sys.exit(0)
data = json.load(sys.stdin)
out = []
for schema, instance in data["rows"]:
    resolver = jsonschema.RefResolver.from_schema(schema, store=data["remotes"])
    try:
        jsonschema.validate(instance, schema, resolver=resolver)
        out.append(None)
    except (jsonschema.SchemaError, jsonschema.ValidationError) as e:
        out.append([e.message, e.json_path, list(e.absolute_schema_path)])
    except Exception:
        out.append("failed")
print(json.dumps(out))
)py";
  // Each inner pair starts with a string, so the braces build an object with the members "rows"
  // and "remotes", which the script reads by name.
  auto output = testing::run_python(script, Json{{"rows", rows}, {"remotes", remotes}}.dump());
  ASSERT_TRUE(output.has_value());
  if (*output == "missing\n") GTEST_SKIP() << "python3-jsonschema is not installed";
  const Json answers = Json::parse(*output);
  // One answer for each row, or the index no longer connects an answer with its report and label.
  ASSERT_EQ(answers.size(), ours.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].is_array()) continue;  // the oracle misjudges or fails this one
    ++compared;
    // One comparison covers message, JSON path and schema path. It does not stop the loop, so a
    // single run lists every instance on which the two differ, each with its label.
    EXPECT_EQ(ours[i], answers[i]) << labels[i];
  }
  // Skipped rows pass silently, so an oracle that failed on every schema would otherwise leave a
  // green test that compared nothing. At least 401 instances must really have been compared.
  EXPECT_GT(compared, 400u);
}

}  // namespace
}  // namespace quor_skill::jsonschema
