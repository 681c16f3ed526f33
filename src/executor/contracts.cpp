/*
 * Turns the records of a run into JSON wire forms, compares them, and supplies the standard
 * cancellation tokens and the do-nothing defaults of a tool runtime. Wire forms nest: a result
 * calls to_wire on its receipts, and a receipt on its error, while free-form JSON such as
 * arguments, outputs and event values goes through thaw_json. Equality works on the stored fields
 * rather than on wire forms, so it sees differences that rounding or thawing would hide. On the
 * cancellation side an event becomes a token through as_cancellation_token, and ToolContext then
 * puts a view in front of it. Nothing at file scope is mutable.
 */
#include "quor_skill/executor/contracts.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "support/iso_time.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::contracts {
namespace {

// Stamped on events and results only; receipts, calls and errors carry no version of their own.
constexpr std::string_view CONTRACT_VERSION = "1.0";
constexpr const char* NULL_TOKEN = "cancellation token must not be null";
constexpr const char* NULL_EVENT = "cancellation event must not be null";

struct StatusText {
  TerminalStatus status;
  std::string_view text;
};

// Read in both directions, by to_text and terminal_status_from_text, so statuses and texts must
// each stay unique. A new status needs a row and a larger array size: without the row it turns
// into empty text on the wire and cannot be parsed back.
constexpr std::array<StatusText, 7> STATUS_TEXTS{{
    {TerminalStatus::SUCCEEDED, "succeeded"},
    {TerminalStatus::POLICY_DENIED, "policy_denied"},
    {TerminalStatus::MODEL_ERROR, "model_error"},
    {TerminalStatus::TOOL_ERROR, "tool_error"},
    {TerminalStatus::TIMEOUT, "timeout"},
    {TerminalStatus::CANCELLED, "cancelled"},
    {TerminalStatus::FAILED, "failed"},
}};

// Durations on the wire: three decimals, ties to even.
Json rounded_ms(double value) { return Json(round_half_even(value, 3)); }

// Keeps the "error" member present with null when there is no error, so readers can rely on the
// key.
Json error_wire(const std::optional<SkillError>& error) {
  return error ? error->to_wire() : Json(nullptr);
}

// Order counts: [a, b] and [b, a] differ. The vectors' own == would compare elements with Json's
// operator== instead of json_equal_strict, which the other comparisons here use.
bool json_vectors_equal(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!json_equal_strict(a[i], b[i])) return false;
  }
  return true;
}

// The standard token: the caller sets the event, tools only ask.
class EventToken final : public CancellationTokenProtocol {
 public:
  // Expects a non-null event, since is_set and wait dereference it unchecked;
  // as_cancellation_token refuses null before building one.
  explicit EventToken(std::shared_ptr<AsyncEvent> event) : event_(std::move(event)) {}

  bool is_set() override { return event_->is_set(); }

  // The event's wait holds the event's state itself, so this token may go
  // away while the wait is pending.
  asio::awaitable<bool> wait() override { return event_->wait(); }

 private:
  std::shared_ptr<AsyncEvent> event_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Terminal statuses

std::string_view to_text(TerminalStatus status) noexcept {
  for (const StatusText& entry : STATUS_TEXTS) {
    if (entry.status == status) return entry.text;
  }
  // Reached only for a value without a row in the table; being noexcept, the function answers with
  // empty text instead of throwing.
  return {};
}

// The match is exact and case-sensitive: "timeout" gives TIMEOUT, while "Timeout" or an empty text
// gives nullopt.
std::optional<TerminalStatus> terminal_status_from_text(std::string_view text) noexcept {
  for (const StatusText& entry : STATUS_TEXTS) {
    if (entry.text == text) return entry.status;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Frozen values

Json default_workspace_policy() {
  // Built anew on each call, so a caller may change its copy without affecting later defaults.
  Json policy = Json::object();
  policy["max_files"] = 100;
  policy["max_total_bytes"] = 10000000;
  policy["max_file_bytes"] = 1000000;
  policy["command_timeout_seconds"] = 20.0;
  policy["max_command_output_bytes"] = 100000;
  policy["environment_allowlist"] = Json::array();
  policy["network_access"] = false;
  return policy;
}

namespace detail {

// Works off an explicit stack of source and destination pairs. For {"a": [1, 2]} the first round
// creates "a" with a null placeholder and pushes that slot; the second makes a two-element array
// there and pushes both elements; the last two rounds copy 2, then 1. The reversed visiting order
// does not show in the result, because each value is written to a slot whose place is already
// fixed.
Json thaw_json(const Json& value) {
  Json out;
  // Pairs of (source, destination). A container gets all its slots before any
  // of them is pushed, so the destination pointers stay valid.
  std::vector<std::pair<const Json*, Json*>> pending{{&value, &out}};
  while (!pending.empty()) {
    // The pair is copied, not referenced: pop_back and the later emplace_back calls would leave a
    // reference into the stack dangling.
    auto [source, target] = pending.back();
    pending.pop_back();
    switch (source->type()) {
      case Json::value_t::object: {
        *target = object_with_room(source->size());
        // The source's keys are distinct already: append without looking up.
        auto& members = target->get_ref<Json::object_t&>();
        for (auto it = source->begin(); it != source->end(); ++it) {
          members.Container::emplace_back(it.key(), nullptr);
        }
        // A second pass, because appending members may move the earlier ones. Both iterators
        // advance together, which pairs each source value with the slot of the same key.
        auto slot = target->begin();
        for (auto it = source->begin(); it != source->end(); ++it, ++slot) {
          pending.emplace_back(&it.value(), &slot.value());
        }
        break;
      }
      case Json::value_t::array: {
        *target = Json::array();
        // Creates all elements as null at once; growing the array element by element could move
        // slots whose addresses are already pending.
        target->get_ref<Json::array_t&>().resize(source->size());
        for (std::size_t i = 0; i < source->size(); ++i) {
          pending.emplace_back(&(*source)[i], &(*target)[i]);
        }
        break;
      }
      case Json::value_t::number_float: {
        double number = source->get<double>();
        *target = std::isfinite(number) ? Json(number) : Json(nullptr);
        break;
      }
      case Json::value_t::null:
      case Json::value_t::boolean:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::string:
        *target = *source;
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        *target = nullptr;
        break;
    }
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Records

Json SkillError::to_wire() const {
  Json wire = detail::object_with_room(4);
  wire["code"] = code;
  wire["message"] = message;
  wire["retryable"] = retryable;
  wire["details"] = detail::thaw_json(details);
  return wire;
}

bool SkillError::operator==(const SkillError& other) const {
  return code == other.code && message == other.message && retryable == other.retryable &&
         json_equal_strict(details, other.details);
}

bool SkillRunRequestData::operator==(const SkillRunRequestData& other) const {
  return request_id == other.request_id && query == other.query && skill_ref == other.skill_ref &&
         allowed_tools == other.allowed_tools && instructions == other.instructions &&
         model_id == other.model_id && limits == other.limits && metadata == other.metadata &&
         json_equal_strict(workspace_policy, other.workspace_policy);
}

// Members appear on the wire in the order they are assigned here, so reordering these lines
// changes the output. The same holds for the other wire forms.
Json ToolCallData::to_wire() const {
  Json wire = detail::object_with_room(6);
  wire["request_id"] = request_id;
  wire["turn"] = turn;
  wire["call_id"] = call_id;
  wire["capability_id"] = capability_id;
  wire["name"] = name;
  wire["arguments"] = detail::thaw_json(arguments);
  return wire;
}

bool ToolCallData::operator==(const ToolCallData& other) const {
  return call_id == other.call_id && capability_id == other.capability_id && name == other.name &&
         json_equal_strict(arguments, other.arguments) && request_id == other.request_id &&
         turn == other.turn;
}

ToolContext::ToolContext(std::string request_id_in, Json workspace_policy_in,
                         double remaining_timeout_in,
                         std::shared_ptr<CancellationTokenProtocol> cancellation_token_in,
                         RunOwner run_owner_in)
    : request_id(std::move(request_id_in)),
      workspace_policy(std::move(workspace_policy_in)),
      remaining_timeout(remaining_timeout_in),
      run_owner(std::move(run_owner_in)) {
  // No token is a valid state: cancellation_token then stays null, and users of the context must
  // check for it.
  if (!cancellation_token_in) return;
  // A token that is already a view is shared as it is, so handing a context's token on to another
  // context does not stack view upon view.
  if (auto view = std::dynamic_pointer_cast<CancellationTokenView>(cancellation_token_in)) {
    cancellation_token = std::move(view);
  } else {
    cancellation_token = std::make_shared<CancellationTokenView>(std::move(cancellation_token_in));
  }
}

// Tokens are compared by pointer. Two contexts built from the same plain token each wrap it in
// their own view and so differ, while two built from the same view can be equal.
bool ToolContext::operator==(const ToolContext& other) const {
  return request_id == other.request_id &&
         json_equal_strict(workspace_policy, other.workspace_policy) &&
         remaining_timeout == other.remaining_timeout &&
         cancellation_token == other.cancellation_token && run_owner == other.run_owner;
}

Json ToolReceiptData::to_wire() const {
  Json wire = detail::object_with_room(10);
  wire["request_id"] = request_id;
  wire["call_id"] = call_id;
  wire["capability_id"] = capability_id;
  wire["name"] = name;
  wire["success"] = success;
  wire["output"] = detail::thaw_json(output);
  wire["error"] = error_wire(error);
  wire["duration_ms"] = rounded_ms(duration_ms);
  wire["output_truncated"] = output_truncated;
  wire["provenance"] = detail::thaw_json(provenance);
  return wire;
}

// Compares the unrounded duration: receipts of 1.0001 ms and 1.0002 ms both show 1.0 on the wire
// and are still unequal.
bool ToolReceiptData::operator==(const ToolReceiptData& other) const {
  return request_id == other.request_id && call_id == other.call_id &&
         capability_id == other.capability_id && name == other.name && success == other.success &&
         json_equal_strict(output, other.output) && error == other.error &&
         duration_ms == other.duration_ms && output_truncated == other.output_truncated &&
         json_equal_strict(provenance, other.provenance);
}

// Absent text and empty text count alike, but whitespace alone is content. A reply with tool calls
// and no text is not empty.
bool ModelReplyData::is_empty() const noexcept {
  return (!text || text->empty()) && tool_calls.empty();
}

// Derived from two fields instead of stored, for example "run-1:3" for sequence 3, so it is unique
// only as long as sequence numbers do not repeat within a request.
std::string SkillRunEvent::event_id() const {
  return request_id + ":" + std::to_string(sequence);
}

Json SkillRunEvent::to_wire() const {
  Json wire = detail::object_with_room(9);
  wire["contract_version"] = CONTRACT_VERSION;
  wire["event_id"] = event_id();
  wire["request_id"] = request_id;
  wire["sequence"] = sequence;
  wire["timestamp"] = iso_utc(timestamp);
  wire["type"] = type;
  wire["terminal"] = terminal;
  wire["value"] = detail::thaw_json(value);
  // Unlike a missing error, missing metadata leaves the key out altogether instead of writing
  // null.
  if (metadata) {
    Json meta = detail::object_with_room(3);
    meta["correlation_id"] = metadata->correlation_id;
    meta["caller_kind"] = metadata->caller_kind;
    meta["skill_ref"] = metadata->skill_ref;
    wire["metadata"] = std::move(meta);
  }
  return wire;
}

bool SkillRunEvent::operator==(const SkillRunEvent& other) const {
  return request_id == other.request_id && sequence == other.sequence && type == other.type &&
         terminal == other.terminal && json_equal_strict(value, other.value) &&
         timestamp == other.timestamp && metadata == other.metadata;
}

Json SkillRunResult::to_wire() const {
  Json wire = detail::object_with_room(10);
  wire["contract_version"] = CONTRACT_VERSION;
  wire["request_id"] = request_id;
  wire["status"] = to_text(status);
  // Null means that there was no output text; an empty string stays an empty string.
  wire["output_text"] = output_text ? Json(*output_text) : Json(nullptr);
  Json receipts = Json::array();
  receipts.get_ref<Json::array_t&>().reserve(tool_receipts.size());
  for (const ToolReceiptData& receipt : tool_receipts) receipts.push_back(receipt.to_wire());
  wire["tool_receipts"] = std::move(receipts);
  Json artifact_list = Json::array();
  for (const Json& artifact : artifacts) artifact_list.push_back(detail::thaw_json(artifact));
  wire["artifacts"] = std::move(artifact_list);
  Json evidence_list = Json::array();
  for (const EvidenceData& entry : evidence) {
    Json item = detail::object_with_room(2);
    item["kind"] = entry.kind;
    item["value"] = entry.value;
    evidence_list.push_back(std::move(item));
  }
  wire["evidence"] = std::move(evidence_list);
  // The counters are grouped and renamed here: turns_used becomes "turns" and tool_calls_made
  // becomes "tool_calls" under "usage".
  Json usage = detail::object_with_room(3);
  usage["turns"] = turns_used;
  usage["tool_calls"] = tool_calls_made;
  usage["elapsed_ms"] = rounded_ms(elapsed_ms);
  wire["usage"] = std::move(usage);
  wire["error"] = error_wire(error);
  return wire;
}

bool SkillRunResult::operator==(const SkillRunResult& other) const {
  return request_id == other.request_id && status == other.status &&
         output_text == other.output_text && tool_receipts == other.tool_receipts &&
         json_vectors_equal(artifacts, other.artifacts) && evidence == other.evidence &&
         turns_used == other.turns_used && tool_calls_made == other.tool_calls_made &&
         elapsed_ms == other.elapsed_ms && error == other.error;
}

// ---------------------------------------------------------------------------
// Interfaces

CancellationTokenView::CancellationTokenView(std::shared_ptr<CancellationTokenProtocol> token)
    : token_(std::move(token)) {
  // Checked once here, so that is_set and wait can dereference token_ without a test.
  if (!token_) throw std::invalid_argument(NULL_TOKEN);
}

bool CancellationTokenView::is_set() { return token_->is_set(); }

// An asio awaitable starts its body only when it is awaited, so the view must still exist at that
// moment; from then on the local copy keeps the token alive.
asio::awaitable<bool> CancellationTokenView::wait() {
  // Hold the token for the whole wait, even if the view goes away meanwhile.
  std::shared_ptr<CancellationTokenProtocol> token = token_;
  co_return co_await token->wait();
}

// The token shares the event rather than copying its state, so a later set by the caller is
// visible through every token made from it.
std::shared_ptr<CancellationTokenProtocol> as_cancellation_token(std::shared_ptr<AsyncEvent> event) {
  if (!event) throw std::invalid_argument(NULL_EVENT);
  return std::make_shared<EventToken>(std::move(event));
}

// A null marker counts as not owning the time. The flag is loaded anew on each call, so the answer
// holds only for that moment and should not be cached.
bool owns_call_time(const std::shared_ptr<const ModelCallOwnership>& ownership) noexcept {
  return ownership != nullptr && ownership->active.load();
}

// The defaults from here on describe a runtime that registers nothing: no descriptor, an empty
// schema object rather than null, and no idempotency identity. Runtimes override what they need.
std::optional<Json> ToolRuntimeProtocol::capability(const std::string&) { return std::nullopt; }

Json ToolRuntimeProtocol::schemas(const std::set<std::string>&) { return Json::object(); }

std::optional<std::string> ToolRuntimeProtocol::idempotency_identity(const ToolCallData&) {
  return std::nullopt;
}

// The co_return makes this a coroutine, so callers get a valid awaitable that finishes at once;
// the engine's cleanup reports an empty awaitable as a failure.
asio::awaitable<void> ToolRuntimeProtocol::cleanup(std::string, RunOwner) { co_return; }

}  // namespace quor_skill::executor::contracts
