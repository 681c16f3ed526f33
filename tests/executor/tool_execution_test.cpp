#include "executor/engine/tool_execution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quor_skill::executor::engine {
namespace {

contracts::SkillRunRequestData request() {
  return contracts::SkillRunRequestData{.request_id = "r1", .query = "q", .skill_ref = "demo", .allowed_tools = {}};
}

contracts::ToolCallData call() {
  return contracts::ToolCallData{.call_id = "c1", .capability_id = "caller.echo@1", .name = "echo"};
}

TEST(FailureReceipt, DerivesASafeSourceFromAnyDescriptor) {
  struct Case {
    std::optional<Json> descriptor;
    const char* kind;
    const char* id;
    const char* why;
  } cases[] = {
      {Json::parse(R"({"source":{"kind":"mcp","id":"srv-1"}})"), "mcp", "srv-1", "a known kind and an id"},
      {Json::parse(R"({"source":{"kind":"builtin_workspace","id":"ws"}})"), "builtin_workspace", "ws", "built-in"},
      {Json::parse(R"({"source":{"kind":"MCP","id":"srv-1"}})"), "caller", "srv-1", "kinds are exact: capitals"},
      {Json::parse(R"({"source":{"kind":"plugin","id":"srv-1"}})"), "caller", "srv-1", "another word"},
      {Json::parse(R"({"source":{"kind":"","id":"srv-1"}})"), "caller", "srv-1", "the empty kind"},
      {Json::parse(R"({"source":{"kind":3,"id":"srv-1"}})"), "caller", "srv-1", "a kind that is a number"},
      {Json::parse(R"({"source":{"kind":null,"id":"srv-1"}})"), "caller", "srv-1", "a null kind"},
      {Json::parse(R"({"source":{"kind":"mcp","id":""}})"), "mcp", "caller.echo@1", "an empty id"},
      {Json::parse(R"({"source":{"kind":"mcp"}})"), "mcp", "caller.echo@1", "an absent id"},
      {Json::parse(R"({"source":{"kind":"mcp","id":7}})"), "mcp", "caller.echo@1", "an id that is a number"},
      {std::nullopt, "caller", "caller.echo@1", "no descriptor"},
      {Json::parse(R"([1,2])"), "caller", "caller.echo@1", "a descriptor that is not an object"},
      {Json::parse(R"({"source":"mcp"})"), "caller", "caller.echo@1", "a source that is a string"},
      {Json::parse(R"({})"), "caller", "caller.echo@1", "a descriptor without a source"},
  };
  const contracts::SkillError error{"tool_failed", "The capability handler failed.", true};
  for (const Case& c : cases) {
    const contracts::ToolReceiptData receipt =
        failure_receipt(call(), request(), c.descriptor ? &*c.descriptor : nullptr, error);
    const Json expected_provenance = Json::parse(std::string(R"({"skill_ref":"demo","source_kind":")") + c.kind +
                                                 R"(","source_id":")" + c.id +
                                                 R"(","workspace_id":null,"sandbox_backend":null})");
    EXPECT_EQ(receipt.provenance, expected_provenance) << c.why << " (keys and their order)";
  }
}

TEST(FailureReceipt, CarriesTheCallsIdentityAndTheErrorUnchanged) {
  const contracts::SkillError error{"capability_output_invalid", "The tool receipt could not be validated.", false,
                                    Json{{"k", 1}}};
  const contracts::ToolReceiptData receipt = failure_receipt(call(), request(), nullptr, error);
  EXPECT_EQ(receipt.request_id, "r1");
  EXPECT_EQ(receipt.call_id, "c1");
  EXPECT_EQ(receipt.capability_id, "caller.echo@1");
  EXPECT_EQ(receipt.name, "echo");
  EXPECT_FALSE(receipt.success);
  EXPECT_TRUE(receipt.output.is_null());
  EXPECT_EQ(receipt.error, error);
  EXPECT_EQ(receipt.duration_ms, 0.0);
  EXPECT_FALSE(receipt.output_truncated);
}

}  // namespace
}  // namespace quor_skill::executor::engine
