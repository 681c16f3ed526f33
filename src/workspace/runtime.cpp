/*
 * Builds the workspace runtime around one shared state object and passes the file, command and
 * cleanup coroutines on to it. The constructors settle where the backend and the primitive pair
 * come from, and primitives can be produced later, on first request. Each forwarding coroutine
 * holds its own reference to the state, so work in progress does not depend on the runtime object
 * staying alive. Separate checks compare a policy with the optional composition policy and turn
 * the time left in a call into a budget for one operation.
 */
#include "quor_skill/workspace/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "support/clock.hpp"
#include "quor_skill/support/logging.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {

namespace {

constexpr const char* NOT_READY = "workspace_not_ready";
constexpr const char* PRIMITIVES_BY_HALF = "Workspace primitives must be supplied as a pair.";
constexpr const char* POLICY_DENIED = "workspace_policy_denied";
constexpr const char* ABOVE_CEILING = "Workspace policy exceeds composition bounds.";
constexpr const char* COMMAND_TIMEOUT = "workspace_command_timeout";
constexpr const char* OPERATION_TIMED_OUT = "The workspace operation timed out.";
constexpr const char* UNAVAILABLE = "workspace_unavailable";
constexpr const char* NOT_PREPARED = "The workspace has not been prepared.";

}  // namespace

WorkspaceExecutionError::WorkspaceExecutionError(std::string code_, std::string message_)
    : code(std::move(code_)), message(std::move(message_)) {}

// Computed afresh on each call, so the value shrinks as the call proceeds. With a timeout of 30
// and a start at 100, it gives 18 at 112 and 0 at 135, never a negative number.
double detail::CallScope::remaining() const noexcept {
  const double left = remaining_timeout - (monotonic_seconds() - started);
  return left >= 0.0 ? left : 0.0;
}

const std::shared_ptr<spdlog::logger>& detail::runtime_logger() {
  static const std::shared_ptr<spdlog::logger> logger = module_logger("quor_skill.workspace.runtime");
  return logger;
}

PrimitivePair detail::RuntimeState::primitives() {
  // One missing half is enough to call the factory, and both halves are then replaced, so a stored
  // half is not mixed with a new one. Later calls reuse the stored pair.
  if (!write_primitive || !command_primitive) {
    // Both items are taken out before either is stored, so a failing factory
    // leaves the fields as they were.
    PrimitivePair produced = primitive_factory();
    write_primitive = std::move(produced.first);
    command_primitive = std::move(produced.second);
  }
  return {write_primitive, command_primitive};
}

// The caller gets its own shared reference, so the session object outlives a reset of the field
// while the caller still uses it.
std::shared_ptr<detail::Session> detail::RuntimeState::require_session() const {
  if (!session) throw WorkspaceExecutionError(UNAVAILABLE, NOT_PREPARED);
  return session;
}

SandboxedWorkspaceRuntime::SandboxedWorkspaceRuntime(std::shared_ptr<SandboxBackend> backend, Options options)
    : SandboxedWorkspaceRuntime(BackendFactory{}, std::move(backend), std::move(options)) {}

SandboxedWorkspaceRuntime::SandboxedWorkspaceRuntime(BackendFactory backend_factory, Options options)
    : SandboxedWorkspaceRuntime(std::move(backend_factory), nullptr, std::move(options)) {}

SandboxedWorkspaceRuntime::SandboxedWorkspaceRuntime(BackendFactory backend_factory,
                                                     std::shared_ptr<SandboxBackend> backend, Options options) {
  // Only presence is compared: both or neither passes, and neither leaves the pair to the
  // primitive factory.
  if (static_cast<bool>(options.write_primitive) != static_cast<bool>(options.command_primitive)) {
    throw contracts::WorkspaceError(NOT_READY, PRIMITIVES_BY_HALF);
  }
  state_ = std::make_shared<detail::RuntimeState>();
  if (backend_factory) {
    state_->backend_factory = std::move(backend_factory);
  } else {
    // The state takes its copy before the lambda's capture moves the pointer away; in the reverse
    // order the field would be null. Every call of this factory returns the same backend.
    state_->backend = backend;
    state_->backend_factory = [backend = std::move(backend)] { return backend; };
  }
  state_->composition_policy = std::move(options.policy);
  state_->write_primitive = std::move(options.write_primitive);
  state_->command_primitive = std::move(options.command_primitive);
  state_->primitive_factory = std::move(options.primitive_factory);
}

SandboxedWorkspaceRuntime::~SandboxedWorkspaceRuntime() = default;

const std::optional<WorkspacePolicy>& SandboxedWorkspaceRuntime::policy() const noexcept {
  return state_->composition_policy;
}

std::optional<std::string> SandboxedWorkspaceRuntime::backend_name() const {
  // A runtime built from a backend factory starts without a backend, so it has no name to report
  // until the state holds one.
  if (!state_->backend) return std::nullopt;
  return state_->backend->backend_name();
}

RunOwner SandboxedWorkspaceRuntime::owner(RunOwner owner) const { return state_->owner(std::move(owner)); }

PrimitivePair SandboxedWorkspaceRuntime::primitives() { return state_->primitives(); }

// Without a composition policy any policy passes. Limits equal to the ceiling are accepted, so
// with a ceiling of 100 files, 100 passes and 101 throws. Each environment name must appear
// exactly in the ceiling's list.
void SandboxedWorkspaceRuntime::check_policy_ceiling(const WorkspacePolicy& policy) const {
  const auto& ceiling = state_->composition_policy;
  if (!ceiling) return;
  const std::set<std::string> allowed(ceiling->environment_allowlist().begin(),
                                      ceiling->environment_allowlist().end());
  const bool names_allowed =
      std::all_of(policy.environment_allowlist().begin(), policy.environment_allowlist().end(),
                  [&](const std::string& name) { return allowed.count(name) != 0; });
  if (policy.max_files() > ceiling->max_files() || policy.max_total_bytes() > ceiling->max_total_bytes() ||
      policy.max_file_bytes() > ceiling->max_file_bytes() ||
      policy.command_timeout_seconds().as_double() > ceiling->command_timeout_seconds().as_double() ||
      policy.max_command_output_bytes() > ceiling->max_command_output_bytes() || !names_allowed) {
    throw WorkspaceExecutionError(POLICY_DENIED, ABOVE_CEILING);
  }
}

double SandboxedWorkspaceRuntime::timeout(const detail::CallScope& scope) {
  const double policy_timeout = scope.policy.command_timeout_seconds().as_double();
  const double remaining = scope.remaining();
  const double budget = remaining < policy_timeout ? remaining : policy_timeout;
  // The smaller limit wins: 18 seconds left under a 60 second policy gives 18. The negated test
  // also catches NaN, which a plain comparison with zero would let through, and a spent call
  // throws here instead of starting with no time.
  if (!(budget > 0.0) || !std::isfinite(budget)) throw WorkspaceExecutionError(COMMAND_TIMEOUT, OPERATION_TIMED_OUT);
  return budget;
}

std::shared_ptr<detail::Session> SandboxedWorkspaceRuntime::require_session() const {
  return state_->require_session();
}

asio::awaitable<Json> SandboxedWorkspaceRuntime::list_files(Json raw_path, detail::CallScope scope) {
  // This copy lives in the coroutine frame and keeps the state alive across suspension, even if
  // the runtime is destroyed meanwhile. The body first runs when awaited, so the runtime must
  // still exist at that point. Declared before the operation, the copy is also released after it.
  const auto state = state_;
  auto operation = state->list_files(std::move(raw_path), std::move(scope));
  co_return co_await std::move(operation);
}

asio::awaitable<Json> SandboxedWorkspaceRuntime::read_file(Json raw_path, detail::CallScope scope) {
  const auto state = state_;
  auto operation = state->read_file(std::move(raw_path), std::move(scope));
  co_return co_await std::move(operation);
}

asio::awaitable<Json> SandboxedWorkspaceRuntime::write_file(Json raw_path, Json raw_content, detail::CallScope scope) {
  const auto state = state_;
  auto operation = state->write_file(std::move(raw_path), std::move(raw_content), std::move(scope));
  co_return co_await std::move(operation);
}

asio::awaitable<Json> SandboxedWorkspaceRuntime::execute_command(Json arguments, detail::CallScope scope) {
  const auto state = state_;
  auto operation = state->execute_command(std::move(arguments), std::move(scope));
  co_return co_await std::move(operation);
}

// Takes a request id and owner instead of a call scope, so no call timeout is passed on. Errors
// from the state's cleanup reach the awaiting caller.
asio::awaitable<void> SandboxedWorkspaceRuntime::cleanup(std::string request_id, RunOwner owner) {
  const auto state = state_;
  auto operation = state->cleanup(std::move(request_id), std::move(owner));
  co_await std::move(operation);
}

}  // namespace quor_skill::workspace
