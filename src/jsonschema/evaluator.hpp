// Applies a compiled schema to an instance, either as a yes/no answer
// (`is_valid`) or as jsonschema's list of errors (`iter_errors`), each with its
// relative location and the errors of its failed alternatives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jsonschema/program.hpp"
#include "quor_skill/jsonschema/errors.hpp"

namespace quor_skill::jsonschema::detail {

struct RawError {
  std::string message;
  std::optional<std::string> keyword;  // none for a false schema
  Path path;                            // relative to the parent error's instance
  Path schema_path;                     // relative to the parent error's schema
  bool matches_type = false;            // the instance has a type its schema's "type" names
  std::vector<RawError> context;        // failures of the alternatives of anyOf / oneOf
};

bool is_valid(const Program& program, const Json& instance);
std::vector<RawError> iter_errors(const Program& program, const Json& instance);

}  // namespace quor_skill::jsonschema::detail
