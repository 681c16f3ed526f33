// Side-effect identity: one key per side-effecting operation of a run.
#include <set>
#include <stdexcept>

#include "executor/engine/json_access.hpp"
#include "executor/engine/validation.hpp"
#include "support/digest.hpp"
#include "support/utf8.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* EMPTY_IDENTITY = "capability idempotency identity must be a non-empty string";
constexpr const char* ARGUMENTS_NOT_OBJECT = "canonical side-effect arguments must be a JSON object";

// The capability id is part of the key, so equal arguments or identities under two capabilities
// give different keys.
std::string scoped_key(const std::string& capability_id, std::string_view bytes) {
  return capability_id + ":" + sha256_hex(bytes);
}

}  // namespace

// Brings equivalent arguments to one form so that they later hash alike. Without an object schema
// that has object `properties`, the canonical arguments are returned with nothing filled in.
Json canonical_side_effect_arguments(const Json& arguments, const Json& input_schema) {
  Json canonical = canonical_json(arguments);
  if (!canonical.is_object()) throw std::logic_error(ARGUMENTS_NOT_OBJECT);
  if (!input_schema.is_object()) return canonical;
  const Json& properties = detail::member(input_schema, "properties");
  if (!properties.is_object()) return canonical;
  std::set<std::string> required;
  if (const Json& names = detail::member(input_schema, "required"); names.is_array()) {
    for (const Json& name : names) {
      if (name.is_string()) required.insert(name.get<std::string>());
    }
  }
  // Omission equals an explicit null only where the schema declares that
  // default; other nulls may mean something (clearing a value, say).
  for (const auto& [name, property] : properties.items()) {
    // Given a property "tag" with default null, {} and {"tag": null} both become {"tag": null} and
    // share a key. If "tag" is required, {} stays as it is and the two differ.
    if (canonical.contains(name) || required.count(name) != 0 || !property.is_object()) continue;
    const auto found = property.find("default");
    if (found != property.end() && found->is_null()) canonical[name] = nullptr;
  }
  return canonical;
}

std::string canonical_argument_key(const ToolCallData& call, const Json& input_schema) {
  const Json canonical = canonical_side_effect_arguments(call.arguments, input_schema);
  return scoped_key(call.capability_id, canonical_json_text(canonical, /*ensure_ascii=*/true));
}

// An identity supplied by the tool runtime takes precedence over the arguments. Only an absent one
// falls back to them; an empty one is an error, not a synonym for absent.
std::string side_effect_key(ToolRuntimeProtocol& tools, const ToolCallData& call, const Json& input_schema) {
  const std::optional<std::string> identity = tools.idempotency_identity(call);
  if (!identity) return canonical_argument_key(call, input_schema);
  if (identity->empty()) throw std::invalid_argument(EMPTY_IDENTITY);
  validate_utf8(*identity);
  // The arguments play no part here: two calls of one capability with the same identity get the
  // same key even if their arguments differ.
  return scoped_key(call.capability_id, *identity);
}

}  // namespace quor_skill::executor::engine
