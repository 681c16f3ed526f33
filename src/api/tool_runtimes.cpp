/*
 * Lets a run use caller handlers and an optional workspace runtime as one tool runtime.
 * CallerToolAdapter wraps a single caller tool: it runs the handler in whichever shape it has and
 * turns the outcome into a receipt. CompositeToolRuntime holds the workspace runtime first, then
 * one adapter per caller tool, and sends each call to the first member that knows the capability
 * ID. Uniqueness is checked in two stages: among the caller tools at construction, and across all
 * members when the schemas are composed.
 */
#include "api/tool_runtimes.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <asio/this_coro.hpp>

#include "quor_skill/api/errors.hpp"
#include "support/canonical_json.hpp"
#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/logging.hpp"
#include "support/text.hpp"
#include "support/worker.hpp"

namespace quor_skill::api::detail {
namespace {

using executor::contracts::SkillError;

constexpr const char* LOGGER_NAME = "quor_skill.api";
constexpr const char* TOOL_FAILED = "tool_failed";
constexpr const char* TOOL_FAILED_MESSAGE = "The caller capability failed.";
constexpr const char* EMPTY_HANDLER = "The caller handler is empty.";
constexpr const char* NOT_A_MAPPING = "The caller handler must return a mapping.";
constexpr const char* NOT_JSON = "The caller handler returned a value that is not JSON-compatible.";
constexpr const char* DUPLICATE_ID = "Duplicate capability ID: ";
constexpr const char* DUPLICATE_NAME = "Duplicate model-visible tool name: ";
constexpr const char* DUPLICATE_REGISTRATION = "Duplicate registration for capability ID: ";
constexpr const char* DUPLICATE_NAMES = "Duplicate model-visible tool names after composition.";
constexpr const char* CAPABILITY_NOT_FOUND = "capability_not_found";
constexpr const char* UNOWNED_SKILL_REF = "quor-skill";
constexpr const char* UNOWNED_SOURCE_ID = "invalid_runtime_receipt";

// Created on first use and then shared; initialisation of a static local is thread-safe.
const std::shared_ptr<spdlog::logger>& api_logger() {
  static const auto logger = module_logger(LOGGER_NAME);
  return logger;
}

// The two workspace keys are present but null, so receipts built here always have the same five
// provenance keys.
Json provenance(const std::string& skill_ref, const std::string& source_id) {
  Json p = Json::object();
  p["skill_ref"] = skill_ref;
  p["source_kind"] = "caller";
  p["source_id"] = source_id;
  p["workspace_id"] = nullptr;
  p["sandbox_backend"] = nullptr;
  return p;
}

// Runs the handler in its shape. The synchronous shapes run on a worker
// thread that owns the handler, the arguments and the context; a cancelled
// call returns at once and leaves the thread to finish on its own.
asio::awaitable<Json> invoke_handler(std::shared_ptr<const CallerHandler::Shape> shape, const Json& arguments,
                                     const ToolContext& context) {
  // Throwing here is no special case for the adapter: execute turns it into a "tool_failed"
  // receipt like an error from the handler itself.
  if (!shape) throw TypeError(EMPTY_HANDLER);
  if (std::holds_alternative<CallerHandler::SyncPlain>(*shape)) {
    // The lambda copies the shared handler and the arguments because the thread may outlive this
    // coroutine after a cancellation; a reference to either could then dangle.
    auto work = [shape, arguments](std::stop_token) { return std::get<CallerHandler::SyncPlain>(*shape)(arguments); };
    auto operation = run_in_thread_detached(std::move(work));
    co_return co_await std::move(operation);
  }
  if (std::holds_alternative<CallerHandler::SyncWithContext>(*shape)) {
    // As above, with the context copied too, since the handler may still read it after the run has
    // moved on.
    auto work = [shape, arguments, context](std::stop_token) {
      return std::get<CallerHandler::SyncWithContext>(*shape)(arguments, context);
    };
    auto operation = run_in_thread_detached(std::move(work));
    co_return co_await std::move(operation);
  }
  // The asynchronous shapes run within the awaiting coroutine, not on a worker thread, so a
  // handler that blocks holds up its executor. `shape` is a by-value parameter and thus keeps the
  // handler alive across the suspension.
  if (const auto* plain = std::get_if<CallerHandler::AsyncPlain>(shape.get())) {
    auto operation = (*plain)(arguments);
    co_return co_await std::move(operation);
  }
  if (const auto* with_context = std::get_if<CallerHandler::AsyncWithContext>(shape.get())) {
    auto operation = (*with_context)(arguments, context);
    co_return co_await std::move(operation);
  }
  // Reached when the variant holds none of the four callable shapes.
  throw TypeError(EMPTY_HANDLER);
}

}  // namespace

// ---------------------------------------------------------------------------
// CallerToolAdapter

CallerToolAdapter::CallerToolAdapter(CallerToolSpec spec, std::string skill_ref)
    : spec_(std::move(spec)), skill_ref_(std::move(skill_ref)) {}

// Answers for exactly one ID; the nullopt for others is what lets the composite move on to its
// next member.
std::optional<Json> CallerToolAdapter::capability(const std::string& capability_id) {
  if (capability_id != spec_.capability_id()) return std::nullopt;
  return spec_.descriptor();
}

// Gives an empty object, not an error, when the tool is not allowed; the composite decides whether
// an allowed ID is missing. The entry is a projection: only the five listed keys leave the
// descriptor.
Json CallerToolAdapter::schemas(const std::set<std::string>& allowed) {
  const std::optional<Json> descriptor = capability(spec_.capability_id());
  Json entries = Json::object();
  if (!descriptor || !allowed.contains(spec_.capability_id())) return entries;
  Json entry = Json::object();
  for (const char* key : {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
    entry[key] = (*descriptor)[key];
  }
  entries[spec_.capability_id()] = std::move(entry);
  return entries;
}

std::optional<std::string> CallerToolAdapter::idempotency_identity(const ToolCallData&) { return std::nullopt; }

// Failures of the handler become a receipt with success false, while cancellation leaves as an
// exception. A returned value passes two checks, object first and JSON compatibility second,
// before it counts as output; failing either is handled like a throw from the handler.
asio::awaitable<ToolReceiptData> CallerToolAdapter::execute(ToolCallData call, ToolContext context) {
  const double started = monotonic_seconds();
  // Taken before the handler starts, so that the catch block can tell a cancellation of this task
  // from an ordinary error.
  const auto state = co_await asio::this_coro::cancellation_state;
  std::optional<Json> output;
  std::exception_ptr failure;
  try {
    auto operation = invoke_handler(spec_.handler().shared(), call.arguments, context);
    Json result = co_await std::move(operation);
    if (!result.is_object()) throw TypeError(NOT_A_MAPPING);
    if (!json_compatible(result)) throw std::invalid_argument(NOT_JSON);
    output = std::move(result);
  } catch (const std::exception& error) {
    // Must come before the error is stored: a swallowed cancellation would be reported as a failed
    // tool and the run would carry on.
    if (is_cancellation(error, state.cancelled())) throw;
    failure = std::current_exception();
  }
  if (failure) {
    // The exception's details go to the log only; the receipt carries the fixed code and message.
    log_with_exception(api_logger(), spdlog::level::err, failure, "Caller capability {} failed for request {}",
                       spec_.capability_id(), context.request_id);
  }
  // Members are initialised in the order written. Moving from *output empties the value but leaves
  // the optional engaged, so the later test for .error still sees a success. The duration turns
  // seconds into milliseconds: 0.25 s gives 250.0.
  ToolReceiptData receipt{
      .request_id = context.request_id,
      .call_id = call.call_id,
      .capability_id = spec_.capability_id(),
      .name = spec_.name(),
      .success = output.has_value(),
      .output = output ? std::move(*output) : Json(nullptr),
      .error = output ? std::nullopt : std::optional<SkillError>(SkillError{TOOL_FAILED, TOOL_FAILED_MESSAGE}),
      .duration_ms = (monotonic_seconds() - started) * 1000.0,
      .provenance = provenance(skill_ref_, CALLER_SOURCE_ID),
  };
  co_return receipt;
}

// The adapter keeps no state per run, just its spec and Skill ref, so there is nothing to release.
asio::awaitable<void> CallerToolAdapter::cleanup(std::string, RunOwner) { co_return; }

// ---------------------------------------------------------------------------
// CompositeToolRuntime

CompositeToolRuntime::CompositeToolRuntime(std::shared_ptr<ToolRuntimeProtocol> workspace,
                                           const std::vector<CallerToolSpec>& callers,
                                           const std::string& skill_ref) {
  // Both sets cover the caller tools alone. A clash with a workspace capability is not seen here;
  // it shows up in schemas().
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const CallerToolSpec& spec : callers) {
    if (ids.contains(spec.capability_id())) throw std::invalid_argument(DUPLICATE_ID + spec.capability_id());
    if (names.contains(spec.name())) throw std::invalid_argument(DUPLICATE_NAME + spec.name());
    ids.insert(spec.capability_id());
    names.insert(spec.name());
  }
  members_.reserve(callers.size() + 1);
  // A null workspace is simply left out. When present it goes first, and since lookups stop at the
  // first match, it takes precedence over caller tools.
  if (workspace) members_.push_back(std::move(workspace));
  for (const CallerToolSpec& spec : callers) members_.push_back(std::make_shared<CallerToolAdapter>(spec, skill_ref));
}

// Returns a shared pointer, so the member stays alive while a coroutine awaits it; null means that
// no member knows the ID.
std::shared_ptr<ToolRuntimeProtocol> CompositeToolRuntime::owner_of(const std::string& capability_id) {
  for (const auto& member : members_) {
    if (member->capability(capability_id).has_value()) return member;
  }
  return nullptr;
}

std::optional<Json> CompositeToolRuntime::capability(const std::string& capability_id) {
  for (const auto& member : members_) {
    if (std::optional<Json> descriptor = member->capability(capability_id)) return descriptor;
  }
  return std::nullopt;
}

// Composes the members' entries and checks in a fixed order: an ID offered twice, then allowed IDs
// nobody offered, then tool names used twice. The first breach throws, so a returned object covers
// every allowed ID with distinct names.
Json CompositeToolRuntime::schemas(const std::set<std::string>& allowed) {
  Json composed = Json::object();
  for (const auto& member : members_) {
    Json entries = member->schemas(allowed);
    for (auto& [id, entry] : entries.items()) {
      if (composed.contains(id)) throw std::invalid_argument(DUPLICATE_REGISTRATION + id);
      composed[id] = std::move(entry);
    }
  }
  std::vector<std::string> missing;
  // `allowed` is a sorted set, so the missing IDs are reported in ascending order.
  for (const std::string& id : allowed) {
    if (!composed.contains(id)) missing.push_back(id);
  }
  if (!missing.empty()) throw UnregisteredCapabilitiesError(std::move(missing));
  std::set<std::string> names;
  for (const auto& [id, entry] : composed.items()) {
    if (!entry.is_object() || !entry.contains("name")) throw LookupError("name");
    // Names are compared in their serialised form, which also works for a value that is not a
    // string. Two IDs that both carry the name "read" are refused, because the model picks tools
    // by name.
    if (!names.insert(entry["name"].dump()).second) throw std::invalid_argument(DUPLICATE_NAMES);
  }
  return composed;
}

// nullopt can mean either that no member owns the ID or that the owner gives no identity, as
// caller tools do.
std::optional<std::string> CompositeToolRuntime::idempotency_identity(const ToolCallData& call) {
  const auto member = owner_of(call.capability_id);
  if (!member) return std::nullopt;
  return member->idempotency_identity(call);
}

// An unknown capability is answered with a failed receipt instead of an exception, so the caller
// gets a receipt on this path too.
asio::awaitable<ToolReceiptData> CompositeToolRuntime::execute(ToolCallData call, ToolContext context) {
  const auto member = owner_of(call.capability_id);
  if (member) {
    // The arguments are moved only inside this branch; the receipt below still needs them intact.
    auto operation = member->execute(std::move(call), std::move(context));
    co_return co_await std::move(operation);
  }
  ToolReceiptData receipt{
      .request_id = context.request_id,
      .call_id = call.call_id,
      .capability_id = call.capability_id,
      .name = call.name,
      .success = false,
      .output = nullptr,
      .error = SkillError{CAPABILITY_NOT_FOUND, "Capability " + quoted(call.capability_id) + " is not registered."},
      .duration_ms = 0.0,
      .provenance = provenance(UNOWNED_SKILL_REF, UNOWNED_SOURCE_ID),
  };
  co_return receipt;
}

// Members are cleaned up one after another, in member order. Each gets its own copy of the request
// ID, as the next one needs it again.
asio::awaitable<void> CompositeToolRuntime::cleanup(std::string request_id, RunOwner run_owner) {
  for (const auto& member : members_) {
    auto operation = member->cleanup(request_id, run_owner);
    co_await std::move(operation);
  }
}

}  // namespace quor_skill::api::detail
