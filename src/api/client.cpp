/*
 * Runs one skill request as a stream: it loads the skill document, builds the tool and model
 * runtimes, then passes the executor's items through the relay. The document has to come first,
 * because the tools are bound to it and the executor request takes its ref from it. A
 * std::exception in these steps becomes a short stream of start event, error event and result,
 * except that a missing model or a cancellation leaves as an exception. One monotonic start time
 * sets the sink's deadline on both paths.
 */
#include "quor_skill/api/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "api/client_run.hpp"
#include "api/preflight.hpp"
#include "api/request_wire.hpp"
#include "api/tool_runtimes.hpp"
#include "quor_skill/adapters/quorlm.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/inference/openai_lm_invoker.hpp"
#include "quor_skill/loader/local.hpp"
#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/logging.hpp"
#include "support/text.hpp"
#include "support/timeout.hpp"
#include "support/worker.hpp"
#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "quor_skill/workspace/tool_runtime.hpp"

namespace quor_skill::api {
namespace detail {
namespace {

using executor::contracts::EventMetadata;
using executor::contracts::EvidenceData;
using executor::contracts::SkillRunRequestData;

constexpr const char* LOGGER_NAME = "quor_skill.api";
constexpr const char* NO_BIND_SKILL = "The workspace runtime must support bind_skill().";
constexpr std::string_view WORKSPACE_PREFIX = "workspace.";
constexpr const char* OPEN_AI_PROVIDER = "openai";
constexpr const char* API_KEY_VARIABLE = "OPENAI_API_KEY";
constexpr const char* UNSUPPORTED_PROVIDER =
    "The default QuorLM model runtime supports only openai/... model IDs; inject a model runtime for ";
constexpr const char* MODEL_ID_NOT_SPLIT = "not enough values to unpack (expected 2, got 1)";

const std::shared_ptr<spdlog::logger>& api_logger() {
  static const auto logger = module_logger(LOGGER_NAME);
  return logger;
}

// The `code` of the error kinds that carry one, else "provider_error".
std::string raw_code(const std::exception_ptr& error) {
  // Rethrowing recovers the concrete type behind the pointer. The last handler also ends the
  // exception here, so that an unknown kind yields the fallback code instead of escaping.
  try {
    std::rethrow_exception(error);
  } catch (const loader::LoadError& e) {
    return e.code();
  } catch (const SkillLoadError& e) {
    return e.code();
  } catch (const workspace::contracts::WorkspaceError& e) {
    return e.code;
  } catch (const workspace::WorkspaceExecutionError& e) {
    return e.code;
  } catch (...) {
    return std::string(PROVIDER_ERROR);
  }
}

// The converted provider failure: logged with its raw code and thrown as a
// SkillLoadError caused by it.
[[noreturn]] void throw_load_failure(const std::exception_ptr& error, const std::string& ref) {
  // Codes are mapped in two steps: the raw code gives the loader code, and the public code is
  // derived from the loader code. The raw code itself goes to the log.
  const std::string raw = raw_code(error);
  const std::string loader_code = loader_error_code(raw);
  std::optional<long long> line;
  std::optional<long long> column;
  try {
    std::rethrow_exception(error);
  } catch (const loader::LoadError& e) {
    line = e.line();
    column = e.column();
  } catch (...) {
  }
  log_with_exception(api_logger(), spdlog::level::err, error, "Skill provider failed for ref {} with loader code {}",
                     ref, quoted(raw));
  SkillLoadError converted(
      {.code = public_skill_error_code(loader_code), .loader_code = loader_code, .line = line, .column = column});
  converted.set_cause(error);
  throw converted;
}

// The three-item stream of a failed pre-flight.
asio::awaitable<void> failure_stream(RunStream::Yield& out, std::shared_ptr<const EventSink::Shape> sink,
                                     const PublicRunRequest& request, const EventMetadata& metadata,
                                     double started, const std::exception_ptr& error) {
  // One result serves twice: its wire form goes into the error event and the object itself is
  // yielded last, so both carry the same status, error and elapsed time.
  PreflightFailure failure = preflight_failure(error);
  SkillRunResult result = preflight_result(request, failure.status, started, std::move(failure.error));
  SkillRunEvent run_started{.request_id = request.request_id(),
                            .sequence = 1,
                            .type = std::string(EVENT_TYPE_RUN_STARTED),
                            .terminal = false,
                            .value = Json{{"model_id", request.model_id()}},
                            .timestamp = wall_seconds(),
                            .metadata = metadata};
  SkillRunEvent error_event{.request_id = request.request_id(),
                            .sequence = 2,
                            .type = std::string(EVENT_TYPE_ERROR),
                            .terminal = true,
                            .value = Json{{"result", result.to_wire()}},
                            .timestamp = wall_seconds(),
                            .metadata = metadata};
  // Checked before the first event goes out, so a status that does not fit the error type throws
  // without leaving half a stream behind.
  validate_terminal(error_event);
  // The sink gets each event before the consumer does, and has to, because the yield below moves
  // the event away.
  if (sink) {
    auto delivery = observe(sink, run_started, started, request.limits().timeout_seconds);
    co_await std::move(delivery);
  }
  auto first = yield_item(out, RunItem(std::move(run_started)));
  co_await std::move(first);
  if (sink) {
    auto delivery = observe(sink, error_event, started, request.limits().timeout_seconds);
    co_await std::move(delivery);
  }
  auto second = yield_item(out, RunItem(std::move(error_event)));
  co_await std::move(second);
  auto third = yield_item(out, RunItem(std::move(result)));
  co_await std::move(third);
}

// The built-in workspace tools over a new sandboxed runtime of the caller's
// backend, with the request's policy as the composition ceiling.
std::shared_ptr<ToolRuntimeProtocol> workspace_tool_runtime(std::shared_ptr<workspace::contracts::SandboxBackend> backend,
                                                            const workspace::contracts::WorkspacePolicy& policy) {
  auto execution = std::make_shared<workspace::SandboxedWorkspaceRuntime>(
      std::move(backend), workspace::SandboxedWorkspaceRuntime::Options{.policy = policy});
  return std::make_shared<workspace::WorkspaceToolRuntime>(std::move(execution));
}

}  // namespace

// Returns a document that is not null and has the requested ref. A std::exception from the
// provider comes out as a SkillLoadError, unless it is a cancellation.
asio::awaitable<std::shared_ptr<const loader::SkillDocumentData>> load_skill(const PublicDependencies& dependencies,
                                                                             const PublicRunRequest& request) {
  const loader::SkillLocatorData locator{.source = request.skill_source(), .ref = request.skill_ref()};
  const auto state = co_await asio::this_coro::cancellation_state;
  std::shared_ptr<const loader::SkillDocumentData> document;
  std::exception_ptr failure;
  try {
    const loader::LoadLimits limits{};
    if (const auto* sync = std::get_if<std::shared_ptr<SyncSkillProvider>>(&dependencies.provider); sync && *sync) {
      // A synchronous provider runs directly on the coroutine's thread, which is held until load()
      // returns.
      document = (*sync)->load(locator, limits);
    } else {
      // A null pointer in either variant alternative also ends up here, and the local provider
      // takes its place.
      std::shared_ptr<AsyncSkillProvider> provider;
      if (const auto* given = std::get_if<std::shared_ptr<AsyncSkillProvider>>(&dependencies.provider)) provider = *given;
      if (!provider) provider = std::make_shared<loader::LocalSkillProvider>();
      auto loading = provider->load(locator, limits);
      document = co_await std::move(loading);
    }
  } catch (const std::exception& error) {
    // Cancellation must pass unchanged; converted to a SkillLoadError, it would be reported by
    // run() as a failed pre-flight.
    if (is_cancellation(error, state.cancelled())) throw;
    failure = std::current_exception();
  }
  if (failure) throw_load_failure(failure, locator.ref);
  if (!document) {
    api_logger()->error("Skill provider returned an invalid document type for ref {}", locator.ref);
    throw SkillLoadError({.code = "skill_invalid", .loader_code = "invalid_document"});
  }
  // The refs have to be equal as text, so a provider that answers "./demo" with "demo" is refused.
  // Later steps can therefore use either one.
  if (document->ref != locator.ref) {
    api_logger()->error("Skill provider returned ref {} for requested ref {}", document->ref, locator.ref);
    throw SkillLoadError({.code = "skill_invalid", .loader_code = "invalid_ref"});
  }
  co_return document;
}

// Combines the workspace tools with the caller's tools. An injected workspace runtime takes
// precedence over a backend, which is then ignored. The document must not be null, as its ref is
// read at the end.
std::shared_ptr<ToolRuntimeProtocol> build_tools(const PublicDependencies& dependencies,
                                                 const PublicRunRequest& request,
                                                 const std::shared_ptr<const loader::SkillDocumentData>& document) {
  std::shared_ptr<ToolRuntimeProtocol> workspace_runtime = dependencies.workspace_runtime;
  if (!workspace_runtime && dependencies.backend) {
    workspace_runtime = workspace_tool_runtime(dependencies.backend, request.workspace_policy());
  }
  if (workspace_runtime) {
    // Binding goes through a separate interface, so a runtime that implements the tool protocol
    // but not SkillBindable is rejected with a TypeError.
    auto* bindable = dynamic_cast<workspace::SkillBindable*>(workspace_runtime.get());
    if (!bindable) throw TypeError(NO_BIND_SKILL);
    bindable->bind_skill(document);
  } else {
    // With no workspace at hand, an allowed ID such as "workspace.read" fails here. The prefix
    // includes the dot, so "workspaces" is not caught by this test.
    for (const std::string& id : request.allowed_tools()) {
      if (id.starts_with(WORKSPACE_PREFIX)) throw WorkspaceUnavailableError();
    }
  }
  return std::make_shared<CompositeToolRuntime>(std::move(workspace_runtime), dependencies.caller_tools,
                                                document->ref);
}

std::shared_ptr<ModelRuntimeProtocol> build_model(const PublicDependencies& dependencies,
                                                  const PublicRunRequest& request) {
  // An injected model is returned before the key and the model ID are looked at, so neither the
  // environment nor the ID's prefix matters to this function then.
  if (dependencies.model) return dependencies.model;
  const char* key = std::getenv(API_KEY_VARIABLE);
  if (key == nullptr || *key == '\0') throw MissingModelError();
  const std::string& model_id = request.model_id();
  // Splits at the first slash: "openai/a/b" gives the provider "openai" and the model name "a/b".
  const std::size_t slash = model_id.find('/');
  if (slash == std::string::npos) throw std::invalid_argument(MODEL_ID_NOT_SPLIT);
  if (model_id.compare(0, slash, OPEN_AI_PROVIDER) != 0 || slash != std::string_view(OPEN_AI_PROVIDER).size()) {
    throw UnsupportedModelProviderError(UNSUPPORTED_PROVIDER + quoted(model_id) + ".");
  }
  inference::OpenAIOptions options;
  options.api_key = key;
  std::shared_ptr<inference::BaseLMInvoker> invoker =
      std::make_shared<inference::OpenAILMInvoker>(model_id.substr(slash + 1), std::move(options));
  return std::make_shared<adapters::quorlm::QuorLMModelRuntime>(std::move(invoker));
}

// Describes a run that ended before the executor started, hence the zero counts and absent output.
// The start time must come from monotonic_seconds(): a start of 10.0 read at 10.25 gives 250.0 ms.
SkillRunResult preflight_result(const PublicRunRequest& request, TerminalStatus status, double started_monotonic,
                                std::optional<SkillError> error) {
  return SkillRunResult{.request_id = request.request_id(),
                        .status = status,
                        .output_text = std::nullopt,
                        .evidence = {EvidenceData{"skill_ref", request.skill_ref()}},
                        .turns_used = 0,
                        .tool_calls_made = 0,
                        .elapsed_ms = (monotonic_seconds() - started_monotonic) * 1000.0,
                        .error = std::move(error)};
}

}  // namespace detail

QuorSkillClient::QuorSkillClient(PublicDependencies dependencies) : dependencies_(std::move(dependencies)) {}

// The body holds its own copies of the dependencies, request and token, so it does not rely on the
// client outliving the stream. The captures live in the closure, not in the coroutine frame, so
// the closure must stay alive until the coroutine has finished.
RunStream QuorSkillClient::run(PublicRunRequest request,
                               std::shared_ptr<executor::contracts::CancellationTokenProtocol> cancellation_token) const {
  auto body = [dependencies = dependencies_, request = std::move(request),
               token = std::move(cancellation_token)](RunStream::Yield& out) -> asio::awaitable<void> {
    const double started = monotonic_seconds();
    const executor::contracts::EventMetadata metadata{request.correlation_id(), request.caller_kind(),
                                                      request.skill_ref()};
    const std::shared_ptr<const EventSink::Shape> sink =
        dependencies.event_sink ? dependencies.event_sink->shared() : nullptr;
    const auto state = co_await asio::this_coro::cancellation_state;

    std::shared_ptr<const loader::SkillDocumentData> document;
    std::shared_ptr<detail::ToolRuntimeProtocol> tools;
    std::shared_ptr<detail::ModelRuntimeProtocol> model;
    std::exception_ptr preflight_error;
    try {
      auto loading = detail::load_skill(dependencies, request);
      document = co_await std::move(loading);
      tools = detail::build_tools(dependencies, request, document);
      model = detail::build_model(dependencies, request);
      // The returned schemas are dropped. The call is made so that an exception over the allowed
      // tools counts as a pre-flight failure and not as one inside the executor.
      tools->schemas(request.allowed_tools());
    } catch (const MissingModelError&) {
      // A missing model ends the stream with this exception, with no event or result sent before
      // it.
      throw;
    } catch (const std::exception& error) {
      if (is_cancellation(error, state.cancelled())) throw;
      preflight_error = std::current_exception();
    }
    // co_await is not allowed inside a handler, so the failure is kept and streamed from here.
    if (preflight_error) {
      auto failing = detail::failure_stream(out, sink, request, metadata, started, preflight_error);
      co_await std::move(failing);
      co_return;
    }

    // Non-empty instructions in the request replace the document's; the two are not joined.
    executor::contracts::SkillRunRequestData executor_request{
        .request_id = request.request_id(),
        .query = request.query(),
        .skill_ref = document->ref,
        .allowed_tools = request.allowed_tools(),
        .instructions = request.instructions().empty() ? document->instructions : request.instructions(),
        .model_id = request.model_id(),
        .limits = request.limits(),
        .metadata = executor::contracts::EventMetadata{request.correlation_id(), request.caller_kind(), document->ref},
        .workspace_policy = detail::workspace_policy_wire(request.workspace_policy()),
    };
    // The executor stays in this frame until relay() has finished, so it is alive for as long as
    // its stream is read.
    const executor::engine::SkillExecutor executor(std::move(model), std::move(tools));
    RunStream inner = executor.run(std::move(executor_request), token);
    auto relaying = detail::relay(std::move(inner), out, sink, started, request.limits().timeout_seconds);
    co_await std::move(relaying);
  };
  return RunStream::create(std::move(body));
}

}  // namespace quor_skill::api
