// quor_skill/jsonschema/errors.hpp
//
// The failures of the JSON Schema validator. `ValidationError` (an instance
// does not match its schema) and `SchemaError` (a schema does not match the
// Draft 2020-12 meta-schema) share the base `Error`, which carries the
// message, the location and the keyword of the one reported failure.
// `ReferenceError` and `SchemaDepthError` are neither: the schema could not be
// applied at all.
//
//   try {
//     quor_skill::jsonschema::validate(instance, schema);
//   } catch (const quor_skill::jsonschema::Error& e) {
//     log(e.json_path() + ": " + e.message());   // "$.limits.max_turns: 1000 is greater ..."
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quor_skill::jsonschema {

// One step of a location: an object member name or a zero-based array index.
using PathElement = std::variant<std::string, std::size_t>;
using Path = std::vector<PathElement>;

// The JSON path of a location: "$", then ".name" per member and "[i]" per
// array element, names written as they are ("$.limits.max_turns",
// "$.capabilities.allowed[0]").
std::string json_path(const Path& path);

// A reported failure. `what()` is the message.
class Error : public std::runtime_error {
 public:
  Error(std::string message, Path path, Path schema_path, std::optional<std::string> keyword);

  // The text, e.g. "'name' is a required property".
  const std::string& message() const noexcept { return message_; }
  // Location of the failing value inside the validated value (for a
  // `SchemaError`, inside the schema).
  const Path& path() const noexcept { return path_; }
  // `path()` as a JSON path.
  const std::string& json_path() const noexcept { return json_path_; }
  // Keywords and indices from the root of the applied schema to the keyword
  // that failed (as jsonschema's `absolute_schema_path`).
  const Path& schema_path() const noexcept { return schema_path_; }
  // The failing keyword ("required", "type", ...); empty for a `false` schema.
  const std::optional<std::string>& keyword() const noexcept { return keyword_; }

 private:
  std::string message_;
  Path path_;
  Path schema_path_;
  std::string json_path_;
  std::optional<std::string> keyword_;
};

// The instance does not match the schema.
class ValidationError : public Error {
 public:
  using Error::Error;
};

// The schema does not match the Draft 2020-12 meta-schema (or holds a
// `pattern` or a `patternProperties` name that is not a regular expression).
class SchemaError : public Error {
 public:
  using Error::Error;
};

// A `$ref` or `$dynamicRef` names nothing in the schema document, the bundled
// meta-schemas or the given resources. Nothing is ever fetched.
class ReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Schemas applied inside one another beyond the fixed bound (a reference
// cycle that makes no progress, or too deep a schema or instance), or a value
// nested too deeply to be rendered in a message.
class SchemaDepthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quor_skill::jsonschema
