// Receipt and provenance validation: a tool runtime's receipt is accepted,
// degraded into a failed receipt, or refused.
#include <cmath>
#include <utility>

#include "executor/engine/json_access.hpp"
#include "executor/engine/validation.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

using detail::member;

// Shared by refuse and degrade, so the message alone tells which check failed.
constexpr const char* OUTPUT_INVALID = "capability_output_invalid";
constexpr const char* NULL_TEXT = "null";  // the wire text of an output that is not kept

// Refusals.
constexpr const char* BAD_IDENTITY = "The tool receipt identity is invalid.";
constexpr const char* FAILED_WITHOUT_ERROR = "A failed receipt must contain an error.";
constexpr const char* BAD_PROVENANCE = "The tool receipt provenance is invalid.";
constexpr const char* OUTPUT_NOT_JSON = "The tool output is not JSON-compatible.";
// Degrades.
constexpr const char* BAD_ERROR = "The tool receipt error is invalid.";
constexpr const char* BAD_DURATION = "The tool receipt duration is invalid.";
constexpr const char* SUCCESS_WITH_ERROR = "A successful receipt cannot contain an error.";
constexpr const char* BAD_ERROR_DETAILS = "The tool error details are invalid or too large.";
constexpr const char* OUTPUT_MISMATCH = "The tool output does not match its registered output schema.";
constexpr const char* OUTPUT_TOO_LARGE = "The tool output exceeds its byte budget.";

// Throws instead of returning, so no step after a call to it runs and the caller gets no receipt.
// degrade, by contrast, rewrites the receipt and lets validation go on.
[[noreturn]] void refuse(const char* message) {
  throw TerminalFailure(TerminalStatus::TOOL_ERROR, SkillError{OUTPUT_INVALID, message});
}

// The receipt as a failed one: no output and the validation error.
void degrade(ToolReceiptData& receipt, const char* message, Json details = Json::object()) {
  // These fields change together so that the result passes the later rule that a failed receipt
  // has an error. An existing error is overwritten: an invalid error combined with a duration of
  // -1 ends with the duration message.
  receipt.success = false;
  receipt.output = nullptr;
  receipt.error = SkillError{OUTPUT_INVALID, message, false, std::move(details)};
}

// Measures the error in its wire form against the same byte budget as an output. An exception
// while converting or measuring counts as not acceptable, so the caller degrades the receipt
// instead of passing the exception on.
bool error_wire_acceptable(const SkillError& error, long long max_output_bytes) {
  try {
    const Json wire = error.to_wire();
    return wire.is_object() && json_compatible(wire) &&
           static_cast<long long>(wire_size(wire)) <= max_output_bytes;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_builtin_workspace(const Json* descriptor) {
  return descriptor != nullptr && detail::is_text(member(member(*descriptor, "source"), "kind"), "builtin_workspace");
}

}  // namespace

// The code must be one of ERROR_CODES, so a tool runtime cannot introduce its own. Size is not
// judged here; error_wire_acceptable does that later.
bool valid_error(const SkillError& error) {
  return contains(ERROR_CODES, error.code) && !error.message.empty() && error.details.is_object() &&
         json_compatible(error.details);
}

bool validate_provenance(const Json& provenance, const std::string& skill_ref, const Json* capability_descriptor) {
  // Has to come first: the lookups by key further down use operator[] on a const object, which
  // requires the key to exist.
  if (!detail::has_exact_keys(provenance, PROVENANCE_KEYS)) return false;
  if (capability_descriptor == nullptr || !capability_descriptor->is_object()) return false;
  const Json& source = member(*capability_descriptor, "source");
  if (!source.is_object()) return false;
  const Json& expected_kind = member(source, "kind");
  const Json& expected_id = member(source, "id");
  // get_ref throws on a value that is not a string, so the type is tested before this use and the
  // one in the conditions below.
  if (!expected_kind.is_string() || !contains(SOURCE_KINDS, expected_kind.get_ref<const std::string&>()) ||
      !detail::is_non_empty_text(expected_id))
    return false;
  const Json& workspace_id = provenance["workspace_id"];
  const Json& sandbox_backend = provenance["sandbox_backend"];
  // Reference, kind and source id must repeat what the caller and the descriptor state. The
  // workspace fields may be null or any string here, even an empty one; validate_receipt is
  // stricter for successful built-in workspace calls.
  const bool conditions = detail::is_text(provenance["skill_ref"], skill_ref) &&
                          detail::is_text(provenance["source_kind"], expected_kind.get_ref<const std::string&>()) &&
                          detail::is_non_empty_text(provenance["source_id"]) &&
                          (workspace_id.is_null() || workspace_id.is_string()) &&
                          (sandbox_backend.is_null() || sandbox_backend.is_string());
  if (!json_equal(provenance["source_id"], expected_id)) return false;
  // A caller's tool never runs in the workspace: no workspace attribution.
  if (detail::is_text(expected_kind, "caller") && (!workspace_id.is_null() || !sandbox_backend.is_null())) {
    return false;
  }
  return conditions && json_compatible(provenance);
}

ToolReceiptData validate_receipt(const ToolReceiptData& receipt, const ToolCallData& call,
                                 const std::string& skill_ref, long long max_output_bytes,
                                 const Json* capability_descriptor, SchemaCache* cache, std::string* output_text) {
  // The values are measured before the copy, which recurses.
  require_json_depth(receipt.output);
  require_json_depth(receipt.provenance);
  if (receipt.error) require_json_depth(receipt.error->details);
  ToolReceiptData copy = receipt;
  // The std::move selects the rvalue overload, which does the checks; passing `copy` as an lvalue
  // would call this overload again without end. The caller's own receipt stays unchanged.
  return validate_receipt(std::move(copy), call, skill_ref, max_output_bytes, capability_descriptor, cache,
                          output_text);
}

// Consumes the receipt and settles it in stages: identity, error and duration, provenance, then
// output. `output_text` is written just before a return, so it keeps its old value when the call
// throws.
ToolReceiptData validate_receipt(ToolReceiptData&& receipt, const ToolCallData& call,
                                 const std::string& skill_ref, long long max_output_bytes,
                                 const Json* capability_descriptor, SchemaCache* cache, std::string* output_text) {
  // Copying and walking JSON recurse: the values are measured first, without
  // recursion.
  require_json_depth(receipt.output);
  require_json_depth(receipt.provenance);
  if (receipt.error) require_json_depth(receipt.error->details);
  if (receipt.request_id != call.request_id || receipt.call_id != call.call_id ||
      receipt.capability_id != call.capability_id || receipt.name != call.name) {
    refuse(BAD_IDENTITY);
  }
  ToolReceiptData checked = std::move(receipt);
  // Runs before the check for success combined with an error. A successful receipt with a
  // malformed error is marked failed here, so it reports the malformed error and skips that later
  // check.
  if (checked.error && !valid_error(*checked.error)) degrade(checked, BAD_ERROR);
  // NaN and infinity fail the first test, and a duration of 0 is accepted. degrade leaves the
  // duration alone, hence the separate reset to 0.
  if (!std::isfinite(checked.duration_ms) || checked.duration_ms < 0) {
    degrade(checked, BAD_DURATION);
    checked.duration_ms = 0.0;
  }
  if (checked.success && checked.error) degrade(checked, SUCCESS_WITH_ERROR);
  // degrade sets an error, so this refuses just those receipts that arrived as failed without one.
  if (!checked.success && !checked.error) refuse(FAILED_WITHOUT_ERROR);
  // An output on a failed receipt is dropped without replacing the receipt's own error.
  if (!checked.success && !checked.output.is_null()) checked.output = nullptr;

  bool provenance_valid =
      checked.provenance.is_object() && validate_provenance(checked.provenance, skill_ref, capability_descriptor);
  // A successful built-in workspace call must name its workspace and backend.
  if (provenance_valid && is_builtin_workspace(capability_descriptor) && checked.success) {
    provenance_valid = detail::is_non_empty_text(member(checked.provenance, "workspace_id")) &&
                       detail::is_non_empty_text(member(checked.provenance, "sandbox_backend"));
  }
  // Applies to failed and already degraded receipts too: bad provenance is refused whatever the
  // earlier checks decided.
  if (!provenance_valid) refuse(BAD_PROVENANCE);

  if (checked.error && !error_wire_acceptable(*checked.error, max_output_bytes)) degrade(checked, BAD_ERROR_DETAILS);

  // Declared outside the call so that anything thawed places in it lives as long as `output_wire`,
  // which is read again when the text is written.
  Json thawed_spare;
  const Json& output_wire = thawed(checked.output, thawed_spare);
  // A named object, not a temporary, because `output_schema` is a reference that may point into
  // whichever value is chosen here.
  static const Json no_descriptor;
  const Json& output_schema = member(capability_descriptor ? *capability_descriptor : no_descriptor, "output_schema");
  // A missing, non-object or empty schema sets no condition on the output, and failed receipts
  // have no output left to match.
  if (checked.success && output_schema.is_object() && !output_schema.empty()) {
    // The prefix keeps this entry apart from others the cache may hold for the same capability:
    // for the id "a.b" the key is "output:a.b". Without a cache the schema is applied directly.
    const bool matches = cache ? cache->matches("output:" + call.capability_id, output_schema, output_wire)
                               : schema_matches(output_schema, output_wire);
    if (!matches) {
      degrade(checked, OUTPUT_MISMATCH);
      // Returns before any text is produced, so the text is set here to agree with the output that
      // degrade has just nulled.
      if (output_text != nullptr) *output_text = NULL_TEXT;
      return checked;
    }
  }
  if (!json_compatible(checked.output)) refuse(OUTPUT_NOT_JSON);
  // Written once: measured here, and handed on for the tool message.
  std::string text = wire_text(output_wire);
  // The limit is inclusive: with 100 allowed, a text of 100 bytes passes, while 101 bytes degrade
  // the receipt with `limit_bytes` 100 in the details.
  if (static_cast<long long>(text.size()) > max_output_bytes) {
    degrade(checked, OUTPUT_TOO_LARGE, {{"limit_bytes", max_output_bytes}});
    // The output is dropped whole, not shortened; this flag is what sets the case apart from other
    // degraded receipts besides the message and details.
    checked.output_truncated = true;
    text = NULL_TEXT;
  }
  if (output_text != nullptr) *output_text = std::move(text);
  return checked;
}

}  // namespace quor_skill::executor::engine
