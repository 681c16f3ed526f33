/*
 * Renders a JSON value as Python literal text through one recursive walk that appends each piece
 * to a single output string. Both repr entry points start that walk at depth 0, and each container
 * passes depth + 1 to its children. py_str skips the walk only for a top-level string, so strings
 * inside containers are still quoted.
 */
#include "support/py_repr.hpp"

#include <cstdint>

#include "support/canonical_json.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/text.hpp"

namespace quor_skill {
namespace {

void append(std::string& out, const Json& value, std::size_t depth) {
  // Checked on entry, before this value writes anything; text already appended by the outer levels
  // stays in out when this throws.
  if (depth > MAX_JSON_DEPTH) throw JsonDepthError();
  switch (value.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Kept apart from the signed case because 18446744073709551615 read as int64 would print as
    // -1.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += py_float_repr(value.get<double>()); return;
    case Json::value_t::string: out += quoted(value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ", ";
        first = false;
        append(out, element, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key);
        out += ": ";
        append(out, member, depth + 1);
      }
      out += '}';
      return;
    }
    default: out += "None"; return;  // binary and discarded values never come from JSON text
  }
}

}  // namespace

void append_py_repr(std::string& out, const Json& value) { append(out, value, 0); }

std::string py_repr(const Json& value) {
  std::string out;
  append(out, value, 0);
  return out;
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

}  // namespace quor_skill
