// quor_skill/workspace/tool_runtime.hpp
//
// The tool runtime of the four built-in workspace capabilities
// ("workspace.list@1", "workspace.read@1", "workspace.write@1",
// "workspace.execute_command@1") over one `SandboxedWorkspaceRuntime`. It
// serves their descriptors to the executor, admits each call's context,
// prepares the run's session, routes the call to its operation and turns the
// outcome into one receipt with workspace provenance. It never creates or
// terminates a sandbox itself.
//
//   auto execution = std::make_shared<SandboxedWorkspaceRuntime>(backend);
//   auto tools = std::make_shared<WorkspaceToolRuntime>(execution);
//   tools->bind_skill(document);             // before the run starts
//   ToolReceiptData receipt = co_await tools->execute(call, context);
//   co_await tools->cleanup(request_id, run_owner);
//
// Failures: `execute` returns a failed receipt for every ordinary failure
// (workspace errors with their own code and message, a timeout as the
// retryable "workspace_command_timeout", anything else as
// "workspace_operation_failed", logged once with its exception) and lets the
// cancellation of the awaiting coroutine and anything not derived from
// std::exception propagate. `bind_skill` throws `WorkspaceExecutionError`.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"

namespace quor_skill::workspace {

// A tool runtime that is bound to the loaded Skill document before a run;
// the client binds a given tool runtime through it.
class SkillBindable {
 public:
  virtual ~SkillBindable() = default;

  // Binds `skill`; binding the same instance again does nothing. Throws
  // WorkspaceExecutionError "workspace_busy" "The workspace is already bound
  // to another run." when another instance (even an equal one) is bound.
  virtual void bind_skill(std::shared_ptr<const loader::SkillDocumentData> skill) = 0;
};

class WorkspaceToolRuntime : public executor::contracts::ToolRuntimeProtocol, public SkillBindable {
 public:
  using ToolCallData = executor::contracts::ToolCallData;
  using ToolContext = executor::contracts::ToolContext;
  using ToolReceiptData = executor::contracts::ToolReceiptData;

  // Stores both unchanged; `skill` may be bound later.
  explicit WorkspaceToolRuntime(std::shared_ptr<SandboxedWorkspaceRuntime> execution,
                                std::shared_ptr<const loader::SkillDocumentData> skill = nullptr);

  // A copy of the built-in descriptor (seven fields), or nullopt for an id
  // outside the four. The copy is independent of the stored descriptor.
  std::optional<Json> capability(const std::string& capability_id) override;

  // For each built-in id of `allowed`, in ascending order: the five-field
  // projection capability_id, name, input_schema, output_schema,
  // schema_sha256. Other ids are skipped.
  Json schemas(const std::set<std::string>& allowed) override;

  // Always nullopt: the executor derives each call's side-effect identity
  // from its canonical arguments.
  std::optional<std::string> idempotency_identity(const ToolCallData& call) override;

  // Runs one admitted call; see the header comment for its failures.
  asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) override;

  // Forwards to the execution runtime's cleanup; its failures propagate.
  asio::awaitable<void> cleanup(std::string request_id, executor::contracts::RunOwner run_owner) override;

  void bind_skill(std::shared_ptr<const loader::SkillDocumentData> skill) override;

  const std::shared_ptr<SandboxedWorkspaceRuntime>& execution() const noexcept { return execution_; }
  const std::shared_ptr<const loader::SkillDocumentData>& skill() const noexcept { return skill_; }

 private:
  std::shared_ptr<const loader::SkillDocumentData> require_skill() const;
  asio::awaitable<Json> dispatch(const ToolCallData& call, const detail::CallScope& scope);

  std::shared_ptr<SandboxedWorkspaceRuntime> execution_;
  std::shared_ptr<const loader::SkillDocumentData> skill_;
};

// The keyword arguments of `lazy_workspace_tool_runtime`.
struct LazyToolRuntimeOptions {
  std::shared_ptr<const loader::SkillDocumentData> skill{};
  PrimitiveFactory primitive_factory = &public_quor_sandbox_primitives;
};

// A tool runtime over a new execution runtime built from the two factories
// (no policy ceiling, no explicit primitives). Calls neither factory: the
// execution runtime runs them on first use.
std::shared_ptr<WorkspaceToolRuntime> lazy_workspace_tool_runtime(BackendFactory backend_factory,
                                                                  LazyToolRuntimeOptions options = {});

}  // namespace quor_skill::workspace
