// One admitted tool call under the run's remaining budget, and the failure
// receipt a dispatched call gets when it ends without a valid receipt.
//
// `execute_tool` turns any ordinary failure of the tool runtime (an
// `execute()` that throws, a handler that throws, an empty awaitable) into
// the fixed failed receipt "tool_failed" / "The capability handler failed.",
// so that a failing handler does not end the run by itself. A spent budget
// leaves as DeadlineExpired and the caller's token as RunCancelled; the
// host's task cancellation passes through unchanged.
//
//   ToolReceiptData receipt = failure_receipt(call, request, descriptor,
//                                             SkillError{"tool_failed", "...", true});
//   receipt.provenance;  // {"skill_ref", "source_kind", "source_id", "workspace_id": null, "sandbox_backend": null}
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"

namespace quor_skill::executor::engine {

// Runs `call` through `tools` as a child under a fresh reading of the
// remaining budget, raced against the context's token view. Returns whatever
// receipt the runtime gave (the caller validates it), or the failure receipt
// for `descriptor` with tool_failed_error() when the runtime failed in any
// ordinary way. Throws DeadlineExpired "run_timeout" when the budget ran out,
// or when the deadline has passed once the receipt is in hand; RunCancelled
// when the token was set or fired; the host's task cancellation unchanged.
// `request` must outlive the call. `token`, when given, is the token that
// the context's view wraps: the race then asks it directly, which is what the
// view's own `wait()` would forward to, one coroutine frame fewer.
asio::awaitable<contracts::ToolReceiptData> execute_tool(
    std::shared_ptr<contracts::ToolRuntimeProtocol> tools, contracts::ToolCallData call, double started_monotonic,
    const contracts::SkillRunRequestData& request, contracts::ToolContext context, const Json* descriptor,
    std::shared_ptr<contracts::CancellationTokenProtocol> token = nullptr);

// The descriptor's source kind when it is one of the four known kinds
// (exactly, no case folding), "caller" otherwise. `source` is the
// descriptor's "source" member or any other value.
std::string safe_source_kind(const Json& source);

// The source's "id" when it is a non-empty string, `fallback` otherwise.
std::string safe_source_id(const Json& source, const std::string& fallback);

// The failed receipt of a dispatched call: the call's identity and the
// request's id, success false, no output, `error` unchanged, duration 0.0, not
// truncated, and provenance {"skill_ref": the request's skill ref,
// "source_kind", "source_id" (falling back to the call's capability id),
// "workspace_id": null, "sandbox_backend": null}. `descriptor` may be null or
// any value; only an object with an object "source" tells anything.
contracts::ToolReceiptData failure_receipt(const contracts::ToolCallData& call,
                                           const contracts::SkillRunRequestData& request, const Json* descriptor,
                                           contracts::SkillError error);

// The error of a failed tool handler: "tool_failed", "The capability handler
// failed.", retryable.
contracts::SkillError tool_failed_error();

}  // namespace quor_skill::executor::engine
