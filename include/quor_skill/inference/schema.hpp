// quor_skill/inference/schema.hpp
//
// The message, tool and output records of the inference library: what an
// invoker receives for one call and what it answers with.
//
// A message is a role and an ordered list of contents, each a text, a tool
// call the model made, or the result of one. Records are plain values;
// `ToolCall::args` is JSON because what a provider sends is dynamic.
//
//   Message system = Message::model_validate({{"role", "system"}, {"contents", {"Be brief."}}});
//   Message result = Message::user(ToolResult{.id = "c1", .output = R"({"ok":true})"});
//   Message call = Message::assistant({std::string("Checking."),
//                                      ToolCall{.id = "c1", .name = "lookup", .args = {{"q", "x"}}}});
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quor_skill/support/json.hpp"

namespace quor_skill::inference {

// A function tool the model may call.
struct Tool {
  std::string name{};
  std::string description{};
  Json input_schema = Json::object();

  bool operator==(const Tool& other) const;
};

// A provider's own tool (a search, a code interpreter, ...): its kind and
// configuration, meaningful only to the provider.
struct NativeTool {
  std::string kind{};
  Json config = Json::object();

  bool operator==(const NativeTool& other) const;
};

// One tool call of the model's answer.
struct ToolCall {
  std::string id{};
  std::string name{};
  Json args = Json::object();  // usually an object; whatever the provider sent

  bool operator==(const ToolCall& other) const;
};

// The output of one tool call, handed back to the model.
struct ToolResult {
  std::string id{};
  std::string output{};

  bool operator==(const ToolResult&) const = default;
};

using MessageContent = std::variant<std::string, ToolCall, ToolResult>;

struct Message {
  std::string role{};
  std::vector<MessageContent> contents{};

  // A user message whose one content is a tool result.
  static Message user(ToolResult result);

  // An assistant message with the given contents (texts and tool calls).
  static Message assistant(std::vector<MessageContent> contents);

  // A message from its mapping form {"role": text, "contents": [text, ...]}.
  // Throws std::invalid_argument for any other shape: a missing or extra key,
  // a role that is not text, contents that are not a list of texts.
  static Message model_validate(const Json& value);

  bool operator==(const Message&) const = default;
};

// What one invocation answered. `texts`, when present, supersedes `text`;
// `outputs` are the provider's raw output items (each may carry a text).
struct LMOutput {
  std::optional<std::vector<std::string>> texts{};
  std::optional<std::string> text{};
  std::vector<ToolCall> tool_calls{};
  std::optional<Json> structured_output{};
  std::vector<std::optional<std::string>> outputs{};
};

}  // namespace quor_skill::inference
