// quor_skill/support/json.hpp
//
// The JSON value type used across the library and its two equalities.
//
// `Json` keeps object members in insertion order, so wire forms keep their
// documented key order. Integer, float and boolean stay distinct kinds.
// Equality never uses `Json::operator==` (which compares member order):
//
//   json_equal(Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1.0})"));  // true
//   json_equal(Json(true), Json(1));         // true: Python's == (True == 1)
//   json_equal_strict(Json(true), Json(1));  // false: a boolean never equals a number
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quor_skill {

using Json = nlohmann::ordered_json;

// Python's `==` on JSON values: objects compare as sets of members, arrays
// element-wise, numbers by value across integer and float kinds (1 == 1.0),
// and booleans equal the numbers 0 and 1, as in Python. NaN never equals
// anything, itself included. Throws std::bad_alloc when the walk cannot get
// memory (never a verdict of "not equal").
bool json_equal(const Json& a, const Json& b);

// Like `json_equal`, but a boolean only ever equals a boolean. Records that
// hold JSON compare their fields with this one. Throws as json_equal does.
bool json_equal_strict(const Json& a, const Json& b);

// Python's truth value of a JSON value: null, false, zero, and empty strings,
// arrays and objects are false; everything else is true.
bool json_truthy(const Json& value) noexcept;

// Appends the member `key` to the JSON object `object` without looking for
// it first. `Json` keeps its members in a vector, and `object[key]` walks
// them all to find the key, so an object of n members built that way costs
// n * n / 2 comparisons. The caller knows that `key` is new (a key of
// another object, or of a set); a duplicate would leave the object with two
// members of one name.
inline void append_new_member(Json& object, std::string key, Json value) {
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())
      .emplace_back(std::move(key), std::move(value));
}

}  // namespace quor_skill
