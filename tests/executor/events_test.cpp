/*
 * Checks the functions that build a run's event, result and terminal-value records. Each test
 * passes literal arguments and compares what comes back, so a field that is lost, shared with the
 * caller or rounded shows up. The last test chains two of the functions: a failed result goes into
 * the terminal value, which must hold that result's wire form.
 */
#include "executor/engine/events.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quor_skill::executor::engine {
namespace {

contracts::SkillRunRequestData request() {
  return contracts::SkillRunRequestData{.request_id = "r1", .query = "q", .skill_ref = "demo", .allowed_tools = {}};
}

TEST(MakeEvent, CopiesItsArgumentsIntoTheRecord) {
  const contracts::EventMetadata metadata{"corr", "direct", "demo"};
  const contracts::SkillEventData event = make_event(request(), 3, "quor_skill.tool_call", false,
                                                     Json{{"call_id", "c1"}}, 12.5, metadata);
  EXPECT_EQ(event, (contracts::SkillEventData{.request_id = "r1",
                                              .sequence = 3,
                                              .type = "quor_skill.tool_call",
                                              .terminal = false,
                                              .value = Json{{"call_id", "c1"}},
                                              .timestamp = 12.5,
                                              .metadata = metadata}));
}

TEST(MakeResult, CopiesTheReceiptsAndAddsOneSkillRefEvidence) {
  std::vector<contracts::ToolReceiptData> receipts{contracts::ToolReceiptData{.request_id = "r1", .call_id = "c1"}};
  // Starting 0.0123456 s in the past makes elapsed_ms at least 12.3456, a figure with more than
  // three decimals.
  const double started = monotonic_seconds() - 0.0123456;
  const contracts::SkillRunResultData result =
      make_result(request(), contracts::TerminalStatus::SUCCEEDED, receipts, 2, 1, started, "done");
  receipts.push_back(contracts::ToolReceiptData{.request_id = "r1", .call_id = "c2"});

  ASSERT_EQ(result.tool_receipts.size(), 1u) << "a later append is not part of the result";
  EXPECT_EQ(result.tool_receipts[0].call_id, "c1");
  EXPECT_EQ(result.evidence, (std::vector<contracts::EvidenceData>{{"skill_ref", "demo"}}));
  EXPECT_TRUE(result.artifacts.empty());
  EXPECT_EQ(result.output_text, "done");
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(result.turns_used, 2);
  EXPECT_EQ(result.tool_calls_made, 1);
  EXPECT_GE(result.elapsed_ms, 12.3456);
  // A value rounded to three decimals becomes whole when multiplied by 1000, while 12.3456 gives
  // 12345.6, so a fraction left here means the digits were kept.
  EXPECT_NE(result.elapsed_ms * 1000.0, std::round(result.elapsed_ms * 1000.0))
      << "the record keeps the sub-millisecond digits the wire form rounds";
}

TEST(TerminalValue, HoldsTheResultsWireForm) {
  const contracts::SkillRunResultData result =
      make_result(request(), contracts::TerminalStatus::FAILED, {}, 0, 0, monotonic_seconds(), std::nullopt,
                  contracts::SkillError{"internal_error", "The Quor Skill run failed unexpectedly."});
  const Json value = terminal_value(result);
  // The result must be the only key, as the executor's stream checks also expect.
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(value.at("result"), result.to_wire());
}

}  // namespace
}  // namespace quor_skill::executor::engine
