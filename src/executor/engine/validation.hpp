// Executor validation: everything the run loop uses to admit or deny, before
// and after dispatch, with stable codes and messages.
//
//   - requests: `validate_request` (the first failing check as an
//     "invalid_request" error), `valid_limits`, `valid_workspace_policy`, and
//     `safe_request`, the identity an invalid request's run continues under;
//   - owned copies and texts: `owned_json`, `owned_mapping`, `wire_text`,
//     `wire_size` (with `canonical_json`, `json_compatible` and
//     `schema_digest` from the support module);
//   - capabilities: `descriptor_valid`, `advertised_schema_valid`,
//     `schema_matches_descriptor`, `descriptor_for`;
//   - tool-call batches: `preflight_batch` (every call checked before any is
//     admitted; the first denial ends the batch), `validate_raw_call`,
//     `arguments_match_schema`, `observed_call`;
//   - side-effect identity: `side_effect_key`, `canonical_argument_key`,
//     `canonical_side_effect_arguments`;
//   - receipts: `validate_receipt` (accept, degrade to a failed receipt, or
//     refuse with a TerminalFailure), `valid_error`, `validate_provenance`.
//
// All operations are synchronous and keep no state of their own; the per-run
// sets and the schema cache are the caller's, one per run. Verdicts are
// returned (an error, a denial or false), except that receipt refusal throws
// TerminalFailure. Failures that the rules do not convert pass through: a
// JsonDepthError, a jsonschema::ReferenceError or SchemaDepthError, or an
// error of the tool runtime where no rule absorbs it. The run loop treats
// those as unexpected. Every value that comes from outside (descriptors,
// model-visible schemas, arguments, receipts) is measured without recursion
// before anything copies it: one nested beyond MAX_JSON_DEPTH is that
// JsonDepthError, never an exhausted stack.
//
//   if (auto error = validate_request(request)) { run with safe_request(request) ... }
//   std::set<std::string> seen, admitted, observed;
//   SchemaCache cache;
//   auto batch = preflight_batch(tools, reply.tool_calls, request, turn, schemas_by_id,
//                                descriptors_by_id, seen, admitted, &cache);
//   for (std::size_t i = 0; i < reply.tool_calls.size(); ++i)
//     emit(observed_call(reply.tool_calls[i], request.request_id, turn, i + 1,
//                        batch.denial.has_value(), observed).to_wire());
//   if (batch.denial) throw *batch.denial;
//   ToolReceiptData checked = validate_receipt(receipt, call, request.skill_ref,
//                                              request.limits.max_output_bytes, &descriptor, &cache);
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "executor/engine/signals.hpp"
#include "executor/engine/vocabulary.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/jsonschema/validator.hpp"
#include "support/canonical_json.hpp"
#include "quor_skill/support/json.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {

using contracts::EventMetadata;
using contracts::RunLimits;
using contracts::SkillError;
using contracts::SkillRunRequestData;
using contracts::TerminalStatus;
using contracts::ToolCallData;
using contracts::ToolReceiptData;
using contracts::ToolRuntimeProtocol;

using quor_skill::canonical_json;
using quor_skill::json_compatible;
using quor_skill::schema_digest;

// A JSON object from capability id to its owned model-visible schema, or to
// its owned registry descriptor, in the order admission built it; preflight
// only looks entries up (a missing entry reads as null).
using CapabilityMap = Json;

// ---------------------------------------------------------------------------
// Request validation

// The first failing check of the request, in this order, as a SkillError with
// code "invalid_request", retryable false and empty details; nullopt when all
// pass. Messages: "The request ID must be a non-empty string.", "The query
// must be a non-empty string.", "The Skill reference must be a non-empty
// string.", "The model ID must have a provider/name form.", "Workspace policy
// must be an object." (any fault of the policy), "Allowed capabilities
// contain an invalid identifier.", "Run limits contain an invalid integer
// bound.", "Run limits contain an invalid time bound.", "Event metadata is
// invalid.".
std::optional<SkillError> validate_request(const SkillRunRequestData& request);

// Whether the limits keep to the bounds: max_turns 1..32, max_tool_calls
// 0..128, max_output_bytes 1..10000000, timeout_seconds finite in (0, 3600],
// cleanup_seconds finite and above 0.
bool valid_limits(const RunLimits& limits);

// Whether `policy` is an object of exactly the seven workspace-policy keys
// with well-formed values (positive integers, max_files at most 10000, a
// command timeout in (0, 3600], an array of distinct environment names, and
// network_access the boolean false).
bool valid_workspace_policy(const Json& policy);

// The identity an invalid request's run continues under: each field that is
// well-formed on its own is kept, every other one replaced by its fallback
// ("invalid-request", "invalid request", "unknown", "invalid/model", no
// allowed tools, default limits as a whole, no metadata, and for a policy
// that is not an object, or is nested more than MAX_JSON_DEPTH deep, an
// empty object). Never fails, and never copies a value it has not measured.
SkillRunRequestData safe_request(const SkillRunRequestData& request);

// ---------------------------------------------------------------------------
// Owned copies and wire texts

// The canonical form of `value` after checking that it is JSON-compatible.
// Throws std::invalid_argument "non-finite JSON number" or "value is not
// JSON-compatible"; JsonDepthError beyond MAX_JSON_DEPTH. The rvalue form
// takes over a value the caller gives up (the tool runtime's own answers,
// returned by value) and makes the owned value in place of it.
Json owned_json(const Json& value);
Json owned_json(Json&& value);

// `owned_json` of an object. Throws std::invalid_argument "value is not a
// JSON object" for any other value, and what `owned_json` throws.
Json owned_mapping(const Json& value);
Json owned_mapping(Json&& value);

// The compact wire text: keys sorted, "," and ":", every character outside
// printable ASCII as a \u escape. Not canonicalised (1.0 stays "1.0"). The
// run loop writes its tool messages with it. The value must be
// JSON-compatible (std::invalid_argument otherwise).
std::string wire_text(const Json& value);

// The byte length of `wire_text(value)`.
std::size_t wire_size(const Json& value);

// Whether two values are the same value in the same form: equal kinds
// (integer, unsigned and float apart), equal scalars (floats bit for bit, a
// NaN equal to nothing), objects with the same members in the same order.
// Identical values are equal by `json_equal` and `json_equal_strict`, so it
// serves as their fast path. Values nested beyond MAX_JSON_DEPTH are never
// identical. Allocates nothing.
bool json_identical(const Json& a, const Json& b);

// `contracts::detail::thaw_json(value)`, or `value` itself when thawing would
// change nothing (no NaN, infinity or binary value anywhere in it); `spare`
// holds the thawed copy when one is needed. `value` must be no deeper than
// MAX_JSON_DEPTH (measure it first).
const Json& thawed(const Json& value, Json& spare);

// ---------------------------------------------------------------------------
// Schema matching

// Compiled schemas of one run, reused across the run's calls and receipts,
// and the verdicts on capability descriptors and model-visible schemas. A
// schema entry is kept under the caller's key with the schema it was
// compiled from; a different schema under the same key is compiled afresh.
// The verdicts are the ones every run of the process shares (see
// verdict_memory.hpp): found only for a value identical to the one checked
// under the same capability id (member order and number kinds included), so
// another value under the same id is checked afresh; a check that throws
// keeps nothing. Not thread-safe; one per run.
class SchemaCache {
 public:
  // `schema_matches(schema, instance)`, compiling the schema once per key.
  bool matches(const std::string& key, const Json& schema, const Json& instance);

  // `descriptor_valid(descriptor, capability_id)`, checked once per content.
  bool descriptor_valid(const Json& descriptor, std::string_view capability_id);

  // `advertised_schema_valid(capability_id, schema)`, checked once per content.
  bool advertised_schema_valid(std::string_view capability_id, const Json& schema);

  // The verdict remembered for a value identical to `value`, without a
  // check. Only owned values are ever checked, so `value` is then canonical
  // and JSON-compatible itself: its own owned copy.
  std::optional<bool> known_descriptor_verdict(const Json& value, std::string_view capability_id) const;
  std::optional<bool> known_schema_verdict(std::string_view capability_id, const Json& value) const;

 private:
  struct Entry {
    Json schema;
    std::optional<jsonschema::CompiledSchema> compiled;  // nullopt: the schema is invalid
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// jsonschema's module-level validate as a verdict: false when the schema
// fails the Draft 2020-12 meta-schema (SchemaError) or the instance does not
// match (ValidationError). ReferenceError and SchemaDepthError pass through.
bool schema_matches(const Json& schema, const Json& instance);

// Whether tool-call arguments match an input schema: false when the
// arguments are not an object; true when the schema is not an object or is
// empty; otherwise `schema_matches`. With a cache, the schema is compiled
// once under `cache_key`.
bool arguments_match_schema(const Json& arguments, const Json& schema, SchemaCache* cache = nullptr,
                            const std::string& cache_key = {});

// ---------------------------------------------------------------------------
// Capability descriptors and admission

// Whether a registry descriptor is complete and consistent: exactly the seven
// keys; its capability_id equal to `capability_id`; a tool name
// ^[a-z][a-z0-9_]{0,63}$; a source of exactly kind (a known source kind) and
// a non-empty id; object input and output schemas that pass the Draft
// 2020-12 meta-schema check; a schema_sha256 of 64 lower-case hex digits
// equal to their schema digest; effects of exactly the six keys with admitted
// values; and the cross-rules of the "builtin_workspace" and "caller" source
// kinds and of the "idempotency_key" retry. A failure of the meta-schema
// check other than SchemaError or std::invalid_argument, and any failure of
// the digest computation, pass through.
bool descriptor_valid(const Json& descriptor, std::string_view capability_id);

// Whether a model-visible capability schema is complete and canonical:
// exactly capability_id (equal to `capability_id`), name, input_schema,
// output_schema and schema_sha256, under the descriptor's rules for those
// members. SchemaError and std::invalid_argument anywhere in the schema
// checks or the digest make it false; other failures pass through.
bool advertised_schema_valid(std::string_view capability_id, const Json& schema);

// Whether the five shared members (capability_id, name, input_schema,
// output_schema, schema_sha256) are equal JSON values; a missing member reads
// as null.
bool schema_matches_descriptor(const Json& schema, const Json& descriptor);

// The tool runtime's descriptor of `capability_id` when it is an object;
// nullopt when the runtime offers none, returns anything else, or fails with
// an ordinary error (not reported). Task cancellation passes through; a
// descriptor nested beyond MAX_JSON_DEPTH throws JsonDepthError.
std::optional<Json> descriptor_for(ToolRuntimeProtocol& tools, const std::string& capability_id);

// ---------------------------------------------------------------------------
// Tool-call batch preflight

// The outcome of one batch: the normalised calls when every call passed
// (denial empty), or no calls and the first call's denial.
struct BatchPreflight {
  std::vector<ToolCallData> calls;
  std::optional<PolicyDenied> denial;
};

// Checks the batch's calls in order with `validate_raw_call` against the
// request's allowed tools. At the first denial returns it with no calls; the
// remaining calls are not examined, and what earlier calls (and the denied
// call's passed steps) recorded stays recorded. Otherwise returns one
// normalised call per raw call: its call id, capability id and name, a copy
// of its arguments, the request's request id and `turn`.
BatchPreflight preflight_batch(ToolRuntimeProtocol& tools, const std::vector<ToolCallData>& calls,
                               const SkillRunRequestData& request, long long turn,
                               const CapabilityMap& schemas_by_id, const CapabilityMap& descriptors_by_id,
                               std::set<std::string>& seen_call_ids, std::set<std::string>& admitted_side_effects,
                               SchemaCache* cache = nullptr);

// The rules of one call, in order; the first that fails gives its denial
// (code, message, details), none when the call passes:
//   1 call id ^[A-Za-z0-9_.:-]{1,256}$; 2 not seen before in the run (then
//   recorded in `seen_ids`); 4 capability allowed; 5 schema registered;
//   6 descriptor present; 7 descriptor valid; 8-11 schema bound to the call
//   and the descriptor (capability id, names, schemas, digest); 12 no network
//   access; 13 sandbox-required only for built-in workspace capabilities;
//   14 arguments match the input schema; 15 arguments are a JSON-compatible
//   object; 16 a side-effecting call's key derivable; 17 not admitted before
//   unless the capability allows repeats; 18 the key recorded.
// Errors raised while the side-effect key is derived become the step 16
// denial; other failures pass through.
std::optional<PolicyDenied> validate_raw_call(ToolRuntimeProtocol& tools, const ToolCallData& call,
                                              const SkillRunRequestData& request, const std::set<std::string>& allowed,
                                              const CapabilityMap& schemas_by_id,
                                              const CapabilityMap& descriptors_by_id, std::set<std::string>& seen_ids,
                                              std::set<std::string>& admitted_side_effects,
                                              SchemaCache* cache = nullptr);

// The contract-valid projection of a raw call that a tool-call event carries:
// a malformed call id becomes "denied", capability id "invalid@1", name
// "invalid_tool", arguments that are not a JSON-compatible object {}. With
// `force_unique`, a call id already in `observed_ids` becomes "denied-<index>"
// (index counted up while taken). The call id is added to `observed_ids`.
ToolCallData observed_call(const ToolCallData& call, const std::string& request_id, long long turn, long long index,
                           bool force_unique, std::set<std::string>& observed_ids);

// ---------------------------------------------------------------------------
// Side-effect identity

// The side-effect key of a call: the capability id, ":" and the SHA-256 hex
// digest of the tool runtime's identity for the call, or, when it has none,
// `canonical_argument_key`. Throws std::invalid_argument "capability
// idempotency identity must be a non-empty string" for an empty identity,
// UnicodeDecodeError for one that is not UTF-8, and whatever the runtime or
// the canonical form throws.
std::string side_effect_key(ToolRuntimeProtocol& tools, const ToolCallData& call, const Json& input_schema);

// The capability id, ":" and the SHA-256 hex digest of the ASCII-escaped
// canonical text of the call's canonical side-effect arguments.
std::string canonical_argument_key(const ToolCallData& call, const Json& input_schema);

// The canonical form of `arguments`, with null set for every optional
// property (not required, absent from the arguments) whose schema declares
// "default": null. Throws std::logic_error when `arguments` is not an object,
// and what `canonical_json` throws.
Json canonical_side_effect_arguments(const Json& arguments, const Json& input_schema);

// ---------------------------------------------------------------------------
// Receipt and provenance validation

// Validates a tool runtime's receipt for the admitted `call`. Returns the
// receipt unchanged when it is acceptable, or a degraded copy (success false,
// no output, a "capability_output_invalid" error; the last degrade's error
// stands) for an invalid error, duration, success/error pairing, error
// details, output schema mismatch or oversized output. Throws
// TerminalFailure(TOOL_ERROR, "capability_output_invalid") for a receipt that
// cannot be attributed to the call, a failed receipt without an error,
// invalid provenance, or an output that is not JSON-compatible.
// `capability_descriptor` is the run's owned descriptor, nullptr for none.
// Throws JsonDepthError, before any copy, when the output, the provenance or
// the error details nest beyond MAX_JSON_DEPTH. With a cache, the output
// schema is compiled once per capability. With `output_text`, it receives
// `wire_text` of the returned receipt's output (written once, to measure it;
// "null" when the output is not kept), which the tool message reuses.
ToolReceiptData validate_receipt(const ToolReceiptData& receipt, const ToolCallData& call,
                                 const std::string& skill_ref, long long max_output_bytes,
                                 const Json* capability_descriptor, SchemaCache* cache = nullptr,
                                 std::string* output_text = nullptr);

// The same, taking over a receipt the caller no longer needs instead of
// copying it.
ToolReceiptData validate_receipt(ToolReceiptData&& receipt, const ToolCallData& call,
                                 const std::string& skill_ref, long long max_output_bytes,
                                 const Json* capability_descriptor, SchemaCache* cache = nullptr,
                                 std::string* output_text = nullptr);

// Whether a skill error has an admissible shape: a known code, a non-empty
// message (blanks count), and JSON-compatible object details.
bool valid_error(const SkillError& error);

// Whether provenance has exactly the five keys, names the run's skill and the
// descriptor's source (kind and id), holds null or a string as workspace_id
// and sandbox_backend (both null for a "caller" source), and is
// JSON-compatible. False whenever the descriptor or its source is missing or
// malformed.
bool validate_provenance(const Json& provenance, const std::string& skill_ref, const Json* capability_descriptor);

}  // namespace quor_skill::executor::engine
