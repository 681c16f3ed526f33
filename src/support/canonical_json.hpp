// support/canonical_json.hpp
//
// Canonical JSON and the capability schema digest, shared by every component
// that issues or checks a capability schema (the executor, the workspace tool
// runtime, caller tools), so that all of them hash the same bytes.
//
// The canonical form gives JSON-equivalent numbers one spelling: 0.0 and -0.0
// become the integer 0, every other integral float the integer of exactly the
// same value as the double (1e23 is 99999999999999991611392, not 10**23), and
// NaN or an infinity is refused. The canonical text writes that form compactly
// with keys sorted by code point; the schema digest is the SHA-256 of the
// canonical text of {"input_schema": ..., "output_schema": ...}.
//
//   canonical_json(Json::parse("[1.0, -0.0, 2.5]"));      // [1, 0, 2.5]
//   canonical_json_text(Json::parse(R"({"b":1.0,"a":"é"})"));  // {"a":"é","b":1}
//   schema_digest(Json{{"type", "object"}}, Json{{"type", "object"}});
//   // SHA-256 of {"input_schema":{"type":"object"},"output_schema":{"type":"object"}}
//
// Every operation here walks its value at most MAX_JSON_DEPTH containers
// deep; a deeper value fails with JsonDepthError, which is deliberately not a
// std::invalid_argument, so callers that convert "not JSON" into a verdict
// treat it as unexpected instead.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill {

// Containers nested deeper than this are refused with JsonDepthError.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

// The default text of the non-finite refusal, used by the executor and the
// caller tools; the workspace passes its own wording.
inline constexpr std::string_view NON_FINITE_JSON_NUMBER = "non-finite JSON number";

// A value nested more than MAX_JSON_DEPTH containers deep.
class JsonDepthError : public std::runtime_error {
 public:
  JsonDepthError();
};

// The canonical form of `value`: null, booleans, strings and integers as they
// are; a float equal to zero becomes the integer 0, another integral float the
// integer of exactly its value (an integral float beyond the 64-bit range
// stays a float here, since `Json` has no wider integer, and the canonical
// text writes it as its exact integer); other floats stay. Objects keep their
// keys in their order, arrays their items. Binary values are kept (the writer
// refuses them).
// Throws std::invalid_argument(non_finite_message) at the first NaN or
// infinity in document order; JsonDepthError beyond MAX_JSON_DEPTH.
Json canonical_json(const Json& value, std::string_view non_finite_message = NON_FINITE_JSON_NUMBER);

// The same, made in place of a value the caller gives up: its containers
// become the result's, without a copy (after a failure the value is left
// part converted).
Json canonical_json(Json&& value, std::string_view non_finite_message = NON_FINITE_JSON_NUMBER);

// The text of the canonical form as Python's json.dumps writes it with
// sort_keys, separators (",", ":"), allow_nan false and the given
// ensure_ascii, integral floats written as their exact integers at any size.
// Throws what `canonical_json` throws; TypeError for a binary value;
// std::invalid_argument for a string or key that is not valid UTF-8.
std::string canonical_json_text(const Json& value, bool ensure_ascii = false,
                                std::string_view non_finite_message = NON_FINITE_JSON_NUMBER);

// The schema digest: 64 lower-case hexadecimal digits of the SHA-256 of the
// UTF-8 canonical text (non-ASCII characters as themselves) of
// {"input_schema": input_schema, "output_schema": output_schema}.
// Throws TypeError when either schema is not a JSON object, and otherwise
// what `canonical_json_text` throws.
std::string schema_digest(const Json& input_schema, const Json& output_schema,
                          std::string_view non_finite_message = NON_FINITE_JSON_NUMBER);

// Throws JsonDepthError when `value` holds containers nested more than
// MAX_JSON_DEPTH deep. It walks without recursion, so it is the check to make
// before a value from outside is copied, compared or walked by code that
// recurses (a copy of a `Json` recurses, and so does growing an object,
// which copies its members).
void require_json_depth(const Json& value);

// Whether json.dumps with allow_nan false could write the value: false for a
// NaN or infinity, a binary value, or a string or key that is not valid UTF-8,
// anywhere in it. Throws JsonDepthError beyond MAX_JSON_DEPTH.
bool json_compatible(const Json& value);

namespace detail {

// The decimal digits of an integral finite double, exactly ("-1e23" ->
// "-99999999999999991611392"). The value must be integral.
std::string exact_integer_text(double integral);

}  // namespace detail

}  // namespace quor_skill
