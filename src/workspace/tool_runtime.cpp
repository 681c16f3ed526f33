/*
 * Turns a tool call into a workspace operation and its result into a receipt. `execute` checks the
 * context, has the execution runtime prepare the session, passes the call to `dispatch` by
 * capability ID, and converts failures into error receipts; only cancellation is rethrown from its
 * handler. A skill document must be bound, at construction or through `bind_skill`, before a call
 * can succeed. Descriptor lookups read a shared built-in table and need neither a skill nor a
 * session.
 */
#include "quor_skill/workspace/tool_runtime.hpp"

#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>

#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/logging.hpp"
#include "workspace/descriptors.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {
namespace {

using executor::contracts::SkillError;

constexpr std::string_view POLICY_DENIED = "workspace_policy_denied";
constexpr std::string_view CONTEXT_INVALID = "Workspace tool context is invalid.";
constexpr std::string_view COMMAND_TIMEOUT = "workspace_command_timeout";
constexpr std::string_view TIMED_OUT = "The workspace operation timed out.";
constexpr std::string_view NOT_READY = "workspace_not_ready";
constexpr std::string_view NO_SKILL = "No Skill document is bound to the runtime.";
constexpr std::string_view CAPABILITY_INVALID = "capability_input_invalid";
constexpr std::string_view UNSUPPORTED = "Unsupported workspace tool arguments.";
constexpr std::string_view BUSY = "workspace_busy";
constexpr std::string_view BOUND_ELSEWHERE = "The workspace is already bound to another run.";
constexpr std::string_view OPERATION_FAILED = "workspace_operation_failed";
constexpr std::string_view FAILED = "The workspace operation failed.";
constexpr std::string_view UNBOUND_SKILL_REF = "quor-skill";

[[noreturn]] void fail(std::string_view code, std::string_view message) {
  throw WorkspaceExecutionError(std::string(code), std::string(message));
}

// Only the timeout code is marked retryable; all other codes passed through here, including busy
// and denied, are not.
SkillError workspace_failure(const std::string& code, const std::string& message) {
  return SkillError{.code = code, .message = message, .retryable = code == COMMAND_TIMEOUT};
}

// An absent argument is null; checking values belongs to the operations.
Json argument(const Json& arguments, const char* key) {
  // Arguments that are not an object behave as if every key were absent, so the operation receives
  // null and decides what to do with it.
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? Json(nullptr) : *it;
}

bool output_truncated(const Json& output) {
  if (!output.is_object()) return false;
  // Commands can report truncation per stream, so one truthy flag among the three is enough.
  // Absent keys and false values don't count, and output that isn't an object is never truncated.
  for (const char* key : {"truncated", "stdout_truncated", "stderr_truncated"}) {
    if (auto it = output.find(key); it != output.end() && json_truthy(*it)) return true;
  }
  return false;
}

}  // namespace

WorkspaceToolRuntime::WorkspaceToolRuntime(std::shared_ptr<SandboxedWorkspaceRuntime> execution,
                                           std::shared_ptr<const loader::SkillDocumentData> skill)
    : execution_(std::move(execution)), skill_(std::move(skill)) {}

// An unknown ID gives no value and is not an error.
std::optional<Json> WorkspaceToolRuntime::capability(const std::string& capability_id) {
  const Json& all = detail::builtin_descriptors();
  auto it = all.find(capability_id);
  if (it == all.end()) return std::nullopt;
  return *it;  // a Json copy shares nothing with the stored descriptor
}

// Projects the descriptors of the allowed IDs down to five fields, keyed by ID. IDs without a
// descriptor are skipped silently, so the result can hold fewer entries than were asked for.
Json WorkspaceToolRuntime::schemas(const std::set<std::string>& allowed) {
  const Json& all = detail::builtin_descriptors();
  Json out = Json::object();
  for (const auto& id : allowed) {
    auto it = all.find(id);
    if (it == all.end()) continue;
    Json projection = Json::object();
    for (const char* key : {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
      // `at` throws on a missing key, so a descriptor added to the table must carry all five
      // fields.
      projection[key] = it->at(key);
    }
    out[id] = std::move(projection);
  }
  return out;
}

// The call isn't examined: reads and writes alike report no identity.
std::optional<std::string> WorkspaceToolRuntime::idempotency_identity(const ToolCallData&) { return std::nullopt; }

void WorkspaceToolRuntime::bind_skill(std::shared_ptr<const loader::SkillDocumentData> skill) {
  // Binding the same object again is harmless, but the comparison is by pointer, so an equal copy
  // is refused. Null is refused too once a skill is bound, which means a binding can't be undone
  // or replaced.
  if (skill_ && skill_.get() != skill.get()) fail(BUSY, BOUND_ELSEWHERE);
  skill_ = std::move(skill);
}

// Hands out a shared reference, so the document outlives the awaits of the call that asked for it.
std::shared_ptr<const loader::SkillDocumentData> WorkspaceToolRuntime::require_skill() const {
  if (!skill_) fail(NOT_READY, NO_SKILL);
  return skill_;
}

asio::awaitable<void> WorkspaceToolRuntime::cleanup(std::string request_id, executor::contracts::RunOwner run_owner) {
  // The local copy keeps the execution runtime alive until the cleanup finishes, even if this
  // object goes away first.
  auto execution = execution_;
  auto op = execution->cleanup(std::move(request_id), std::move(run_owner));
  co_await std::move(op);
}

// Takes the call and scope by reference, and an awaitable doesn't start until it is awaited, so
// both must live until the operation ends. `execute` ensures this by keeping them in its own
// frame.
asio::awaitable<Json> WorkspaceToolRuntime::dispatch(const ToolCallData& call, const detail::CallScope& scope) {
  auto execution = execution_;
  const Json& arguments = call.arguments;
  if (call.capability_id == detail::COMMAND_CAPABILITY) {
    // A command gets the whole argument object, while the file operations get single fields picked
    // out by `argument`.
    auto op = execution->execute_command(arguments, scope);
    co_return co_await std::move(op);
  }
  if (call.capability_id == detail::WRITE_CAPABILITY) {
    auto op = execution->write_file(argument(arguments, "path"), argument(arguments, "content"), scope);
    co_return co_await std::move(op);
  }
  if (call.capability_id == detail::READ_CAPABILITY) {
    auto op = execution->read_file(argument(arguments, "path"), scope);
    co_return co_await std::move(op);
  }
  if (call.capability_id == detail::LIST_CAPABILITY) {
    auto op = execution->list_files(argument(arguments, "path"), scope);
    co_return co_await std::move(op);
  }
  // Reached after `prepare` has run, so even an unsupported capability ID first creates and stages
  // a workspace.
  fail(CAPABILITY_INVALID, UNSUPPORTED);
}

// The call and context are taken by value because a coroutine's reference parameters could dangle
// after its first suspension. Failures inside the try block come back as a receipt with `success`
// false, so callers must look at the receipt and not rely on an exception.
asio::awaitable<executor::contracts::ToolReceiptData> WorkspaceToolRuntime::execute(ToolCallData call,
                                                                                   ToolContext context) {
  // Read before anything else, so time spent waiting for the lock and preparing the session counts
  // in the scope's start time and in the reported duration.
  const double started = monotonic_seconds();
  const std::string request_id = context.request_id;
  // The call may outlive its caller's frame: hold what it uses.
  auto execution = execution_;
  auto cancellation = co_await asio::this_coro::cancellation_state;

  // Declared outside the try block because the receipt needs it afterwards. It stays empty if a
  // check fails before the owner is determined.
  executor::contracts::RunOwner owner;
  Json output = nullptr;
  std::optional<SkillError> error;
  try {
    if (request_id.empty()) fail(POLICY_DENIED, CONTEXT_INVALID);
    const double remaining = context.remaining_timeout;
    // The finite test is needed because NaN compares false with `<= 0` and would slip through. A
    // spent budget is reported as a timeout and is therefore retryable.
    if (!std::isfinite(remaining) || remaining <= 0) fail(COMMAND_TIMEOUT, TIMED_OUT);
    // Built inside the try block so that a policy mapping that is rejected with an exception also
    // ends in a receipt.
    detail::CallScope scope{
        .policy = WorkspacePolicy::from_mapping(context.workspace_policy),
        .started = started,
        .remaining_timeout = remaining,
        .cancellation_token = context.cancellation_token,
    };
    owner = execution->owner(context.run_owner);
    auto skill = require_skill();
    // Called for every operation: the first call of a run creates and stages the session, and
    // later ones mostly just confirm that owner, request and policy still match.
    auto prepare = execution->prepare(std::move(skill), request_id, scope, owner);
    co_await std::move(prepare);
    auto operation = dispatch(call, scope);
    output = co_await std::move(operation);
  } catch (const std::exception& failure) {
    // Tested first. An inner race may have reset the coroutine's
    // cancellation state before rethrowing, so the error itself decides.
    if (is_cancellation(failure, cancellation.cancelled()) || detail::is_cancelled_error(failure)) throw;
    // Both workspace error types already carry a code and message meant for the caller, so these
    // pass through unchanged.
    if (const auto* e = dynamic_cast<const contracts::WorkspaceError*>(&failure)) {
      error = workspace_failure(e->code, e->message);
    } else if (const auto* e = dynamic_cast<const WorkspaceExecutionError*>(&failure)) {
      error = workspace_failure(e->code, e->message);
    } else if (dynamic_cast<const TimeoutError*>(&failure)) {
      // A plain timeout has no workspace code, so it gets the fixed code and text.
      error = workspace_failure(std::string(COMMAND_TIMEOUT), std::string(TIMED_OUT));
    } else {
      log_with_exception(detail::runtime_logger(), spdlog::level::err, failure,
                         "Workspace operation failed for request {}", request_id);
      // The detail of an unexpected failure goes only to the log; the receipt carries a general
      // message.
      error = SkillError{.code = std::string(OPERATION_FAILED), .message = std::string(FAILED)};
    }
    output = nullptr;
  }
  const bool success = !error;

  // One snapshot of the current session, with no await until the receipt.
  const auto& session = detail::RuntimeAccess::state(*execution)->session;
  // The session may have been dropped or belong to another run by now, so ownership is tested by
  // identity before its ID is used.
  const bool owns_session = owner && session && session->owner.get() == owner.get();
  Json workspace_id = nullptr;
  // A success without an owned session reports the default ID, and a failure leaves the ID null.
  if (success) workspace_id = owns_session ? session->request_id : std::string(detail::DEFAULT_WORKSPACE_ID);

  ToolReceiptData receipt;
  receipt.request_id = request_id;
  receipt.call_id = call.call_id;
  receipt.capability_id = call.capability_id;
  receipt.name = call.name;
  receipt.success = success;
  receipt.output = success ? std::move(output) : Json(nullptr);
  receipt.error = std::move(error);
  // The clock counts seconds, so a start at 12.0 and an end at 12.25 give 250 ms.
  receipt.duration_ms = (monotonic_seconds() - started) * 1000.0;
  // Must read `receipt.output`, because the local `output` has been moved from by this point.
  receipt.output_truncated = success && output_truncated(receipt.output);
  Json provenance = Json::object();
  // The skill can still be unbound here, since the failure of `require_skill` also produces a
  // receipt.
  provenance["skill_ref"] = skill_ ? skill_->ref : std::string(UNBOUND_SKILL_REF);
  provenance["source_kind"] = detail::SOURCE_KIND;
  provenance["source_id"] = detail::SOURCE_ID;
  provenance["workspace_id"] = std::move(workspace_id);
  const std::optional<std::string> backend = execution->backend_name();
  provenance["sandbox_backend"] = backend ? Json(*backend) : Json(nullptr);
  receipt.provenance = std::move(provenance);
  co_return receipt;
}

// The factory is handed on and not called here; `RuntimeState::prepare` runs it when a session is
// needed and no backend is held. The skill may be null and bound later.
std::shared_ptr<WorkspaceToolRuntime> lazy_workspace_tool_runtime(BackendFactory backend_factory,
                                                                  LazyToolRuntimeOptions options) {
  RuntimeOptions runtime_options;
  runtime_options.primitive_factory = std::move(options.primitive_factory);
  auto execution = std::make_shared<SandboxedWorkspaceRuntime>(std::move(backend_factory), std::move(runtime_options));
  return std::make_shared<WorkspaceToolRuntime>(std::move(execution), std::move(options.skill));
}

}  // namespace quor_skill::workspace
