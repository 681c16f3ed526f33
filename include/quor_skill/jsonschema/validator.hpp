// quor_skill/jsonschema/validator.hpp
//
// JSON Schema Draft 2020-12 validation with jsonschema's reporting: the whole
// draft ($ref, $dynamicRef, $anchor, $id base URIs, unevaluated*, ...), the
// official meta-schemas bundled in the library, one reported failure chosen
// by jsonschema's best-match relevance, with its message wording and JSON
// path. `format` is an annotation only. References resolve inside the schema
// document, the bundled meta-schemas and the documents a caller hands in;
// nothing is ever fetched.
//
//   using namespace quor_skill::jsonschema;
//   validate(Json::parse(R"({"n": 1000})"),
//            Json::parse(R"({"properties": {"n": {"maximum": 64}}})"));
//   // throws ValidationError: "1000 is greater than the maximum of 64" at "$.n"
//
//   CompiledSchema args = CompiledSchema::compile(schema);   // SchemaError if invalid
//   if (!args.is_valid(arguments)) { ... }                   // thread-safe, reusable
//
// Integers include integral floats (1.0), booleans are never numbers, and
// enum/const/uniqueItems tell `true` from `1` while 1 equals 1.0. Lengths
// count code points. `pattern` and `patternProperties` are ECMA-262 regular
// expressions in Unicode mode, searched unanchored: "$" matches only at the
// end, "." excludes the line terminators, \d, \w and \b are ASCII, \s is
// ECMA-262's white space and line terminators, \p{...} takes ECMA-262's
// property names, and PCRE2-only syntax ([[:alpha:]], \Z, \z, \h, \Q...\E,
// \x{...}) is refused by check_schema, as ECMA-262 refuses it. Where
// ECMA-262 and Python's re (which the jsonschema library uses) disagree,
// ECMA-262 holds: \s does not match U+001C..U+001F but matches U+FEFF, and
// \p{L} is a property class, not an error. A search that exceeds the match
// limit counts as "does not match", so a hostile pattern cannot hang a run. A schema whose "$schema" names a known meta-schema with
// a "$vocabulary" applies only the keywords of the vocabularies it lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor_skill/jsonschema/errors.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::jsonschema {

// Most schemas applied inside one another during one validation (each $ref
// and each subschema counts one). Beyond it: SchemaDepthError.
inline constexpr std::size_t MAX_DEPTH = 1000;

// Backtracking steps allowed for one `pattern` search.
inline constexpr std::uint32_t PATTERN_MATCH_LIMIT = 1'000'000;

namespace detail {
struct Program;
}

struct CompileOptions {
  // Documents known by URI besides the bundled meta-schemas, e.g. the remote
  // documents of a test suite. Only documents a reference names are used.
  std::map<std::string, Json> resources;
  // Check the schema against the meta-schema before compiling (SchemaError).
  bool check_schema = true;
};

// A schema compiled once for many validations. Immutable and safe to share
// between threads validating at the same time.
class CompiledSchema {
 public:
  // Compiles `schema` (an object or a boolean). Throws SchemaError when
  // `options.check_schema` holds and the schema is invalid. Unresolvable
  // references are reported when validation reaches them (ReferenceError).
  static CompiledSchema compile(const Json& schema, const CompileOptions& options = {});

  // Whether the instance matches. Throws ReferenceError or SchemaDepthError.
  bool is_valid(const Json& instance) const;

  // Throws the best-matching ValidationError when the instance does not match.
  void validate(const Json& instance) const;

  // Every failure at the top level, in evaluation order (as jsonschema's
  // iter_errors), each with its location; empty when the instance matches.
  std::vector<ValidationError> iter_errors(const Json& instance) const;

 private:
  explicit CompiledSchema(std::shared_ptr<const detail::Program> program);
  std::shared_ptr<const detail::Program> program_;
};

// Checks a schema against the bundled Draft 2020-12 meta-schema and refuses
// a `pattern` or `patternProperties` name that does not compile. Throws
// SchemaError with the first failure found (as jsonschema's check_schema),
// located in the schema.
void check_schema(const Json& schema);

// jsonschema's module-level validate: checks the schema (SchemaError), then
// validates the instance and throws the best-matching ValidationError.
void validate(const Json& instance, const Json& schema);

}  // namespace quor_skill::jsonschema
