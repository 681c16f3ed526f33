// The adapter's translations between the run contracts and the inference
// library, and the recognition and snapshot of an invoker. All synchronous,
// stateless, and free of any invoker setting.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quor_skill/adapters/quorlm.hpp"

namespace quor_skill::adapters::quorlm::detail {

// The refusal of system messages for a Tessera invoker.
inline constexpr const char* TESSERA_SYSTEM_MESSAGE =
    "TesseraLMInvoker does not support system messages; remove the system message before invoking";

// Whether the invoker is the inference library's (subclasses included).
bool is_native_invoker(const Invoker& invoker) noexcept;

// Whether the invoker is the library's Tessera invoker or its class is named
// exactly "TesseraLMInvoker".
bool is_tessera_invoker(const Invoker& invoker);

// One neutral message to its intermediate mapping: {"role": "tool",
// "content", "name" ("" when absent), "tool_call_id"} for a tool message,
// else {"role", "content" ("" when absent)} plus "tool_calls" when truthy.
// Throws LookupError naming a missing required key; TypeError for a message
// that is not a mapping.
Json project_message(Json message);

// What the invoker receives: the library's messages for a native invoker,
// the intermediate mappings themselves otherwise.
using ProviderMessages = std::variant<std::vector<inference::Message>, std::vector<Json>>;

// Throws std::invalid_argument TESSERA_SYSTEM_MESSAGE when `tessera` holds
// and any message is a system message (before anything is projected);
// LookupError or TypeError for an intermediate message the library cannot
// take. A flag left none is recognised from the invoker.
ProviderMessages provider_messages(const Invoker& invoker, std::vector<Json> messages,
                                   std::optional<bool> native = std::nullopt,
                                   std::optional<bool> tessera = std::nullopt);

// One registered tool schema to the library's Tool (native: name and
// description as their text forms, the input schema copied) or the plain
// {"name", "description", "input_schema"} mapping. Throws LookupError for a
// missing "name" or "input_schema"; TypeError for a schema that is not a
// mapping, or a native input schema that is not one.
using ProjectedTool = std::variant<inference::Tool, Json>;
ProjectedTool project_tool(const Json& schema, bool native);

// Registered schemas by the text form of their model-visible name; the
// schemas themselves stay in the turn's tool list.
using SchemasByName = std::unordered_map<std::string, const Json*>;

// One provider tool call bound back to its capability: the schema's truthy
// "capability_id" (as text), else the provider's tool name. Arguments: an
// object is copied; an array of [text, value] pairs becomes an object (a
// later pair wins); "" gives {}. Throws std::invalid_argument for another
// text or an array item that is not such a pair; TypeError for null, a number
// or a boolean.
executor::contracts::ToolCallData resolve_call(const inference::ToolCall& call, const SchemasByName& schemas_by_name);

// The reply text of a structured output: none without one (or null); the
// JSON text with sorted keys, "," and ":", ASCII escapes and bare NaN and
// Infinity. An object that cannot be written throws; any other value that
// cannot be written falls back to its text form.
std::optional<std::string> structured_text(const inference::LMOutput& output);

// A copy of derived state: new containers, provider objects shared. Throws
// JsonDepthError for state nested beyond MAX_JSON_DEPTH (containers of the
// state and of its JSON values counted together).
inference::StateValue copy_restore_value(const inference::StateValue& value);

}  // namespace quor_skill::adapters::quorlm::detail
