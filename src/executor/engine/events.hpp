// Builders of the run's lifecycle events and of its one terminal result.
//
// `make_event` copies what it is given; numbering, stamping and attribution
// are the run loop's (one counter per run, incremented before each event; the
// run-started event carries the run's start time, every later event the wall
// clock when it is built). `make_result` fixes the elapsed time at the moment
// it is called.
//
//   ++state.sequence;
//   SkillEventData started = make_event(request, state.sequence, RUN_STARTED, false,
//                                       {{"model_id", request.model_id}}, state.started_epoch, metadata);
//   SkillRunResultData result = make_result(request, TerminalStatus::SUCCEEDED, receipts, 1, 0,
//                                           started_monotonic, "done");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_skill/executor/contracts.hpp"

namespace quor_skill::executor::engine {

// A SkillEventData with the request's id and the other six values unchanged.
contracts::SkillEventData make_event(const contracts::SkillRunRequestData& request, long long sequence,
                                     std::string_view event_type, bool terminal, Json value, double timestamp,
                                     const contracts::EventMetadata& metadata);

// The run's result: a copy of `receipts` (later appends are not part of it),
// one evidence entry {"skill_ref", the request's skill ref}, no artifacts,
// and elapsed_ms = (monotonic now - started_monotonic) x 1000, unrounded.
contracts::SkillRunResultData make_result(const contracts::SkillRunRequestData& request,
                                          contracts::TerminalStatus status,
                                          const std::vector<contracts::ToolReceiptData>& receipts, long long turns,
                                          long long calls, double started_monotonic,
                                          std::optional<std::string> output_text = std::nullopt,
                                          std::optional<contracts::SkillError> error = std::nullopt);

// The terminal event's value: {"result": the result's wire form}.
Json terminal_value(const contracts::SkillRunResultData& result);

}  // namespace quor_skill::executor::engine
