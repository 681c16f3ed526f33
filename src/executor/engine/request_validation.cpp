// Request, limit and workspace-policy checks, and the safe identity of an
// invalid request.
#include <cmath>
#include <cstdint>
#include <set>

#include "executor/engine/json_access.hpp"
#include "executor/engine/validation.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* INVALID_REQUEST = "invalid_request";
constexpr const char* BAD_REQUEST_ID = "The request ID must be a non-empty string.";
constexpr const char* BAD_QUERY = "The query must be a non-empty string.";
constexpr const char* BAD_SKILL_REF = "The Skill reference must be a non-empty string.";
constexpr const char* BAD_MODEL_ID = "The model ID must have a provider/name form.";
constexpr const char* BAD_POLICY = "Workspace policy must be an object.";
constexpr const char* BAD_ALLOWED = "Allowed capabilities contain an invalid identifier.";
constexpr const char* BAD_INTEGER_BOUND = "Run limits contain an invalid integer bound.";
constexpr const char* BAD_TIME_BOUND = "Run limits contain an invalid time bound.";
constexpr const char* BAD_METADATA = "Event metadata is invalid.";

constexpr const char* FALLBACK_REQUEST_ID = "invalid-request";
constexpr const char* FALLBACK_QUERY = "invalid request";
constexpr const char* FALLBACK_SKILL_REF = "unknown";
constexpr const char* FALLBACK_MODEL_ID = "invalid/model";

bool integer_bounds_hold(const RunLimits& limits) {
  return limits.max_turns >= 1 && limits.max_turns <= MAX_TURNS && limits.max_tool_calls >= 0 &&
         limits.max_tool_calls <= MAX_TOOL_CALLS && limits.max_output_bytes >= 1 &&
         limits.max_output_bytes <= MAX_OUTPUT_BYTES;
}

bool time_bounds_hold(const RunLimits& limits) {
  // Finiteness first: NaN compares false either way and must not slip through.
  return std::isfinite(limits.timeout_seconds) && limits.timeout_seconds > 0 &&
         limits.timeout_seconds <= static_cast<double>(MAX_TIMEOUT_SECONDS) &&
         std::isfinite(limits.cleanup_seconds) && limits.cleanup_seconds > 0;
}

bool allowed_tools_valid(const std::set<std::string>& allowed) {
  for (const std::string& id : allowed) {
    if (!is_capability_id(id)) return false;
  }
  return true;
}

bool metadata_valid(const std::optional<EventMetadata>& metadata) {
  if (!metadata) return true;
  return !metadata->correlation_id.empty() && contains(CALLER_KINDS, metadata->caller_kind) &&
         !metadata->skill_ref.empty();
}

// An integer (never a boolean or a float) of at least 1 and, when a maximum is
// given, not above it.
bool positive_integer(const Json& value, std::optional<long long> maximum = std::nullopt) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v >= 1 && (!maximum || v <= static_cast<std::uint64_t>(*maximum));
  }
  if (!value.is_number_integer()) return false;
  const auto v = value.get<std::int64_t>();
  return v >= 1 && (!maximum || v <= *maximum);
}

// A finite number (not a boolean) in (0, MAX_TIMEOUT_SECONDS].
bool command_timeout_valid(const Json& value) {
  if (!value.is_number()) return false;
  const double seconds = value.get<double>();
  return std::isfinite(seconds) && seconds > 0 && seconds <= static_cast<double>(MAX_TIMEOUT_SECONDS);
}

SkillError invalid_request(const char* message) { return SkillError{INVALID_REQUEST, message}; }

// Whether `value` is shallow enough to copy: a copy of a `Json` recurses once
// per level, so a policy from outside is measured, without recursion, first.
bool copyable(const Json& value) {
  try {
    require_json_depth(value);
    return true;
  } catch (const JsonDepthError&) {
    return false;
  }
}

}  // namespace

std::optional<SkillError> validate_request(const SkillRunRequestData& request) {
  if (request.request_id.empty()) return invalid_request(BAD_REQUEST_ID);
  if (request.query.empty()) return invalid_request(BAD_QUERY);
  if (request.skill_ref.empty()) return invalid_request(BAD_SKILL_REF);
  if (!is_model_id(request.model_id)) return invalid_request(BAD_MODEL_ID);
  // The policy is checked before the allowed tools, although they come first
  // in the record.
  if (!valid_workspace_policy(request.workspace_policy)) return invalid_request(BAD_POLICY);
  if (!allowed_tools_valid(request.allowed_tools)) return invalid_request(BAD_ALLOWED);
  if (!integer_bounds_hold(request.limits)) return invalid_request(BAD_INTEGER_BOUND);
  if (!time_bounds_hold(request.limits)) return invalid_request(BAD_TIME_BOUND);
  if (!metadata_valid(request.metadata)) return invalid_request(BAD_METADATA);
  return std::nullopt;
}

bool valid_limits(const RunLimits& limits) { return integer_bounds_hold(limits) && time_bounds_hold(limits); }

bool valid_workspace_policy(const Json& policy) {
  if (!detail::has_exact_keys(policy, WORKSPACE_POLICY_KEYS)) return false;
  const Json& allowlist = policy["environment_allowlist"];
  if (!allowlist.is_array()) return false;
  for (const Json& name : allowlist) {
    if (!name.is_string() || !is_environment_name(name.get_ref<const std::string&>())) return false;
  }
  if (!positive_integer(policy["max_files"], MAX_POLICY_FILES)) return false;
  if (!positive_integer(policy["max_total_bytes"])) return false;
  if (!positive_integer(policy["max_file_bytes"])) return false;
  if (!command_timeout_valid(policy["command_timeout_seconds"])) return false;
  if (!positive_integer(policy["max_command_output_bytes"])) return false;
  std::set<std::string> distinct;
  for (const Json& name : allowlist) {
    if (!distinct.insert(name.get<std::string>()).second) return false;
  }
  const Json& network = policy["network_access"];
  return network.is_boolean() && !network.get<bool>();
}

SkillRunRequestData safe_request(const SkillRunRequestData& request) {
  return SkillRunRequestData{
      .request_id = request.request_id.empty() ? FALLBACK_REQUEST_ID : request.request_id,
      .query = request.query.empty() ? FALLBACK_QUERY : request.query,
      .skill_ref = request.skill_ref.empty() ? FALLBACK_SKILL_REF : request.skill_ref,
      // Kept or emptied as a whole: a malformed id is never filtered out.
      .allowed_tools = allowed_tools_valid(request.allowed_tools) ? request.allowed_tools : std::set<std::string>{},
      .instructions = request.instructions,
      .model_id = is_model_id(request.model_id) ? request.model_id : FALLBACK_MODEL_ID,
      // Kept or replaced as a whole.
      .limits = valid_limits(request.limits) ? request.limits : RunLimits{},
      .metadata = metadata_valid(request.metadata) ? request.metadata : std::nullopt,
      // The run never reads the safe record's policy, so one too deep to copy
      // is dropped like one that is not an object.
      .workspace_policy = request.workspace_policy.is_object() && copyable(request.workspace_policy)
                              ? request.workspace_policy
                              : Json::object(),
  };
}

}  // namespace quor_skill::executor::engine
