/*
 * Defines equality for the inference types, comparing their JSON members with json_equal_strict,
 * and builds messages from typed parts or from JSON. Reading from JSON accepts one exact shape and
 * reports each breach with the same text.
 */
#include "quor_skill/inference/schema.hpp"

#include <stdexcept>

#include "quor_skill/inference/events.hpp"

namespace quor_skill::inference {
namespace {

constexpr const char* NOT_A_MESSAGE = "a message must be {\"role\": text, \"contents\": [text, ...]}";

}  // namespace

bool Tool::operator==(const Tool& other) const {
  return name == other.name && description == other.description && json_equal_strict(input_schema, other.input_schema);
}

bool NativeTool::operator==(const NativeTool& other) const {
  return kind == other.kind && json_equal_strict(config, other.config);
}

bool ToolCall::operator==(const ToolCall& other) const {
  return id == other.id && name == other.name && json_equal_strict(args, other.args);
}

Message Message::user(ToolResult result) { return Message{.role = "user", .contents = {std::move(result)}}; }

Message Message::assistant(std::vector<MessageContent> contents) {
  return Message{.role = "assistant", .contents = std::move(contents)};
}

Message Message::model_validate(const Json& value) {
  // Size 2 with both names present leaves no room for an extra key. The lookups below rely on both
  // keys being there.
  if (!value.is_object() || value.size() != 2 || !value.contains("role") || !value.contains("contents")) {
    throw std::invalid_argument(NOT_A_MESSAGE);
  }
  const Json& role = value["role"];
  const Json& contents = value["contents"];
  if (!role.is_string() || !contents.is_array()) throw std::invalid_argument(NOT_A_MESSAGE);
  Message message{.role = role.get<std::string>()};
  message.contents.reserve(contents.size());
  for (const Json& content : contents) {
    // One content that is not text refuses the whole message; an empty array gives a message
    // without contents.
    if (!content.is_string()) throw std::invalid_argument(NOT_A_MESSAGE);
    message.contents.emplace_back(content.get<std::string>());
  }
  return message;
}

bool Event::operator==(const Event& other) const {
  // The id and timestamp count too, so two events with the same payload but different ids are
  // unequal.
  return id == other.id && json_equal_strict(value, other.value) && value_type == other.value_type &&
         level == other.level && type == other.type && timestamp == other.timestamp &&
         json_equal_strict(metadata, other.metadata);
}

}  // namespace quor_skill::inference
