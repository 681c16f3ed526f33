// support/py_repr.hpp
//
// Python's repr (and str) of a JSON value, as messages show values to
// people: 'text', 1, 1.5, True, False, None, [1, 2], {'a': 1}. Texts use the
// quoted form of support text, floats Python's float repr.
//
//   py_repr(Json::parse(R"({"a": [1, 2.5, null]})"));  // "{'a': [1, 2.5, None]}"
//   py_str(Json("x"));                                 // "x" (str of a text is itself)
//
// A value nested more than MAX_JSON_DEPTH containers deep is refused with
// JsonDepthError, so showing a hostile value never exhausts the stack.
#pragma once

#include <string>

#include "quor_skill/support/json.hpp"

namespace quor_skill {

// repr(value). Throws JsonDepthError beyond MAX_JSON_DEPTH.
std::string py_repr(const Json& value);

// Appends repr(value) to `out`; the same failures.
void append_py_repr(std::string& out, const Json& value);

// str(value): a text is itself, every other value its repr.
std::string py_str(const Json& value);

}  // namespace quor_skill
