// quor_skill/workspace.hpp
//
// The sandboxed workspace of a run: the policy that bounds it, the backend
// interface through which a caller supplies sandboxes, the runtime that
// creates, stages and uses one sandbox per run, and the default sandbox
// primitives. A host that passes a sandbox backend or a workspace policy
// takes them from here.
//
//   #include "quor_skill/workspace.hpp"
//   using namespace quor_skill::workspace;
//   WorkspacePolicy policy({.max_files = 50});
//   auto runtime = std::make_shared<SandboxedWorkspaceRuntime>(my_backend,
//       SandboxedWorkspaceRuntime::Options{.policy = policy});
//
// `WorkspaceError` and `WorkspaceSandbox` stay in
// `quor_skill::workspace::contracts`.
#pragma once

#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"

namespace quor_skill::workspace {

// Exported, in this order: SandboxBackend, SandboxedWorkspaceRuntime,
// WorkspacePolicy, public_quor_sandbox_primitives (the runtime and the
// primitive factory are declared in this namespace itself).
using contracts::SandboxBackend;
using contracts::WorkspacePolicy;

}  // namespace quor_skill::workspace
