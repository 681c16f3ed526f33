// The tool runtimes the client composes for one run: one CallerToolAdapter
// per caller tool specification, and the CompositeToolRuntime that joins the
// (optional) workspace tool runtime and the adapters into the one runtime the
// executor sees. Both are built per run and hold no lock: the executor
// awaits their operations one at a time.
//
//   auto tools = std::make_shared<CompositeToolRuntime>(workspace, specs, document->ref);
//   tools->schemas(request.allowed_tools());  // throws on an unregistered id
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/api/caller_tools.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::api::detail {

using executor::contracts::RunOwner;
using executor::contracts::ToolCallData;
using executor::contracts::ToolReceiptData;
using executor::contracts::ToolRuntimeProtocol;

// Serves one caller capability. Every outcome of a call is a receipt with
// caller provenance: a handler that throws, returns something other than a
// JSON object, returns a value JSON cannot hold, or is empty gives the failed
// receipt "tool_failed" "The caller capability failed." and one error record
// "Caller capability %s failed for request %s" on the logger
// "quor_skill.api". Cancellation of the awaiting coroutine propagates with no
// receipt and no log; a synchronous handler then goes on on its worker
// thread with its own copies of the arguments and context.
class CallerToolAdapter final : public ToolRuntimeProtocol {
 public:
  CallerToolAdapter(CallerToolSpec spec, std::string skill_ref);

  // A new descriptor for the caller tool's id; nullopt for any other id.
  std::optional<Json> capability(const std::string& capability_id) override;
  // {id: {"capability_id", "name", "input_schema", "output_schema",
  // "schema_sha256"}} when the caller tool's id is allowed, else {}.
  Json schemas(const std::set<std::string>& allowed) override;
  std::optional<std::string> idempotency_identity(const ToolCallData& call) override;
  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) override;
  asio::awaitable<void> cleanup(std::string request_id, RunOwner run_owner) override;

 private:
  CallerToolSpec spec_;
  std::string skill_ref_;
};

// The workspace runtime (when there is one) first, then the caller adapters
// in the order of their specifications; each operation goes to the first
// member that owns the capability. The composite adds no admission rule: it
// only refuses an inconsistent composition.
class CompositeToolRuntime final : public ToolRuntimeProtocol {
 public:
  // Throws std::invalid_argument "Duplicate capability ID: <id>" or
  // "Duplicate model-visible tool name: <name>" for repeated caller tools.
  CompositeToolRuntime(std::shared_ptr<ToolRuntimeProtocol> workspace, const std::vector<CallerToolSpec>& callers,
                       const std::string& skill_ref);

  std::optional<Json> capability(const std::string& capability_id) override;
  // Every member's entries, workspace first. Throws std::invalid_argument
  // "Duplicate registration for capability ID: <id>", then
  // UnregisteredCapabilitiesError with the allowed ids nothing registers (in
  // ascending order), then std::invalid_argument "Duplicate model-visible
  // tool names after composition.".
  Json schemas(const std::set<std::string>& allowed) override;
  std::optional<std::string> idempotency_identity(const ToolCallData& call) override;
  // The owning member's receipt; for an id no member owns, the failed
  // receipt "capability_not_found" "Capability '<id>' is not registered.".
  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) override;
  // Each member's cleanup in member order; a member's failure ends it.
  asio::awaitable<void> cleanup(std::string request_id, RunOwner run_owner) override;

 private:
  std::shared_ptr<ToolRuntimeProtocol> owner_of(const std::string& capability_id);

  std::vector<std::shared_ptr<ToolRuntimeProtocol>> members_;
};

}  // namespace quor_skill::api::detail
