// The four built-in workspace capabilities as data: their seven-field
// descriptors with input and output schemas, schema digests and effects,
// built once on first use and read-only afterwards.
//
//   const Json& all = detail::builtin_descriptors();   // id -> descriptor
//   all.at("workspace.read@1").at("schema_sha256");    // 64 hex digits
#pragma once

#include <string>
#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill::workspace::detail {

// The workspace's wording of the non-finite refusal of canonical JSON.
inline constexpr std::string_view NON_FINITE_SCHEMA_NUMBER = "schema JSON contains a non-finite number";

inline constexpr std::string_view LIST_CAPABILITY = "workspace.list@1";
inline constexpr std::string_view READ_CAPABILITY = "workspace.read@1";
inline constexpr std::string_view WRITE_CAPABILITY = "workspace.write@1";
inline constexpr std::string_view COMMAND_CAPABILITY = "workspace.execute_command@1";

inline constexpr std::string_view SOURCE_KIND = "builtin_workspace";
inline constexpr std::string_view SOURCE_ID = "quor-skill.workspace";

// The model-facing tool names, capability id -> name, in descriptor order.
const Json& capability_names();

// {"kind": "builtin_workspace", "id": "quor-skill.workspace"}, fresh.
Json source();

// The six effect keys for a side effect ("read", "write" or "execute"):
// reads are intrinsically idempotent and safe to retry, the others neither;
// every capability has a hard deadline, needs the sandbox, has no network.
Json effects(std::string_view side_effect);

// The path object of list (`required` false: no required key, no minLength)
// and read (`required` true).
Json path_schema(bool required = true);

// Canonical JSON with the workspace's non-finite wording; throws
// std::invalid_argument "schema JSON contains a non-finite number".
Json canonical_schema_json(const Json& value);

// The schema digest of the two schemas (support's schema_digest).
std::string schema_sha256(const Json& input_schema, const Json& output_schema);

// Builds the four descriptors afresh, id -> descriptor, in the order list,
// read, write, execute_command.
Json capability_descriptors();

// The descriptors, built once on first use (thread-safe) and never changed.
const Json& builtin_descriptors();

}  // namespace quor_skill::workspace::detail
