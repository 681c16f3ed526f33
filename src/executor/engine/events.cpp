/*
 * Assembles the values a run hands to its consumer: numbered events, the closing result, and the
 * wrapper that carries the result inside the terminal event. The functions keep no state and do no
 * numbering, so the caller must advance the sequence before it builds an event. A terminal event
 * needs the result first, because its value is made from the result's wire form.
 */
#include "executor/engine/events.hpp"

#include <utility>

#include "support/clock.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* SKILL_REF_EVIDENCE = "skill_ref";

}  // namespace

contracts::SkillEventData make_event(const contracts::SkillRunRequestData& request, long long sequence,
                                     std::string_view event_type, bool terminal, Json value, double timestamp,
                                     const contracts::EventMetadata& metadata) {
  return contracts::SkillEventData{.request_id = request.request_id,
                                   .sequence = sequence,
                                   .type = std::string(event_type),
                                   .terminal = terminal,
                                   .value = std::move(value),
                                   .timestamp = timestamp,
                                   .metadata = metadata};
}

contracts::SkillRunResultData make_result(const contracts::SkillRunRequestData& request,
                                          contracts::TerminalStatus status,
                                          const std::vector<contracts::ToolReceiptData>& receipts, long long turns,
                                          long long calls, double started_monotonic,
                                          std::optional<std::string> output_text,
                                          std::optional<contracts::SkillError> error) {
  // The receipts are copied and not moved, because the run state keeps its own list. The elapsed
  // time is only a placeholder until the rest is in place.
  contracts::SkillRunResultData result{.request_id = request.request_id,
                                       .status = status,
                                       .output_text = std::move(output_text),
                                       .tool_receipts = receipts,
                                       .artifacts = {},
                                       .evidence = {contracts::EvidenceData{SKILL_REF_EVIDENCE, request.skill_ref}},
                                       .turns_used = turns,
                                       .tool_calls_made = calls,
                                       .elapsed_ms = 0.0,
                                       .error = std::move(error)};
  // Both readings are monotonic seconds, so changes of the wall clock do not matter. A start at
  // 100.0 and a reading of 100.25 give 250.0 milliseconds.
  result.elapsed_ms = (monotonic_seconds() - started_monotonic) * 1000.0;
  return result;
}

Json terminal_value(const contracts::SkillRunResultData& result) {
  Json value = contracts::detail::object_with_room(1);
  value["result"] = result.to_wire();
  return value;
}

}  // namespace quor_skill::executor::engine
