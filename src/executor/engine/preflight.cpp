// Tool-call batch preflight and the observed calls that tool-call events carry.
#include "executor/engine/json_access.hpp"
#include "executor/engine/validation.hpp"
#include "support/text.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

using detail::member;

constexpr const char* INPUT_INVALID = "capability_input_invalid";
constexpr const char* NOT_ALLOWED = "capability_not_allowed";
constexpr const char* NOT_FOUND = "capability_not_found";
constexpr const char* NAME_MISMATCH = "capability_name_mismatch";
constexpr const char* POLICY_DENIED = "workspace_policy_denied";

constexpr const char* BAD_CALL_ID = "The tool call has an invalid call ID.";
constexpr const char* DUPLICATE_CALL_ID = "The tool-call batch contains a duplicate call ID.";
constexpr const char* NETWORK_DENIED = "Network-enabled capabilities are not admitted by the MVP workspace policy.";
constexpr const char* SANDBOX_DENIED = "Sandbox-required capabilities must be built-in workspace capabilities.";
constexpr const char* ARGUMENTS_MISMATCH = "The tool arguments do not match the capability input schema.";
constexpr const char* ARGUMENTS_INVALID = "The tool arguments are invalid.";
constexpr const char* IDENTITY_INVALID = "The capability idempotency identity is invalid.";
constexpr const char* ALREADY_ADMITTED = "The side-effectful capability was already admitted in this run.";

// What observed_call reports when a call's own ID, capability ID or name fails its format check.
constexpr const char* DENIED_CALL_ID = "denied";
constexpr const char* INVALID_CAPABILITY_ID = "invalid@1";
constexpr const char* INVALID_NAME = "invalid_tool";

// The third field is the retryable flag, so each denial built here is final for the call.
PolicyDenied denied(const char* code, std::string message, Json details = Json::object()) {
  return PolicyDenied(SkillError{code, std::move(message), false, std::move(details)});
}

// "Capability 'x' " + rest.
std::string capability_message(const std::string& capability_id, std::string_view rest) {
  return "Capability " + quoted(capability_id) + " " + std::string(rest);
}

// Python's `==` of two JSON values, answered at once when they are identical.
bool equal_values(const Json& a, const Json& b) { return json_identical(a, b) || json_equal(a, b); }

// Decides whether a key that was already admitted may be admitted again. A missing or non-string
// member counts as no permission, because member yields null and is_text rejects it.
bool repeat_allowed(const Json& effects) {
  if (detail::is_text(member(effects, "idempotency"), "intrinsic")) return true;
  const Json& retry = member(effects, "retry");
  return detail::is_text(retry, "idempotency_key") || detail::is_text(retry, "safe");
}

}  // namespace

// Returns the first denial that applies, or nullopt when the call is admitted. The checks go from
// the call's identity, through agreement between schema and descriptor, to policy, arguments and
// finally the side-effect key. Both sets are updated in place and carry state from call to call,
// so the order of calls matters.
std::optional<PolicyDenied> validate_raw_call(ToolRuntimeProtocol& tools, const ToolCallData& call,
                                              const SkillRunRequestData& request, const std::set<std::string>& allowed,
                                              const CapabilityMap& schemas_by_id,
                                              const CapabilityMap& descriptors_by_id, std::set<std::string>& seen_ids,
                                              std::set<std::string>& admitted_side_effects, SchemaCache* cache) {
  if (!is_call_id(call.call_id)) return denied(INPUT_INVALID, BAD_CALL_ID);
  if (seen_ids.count(call.call_id) != 0) return denied(INPUT_INVALID, DUPLICATE_CALL_ID, {{"call_id", call.call_id}});
  // Recorded before the remaining checks, so the ID stays used even when the call is denied
  // further down.
  seen_ids.insert(call.call_id);

  const std::string& capability_id = call.capability_id;
  const auto details = [&] {
    Json named = Json::object();
    named["capability_id"] = capability_id;
    return named;
  };
  if (allowed.count(capability_id) == 0) {
    return denied(NOT_ALLOWED, capability_message(capability_id, "is not allowed."), details());
  }
  const Json& schema = member(schemas_by_id, capability_id);
  const Json& descriptor = member(descriptors_by_id, capability_id);
  // A null entry is treated like a missing one, since member returns null for both.
  if (schema.is_null()) return denied(NOT_FOUND, capability_message(capability_id, "is not registered."), details());
  if (descriptor.is_null()) {
    return denied(NOT_FOUND, capability_message(capability_id, "has no registry descriptor."), details());
  }
  // A run checks each of its descriptors once: the verdict depends on nothing else.
  const bool descriptor_ok = descriptor.is_object() && (cache ? cache->descriptor_valid(descriptor, capability_id)
                                                               : descriptor_valid(descriptor, capability_id));
  if (!descriptor_ok) {
    return denied(NOT_FOUND, capability_message(capability_id, "has an invalid registry descriptor."), details());
  }
  // Being filed under the right ID is not enough: the schema must also carry that ID as a string.
  if (!detail::is_text(member(schema, "capability_id"), capability_id)) {
    return denied(NOT_FOUND, capability_message(capability_id, "has a mismatched model descriptor."), details());
  }
  const Json& schema_name = member(schema, "name");
  const Json& descriptor_name = member(descriptor, "name");
  if (!detail::is_text(schema_name, call.name) || !detail::is_text(descriptor_name, call.name) ||
      !equal_values(descriptor_name, schema_name)) {
    return denied(NAME_MISMATCH,
                  capability_message(capability_id, "does not match name " + quoted(call.name) + "."), details());
  }
  for (const char* key : {"input_schema", "output_schema"}) {
    const Json& advertised = member(schema, key);
    // Only what the schema advertises is compared. A schema with an output_schema is denied if the
    // descriptor lacks one, while a key absent from the schema is skipped.
    if (!advertised.is_null() && !equal_values(member(descriptor, key), advertised)) {
      return denied(NOT_FOUND, capability_message(capability_id, "has a mismatched " + std::string(key) + "."),
                    details());
    }
  }
  const Json& advertised_digest = member(schema, "schema_sha256");
  if (!advertised_digest.is_null() && !equal_values(member(descriptor, "schema_sha256"), advertised_digest)) {
    return denied(NOT_FOUND, capability_message(capability_id, "has a mismatched schema digest."), details());
  }

  const Json& effects = member(descriptor, "effects");
  if (effects.is_object()) {
    // Tested by Python truth rather than for a literal true, so 1 or the string "no" denies the
    // call as well.
    if (detail::truthy(member(effects, "network_access"))) return denied(POLICY_DENIED, NETWORK_DENIED, details());
    // A missing source or kind comes back as null, which is not the expected text, so a sandboxed
    // capability without them is denied.
    if (detail::is_text(member(effects, "sandbox"), "required") &&
        !detail::is_text(member(member(descriptor, "source"), "kind"), "builtin_workspace")) {
      return denied(POLICY_DENIED, SANDBOX_DENIED, details());
    }
  }
  const Json& input_schema = member(schema, "input_schema");
  // The model's arguments are measured before anything copies them.
  require_json_depth(call.arguments);
  Json thawed_spare;
  // thawed returns the arguments themselves or a reference to thawed_spare, so the spare has to
  // live through this call. Arguments that are not an object fail here, and an empty or non-object
  // schema accepts any object. The prefixed key gives each capability its own compiled input
  // schema in the cache.
  if (!arguments_match_schema(thawed(call.arguments, thawed_spare), input_schema, cache, "input:" + capability_id)) {
    return denied(INPUT_INVALID, ARGUMENTS_MISMATCH, details());
  }
  // Looks at the original arguments, whereas the schema match may have seen a thawed copy.
  if (!call.arguments.is_object() || !json_compatible(call.arguments)) {
    return denied(INPUT_INVALID, ARGUMENTS_INVALID, details());
  }

  const Json& side_effect = member(effects, "side_effect");
  // Without a recognised side-effect kind the call is admitted and no key is recorded, so it can
  // be repeated under a new call ID.
  if (!effects.is_object() || !side_effect.is_string() ||
      !contains(SIDE_EFFECT_KINDS, side_effect.get_ref<const std::string&>())) {
    return std::nullopt;
  }
  std::string key;
  try {
    // The key is derived from a copy that carries the run's request ID, whatever ID the call came
    // with; the call itself stays unchanged.
    ToolCallData scoped = call;
    scoped.request_id = request.request_id;
    key = side_effect_key(tools, scoped, input_schema);
  } catch (const std::exception&) {
    // Whatever keeps the key from being derived, the tool runtime's own
    // failures included, denies the call: nothing here is awaited, so no
    // error can be the task's cancellation.
    return denied(INPUT_INVALID, IDENTITY_INVALID, details());
  }
  // When two calls yield the same key, the first records it and the second is denied here unless
  // its effects allow a repeat. An allowed repeat leaves the set as it was.
  if (admitted_side_effects.count(key) != 0 && !repeat_allowed(effects)) {
    return denied(INPUT_INVALID, ALREADY_ADMITTED, details());
  }
  admitted_side_effects.insert(std::move(key));
  return std::nullopt;
}

// Admits a batch as a whole or not at all: the first denial ends the loop and is returned with an
// empty call list. What earlier calls recorded is not rolled back. If the second of three calls is
// denied for its arguments, the IDs of the first two and any side-effect key of the first stay in
// the sets, and the third is never looked at.
BatchPreflight preflight_batch(ToolRuntimeProtocol& tools, const std::vector<ToolCallData>& calls,
                               const SkillRunRequestData& request, long long turn,
                               const CapabilityMap& schemas_by_id, const CapabilityMap& descriptors_by_id,
                               std::set<std::string>& seen_call_ids, std::set<std::string>& admitted_side_effects,
                               SchemaCache* cache) {
  for (const ToolCallData& call : calls) {
    if (auto denial = validate_raw_call(tools, call, request, request.allowed_tools, schemas_by_id,
                                        descriptors_by_id, seen_call_ids, admitted_side_effects, cache)) {
      return BatchPreflight{{}, std::move(denial)};
    }
  }
  BatchPreflight admitted;
  admitted.calls.reserve(calls.size());
  for (const ToolCallData& call : calls) {
    // Request ID and turn come from the run, replacing whatever the raw call held.
    admitted.calls.push_back(ToolCallData{.call_id = call.call_id,
                                          .capability_id = call.capability_id,
                                          .name = call.name,
                                          .arguments = call.arguments,
                                          .request_id = request.request_id,
                                          .turn = turn});
  }
  return admitted;
}

// Builds a presentable form of a call that may itself be malformed, replacing bad fields instead
// of refusing them. Arguments that are not a JSON-compatible object become an empty object. The
// index is a by-value starting point, so the caller's own counter does not move.
ToolCallData observed_call(const ToolCallData& call, const std::string& request_id, long long turn, long long index,
                           bool force_unique, std::set<std::string>& observed_ids) {
  std::string call_id = is_call_id(call.call_id) ? call.call_id : DENIED_CALL_ID;
  // With "denied" and "denied-0" already observed and index 0, a call with a bad ID tries
  // "denied", then "denied-0", and settles on "denied-1". A valid ID that was already observed is
  // renamed the same way. Without force_unique a duplicate keeps its ID.
  if (force_unique && observed_ids.count(call_id) != 0) {
    do {
      call_id = "denied-" + std::to_string(index++);
    } while (observed_ids.count(call_id) != 0);
  }
  observed_ids.insert(call_id);
  // Has to precede the compatibility check and the copy below, which both work through the nested
  // arguments.
  require_json_depth(call.arguments);
  const bool arguments_valid = call.arguments.is_object() && json_compatible(call.arguments);
  return ToolCallData{.call_id = std::move(call_id),
                      .capability_id = is_capability_id(call.capability_id) ? call.capability_id
                                                                           : INVALID_CAPABILITY_ID,
                      .name = is_tool_name(call.name) ? call.name : INVALID_NAME,
                      .arguments = arguments_valid ? call.arguments : Json::object(),
                      .request_id = request_id,
                      .turn = turn};
}

}  // namespace quor_skill::executor::engine
