// The client API's contract schemas (skill-run-request.schema.json and
// tool-capability.schema.json), read from disk and parsed on every call:
// nothing is cached, so a changed file applies to the next construction of a
// public run request or caller tool specification.
//
// The installed data directory <prefix>/share/quor_skill/contracts/schemas
// comes first. When the build option QUOR_SKILL_SCHEMA_FALLBACK is on (the
// default, for builds used from the source tree), the source tree's
// src/api/contracts/schemas is read when the installed file is not a regular
// file; a packaged build turns the option off, so an installed library never
// reads schemas from a path of the build machine.
//
//   Json schema = load_schema("skill-run-request.schema.json");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill::api::detail {

inline constexpr std::string_view REQUEST_SCHEMA = "skill-run-request.schema.json";
inline constexpr std::string_view CAPABILITY_SCHEMA = "tool-capability.schema.json";

// The parsed schema `name` from the directories compiled in. Throws the
// OsError of the last read tried (FileNotFoundError's "[Errno 2] ..." when
// neither file exists), UnicodeDecodeError for text that is not UTF-8, and
// the JSON parse error for text that is not JSON.
Json load_schema(std::string_view name);

// The same with explicit directories: `packaged_dir/name` when it is a
// regular file, else `fallback_dir/name` when a fallback is given (read
// without testing first), else the packaged file (and its read error).
Json load_schema(std::string_view name, const std::string& packaged_dir,
                 const std::optional<std::string>& fallback_dir);

}  // namespace quor_skill::api::detail
