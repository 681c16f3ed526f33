// quor_skill/workspace.hpp
//
// The sandboxed workspace of a run: the policy that bounds it, the backend
// interface through which a caller supplies sandboxes, the runtime that
// creates, stages and uses one sandbox per run, the tool runtime that offers
// it to the executor as four built-in capabilities, and the default sandbox
// primitives. A host that passes a sandbox backend or a workspace policy
// takes them from here.
//
//   #include "quor_skill/workspace.hpp"
//   using namespace quor_skill::workspace;
//   WorkspacePolicy policy({.max_files = 50});
//   auto runtime = std::make_shared<SandboxedWorkspaceRuntime>(my_backend,
//       SandboxedWorkspaceRuntime::Options{.policy = policy});
//   auto tools = std::make_shared<WorkspaceToolRuntime>(runtime);
//
// `WorkspaceError` and `WorkspaceSandbox` stay in
// `quor_skill::workspace::contracts`.
#pragma once

#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"
#include "quor_skill/workspace/tool_runtime.hpp"

namespace quor_skill::workspace {

// Exported, in this order: SandboxBackend, SandboxedWorkspaceRuntime,
// WorkspacePolicy, WorkspaceToolRuntime, lazy_workspace_tool_runtime,
// public_quor_sandbox_primitives (all but the two contracts are declared in
// this namespace itself).
using contracts::SandboxBackend;
using contracts::WorkspacePolicy;

}  // namespace quor_skill::workspace
