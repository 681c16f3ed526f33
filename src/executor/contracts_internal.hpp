// Internals of the run contracts that the engine and tests reach.
#pragma once

#include <cstddef>

#include "quor_skill/executor/contracts.hpp"

namespace quor_skill::executor::contracts::detail {

// A detached wire copy of a JSON value: objects and arrays are rebuilt in
// their order, null, booleans, integers, text and finite floats are kept, and
// NaN, infinities and binary values become null. Keys are kept as they are.
// Iterative, so deep values cannot overflow the stack here.
Json thaw_json(const Json& value);

// An empty JSON object with room for `members` members, so that building a
// wire form of a known shape allocates its member list once.
inline Json object_with_room(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

}  // namespace quor_skill::executor::contracts::detail
