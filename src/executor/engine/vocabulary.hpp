// The executor engine's fixed vocabulary: bounds, key sets, value sets and the
// full-match patterns of identifiers. Every pattern is matched against the
// whole string, case-sensitively; a trailing line feed never matches.
//
//   is_capability_id("workspace.read@1");   // true
//   is_capability_id("workspace.read@01");  // false: no leading zero
//   contains(SOURCE_KINDS, "caller");        // true
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace quor_skill::executor::engine {

// ---------------------------------------------------------------------------
// Event types

inline constexpr std::string_view RUN_STARTED = "quor_skill.run_started";
inline constexpr std::string_view TOOL_CALL = "quor_skill.tool_call";
inline constexpr std::string_view TOOL_RESULT = "quor_skill.tool_result";
inline constexpr std::string_view FINAL_RESPONSE = "quor_skill.final_response";
inline constexpr std::string_view ERROR = "quor_skill.error";
inline constexpr std::string_view CANCELLED = "quor_skill.cancelled";

// ---------------------------------------------------------------------------
// Run-loop error codes

inline constexpr std::string_view MODEL_EMPTY_CODE = "model_empty";
// ERROR_CODES below spells this code and the two after it again as literals, so changing one here
// means changing it there too.
inline constexpr std::string_view MAX_TURNS_CODE = "max_turns_exceeded";
inline constexpr std::string_view MAX_CALLS_CODE = "max_tool_calls_exceeded";

// ---------------------------------------------------------------------------
// Bounds (all inclusive)

inline constexpr long long MAX_TURNS = 32;
inline constexpr long long MAX_TOOL_CALLS = 128;
// Ten million bytes in decimal, a little less than 10 MiB (10485760).
inline constexpr long long MAX_OUTPUT_BYTES = 10000000;
// Upper bound of a run's timeout_seconds and of a policy's command timeout.
inline constexpr long long MAX_TIMEOUT_SECONDS = 3600;
// Upper bound of a workspace policy's max_files.
inline constexpr long long MAX_POLICY_FILES = 10000;

// ---------------------------------------------------------------------------
// Key and value sets

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& set, std::string_view value) noexcept {
  // A linear scan with exact, case-sensitive comparison, usable at compile time; N is deduced, so
  // one template serves sets of different lengths.
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The count in the type has to follow the list. One entry too many does not compile, but one too
// few leaves an empty string at the end, and contains would then accept an empty key. The same
// holds for the other arrays here.
inline constexpr std::array<std::string_view, 7> WORKSPACE_POLICY_KEYS = {
    "command_timeout_seconds", "environment_allowlist", "max_command_output_bytes", "max_file_bytes",
    "max_files",               "max_total_bytes",       "network_access"};

inline constexpr std::array<std::string_view, 3> CALLER_KINDS = {"direct", "kiv", "other"};

// Side-effect kinds whose calls need an identity and are admitted once per run.
inline constexpr std::array<std::string_view, 3> SIDE_EFFECT_KINDS = {"write", "execute", "external"};

inline constexpr std::array<std::string_view, 4> SOURCE_KINDS = {"mcp", "builtin_workspace", "provider_native",
                                                                 "caller"};

inline constexpr std::array<std::string_view, 5> PROVENANCE_KEYS = {"skill_ref", "source_kind", "source_id",
                                                                    "workspace_id", "sandbox_backend"};

inline constexpr std::array<std::string_view, 7> DESCRIPTOR_KEYS = {
    "capability_id", "name", "source", "input_schema", "output_schema", "schema_sha256", "effects"};

// The descriptor's keys without "source" and "effects".
inline constexpr std::array<std::string_view, 5> ADVERTISED_SCHEMA_KEYS = {
    "capability_id", "name", "input_schema", "output_schema", "schema_sha256"};

inline constexpr std::array<std::string_view, 2> SOURCE_KEYS = {"kind", "id"};

inline constexpr std::array<std::string_view, 6> EFFECT_KEYS = {"side_effect", "idempotency", "retry",
                                                                "cancellation", "sandbox", "network_access"};

// SIDE_EFFECT_KINDS above holds the last three of these; a new value that needs an identity has to
// be added to both.
inline constexpr std::array<std::string_view, 5> SIDE_EFFECT_VALUES = {"none", "read", "write", "execute",
                                                                       "external"};
// Values overlap between sets ("none" is also a side effect), so a value has to be tested against
// the set of its own key.
inline constexpr std::array<std::string_view, 3> IDEMPOTENCY_VALUES = {"none", "intrinsic", "key_required"};
inline constexpr std::array<std::string_view, 3> RETRY_VALUES = {"never", "safe", "idempotency_key"};
inline constexpr std::array<std::string_view, 3> CANCELLATION_VALUES = {"cooperative", "non_hard_cancellable",
                                                                        "hard_deadline"};
inline constexpr std::array<std::string_view, 3> SANDBOX_VALUES = {"required", "caller_managed", "not_applicable"};

// The codes a skill error in a receipt may carry.
inline constexpr std::array<std::string_view, 34> ERROR_CODES = {
    "capability_input_invalid", "capability_name_mismatch", "capability_not_allowed",
    "capability_not_found",     "capability_output_invalid", "internal_error",
    "invalid_request",          "max_tool_calls_exceeded",  "max_turns_exceeded",
    "model_empty",              "model_failed",             "provider_unavailable",
    "run_cancelled",            "run_timeout",              "skill_invalid",
    "skill_not_found",          "skill_path_escape",        "skill_too_large",
    "tool_failed",              "tool_not_allowed",         "tool_not_found",
    "workspace_busy",           "workspace_command_failed", "workspace_command_timeout",
    "workspace_hash_mismatch",  "workspace_input_invalid",  "workspace_limit_exceeded",
    "workspace_not_found",      "workspace_not_ready",      "workspace_operation_failed",
    "workspace_path_denied",    "workspace_policy_denied",  "workspace_staging_failed",
    "workspace_unavailable"};

// ---------------------------------------------------------------------------
// Full-match patterns, written as character tests

namespace detail {
// Plain range tests, so the locale plays no part, and a byte above 0x7F fails all three whether
// char is signed or not.
constexpr bool lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace detail

// ^[a-z][a-z0-9_.-]*@[1-9][0-9]*$
constexpr bool is_capability_id(std::string_view text) noexcept {
  // The first "@" splits name from version. A second one lands in the version and fails its digit
  // test, as in "a@1@2".
  const std::size_t at = text.find('@');
  // The order matters: an empty text has no "@" and is refused before text[0] is read.
  if (at == std::string_view::npos || at == 0 || !detail::lower(text[0])) return false;
  // Starts at 1 because the first character has already passed the narrower letter test; for "a@1"
  // the loop does not run.
  for (std::size_t i = 1; i < at; ++i) {
    const char c = text[i];
    if (!detail::lower(c) && !detail::digit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  // The length is tested before the index, so "a@" is refused without reading past the end. The
  // range from 1 refuses version 0 as well as leading zeros.
  if (at + 1 >= text.size() || text[at + 1] < '1' || text[at + 1] > '9') return false;
  // For "workspace.read@12", at is 14, index 15 was tested above and only index 16 is left. The
  // number of digits has no limit, so an accepted version may be too large for an integer type.
  for (std::size_t i = at + 2; i < text.size(); ++i) {
    if (!detail::digit(text[i])) return false;
  }
  return true;
}

// ^[A-Z_][A-Z0-9_]*$
constexpr bool is_environment_name(std::string_view text) noexcept {
  // Emptiness is tested first, as text[0] needs a character. The loop tests that character again,
  // which changes nothing because its wider set includes the first one. "_" alone passes; "2PATH"
  // does not.
  if (text.empty() || !(detail::upper(text[0]) || text[0] == '_')) return false;
  for (const char c : text) {
    if (!detail::upper(c) && !detail::digit(c) && c != '_') return false;
  }
  return true;
}

// ^[A-Za-z0-9_.:-]{1,256}$
constexpr bool is_call_id(std::string_view text) noexcept {
  // The length is counted in bytes, and both 1 and 256 are accepted. The first character has no
  // rule of its own, so an id may start with a digit or with "-".
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    if (!detail::lower(c) && !detail::upper(c) && !detail::digit(c) && c != '_' && c != '.' && c != ':' &&
        c != '-')
      return false;
  }
  return true;
}

// ^[a-z][a-z0-9_]{0,63}$
constexpr bool is_tool_name(std::string_view text) noexcept {
  // 64 is the one leading letter plus the pattern's up to 63 more characters.
  if (text.empty() || text.size() > 64 || !detail::lower(text[0])) return false;
  for (const char c : text) {
    // Narrower than the name part of a capability id: "read_file" passes, while "read.file" and
    // "read-file" do not.
    if (!detail::lower(c) && !detail::digit(c) && c != '_') return false;
  }
  return true;
}

// ^[a-f0-9]{64}$
constexpr bool is_schema_digest(std::string_view text) noexcept {
  // With the length fixed here, the loop has only the characters to test.
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Uppercase hex is refused, so a digest has one accepted spelling and can be compared as plain
    // text.
    if (!detail::digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// ^[^/]+/.+$: a provider name, the first "/", then a name without a line
// feed (further slashes allowed).
constexpr bool is_model_id(std::string_view text) noexcept {
  // The first slash ends the provider, so "a/b/c" is provider "a" and name "b/c".
  const std::size_t slash = text.find('/');
  // Refuses a missing slash, an empty provider ("/b") and an empty name ("a/").
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  // The search starts after the slash, since the pattern's dot excludes a line feed but its [^/]
  // does not. Other characters, spaces included, are accepted in the name.
  return text.find('\n', slash + 1) == std::string_view::npos;
}

}  // namespace quor_skill::executor::engine
