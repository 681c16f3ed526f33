// quor_skill/executor.hpp
//
// The bounded asynchronous Skill executor: the provider-neutral model/tool
// loop and the contracts it runs on, gathered in one namespace so that a host
// reaches the executor and its records from one place.
//
//   #include "quor_skill/executor.hpp"
//   using namespace quor_skill::executor;
//   SkillRunRequestData request{.request_id = "run-1", .query = "hi",
//                               .skill_ref = "demo", .allowed_tools = {}};
//   RunLimits limits = request.limits;  // 8 turns, 16 calls, 120 s, ...
//   SkillExecutor executor(model_runtime, tool_runtime);
//   RunStream stream = executor.run(request);  // events, then one result
//
// The event and the result are exported only under their second names
// `SkillEventData` and `SkillRunResultData`. `ModelCallOwnership`,
// `owns_call_time`, `as_cancellation_token`, the `to_text` and
// `terminal_status_from_text` lookups and `contracts::detail` stay in
// `quor_skill::executor::contracts`.
#pragma once

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/executor/engine.hpp"

namespace quor_skill::executor {

using contracts::CancellationTokenProtocol;
using contracts::CancellationTokenView;
using contracts::EventMetadata;
using contracts::EvidenceData;
using contracts::ModelRuntimeProtocol;
using contracts::ModelReplyData;
using contracts::RunLimits;
using contracts::SkillError;
using contracts::SkillRunRequestData;
using contracts::SkillRunResultData;
using contracts::TerminalStatus;
using engine::RunItem;
using engine::RunStream;
using engine::SkillExecutor;
using contracts::ToolCallData;
using contracts::ToolContext;
using contracts::ToolRuntimeProtocol;
using contracts::ToolReceiptData;
using contracts::SkillEventData;

}  // namespace quor_skill::executor
