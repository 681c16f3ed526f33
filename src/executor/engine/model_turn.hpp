// One model turn under the run's remaining budget, with its reply checked.
//
// The model runtime receives the run's conversation as it stands and the
// run's tool list (owned copies of the admitted schemas in their order, made
// once per run), both as shared immutable lists that the run's later
// messages never reach, the turn's budget and the turn's ModelCallOwnership,
// which is revoked when the executor gives up on the call. Any ordinary failure of the runtime becomes
// TerminalFailure(MODEL_ERROR, "model_failed", "The model adapter failed.",
// retryable) with the runtime's error attached as its cause only; a spent
// budget becomes DeadlineExpired "run_timeout"; the caller's token leaves as
// RunCancelled; the host's task cancellation passes through unchanged.
//
//   validate_model_text(reply.text, request.limits.max_output_bytes);  // or TerminalFailure
//   JsonList tools = schema_values(state.schemas_by_id);  // once, at admission
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/json_list.hpp"

namespace quor_skill::executor::engine {

// One turn of `model`: hands it `messages` and `tools` as they stand (shared,
// not copied) and the budget, calls `complete()` and awaits it as a
// model-owned child under a fresh reading of the remaining budget. Then checks the deadline (a reply after it
// is "run_timeout", also with the token set), the token (RunCancelled, not
// scheduled) and the text. Returns the reply unchanged. The arguments are
// read, never changed, and must outlive the turn.
asio::awaitable<contracts::ModelReplyData> complete_model_turn(
    std::shared_ptr<contracts::ModelRuntimeProtocol> model, const JsonList& messages, const JsonList& tools,
    double started_monotonic, const contracts::SkillRunRequestData& request,
    std::shared_ptr<contracts::CancellationTokenProtocol> token);

// Checks a reply's text: an absent text passes; text that is not strict UTF-8
// (encoded surrogates included) fails with "The model adapter returned
// invalid response text."; more than `max_output_bytes` bytes fail with "The
// model output exceeds its byte budget." and details {"limit_bytes":
// max_output_bytes}. Both are TerminalFailure(MODEL_ERROR) with code
// "model_failed", not retryable.
void validate_model_text(const std::optional<std::string>& text, long long max_output_bytes);

// The model-visible tool list of a run: a copy of every schema of
// `schemas_by_id` (a JSON object of owned schemas, as admission keeps
// them), in its order; empty for no capabilities. Admission makes it once;
// every turn of the run shares it.
JsonList schema_values(const Json& schemas_by_id);

}  // namespace quor_skill::executor::engine
