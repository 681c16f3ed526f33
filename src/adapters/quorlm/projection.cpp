/*
 * Translates a turn's neutral data into what an invoker takes, and the invoker's output back into
 * neutral data. On the way in, project_message reduces a message to a fixed intermediate mapping,
 * provider_messages turns those mappings into library messages or passes them on, and project_tool
 * converts schemas. On the way out, resolve_call binds tool calls to capabilities and
 * structured_text renders structured output. copy_restore_value stands apart: it copies an
 * invoker's derived state under a depth limit. Wrong shapes are refused by exceptions.
 */
#include <utility>
#include <vector>

#include "adapters/quorlm/internal.hpp"
#include "support/canonical_json.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/py_repr.hpp"
#include "support/text.hpp"

namespace quor_skill::adapters::quorlm::detail {
namespace {

using executor::contracts::ToolCallData;

constexpr const char* TESSERA_CLASS = "TesseraLMInvoker";
constexpr const char* MESSAGE_NOT_MAPPING = "a neutral message must be a mapping";
constexpr const char* SCHEMA_NOT_MAPPING = "a tool schema must be a mapping";
constexpr const char* INPUT_SCHEMA_NOT_MAPPING = "a tool's input_schema must be a mapping";
constexpr const char* NOT_TEXT = " must be text";
constexpr const char* TOOL_CALLS_NOT_LIST = "tool_calls must be a list of mappings";
constexpr const char* ARGUMENTS_NOT_MAPPING = "tool call arguments must be a mapping";
constexpr const char* ARGUMENTS_TEXT = "tool call arguments must be a mapping, not a non-empty text";
constexpr const char* ARGUMENTS_PAIR = "tool call arguments item #";
constexpr const char* ARGUMENTS_PAIR_TAIL = " is not a [text, value] pair";

// message[key], or LookupError naming the key (Python's KeyError shows its repr).
template <class Mapping>
auto& required(Mapping& mapping, const char* key) {
  const auto found = mapping.find(key);
  if (found == mapping.end()) throw LookupError(quoted(key));
  return *found;
}

// A key present with null still yields a pointer; only a missing key gives nullptr, so callers
// test the value themselves.
template <class Mapping>
auto* optional_member(Mapping& mapping, const char* key) {
  const auto found = mapping.find(key);
  return found == mapping.end() ? nullptr : &*found;
}

// The text of a value this projection owns, moved out of it.
std::string take_text(Json& value, const char* what) {
  if (!value.is_string()) throw TypeError(std::string(what) + NOT_TEXT);
  return std::move(value.get_ref<std::string&>());
}

bool is_role(const Json& role, const char* name) { return role.is_string() && role.get_ref<const std::string&>() == name; }

// Consumes the message: texts and arguments are moved out of it, so it must not be read
// afterwards. The cases run from the most specific to the generic: tool result, assistant with
// calls, plain text, then validation by the library.
inference::Message native_message(Json& message) {
  const Json& role = required(message, "role");
  if (is_role(role, "tool")) {
    inference::ToolResult result{.id = take_text(required(message, "tool_call_id"), "tool_call_id"),
                                 .output = take_text(required(message, "content"), "content")};
    return inference::Message::user(std::move(result));
  }
  Json* calls = optional_member(message, "tool_calls");
  // Truthiness lets null and [] pass as no calls. Calls under any other role are not looked at,
  // and the message is handled by its content alone.
  if (is_role(role, "assistant") && calls != nullptr && json_truthy(*calls)) {
    if (!calls->is_array()) throw TypeError(TOOL_CALLS_NOT_LIST);
    std::vector<inference::MessageContent> contents;
    contents.reserve(calls->size() + 1);
    Json* content = optional_member(message, "content");
    // Empty or null content adds no part, so such a message holds its calls alone.
    if (content != nullptr && json_truthy(*content)) contents.emplace_back(take_text(*content, "content"));
    for (Json& entry : *calls) {
      if (!entry.is_object()) throw TypeError(TOOL_CALLS_NOT_LIST);
      inference::ToolCall call{.id = take_text(required(entry, "id"), "id"),
                               .name = take_text(required(entry, "name"), "name")};
      Json& arguments = required(entry, "arguments");
      if (!arguments.is_object()) throw TypeError(ARGUMENTS_NOT_MAPPING);
      call.args = std::move(arguments);
      contents.emplace_back(std::move(call));
    }
    return inference::Message::assistant(std::move(contents));
  }
  Json* content = optional_member(message, "content");
  if (role.is_string() && content != nullptr && content->is_string()) {
    // What model_validate would build from {"role", "contents": [content]}.
    return inference::Message{.role = role.get<std::string>(), .contents = {take_text(*content, "content")}};
  }
  // Reached when the role or the content is not text, or when the content is missing and becomes
  // ""; the library's validation then decides.
  Json generic = Json::object();
  generic["role"] = role;
  generic["contents"] = Json::array({content != nullptr ? *content : Json("")});
  return inference::Message::model_validate(generic);
}

// For example, [["a", 1], ["a", 2]] becomes {"a": 2}, and [["a", 1], 5] is refused naming item #1,
// since the index counts from zero.
Json arguments_of(const Json& args) {
  switch (args.type()) {
    case Json::value_t::object: return args;
    case Json::value_t::string:
      if (args.get_ref<const std::string&>().empty()) return Json::object();
      throw std::invalid_argument(ARGUMENTS_TEXT);
    case Json::value_t::array: {
      Json out = Json::object();
      std::size_t index = 0;
      for (const Json& pair : args) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
          throw std::invalid_argument(ARGUMENTS_PAIR + std::to_string(index) + ARGUMENTS_PAIR_TAIL);
        }
        out[pair[0].get<std::string>()] = pair[1];
        ++index;
      }
      return out;
    }
    default: throw TypeError(ARGUMENTS_NOT_MAPPING);
  }
}

// Whether `value` nests more than `budget` containers deep, walked without
// recursion (copying a JSON value recurses once per level).
bool nests_beyond(const Json& value, std::size_t budget) {
  // Depth counts from 0 at the value itself. With a budget of 0, [1] passes, while [[1]] fails
  // because its inner array sits at depth 1; scalars are not counted.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > budget) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

inference::StateValue copy_state(const inference::StateValue& value, std::size_t depth) {
  // Refuses before going deeper, which bounds this recursion and also keeps the subtraction below
  // from dropping under zero.
  if (depth > MAX_JSON_DEPTH) throw JsonDepthError();
  using inference::StateValue;
  return std::visit(
      [depth](const auto& node) -> StateValue {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Json>) {
          // The JSON value gets what the state around it left over: at depth 2 it may nest
          // MAX_JSON_DEPTH - 2 levels below its own. The check has to precede the copy, because
          // the copy itself recurses.
          if (nests_beyond(node, MAX_JSON_DEPTH - depth)) throw JsonDepthError();
          return StateValue{node};
        } else if constexpr (std::is_same_v<Node, StateValue::List>) {
          StateValue::List items;
          items.reserve(node.size());
          for (const StateValue& item : node) items.push_back(copy_state(item, depth + 1));
          return StateValue{std::move(items)};
        } else if constexpr (std::is_same_v<Node, StateValue::Mapping>) {
          StateValue::Mapping members;
          members.reserve(node.size());
          for (const inference::StateMember& member : node) {
            members.push_back(inference::StateMember{member.key, copy_state(member.value, depth + 1)});
          }
          return StateValue{std::move(members)};
        } else {
          return StateValue{node};  // a provider object: shared, never copied
        }
      },
      value.value);
}

}  // namespace

// A null library pointer counts as not native.
bool is_native_invoker(const Invoker& invoker) noexcept {
  const auto* native = std::get_if<std::shared_ptr<inference::BaseLMInvoker>>(&invoker);
  return native != nullptr && *native != nullptr;
}

bool is_tessera_invoker(const Invoker& invoker) {
  return std::visit(
      [](const auto& held) -> bool {
        if (held == nullptr) return false;
        using Held = std::decay_t<decltype(*held)>;
        if constexpr (std::is_same_v<Held, inference::BaseLMInvoker>) {
          // Catches subclasses whose class name differs; the name comparison below covers both
          // kinds of invoker.
          if (dynamic_cast<const inference::TesseraLMInvoker*>(held.get()) != nullptr) return true;
        }
        return held->class_name() == TESSERA_CLASS;
      },
      invoker);
}

// Works on its own value, so members are moved out and not duplicated. Missing content is an error
// for a tool message but becomes "" for other roles: {"role": "user"} gives {"role": "user",
// "content": ""}.
Json project_message(Json message) {
  if (!message.is_object()) throw TypeError(MESSAGE_NOT_MAPPING);
  Json& role = required(message, "role");
  Json out = Json::object();
  if (is_role(role, "tool")) {
    out["role"] = "tool";
    out["content"] = std::move(required(message, "content"));
    Json* name = optional_member(message, "name");
    out["name"] = name != nullptr ? std::move(*name) : Json("");
    out["tool_call_id"] = std::move(required(message, "tool_call_id"));
    return out;
  }
  out["role"] = std::move(role);
  Json* content = optional_member(message, "content");
  out["content"] = content != nullptr ? std::move(*content) : Json("");
  Json* calls = optional_member(message, "tool_calls");
  if (calls != nullptr && json_truthy(*calls)) out["tool_calls"] = std::move(*calls);
  return out;
}

ProviderMessages provider_messages(const Invoker& invoker, std::vector<Json> messages, std::optional<bool> native,
                                   std::optional<bool> tessera) {
  // A given flag is used as it is, even false; detection runs only without one.
  const bool is_tessera = tessera.has_value() ? *tessera : is_tessera_invoker(invoker);
  if (is_tessera) {
    // This pass finishes before native_message moves anything out of the messages; an item that is
    // not a mapping is skipped here.
    for (const Json& message : messages) {
      const Json* role = message.is_object() ? optional_member(message, "role") : nullptr;
      if (role != nullptr && is_role(*role, "system")) throw std::invalid_argument(TESSERA_SYSTEM_MESSAGE);
    }
  }
  const bool is_native = native.has_value() ? *native : is_native_invoker(invoker);
  if (!is_native) return messages;
  std::vector<inference::Message> out;
  out.reserve(messages.size());
  for (Json& message : messages) {
    if (!message.is_object()) throw TypeError(MESSAGE_NOT_MAPPING);
    out.push_back(native_message(message));
  }
  return out;
}

// The required keys are checked for both forms. The plain form keeps name and description as
// given, so a numeric name stays a number, while the native form turns it into text.
ProjectedTool project_tool(const Json& schema, bool native) {
  if (!schema.is_object()) throw TypeError(SCHEMA_NOT_MAPPING);
  const Json& name = required(schema, "name");
  const Json* description = optional_member(schema, "description");
  const Json& input_schema = required(schema, "input_schema");
  if (native) {
    if (!input_schema.is_object()) throw TypeError(INPUT_SCHEMA_NOT_MAPPING);
    return inference::Tool{.name = py_str(name),
                           .description = description != nullptr ? py_str(*description) : std::string(),
                           .input_schema = input_schema};
  }
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description != nullptr ? *description : Json("");
  out["input_schema"] = input_schema;
  return out;
}

ToolCallData resolve_call(const inference::ToolCall& call, const SchemasByName& schemas_by_name) {
  // A static empty object lets both arms below be references, so a found schema is not copied; an
  // unknown tool name then falls back to the call's own name.
  static const Json no_schema = Json::object();
  const auto found = schemas_by_name.find(call.name);
  const Json& schema = found != schemas_by_name.end() ? *found->second : no_schema;
  const Json* capability = schema.is_object() ? optional_member(schema, "capability_id") : nullptr;
  // With capability_id "cap.x" on tool "t1" the call resolves to "cap.x"; with "", null or no
  // capability_id it resolves to "t1".
  std::string capability_id = capability != nullptr && json_truthy(*capability) ? py_str(*capability) : call.name;
  return ToolCallData{.call_id = call.id,
                      .capability_id = std::move(capability_id),
                      .name = call.name,
                      .arguments = arguments_of(call.args)};
}

std::optional<std::string> structured_text(const inference::LMOutput& output) {
  if (!output.structured_output.has_value() || output.structured_output->is_null()) return std::nullopt;
  const Json& structured = *output.structured_output;
  const DumpOptions options{.sort_keys = true,
                            .separators = Separators{",", ":"},
                            .ensure_ascii = true,
                            .allow_nan = true};
  // Written outside the try, so an object's failure reaches the caller; the fallback below is for
  // arrays and scalars.
  if (structured.is_object()) return py_json_dumps(structured, options);
  try {
    return py_json_dumps(structured, options);
  } catch (const std::invalid_argument&) {
    return py_str(structured);  // a text that is not UTF-8: its ordinary text form
  }
}

inference::StateValue copy_restore_value(const inference::StateValue& value) { return copy_state(value, 0); }

}  // namespace quor_skill::adapters::quorlm::detail
