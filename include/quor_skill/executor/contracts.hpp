// quor_skill/executor/contracts.hpp
//
// The run contracts: every record that crosses the boundaries of one bounded
// run, the seven terminal statuses, and the three interfaces through which the
// executor reaches a model, its tools and the caller's cancellation signal.
//
// Records are plain values. Their JSON fields hold `Json` by value, so a
// caller's later change to the value it passed never reaches the record, and a
// copy with fields replaced is a new, complete record. Construction validates
// nothing: whether a request, call or receipt is acceptable is the executor's
// decision, made before it relies on the record. Records compare field by
// field; JSON fields compare with `json_equal_strict` (member order ignored).
//
// The five records that cross a wire (`SkillError`, `ToolCallData`,
// `ToolReceiptData`, `SkillRunEvent`, `SkillRunResult`) have `to_wire()`,
// which returns a fresh `Json` object with its keys in a fixed order. Nested
// JSON is copied out as a detached wire copy, so NaN and infinities become
// null there while the record keeps its own value.
//
//   SkillRunEvent event{.request_id = "run-1", .sequence = 12,
//                       .type = "quor_skill.tool_call", .terminal = false,
//                       .value = {{"call_id", "c1"}}, .timestamp = 0.5};
//   event.event_id();            // "run-1:12"
//   event.to_wire()["timestamp"];  // "1970-01-01T00:00:00.500000Z"
//   SkillRunResult result{.request_id = "run-1",
//                         .status = TerminalStatus::SUCCEEDED,
//                         .output_text = "done"};
//   result.to_wire()["usage"];   // {"turns":0,"tool_calls":0,"elapsed_ms":0.0}
//
// The interfaces' coroutines take their arguments by value, so an
// implementation owns them for the whole call; a model turn's message and
// tool lists are shared, immutable `JsonList`s (see ModelRuntimeProtocol).
// Hosts include the package header `quor_skill/executor.hpp`, which exports
// the public names into `quor_skill::executor`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/support/json_list.hpp"

namespace quor_skill::executor::contracts {

// ---------------------------------------------------------------------------
// Terminal statuses

// The seven ways a run can end, in declaration order. Wire forms carry the
// text value ("succeeded", "policy_denied", ...).
enum class TerminalStatus {
  SUCCEEDED,      // "succeeded": the run reached an approved final response
  POLICY_DENIED,  // "policy_denied": a capability or call was denied before dispatch
  MODEL_ERROR,    // "model_error": the model turn failed, or its reply was empty, invalid or over budget
  TOOL_ERROR,     // "tool_error": the run ended with failed or invalid tool receipts
  TIMEOUT,        // "timeout": the run deadline passed
  CANCELLED,      // "cancelled": the caller's cancellation token was set
  FAILED,         // "failed": any other failure (invalid request, exhausted budget, internal error)
};

// The text value of a status ("succeeded", ..., "failed").
std::string_view to_text(TerminalStatus status) noexcept;

// The status whose text value is `text`, or nullopt for any other text.
std::optional<TerminalStatus> terminal_status_from_text(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Request records

// Caller correlation metadata attached to every event of a run.
struct EventMetadata {
  std::string correlation_id{};
  std::string caller_kind{};
  std::string skill_ref{};

  bool operator==(const EventMetadata&) const = default;
};

// The resource and time budgets of one run. Stored as given; the executor
// checks the bounds when the run starts.
struct RunLimits {
  long long max_turns = 8;             // model turns per run
  long long max_tool_calls = 16;       // tool calls per run
  double timeout_seconds = 120.0;      // elapsed time of the run
  long long max_output_bytes = 100000; // model output text, and each tool output
  double cleanup_seconds = 2.0;        // the tool runtime's cleanup at the end of the run

  bool operator==(const RunLimits&) const = default;
};

// A fresh copy of the default workspace policy, seven keys in this order:
// max_files 100, max_total_bytes 10000000, max_file_bytes 1000000,
// command_timeout_seconds 20.0, max_command_output_bytes 100000,
// environment_allowlist [] and network_access false. Every call builds new
// containers, so changing one result changes no other.
Json default_workspace_policy();

// Normalised, safe details of a run or tool failure. Positional construction
// takes the code, then the message: `SkillError{"invalid_request", "..."}`.
struct SkillError {
  std::string code{};
  std::string message{};
  bool retryable = false;
  Json details = Json::object();

  // {"code", "message", "retryable", "details" (thawed)}.
  Json to_wire() const;

  bool operator==(const SkillError& other) const;
};

// The normalised run request that the executor consumes.
struct SkillRunRequestData {
  std::string request_id{};
  std::string query{};
  std::string skill_ref{};
  std::set<std::string> allowed_tools{};  // capability ids
  std::string instructions{};
  std::string model_id{};
  RunLimits limits{};
  std::optional<EventMetadata> metadata{};
  Json workspace_policy = default_workspace_policy();

  bool operator==(const SkillRunRequestData& other) const;
};

// ---------------------------------------------------------------------------
// Tool calls and receipts

// One model-selected tool call. A model runtime fills the first four fields;
// the executor's batch admission fills `request_id` and `turn` in a copy.
struct ToolCallData {
  std::string call_id{};
  std::string capability_id{};
  std::string name{};  // the tool name the model used
  Json arguments = Json::object();
  std::string request_id{};
  long long turn = 0;

  // {"request_id", "turn", "call_id", "capability_id", "name",
  //  "arguments" (thawed)}: the request identity and the turn come first.
  Json to_wire() const;

  bool operator==(const ToolCallData& other) const;
};

class CancellationTokenProtocol;
class CancellationTokenView;

// Identifies one run to tool runtimes; compared by address only. The executor
// makes one per run (any fresh allocation, e.g. std::make_shared<char>()).
using RunOwner = std::shared_ptr<const void>;

// The execution authority handed to one admitted tool call.
//
// Construction wraps the token read-only: a null token stays null, a
// `CancellationTokenView` is kept as that same view (never wrapped twice), and
// any other token gets a new view over it. Setting the caller's token is seen
// through the view at once.
struct ToolContext {
  ToolContext(std::string request_id, Json workspace_policy, double remaining_timeout,
              std::shared_ptr<CancellationTokenProtocol> cancellation_token = nullptr,
              RunOwner run_owner = nullptr);

  std::string request_id;
  Json workspace_policy;
  double remaining_timeout;  // seconds left of the run's budget
  std::shared_ptr<CancellationTokenView> cancellation_token;
  RunOwner run_owner;

  // Tokens and owners compare by identity.
  bool operator==(const ToolContext& other) const;
};

// The receipt of one admitted tool invocation. Whether it is acceptable (its
// provenance keys included) is the executor's to check.
struct ToolReceiptData {
  std::string request_id{};
  std::string call_id{};
  std::string capability_id{};
  std::string name{};
  bool success = false;
  Json output{};  // null when absent
  std::optional<SkillError> error{};
  double duration_ms = 0.0;
  bool output_truncated = false;
  Json provenance = Json::object();

  // {"request_id", "call_id", "capability_id", "name", "success",
  //  "output" (thawed), "error" (null or its wire form),
  //  "duration_ms" (rounded half-even to three decimals), "output_truncated",
  //  "provenance" (thawed)}.
  Json to_wire() const;

  bool operator==(const ToolReceiptData& other) const;
};

// One provider-neutral model turn: text, tool calls, or both.
struct ModelReplyData {
  std::optional<std::string> text{};
  std::vector<ToolCallData> tool_calls{};

  // True when the text is absent or empty and there are no tool calls. A
  // text of only whitespace counts as text. An empty reply ends the run with
  // MODEL_ERROR.
  bool is_empty() const noexcept;

  bool operator==(const ModelReplyData&) const = default;
};

// ---------------------------------------------------------------------------
// Events and results

// One public run event.
struct SkillRunEvent {
  std::string request_id{};
  long long sequence = 0;  // position of the event in its run, from 1
  std::string type{};  // "quor_skill.run_started", ...
  bool terminal = false;   // whether this is the run's terminal event
  Json value{};  // the payload
  double timestamp = 0.0;  // wall-clock seconds since the Unix epoch
  std::optional<EventMetadata> metadata{};

  // The request id, ":" and the sequence in decimal: "run-1:12".
  std::string event_id() const;

  // {"contract_version": "1.0", "event_id", "request_id", "sequence",
  //  "timestamp" (ISO-8601 UTC ending in "Z"), "type", "terminal",
  //  "value" (thawed)}, and "metadata" {"correlation_id", "caller_kind",
  //  "skill_ref"} last only when the event has metadata (no key otherwise).
  // Throws what `iso_utc` throws for a timestamp it cannot write (NaN,
  // infinite, or a year outside 1..9999).
  Json to_wire() const;

  bool operator==(const SkillRunEvent& other) const;
};
using SkillEventData = SkillRunEvent;

// Typed evidence retained with a result, e.g. {"skill_ref", "<the ref>"}.
struct EvidenceData {
  std::string kind{};
  std::string value{};

  bool operator==(const EvidenceData&) const = default;
};

// The complete terminal result of one run.
struct SkillRunResult {
  std::string request_id{};
  TerminalStatus status = TerminalStatus::FAILED;  // never SUCCEEDED by omission
  std::optional<std::string> output_text{};
  std::vector<ToolReceiptData> tool_receipts{};
  std::vector<Json> artifacts{};  // JSON objects; the run loop adds none
  std::vector<EvidenceData> evidence{};
  long long turns_used = 0;
  long long tool_calls_made = 0;
  double elapsed_ms = 0.0;
  std::optional<SkillError> error{};

  // Whether the run reached an approved final response.
  bool succeeded() const noexcept { return status == TerminalStatus::SUCCEEDED; }

  // {"contract_version": "1.0", "request_id", "status" (its text),
  //  "output_text", "tool_receipts" (their wire forms), "artifacts" (thawed),
  //  "evidence" [{"kind", "value"}], "usage" {"turns", "tool_calls",
  //  "elapsed_ms" (rounded half-even to three decimals)},
  //  "error" (null or its wire form)}.
  Json to_wire() const;

  bool operator==(const SkillRunResult& other) const;
};
using SkillRunResultData = SkillRunResult;

// ---------------------------------------------------------------------------
// Interfaces

// Read-only cooperative cancellation, as tools and the executor see it. The
// library's standard token is an `AsyncEvent` (see `as_cancellation_token`).
class CancellationTokenProtocol {
 public:
  virtual ~CancellationTokenProtocol() = default;

  // Whether cancellation has been requested.
  virtual bool is_set() = 0;

  // Completes once cancellation has been requested, with the token's result.
  virtual asio::awaitable<bool> wait() = 0;
};

// A read-only view over a token that tools receive: it answers `is_set()` and
// `wait()` by asking the wrapped token, and offers no way to set it or to
// reach it. Errors of the token pass through unchanged.
class CancellationTokenView final : public CancellationTokenProtocol {
 public:
  // Throws std::invalid_argument for a null token.
  explicit CancellationTokenView(std::shared_ptr<CancellationTokenProtocol> token);

  bool is_set() override;
  asio::awaitable<bool> wait() override;

 private:
  std::shared_ptr<CancellationTokenProtocol> token_;
};

// A token over an `AsyncEvent`: set the event to cancel. Throws
// std::invalid_argument for a null event.
std::shared_ptr<CancellationTokenProtocol> as_cancellation_token(std::shared_ptr<AsyncEvent> event);

// Marks that the executor bounds the time of one model call.
//
// C++ has no task-local storage, so the marker travels explicitly: the
// executor creates one per model turn, passes it as the last argument of
// `ModelRuntimeProtocol::complete`, and calls `revoke()` when it gives up on
// the call (run deadline or cancellation), before it cancels the call. A
// model runtime counts the executor as the owner of the call's time only
// while `owns_call_time` holds, and hands the marker to no other work of its
// own. Outside an executor-owned call the argument is null. `active` is
// atomic so that a runtime may read it from a worker thread.
struct ModelCallOwnership {
  std::atomic<bool> active{true};

  // Clears `active` for good; nothing sets it again.
  void revoke() noexcept { active.store(false); }
};

// Whether `ownership` is present and still active.
bool owns_call_time(const std::shared_ptr<const ModelCallOwnership>& ownership) noexcept;

// The provider-neutral model turn boundary.
class ModelRuntimeProtocol {
 public:
  virtual ~ModelRuntimeProtocol() = default;

  // Performs one model turn. `messages` are the run's neutral message
  // objects so far, `timeout` the turn's budget in seconds, `tools` the
  // model-visible capability schemas (nullopt for none), `ownership` the
  // executor's marker (null when the executor does not own the call).
  // Failures are thrown as ordinary errors.
  //
  // The two lists are the run's own, shared rather than copied for each
  // turn, so that a turn costs the same however long the run has been:
  // their elements never change (a JsonList holds only const values), and
  // the messages the run adds after the call never reach the list the call
  // was given. An implementation that needs to change them works on a copy
  // of its own; it may keep the lists past the call.
  virtual asio::awaitable<ModelReplyData> complete(
      JsonList messages, std::string model_id, double timeout,
      std::optional<JsonList> tools,
      std::shared_ptr<const ModelCallOwnership> ownership) = 0;
};

// The policy and dispatch boundary for admitted capabilities. The plain
// operations and `cleanup` default to "nothing offered" / "nothing to do";
// `execute` has no default, since no receipt can be made up for a call.
class ToolRuntimeProtocol {
 public:
  virtual ~ToolRuntimeProtocol() = default;

  // The registry descriptor of a capability, or nullopt when this runtime
  // does not serve it. Default: nullopt.
  virtual std::optional<Json> capability(const std::string& capability_id);

  // Model-visible schemas of the ids in `allowed` that this runtime serves: a
  // JSON object from capability id to its schema entry, in the runtime's
  // order. Default: an empty object.
  virtual Json schemas(const std::set<std::string>& allowed);

  // A capability-owned identity of the call, or nullopt to let the executor
  // derive it from the call's canonical arguments. Default: nullopt.
  virtual std::optional<std::string> idempotency_identity(const ToolCallData& call);

  // Dispatches one admitted call and returns its receipt. Failures are
  // thrown as ordinary errors.
  virtual asio::awaitable<ToolReceiptData> execute(ToolCallData call, ToolContext context) = 0;

  // Releases what this runtime holds for the run `request_id` owned by
  // `run_owner`. Default: completes at once.
  virtual asio::awaitable<void> cleanup(std::string request_id, RunOwner run_owner);
};

}  // namespace quor_skill::executor::contracts
