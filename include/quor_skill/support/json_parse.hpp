// quor_skill/support/json_parse.hpp
//
// The one parse for JSON text that comes from outside the library: model
// arguments, HTTP bodies, schema files. It accepts exactly RFC 8259 JSON in
// UTF-8 and refuses, with JsonTextError, what a plain parse would let through
// or turn into a hazard:
//
//   - containers nested more than MAX_JSON_DEPTH deep (found while parsing,
//     so a hostile text never becomes a deep value whose copy or destruction
//     recurses),
//   - a NUL byte anywhere (an escaped "\u0000" inside a string is fine),
//   - anything after the value but whitespace,
//   - bytes that are not UTF-8, and unpaired surrogate escapes,
//   - an integer outside the signed and unsigned 64-bit range (never rounded
//     to a double).
//
//   Json args = parse_json(R"({"path": "a.txt"})");
//   parse_json("[1] trailing");          // throws JsonTextError
//   parse_json("18446744073709551616");  // throws JsonTextError
//
// Duplicate keys keep their first position and their last value, as Python's
// json.loads does.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill {

// JSON text that parse_json refuses. what() says why, e.g. "invalid JSON:
// nesting deeper than 1000 levels".
class JsonTextError : public std::invalid_argument {
 public:
  explicit JsonTextError(const std::string& reason);
};

// Parses one JSON value from `text`. Throws JsonTextError as described above.
Json parse_json(std::string_view text);

}  // namespace quor_skill
