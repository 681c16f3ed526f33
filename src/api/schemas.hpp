// The client API's contract schemas (skill-run-request.schema.json and
// tool-capability.schema.json), read and parsed on every call: nothing is
// cached, so a changed installed file applies to the next construction of a
// public run request or caller tool specification.
//
// The installed package data, <datadir>/quor_skill/contracts/schemas under
// the prefix the build was configured with, is read when the file there is a
// regular file; otherwise the library's own copy, built into it from
// src/api/contracts/schemas. No other path is ever read, so a library whose
// source tree is gone, or that runs on another machine, finds the same
// schemas and nothing anyone else put at a path of the build machine.
//
//   Json schema = load_schema("skill-run-request.schema.json");
#pragma once

#include <string>
#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill::api::detail {

inline constexpr std::string_view REQUEST_SCHEMA = "skill-run-request.schema.json";
inline constexpr std::string_view CAPABILITY_SCHEMA = "tool-capability.schema.json";

// The parsed schema `name` from the installed data directory compiled in, or
// the built-in copy. Throws what the two-argument form throws.
Json load_schema(std::string_view name);

// The same with the installed directory given: `installed_dir/name` when it
// is a regular file, else the built-in copy of `name`. Throws the OsError of
// reading the installed file, UnicodeDecodeError for text that is not UTF-8,
// the JSON parse error for text that is not JSON, and OsError ENOENT naming
// `installed_dir/name` for a name without a built-in copy.
Json load_schema(std::string_view name, const std::string& installed_dir);

}  // namespace quor_skill::api::detail
