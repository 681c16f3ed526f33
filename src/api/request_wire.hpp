// The two projections the client API builds from its request records: the
// public run request's wire form (validated against the request schema, then
// dropped) and the seven-key workspace policy mapping the executor receives.
#pragma once

#include "quor_skill/api/request.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::api::detail {

// {"contract_version": "1.0", "request_id", "query", "skill": {"source",
// "ref"}, "caller": {"kind", "correlation_id"}, "model": {"model_id"},
// "capabilities": {"allowed": [ids in ascending order]}, "limits":
// {"max_turns", "max_tool_calls", "timeout_seconds", "max_output_bytes"},
// "workspace_policy": workspace_policy_wire(...)}.
Json public_request_wire(const PublicRunRequest::Fields& fields);

// A new object of the policy's seven fields in their order, the allowlist as
// a new array and the command timeout with its own kind.
Json workspace_policy_wire(const workspace::contracts::WorkspacePolicy& policy);

}  // namespace quor_skill::api::detail
