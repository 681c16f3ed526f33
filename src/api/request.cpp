/*
 * Makes a public run request valid by construction. The constructor takes over the fields,
 * projects them to their wire form and checks that form against the request schema, so a request
 * that breaks the schema never comes into being. The wire form is only a means for the check and
 * is dropped afterwards; the fields are what the object keeps.
 */
#include "quor_skill/api/request.hpp"

#include <exception>
#include <utility>

#include "api/request_wire.hpp"
#include "api/schemas.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/jsonschema/validator.hpp"

namespace quor_skill::api {
namespace {

constexpr const char* INVALID_REQUEST = "Invalid public run request at ";

}  // namespace

namespace detail {

Json workspace_policy_wire(const workspace::contracts::WorkspacePolicy& policy) { return policy.to_mapping(); }

// The key names and nesting must match the request schema, because validation sees this object and
// not the fields. `instructions` has no key here.
Json public_request_wire(const PublicRunRequest::Fields& fields) {
  Json wire = Json::object();
  wire["contract_version"] = "1.0";
  wire["request_id"] = fields.request_id;
  wire["query"] = fields.query;
  wire["skill"] = Json{{"source", fields.skill_source}, {"ref", fields.skill_ref}};
  wire["caller"] = Json{{"kind", fields.caller_kind}, {"correlation_id", fields.correlation_id}};
  wire["model"] = Json{{"model_id", fields.model_id}};
  Json allowed = Json::array();
  for (const std::string& id : fields.allowed_tools) allowed.push_back(id);  // std::set: ascending
  wire["capabilities"] = Json{{"allowed", std::move(allowed)}};
  Json limits = Json::object();
  limits["max_turns"] = fields.limits.max_turns;
  limits["max_tool_calls"] = fields.limits.max_tool_calls;
  limits["timeout_seconds"] = fields.limits.timeout_seconds;
  limits["max_output_bytes"] = fields.limits.max_output_bytes;
  wire["limits"] = std::move(limits);
  wire["workspace_policy"] = workspace_policy_wire(fields.workspace_policy);
  return wire;
}

}  // namespace detail

// The schema is loaded outside the try block, so a missing or unreadable schema surfaces as its
// own error and not as a ContractError about the request.
PublicRunRequest::PublicRunRequest(Fields fields) : fields_(std::move(fields)) {
  const Json schema = detail::load_schema(detail::REQUEST_SCHEMA);
  const Json wire = detail::public_request_wire(fields_);
  try {
    jsonschema::validate(wire, schema);
  } catch (const jsonschema::Error& error) {
    ContractError refused(INVALID_REQUEST + error.json_path() + ": " + error.message());
    // The validator's error is kept as the cause; std::current_exception() yields it only while
    // this handler is active.
    refused.set_cause(std::current_exception());
    throw refused;
  }
}

// Compares field by field, including `instructions`, which the wire form leaves out: two requests
// with equal wire forms can still differ.
bool PublicRunRequest::operator==(const PublicRunRequest& other) const {
  const Fields& a = fields_;
  const Fields& b = other.fields_;
  return a.request_id == b.request_id && a.query == b.query && a.skill_source == b.skill_source &&
         a.skill_ref == b.skill_ref && a.caller_kind == b.caller_kind && a.correlation_id == b.correlation_id &&
         a.model_id == b.model_id && a.allowed_tools == b.allowed_tools && a.instructions == b.instructions &&
         a.limits == b.limits && a.workspace_policy == b.workspace_policy;
}

}  // namespace quor_skill::api
