// Python's repr of a JSON value, as jsonschema's messages write instances and
// keyword values: 'text', 1, 1.5, True, False, None, [1, 2], {'a': 1}.
#pragma once

#include <string>

#include "quor_skill/support/json.hpp"

namespace quor_skill::jsonschema::detail {

// Throws SchemaDepthError for a value nested deeper than MAX_DEPTH.
std::string py_repr(const Json& value);
void append_py_repr(std::string& out, const Json& value);

}  // namespace quor_skill::jsonschema::detail
