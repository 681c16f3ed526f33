/*
 * Drives a run from the request to its closing result as a coroutine behind a stream. The body
 * fills a run state that the later steps share, then the phases announce the start, admit the
 * capabilities and alternate model turns with batches of tool calls. Phases that cannot go on
 * throw, and the body translates the exception into an exit, which decides whether a terminal
 * event and result follow or the exception escapes. A flag in the state is set before each
 * cleanup, so that no path starts a second one.
 */
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "executor/engine/child_operations.hpp"
#include "executor/engine/dispatch.hpp"
#include "executor/engine/engine_log.hpp"
#include "executor/engine/events.hpp"
#include "executor/engine/model_turn.hpp"
#include "executor/engine/run_state.hpp"
#include "executor/engine/signals.hpp"
#include "executor/engine/timekeeping.hpp"
#include "executor/engine/validation.hpp"
#include "executor/engine/vocabulary.hpp"
#include "quor_skill/executor/engine.hpp"
#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

using contracts::SkillError;
using contracts::TerminalStatus;

constexpr const char* NULL_MODEL_RUNTIME = "SkillExecutor needs a model runtime";
constexpr const char* NULL_TOOL_RUNTIME = "SkillExecutor needs a tool runtime";

constexpr const char* DIRECT_CALLER = "direct";

// Capability admission.
constexpr const char* NOT_FOUND_CODE = "capability_not_found";
constexpr const char* NAME_MISMATCH_CODE = "capability_name_mismatch";
constexpr const char* INVALID_SCHEMA_MAP = "The capability registry returned an invalid schema map.";
constexpr const char* MALFORMED_SCHEMAS = "The capability registry returned malformed schemas.";
constexpr const char* REGISTRY_NAMES_NOT_UNIQUE = "Capability names must be unique in the registry.";
constexpr const char* INCOMPLETE_SCHEMAS = "The capability registry returned incomplete schemas.";
constexpr const char* RUN_NAMES_NOT_UNIQUE = "Capability names must be unique within a run.";
constexpr const char* INVALID_DESCRIPTOR = "The capability registry returned an invalid descriptor.";
constexpr const char* MALFORMED_DESCRIPTORS = "The capability registry returned malformed descriptors.";
constexpr const char* SCHEMAS_DIFFER = "Model and registry capability schemas differ.";

// Turns and budgets.
constexpr const char* MODEL_EMPTY_MESSAGE = "The model returned an empty reply.";
constexpr const char* UNRECOVERED_CODE = "tool_failed";
constexpr const char* UNRECOVERED_MESSAGE = "The capability failures were not recovered.";
constexpr const char* MAX_CALLS_MESSAGE = "The tool-call batch exceeds the remaining budget.";
constexpr const char* MAX_TURNS_MESSAGE = "The Quor Skill run exceeded its maximum turns.";

// Exits.
constexpr const char* RUN_CANCELLED_CODE = "run_cancelled";
constexpr const char* RUN_CANCELLED_MESSAGE = "The Quor Skill run was cancelled.";
constexpr const char* INTERNAL_ERROR_CODE = "internal_error";
constexpr const char* INTERNAL_ERROR_MESSAGE = "The Quor Skill run failed unexpectedly.";

// Marked noreturn because admission goes on to use values that a denial has just ruled out, such
// as an optional descriptor.
[[noreturn]] void deny(const char* code, const char* message) {
  throw PolicyDenied(SkillError{.code = code, .message = message});
}

// Looks at the receipts of the whole run, so one early failure counts even when later calls
// succeeded. It decides whether a spent budget is reported as a tool error or as a plain failure.
bool any_receipt_failed(const std::vector<contracts::ToolReceiptData>& receipts) {
  return std::any_of(receipts.begin(), receipts.end(), [](const auto& receipt) { return !receipt.success; });
}

SkillError unrecovered_failures() {
  return SkillError{.code = UNRECOVERED_CODE, .message = UNRECOVERED_MESSAGE, .retryable = true};
}

Json text_message(const char* role, const std::string& content) {
  Json message = contracts::detail::object_with_room(2);
  message["role"] = role;
  message["content"] = content;
  return message;
}

// The assistant message of an admitted batch: the reply's text (or "") and
// the normalised calls.
Json assistant_message(const contracts::ModelReplyData& reply, const std::vector<contracts::ToolCallData>& calls) {
  Json message = contracts::detail::object_with_room(3);
  message["role"] = "assistant";
  message["content"] = reply.text ? *reply.text : std::string();
  Json tool_calls = Json::array();
  tool_calls.get_ref<Json::array_t&>().reserve(calls.size());
  for (const contracts::ToolCallData& call : calls) {
    Json entry = contracts::detail::object_with_room(3);
    entry["id"] = call.call_id;
    entry["name"] = call.name;
    entry["arguments"] = call.arguments;
    tool_calls.push_back(std::move(entry));
  }
  message["tool_calls"] = std::move(tool_calls);
  return message;
}

// Duplicates collapse in the set: two equal names give a set of size 1 against a list of size 2,
// hence false. An empty list is unique.
bool names_unique(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end()).size() == names.size();
}

// Admits the capabilities the request allows against the tool runtime's
// registry, or throws the first denial. Fills `schemas_by_id`,
// `descriptors_by_id`, the tool list and the first two messages.
//
// The runtime's answers are the run's own (returned by value), so they
// become the owned copies in place; one identical to a value checked before
// (by this run or another) is its own owned copy and keeps its remembered
// verdict. Maps are built by appending, since their keys come from a map or
// a set, and a schema's verdict from the registry-wide check serves again
// for its allowed capability: the same owned value gets the same verdict.
void admit_capabilities(RunState& state) {
  const contracts::SkillRunRequestData& request = state.request;
  const std::set<std::string>& allowed = request.allowed_tools;
  // The answer may hold more than was asked for, which is why the entries are filtered by the
  // allowed ids further down.
  Json advertised = state.tools->schemas(allowed);
  if (!advertised.is_object()) deny(NOT_FOUND_CODE, INVALID_SCHEMA_MAP);

  Json owned_advertised = contracts::detail::object_with_room(advertised.size());
  // Runs parallel to the owned map, one element per kept entry in the same order. An empty element
  // means that the verdict still has to be computed.
  std::vector<std::optional<bool>> advertised_valid;
  advertised_valid.reserve(advertised.size());
  try {
    for (auto entry = advertised.begin(); entry != advertised.end(); ++entry) {
      // Skipped without a denial here. If the entry belongs to an allowed capability, its absence
      // shows up later in the size comparison.
      if (!entry.value().is_object()) continue;
      const std::optional<bool> known = state.schema_cache.known_schema_verdict(entry.key(), entry.value());
      Json owned = known ? std::move(entry.value()) : owned_mapping(std::move(entry.value()));
      append_new_member(owned_advertised, entry.key(), std::move(owned));
      advertised_valid.push_back(known);
    }
  } catch (const std::invalid_argument&) {
    deny(NOT_FOUND_CODE, MALFORMED_SCHEMAS);
  }

  std::vector<std::string> registry_names;
  std::size_t index = 0;
  for (auto entry = owned_advertised.begin(); entry != owned_advertised.end(); ++entry, ++index) {
    std::optional<bool>& valid = advertised_valid[index];
    // Asks for a verdict only where the first loop found none, and stores it in place so that the
    // allowed capabilities can reuse it below.
    if (!valid) valid = state.schema_cache.advertised_schema_valid(entry.key(), entry.value());
    // The name is read only after a positive verdict, which guarantees that it exists and is a
    // string. An invalid schema outside the allowed set is tolerated and takes no part in the name
    // check.
    if (*valid) registry_names.push_back(entry.value().at("name").get<std::string>());
  }
  // Covers every valid advertised schema, so a name clash denies the run even if it involves a
  // capability that the request does not allow.
  if (!names_unique(registry_names)) deny(NAME_MISMATCH_CODE, REGISTRY_NAMES_NOT_UNIQUE);

  Json schemas_by_id = contracts::detail::object_with_room(allowed.size());
  std::vector<bool> allowed_valid;
  index = 0;
  for (auto entry = owned_advertised.begin(); entry != owned_advertised.end(); ++entry, ++index) {
    // The index still advances on a skipped entry because it is incremented in the loop header,
    // which keeps it in step with the verdicts.
    if (!allowed.contains(entry.key())) continue;
    // Moves the schema out, so the advertised map must not be read for this entry afterwards.
    append_new_member(schemas_by_id, entry.key(), std::move(entry.value()));
    allowed_valid.push_back(*advertised_valid[index]);
  }
  // Only allowed ids were appended, so equal sizes mean that none is missing. With three allowed
  // ids and two found, 2 differs from 3 and the run is denied.
  if (schemas_by_id.size() != allowed.size()) deny(NOT_FOUND_CODE, INCOMPLETE_SCHEMAS);
  std::vector<std::string> names;
  // Holds views of keys and pointers to values inside schemas_by_id, so it may be used only until
  // that map is moved into the state.
  std::unordered_map<std::string_view, const Json*> schema_of;
  index = 0;
  for (auto entry = schemas_by_id.begin(); entry != schemas_by_id.end(); ++entry, ++index) {
    if (!allowed_valid[index]) deny(NOT_FOUND_CODE, INCOMPLETE_SCHEMAS);
    names.push_back(entry.value().at("name").get<std::string>());
    schema_of.emplace(entry.key(), &entry.value());
  }
  if (!names_unique(names)) deny(NAME_MISMATCH_CODE, RUN_NAMES_NOT_UNIQUE);

  Json descriptors_by_id = contracts::detail::object_with_room(allowed.size());
  for (const std::string& capability_id : allowed) {
    std::optional<Json> descriptor = descriptor_for(*state.tools, capability_id);
    if (!descriptor) deny(NOT_FOUND_CODE, INVALID_DESCRIPTOR);
    // A remembered verdict lets the descriptor be taken over as it is. Otherwise it is first
    // turned into an owned mapping and then validated in that form.
    std::optional<bool> valid = state.schema_cache.known_descriptor_verdict(*descriptor, capability_id);
    Json owned_descriptor;
    if (valid) {
      owned_descriptor = std::move(*descriptor);
    } else {
      try {
        owned_descriptor = owned_mapping(std::move(*descriptor));
      } catch (const std::invalid_argument&) {
        deny(NOT_FOUND_CODE, MALFORMED_DESCRIPTORS);
      }
      valid = state.schema_cache.descriptor_valid(owned_descriptor, capability_id);
    }
    if (!*valid) deny(NOT_FOUND_CODE, INVALID_DESCRIPTOR);
    append_new_member(descriptors_by_id, capability_id, std::move(owned_descriptor));
  }
  // Runs after all descriptors have passed, so an invalid descriptor is reported ahead of any
  // difference between schema and descriptor.
  for (auto entry = descriptors_by_id.begin(); entry != descriptors_by_id.end(); ++entry) {
    if (!schema_matches_descriptor(*schema_of.at(entry.key()), entry.value())) deny(NOT_FOUND_CODE, SCHEMAS_DIFFER);
  }

  // The tool list is derived before the map is moved on the next line. These members are assigned
  // only once every check has passed, so a denial leaves them untouched.
  state.model_tools = schema_values(schemas_by_id);
  state.schemas_by_id = std::move(schemas_by_id);
  state.descriptors_by_id = std::move(descriptors_by_id);
  state.messages = JsonList();
  state.messages.push_back(text_message("system", request.instructions));
  state.messages.push_back(text_message("user", request.query));
}

asio::awaitable<void> emit(RunStream::Yield& out, RunItem item) {
  auto handing = out.yield(std::move(item));
  co_await std::move(handing);
}

asio::awaitable<void> emit_event(RunState& state, RunStream::Yield& out, std::string_view type, Json value) {
  ++state.sequence;
  RunItem item = make_event(state.request, state.sequence, type, false, std::move(value), wall_seconds(),
                            state.metadata);
  auto emitting = emit(out, std::move(item));
  co_await std::move(emitting);
}

asio::awaitable<void> run_cleanup(RunState& state) {
  auto cleaning =
      cleanup(state.tools, state.request.request_id, state.request.limits.cleanup_seconds, state.run_owner);
  co_await std::move(cleaning);
}

// The terminal event (numbered already) and then the result.
asio::awaitable<void> emit_end(RunState& state, RunStream::Yield& out, std::string_view type,
                               contracts::SkillRunResultData result) {
  // The event is built from the result while the result is still whole; it is moved into the last
  // stream item only after the consumer has taken the event.
  RunItem terminal =
      make_event(state.request, state.sequence, type, true, terminal_value(result), wall_seconds(), state.metadata);
  auto ending = emit(out, std::move(terminal));
  co_await std::move(ending);
  RunItem last = std::move(result);
  auto delivering = emit(out, std::move(last));
  co_await std::move(delivering);
}

// The invalid request's exit: the only one that awaits the cleanup before it
// builds the result.
asio::awaitable<void> end_invalid_request(RunState& state, RunStream::Yield& out) {
  // Set before the await, so that an exception out of the cleanup or the events after it does not
  // lead to a second cleanup.
  state.cleanup_attempted = true;
  auto cleaning = run_cleanup(state);
  co_await std::move(cleaning);
  ++state.sequence;
  contracts::SkillRunResultData result =
      make_result(state.request, TerminalStatus::FAILED, state.receipts, state.turns_used, state.call_count,
                  state.started_monotonic, std::nullopt, state.request_error);
  auto ending = emit_end(state, out, ERROR, std::move(result));
  co_await std::move(ending);
}

asio::awaitable<void> end_succeeded(RunState& state, RunStream::Yield& out, std::optional<std::string> text) {
  ++state.sequence;
  // Built ahead of the cleanup, so the time spent cleaning up does not count in elapsed_ms.
  contracts::SkillRunResultData result =
      make_result(state.request, TerminalStatus::SUCCEEDED, state.receipts, state.turns_used, state.call_count,
                  state.started_monotonic, std::move(text));
  state.cleanup_attempted = true;
  auto cleaning = run_cleanup(state);
  co_await std::move(cleaning);
  auto ending = emit_end(state, out, FINAL_RESPONSE, std::move(result));
  co_await std::move(ending);
}

// One batch of a turn: the call budget, preflight, the tool-call events, the
// assistant message and the dispatch of every admitted call.
asio::awaitable<void> run_batch(RunState& state, RunStream::Yield& out, const contracts::ModelReplyData& reply,
                                long long turn) {
  const contracts::SkillRunRequestData& request = state.request;
  const long long requested = static_cast<long long>(reply.tool_calls.size());
  // The batch is accepted or refused as a whole. With a limit of 10 and 8 calls made, a batch of 2
  // fits exactly, while a batch of 3 gives 11 and none of its calls is dispatched.
  if (state.call_count + requested > request.limits.max_tool_calls) {
    // An earlier failed receipt takes precedence over the budget message, so the run is reported
    // as a tool error that may be retried.
    if (any_receipt_failed(state.receipts)) throw TerminalFailure(TerminalStatus::TOOL_ERROR, unrecovered_failures());
    Json details = Json::object();
    details["limit"] = request.limits.max_tool_calls;
    throw TerminalFailure(TerminalStatus::FAILED, SkillError{.code = std::string(MAX_CALLS_CODE),
                                                             .message = MAX_CALLS_MESSAGE,
                                                             .retryable = false,
                                                             .details = std::move(details)});
  }
  // The seen ids and the admitted side effects live in the run state, so preflight is given what
  // earlier turns left there and not just this batch.
  BatchPreflight batch = preflight_batch(*state.tools, reply.tool_calls, request, turn, state.schemas_by_id,
                                         state.descriptors_by_id, state.seen_call_ids, state.admitted_side_effects,
                                         &state.schema_cache);
  std::vector<contracts::ToolCallData> observed;
  observed.reserve(reply.tool_calls.size());
  // Goes over the calls of the reply and not over the admitted ones, so a denied batch is still
  // shown to the consumer. Positions passed on count from 1.
  for (std::size_t index = 0; index < reply.tool_calls.size(); ++index) {
    observed.push_back(observed_call(reply.tool_calls[index], request.request_id, turn,
                                     static_cast<long long>(index) + 1, batch.denial.has_value(),
                                     state.observed_ids));
  }
  for (const contracts::ToolCallData& call : observed) {
    auto announcing = emit_event(state, out, TOOL_CALL, call.to_wire());
    co_await std::move(announcing);
  }
  // Thrown only after all tool-call events are out, and before the assistant message is added or
  // anything is dispatched.
  if (batch.denial) throw *batch.denial;
  // Must precede the dispatch, because each dispatched call appends its tool message and those
  // have to follow the assistant message they answer.
  state.messages.push_back(assistant_message(reply, batch.calls));
  // Calls run one after another in batch order. An exception from one of them leaves the rest
  // undispatched.
  for (const contracts::ToolCallData& call : batch.calls) {
    auto dispatching = dispatch_call(state, out, call);
    co_await std::move(dispatching);
  }
}

// Everything from the choice of the metadata to the end of the run: the
// guarded region of the exits.
asio::awaitable<void> run_phases(RunState& state, RunStream::Yield& out) {
  const contracts::SkillRunRequestData& request = state.request;
  state.metadata = request.metadata ? *request.metadata
                                    : contracts::EventMetadata{.correlation_id = request.request_id,
                                                               .caller_kind = DIRECT_CALLER,
                                                               .skill_ref = request.skill_ref};
  ++state.sequence;
  Json started = Json::object();
  started["model_id"] = request.model_id;
  RunItem run_started = make_event(request, state.sequence, RUN_STARTED, false, std::move(started),
                                   state.started_epoch, state.metadata);
  auto announcing = emit(out, std::move(run_started));
  co_await std::move(announcing);

  // The run-started event has gone out by now, so even a refused request yields a start, a
  // terminal event and a result. Returning normally tells the caller that the ending is already
  // done.
  if (state.request_error) {
    auto ending = end_invalid_request(state, out);
    co_await std::move(ending);
    co_return;
  }

  // Follows the run-started event, so a denial reaches the consumer of a run that has visibly
  // begun.
  admit_capabilities(state);
  const double timeout_seconds = request.limits.timeout_seconds;
  // With max_turns at 3 the model is asked at most three times. Calls requested in the third turn
  // are still dispatched, and only then does the loop run out.
  for (long long turn = 1; turn <= request.limits.max_turns; ++turn) {
    raise_if_cancelled(state.token);
    check_deadline(state.started_monotonic, timeout_seconds);
    // Set after both checks, so a turn stopped by them is not counted, while a turn whose model
    // call fails is.
    state.turns_used = turn;
    auto asking = complete_model_turn(state.model, state.messages, state.model_tools, state.started_monotonic,
                                      request, state.token);
    const contracts::ModelReplyData reply = co_await std::move(asking);
    if (reply.is_empty()) {
      throw TerminalFailure(TerminalStatus::MODEL_ERROR,
                            SkillError{.code = std::string(MODEL_EMPTY_CODE), .message = MODEL_EMPTY_MESSAGE});
    }
    if (reply.tool_calls.empty()) {
      // Not empty and without calls, so it has text.
      auto ending = end_succeeded(state, out, reply.text);
      co_await std::move(ending);
      co_return;
    }
    auto batch = run_batch(state, out, reply, turn);
    co_await std::move(batch);
  }
  // Reached only when the last permitted turn ended in tool calls, since a text reply returns from
  // inside the loop.
  if (any_receipt_failed(state.receipts)) throw TerminalFailure(TerminalStatus::TOOL_ERROR, unrecovered_failures());
  throw TerminalFailure(TerminalStatus::FAILED, SkillError{.code = std::string(MAX_TURNS_CODE),
                                                           .message = MAX_TURNS_MESSAGE,
                                                           .retryable = true});
}

// How the guarded region was left.
enum class Exit { FINISHED, DEADLINE, TERMINAL, RUN_CANCELLED, TASK_CANCELLED, UNEXPECTED, OTHER };

// The exits that end with a result: handlers of DeadlineExpired,
// TerminalFailure, RunCancelled and any other ordinary error.
asio::awaitable<void> end_with_result(RunState& state, RunStream::Yield& out, Exit exit, TerminalStatus status,
                                      std::optional<SkillError> error, std::exception_ptr cause) {
  std::string_view type = ERROR;
  // The deadline exit uses the default branch and keeps the status and error taken from its
  // exception, with the error event type.
  switch (exit) {
    case Exit::TERMINAL:
      if (status == TerminalStatus::CANCELLED) type = CANCELLED;
      break;
    case Exit::RUN_CANCELLED:
      // Replaces what the caller passed in, because the handler for this signal stores neither a
      // status nor an error.
      status = TerminalStatus::CANCELLED;
      error = SkillError{.code = RUN_CANCELLED_CODE, .message = RUN_CANCELLED_MESSAGE, .retryable = true};
      type = CANCELLED;
      break;
    case Exit::UNEXPECTED:
      // The cause goes to the log alone; the result carries a fixed message without its details.
      log_with_exception(engine_logger(), spdlog::level::err, cause, RUN_FAILED_RECORD, state.request.request_id);
      status = TerminalStatus::FAILED;
      error = SkillError{.code = INTERNAL_ERROR_CODE, .message = INTERNAL_ERROR_MESSAGE, .retryable = false};
      break;
    default:
      break;
  }
  // Taken before the cleanup, as on the success path, so elapsed_ms leaves the cleanup out.
  contracts::SkillRunResultData result =
      make_result(state.request, status, state.receipts, state.turns_used, state.call_count,
                  state.started_monotonic, std::nullopt, std::move(error));
  // An unexpected error can follow a cleanup already attempted (the success
  // exit's terminal event could not be built); the cleanup runs once per run.
  if (!state.cleanup_attempted) {
    state.cleanup_attempted = true;
    auto cleaning = run_cleanup(state);
    co_await std::move(cleaning);
  }
  ++state.sequence;
  auto ending = emit_end(state, out, type, std::move(result));
  co_await std::move(ending);
}

asio::awaitable<void> run_body(std::shared_ptr<contracts::ModelRuntimeProtocol> model,
                               std::shared_ptr<contracts::ToolRuntimeProtocol> tools,
                               contracts::SkillRunRequestData request,
                               std::shared_ptr<contracts::CancellationTokenProtocol> token, RunStream::Yield& out) {
  // The start lies outside the exits: an error here leaves the stream at once.
  RunState state;
  state.model = std::move(model);
  state.tools = std::move(tools);
  state.token = std::move(token);
  // The same pointer goes into the tool contexts and the cleanup call, which ties them to one run.
  // Live runs hold different allocations, so their owners never compare equal.
  state.run_owner = std::make_shared<char>();
  // The monotonic reading serves the deadline and the elapsed time; the wall reading stamps the
  // run-started event.
  state.started_monotonic = monotonic_seconds();
  state.started_epoch = wall_seconds();
  state.request_error = validate_request(request);
  // On success the parameter is moved away, so everything after this line must use the request in
  // the state. An invalid one is replaced by the form that safe_request makes of it.
  state.request = state.request_error ? safe_request(request) : std::move(request);

  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // The handlers only note how the phases ended, because the endings need co_await and a handler
  // may not contain it.
  Exit exit = Exit::FINISHED;
  TerminalStatus status = TerminalStatus::FAILED;
  std::optional<SkillError> error;
  std::exception_ptr caught;
  try {
    auto phases = run_phases(state, out);
    co_await std::move(phases);
  } catch (const DeadlineExpired& expired) {
    exit = Exit::DEADLINE;
    status = expired.status;
    error = expired.error;
  } catch (const TerminalFailure& failure) {
    exit = Exit::TERMINAL;
    status = failure.status;
    error = failure.error;
  } catch (const RunCancelled&) {
    exit = Exit::RUN_CANCELLED;
  } catch (const std::exception& failure) {
    // The same exception type can mean the host's cancellation or a real error, so the
    // cancellation state captured earlier takes part in the choice.
    exit = is_cancellation(failure, cancellation.cancelled()) ? Exit::TASK_CANCELLED : Exit::UNEXPECTED;
    caught = std::current_exception();
  } catch (...) {
    // The stream's close signal, or anything that is not an error.
    exit = Exit::OTHER;
    caught = std::current_exception();
  }

  std::exception_ptr escaping;
  // An ending can throw as well, for example while its event is being yielded. Keeping that
  // exception lets the last cleanup check run before it leaves.
  try {
    switch (exit) {
      case Exit::FINISHED:
        break;
      case Exit::OTHER:
        escaping = caught;
        break;
      case Exit::TASK_CANCELLED:
        if (!state.cleanup_attempted) {
          state.cleanup_attempted = true;
          // A cancelled asio coroutine throws again at its next co_await, so without this reset
          // the cleanup could not be awaited.
          co_await asio::this_coro::reset_cancellation_state();
          auto cleaning = run_cleanup(state);
          co_await std::move(cleaning);
        }
        // Logged after the cleanup, as the record's text says. The cancellation itself is then
        // rethrown and no result is emitted.
        engine_logger()->debug(RUN_CANCELLED_RECORD, state.request.request_id);
        escaping = caught;
        break;
      default: {
        auto ending = end_with_result(state, out, exit, status, std::move(error), caught);
        co_await std::move(ending);
        break;
      }
    }
  } catch (...) {
    escaping = std::current_exception();
  }

  // On every way out: the cleanup, unless one was attempted.
  if (!state.cleanup_attempted) {
    co_await asio::this_coro::reset_cancellation_state();
    auto cleaning = run_cleanup(state);
    co_await std::move(cleaning);
  }
  // Comes last, so the consumer sees the exception only after the cleanup has been awaited.
  if (escaping) std::rethrow_exception(escaping);
}

}  // namespace

SkillExecutor::SkillExecutor(std::shared_ptr<contracts::ModelRuntimeProtocol> model_runtime,
                             std::shared_ptr<contracts::ToolRuntimeProtocol> tool_runtime)
    : model_(std::move(model_runtime)), tools_(std::move(tool_runtime)) {
  // Tests the members and not the parameters, which are already moved from at this point.
  if (!model_) throw std::invalid_argument(NULL_MODEL_RUNTIME);
  if (!tools_) throw std::invalid_argument(NULL_TOOL_RUNTIME);
}

RunStream SkillExecutor::run(contracts::SkillRunRequestData request,
                             std::shared_ptr<contracts::CancellationTokenProtocol> cancellation_token) const {
  // The closure holds its own shared pointers, so a run does not depend on the executor staying
  // alive.
  return RunStream::create([model = model_, tools = tools_, request = std::move(request),
                            token = std::move(cancellation_token)](RunStream::Yield& out) mutable {
    // Moves the request out of the closure, which is why the lambda is mutable and can start only
    // one run. The body takes these arguments by value, so they live in its coroutine frame.
    return run_body(model, tools, std::move(request), token, out);
  });
}

}  // namespace quor_skill::executor::engine
