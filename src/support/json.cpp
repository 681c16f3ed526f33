/*
 * Compares two JSON values for equality and tells whether a value counts as true. Both public
 * comparisons share one walk over a stack of value pairs and differ only in whether a boolean may
 * equal a number. Numbers are first reduced to a signed, unsigned or floating kind, so 1 and 1.0
 * match without losing precision. Objects match whatever the order of their keys.
 */
#include "quor_skill/support/json.hpp"
#include "quor_skill/support/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quor_skill {
namespace {

using Value = Json::value_t;
using Member = Json::object_t::value_type;

bool is_number_like(const Json& j, bool bool_is_number) {
  return j.is_number() || (bool_is_number && j.is_boolean());
}

// A number as one of three exact kinds; unsigned values that fit int64 and
// booleans (True == 1) become signed.
struct Number {
  // The order of the kinds matters: numbers_equal swaps its operands by it, so that the lower kind
  // is always on the left.
  enum Kind { SIGNED_INT, UNSIGNED_INT, FLOATING } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

Number to_number(const Json& j) {
  if (j.is_boolean()) return {Number::SIGNED_INT, j.get<bool>() ? 1 : 0};
  if (j.is_number_float()) return {Number::FLOATING, 0, 0, j.get<double>()};
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    // After this, an unsigned kind always means a value above INT64_MAX, so one number cannot
    // appear under two integer kinds.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return {Number::SIGNED_INT, static_cast<std::int64_t>(u)};
    return {Number::UNSIGNED_INT, 0, u};
  }
  return {Number::SIGNED_INT, j.get<std::int64_t>()};
}

bool numbers_equal(const Json& a, const Json& b) {
  Number x = to_number(a);
  Number y = to_number(b);
  // Sorting the pair by kind leaves six combinations to handle instead of nine.
  if (x.kind > y.kind) std::swap(x, y);
  switch (x.kind) {
    case Number::SIGNED_INT:
      if (y.kind == Number::SIGNED_INT) return x.i == y.i;
      // No signed value can match, since the unsigned kind starts above INT64_MAX.
      if (y.kind == Number::UNSIGNED_INT) return false;
      // Casting the integer to double instead could give a false match: 9007199254740993 would
      // round to 9007199254740992.
      return int_equals_double(x.i, y.d);
    case Number::UNSIGNED_INT:
      if (y.kind == Number::UNSIGNED_INT) return x.u == y.u;
      return uint_equals_double(x.u, y.d);
    default:
      // Both are floats here, so NaN equals nothing, itself included, and 0.0 equals -0.0.
      return x.d == y.d;
  }
}

// Returns pointers into the object rather than copies, so the object must outlive the result and
// stay unchanged.
std::vector<const Member*> sorted_members(const Json& object) {
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const auto& m : object.get_ref<const Json::object_t&>()) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const Member* x, const Member* y) { return x->first < y->first; });
  return members;
}

// Iterative, so that deeply nested documents cannot exhaust the stack.
bool equal(const Json& first, const Json& second, bool bool_is_number) {
  // Holds the pairs still to be compared, as pointers into both documents; the first mismatch ends
  // the walk, and an empty stack means equality.
  std::vector<std::pair<const Json*, const Json*>> pending{{&first, &second}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    // At least one side must be a real number, so two booleans fall through to the boolean case.
    // With bool_is_number, true against 1.0 is compared here as 1 against 1.0; without it, that
    // pair fails the type check below.
    if (is_number_like(*a, bool_is_number) && is_number_like(*b, bool_is_number) && (a->is_number() || b->is_number())) {
      if (!numbers_equal(*a, *b)) return false;
      continue;
    }
    if (a->type() != b->type()) {
      return false;
    }
    switch (a->type()) {
      case Value::null:
        break;
      case Value::boolean:
        if (a->get<bool>() != b->get<bool>()) return false;
        break;
      case Value::string:
        if (a->get_ref<const std::string&>() != b->get_ref<const std::string&>()) return false;
        break;
      case Value::binary:
        if (a->get_binary() != b->get_binary()) return false;
        break;
      case Value::array: {
        if (a->size() != b->size()) return false;
        // Pushed from last to first, so that item 0 is popped and compared first.
        for (std::size_t i = a->size(); i-- > 0;) pending.emplace_back(&(*a)[i], &(*b)[i]);
        break;
      }
      case Value::object: {
        // Keys are unique within an object, so with equal sizes, finding each key of one side in
        // the other proves that the key sets are the same.
        if (a->size() != b->size()) return false;
        if (a->size() <= 8) {
          for (const auto& [key, value] : a->items()) {
            const auto it = b->find(key);
            if (it == b->end()) return false;
            pending.emplace_back(&value, &*it);
          }
        } else {
          // Larger objects are sorted by key and compared position by position, which avoids a
          // lookup in the other object for each member.
          const auto ma = sorted_members(*a);
          const auto mb = sorted_members(*b);
          for (std::size_t i = 0; i < ma.size(); ++i) {
            if (ma[i]->first != mb[i]->first) return false;
            pending.emplace_back(&ma[i]->second, &mb[i]->second);
          }
        }
        break;
      }
      default:  // discarded values equal nothing
        return false;
    }
  }
  return true;
}

}  // namespace

// An allocation failure of the walk propagates: running out of memory is not
// a verdict.
bool json_equal(const Json& a, const Json& b) { return equal(a, b, true); }

bool json_equal_strict(const Json& a, const Json& b) { return equal(a, b, false); }

bool json_truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, while -0.0 counts as false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // Only the length matters, so the string "false" counts as true.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    default: return false;  // null and discarded
  }
}

}  // namespace quor_skill
