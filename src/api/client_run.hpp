// The steps of one client run, each usable on its own: the pre-flight
// composition (load the skill, build the tool and model runtimes), the
// failure result, the stream-contract checks, the event delivery and the
// relay of an executor stream under the contract.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "quor_skill/api/client.hpp"

namespace quor_skill::api::detail {

using executor::contracts::ModelRuntimeProtocol;
using executor::contracts::SkillError;
using executor::contracts::TerminalStatus;
using executor::contracts::ToolRuntimeProtocol;

// The skill document of the request through the configured provider (a new
// LocalSkillProvider when none). Provider failures become SkillLoadError
// (logged with the raw code); a null document gives loader code
// "invalid_document" and another ref "invalid_ref" (both logged, no
// exception record). Task cancellation passes through unlogged.
asio::awaitable<std::shared_ptr<const loader::SkillDocumentData>> load_skill(const PublicDependencies& dependencies,
                                                                             const PublicRunRequest& request);

// The run's composite tool runtime: the injected workspace runtime, or one
// over a new SandboxedWorkspaceRuntime when a backend is given, bound to the
// document, then the caller tools. Throws TypeError "The workspace runtime
// must support bind_skill()." and WorkspaceUnavailableError.
std::shared_ptr<ToolRuntimeProtocol> build_tools(const PublicDependencies& dependencies,
                                                 const PublicRunRequest& request,
                                                 const std::shared_ptr<const loader::SkillDocumentData>& document);

// The injected model runtime, or a new QuorLMModelRuntime over an
// OpenAILMInvoker for "openai/<name>" with the key from OPENAI_API_KEY.
// Throws MissingModelError, UnsupportedModelProviderError, and
// std::invalid_argument for an id without "/".
std::shared_ptr<ModelRuntimeProtocol> build_model(const PublicDependencies& dependencies,
                                                  const PublicRunRequest& request);

// The result of a failed pre-flight: no output, no receipts, evidence
// {"skill_ref", request.skill_ref()}, no usage, the elapsed time since
// `started_monotonic`.
SkillRunResult preflight_result(const PublicRunRequest& request, TerminalStatus status, double started_monotonic,
                                std::optional<SkillError> error);

// Hands one item to the consumer of `out`.
asio::awaitable<void> yield_item(RunStream::Yield& out, RunItem item);

// The stream contract, item by item. Returns the updated (terminal seen,
// result seen); throws std::runtime_error or AssertionError on a breach.
std::pair<bool, bool> validate_run_item(const RunItem& item, bool terminal_seen, bool result_seen);

// Throws AssertionError "Executor emitted an invalid terminal type/status
// pair." unless the event's type and its result's status are a legal pair.
void validate_terminal(const SkillRunEvent& event);

// The held result when both are present and the terminal event carries its
// wire form; std::runtime_error or AssertionError otherwise.
SkillRunResult validated_result(std::optional<SkillRunEvent> terminal_event, std::optional<SkillRunResult> result);

// Delivers one event's wire form to the sink within max(started +
// timeout_seconds - now, 0.001) seconds. Ordinary errors and the bound are
// swallowed without a log; task cancellation propagates.
asio::awaitable<void> observe(std::shared_ptr<const EventSink::Shape> sink, const SkillRunEvent& event,
                              double started_monotonic, double timeout_seconds);

// Passes the items of `inner` on to `out` under the stream contract (each
// event after its sink delivery; the result last, once `inner` has ended),
// closing `inner` on every way out before anything else happens.
asio::awaitable<void> relay(RunStream inner, RunStream::Yield& out, std::shared_ptr<const EventSink::Shape> sink,
                            double started_monotonic, double timeout_seconds);

// A stream over `relay`, for tests of the contract with scripted streams.
RunStream relay_stream(RunStream inner, std::shared_ptr<const EventSink::Shape> sink, double started_monotonic,
                       double timeout_seconds);

}  // namespace quor_skill::api::detail
