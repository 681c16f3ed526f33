// Small readers of dynamic JSON values shared by the validation sources:
// Python's `mapping.get(key)`, exact key sets, and truth tests.
#pragma once

#include <array>
#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill::executor::engine::detail {

// The member `key` of an object, or null when the value is not an object or
// has no such member.
inline const Json& member(const Json& value, std::string_view key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  const auto found = value.find(key);
  return found == value.end() ? null_value : *found;
}

// Whether `value` is an object whose set of keys is exactly `keys`.
template <std::size_t N>
bool has_exact_keys(const Json& value, const std::array<std::string_view, N>& keys) {
  if (!value.is_object() || value.size() != N) return false;
  for (const std::string_view key : keys) {
    if (!value.contains(key)) return false;
  }
  return true;
}

// Whether `value` is the string `text`.
inline bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Whether `value` is a string with at least one character.
inline bool is_non_empty_text(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Python's truth value of a JSON value.
inline bool truthy(const Json& value) { return json_truthy(value); }

}  // namespace quor_skill::executor::engine::detail
