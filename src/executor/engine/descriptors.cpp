// Capability descriptors, model-visible schemas and their binding.
#include "executor/engine/json_access.hpp"
#include "executor/engine/validation.hpp"

namespace quor_skill::executor::engine {
namespace {

using detail::has_exact_keys;
using detail::is_non_empty_text;
using detail::is_text;
using detail::member;

// The type test comes first because get_ref throws on a JSON value that is not a string, so a name
// of another type is a plain false and not an error.
bool name_valid(const Json& name) {
  return name.is_string() && is_tool_name(name.get_ref<const std::string&>());
}

// Judges only the form of the digest. Whether it belongs to the schemas is settled by the two
// validators below, which compute the digest again and compare.
bool digest_form_valid(const Json& digest) {
  return digest.is_string() && is_schema_digest(digest.get_ref<const std::string&>());
}

// Whether a schema passes the Draft 2020-12 meta-schema check; SchemaError
// and value or type errors count as "does not".
bool passes_meta_schema(const Json& schema) {
  try {
    jsonschema::check_schema(schema);
    return true;
  } catch (const jsonschema::SchemaError&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

template <std::size_t N>
bool one_of(const Json& value, const std::array<std::string_view, N>& allowed) {
  return value.is_string() && contains(allowed, value.get_ref<const std::string&>());
}

// The exact-key check has to stay first, since the lookups after it index a const object and need
// both keys to be present.
bool source_valid(const Json& source) {
  return has_exact_keys(source, SOURCE_KEYS) && one_of(source["kind"], SOURCE_KINDS) &&
         is_non_empty_text(source["id"]);
}

// Each value must be allowed by itself, and then the values must fit together. For instance, a
// "caller" source with "cooperative" cancellation passes the single checks with a "required"
// sandbox, but is refused by the combination rule.
bool effects_valid(const Json& effects, const Json& source_kind) {
  if (!has_exact_keys(effects, EFFECT_KEYS)) return false;
  const Json& cancellation = effects["cancellation"];
  const Json& sandbox = effects["sandbox"];
  const Json& network = effects["network_access"];
  if (!one_of(effects["side_effect"], SIDE_EFFECT_VALUES) || !one_of(effects["idempotency"], IDEMPOTENCY_VALUES) ||
      !one_of(effects["retry"], RETRY_VALUES) || !one_of(cancellation, CANCELLATION_VALUES) ||
      !one_of(sandbox, SANDBOX_VALUES) || !network.is_boolean())
    return false;
  // A built-in workspace capability has a single accepted combination: hard deadline, required
  // sandbox and no network.
  if (is_text(source_kind, "builtin_workspace") &&
      !(is_text(cancellation, "hard_deadline") && is_text(sandbox, "required") && !network.get<bool>()))
    return false;
  // Callers may pair either of two cancellation values with either of two sandbox values, and
  // network access is left open.
  if (is_text(source_kind, "caller") &&
      !((is_text(cancellation, "cooperative") || is_text(cancellation, "non_hard_cancellable")) &&
        (is_text(sandbox, "caller_managed") || is_text(sandbox, "not_applicable"))))
    return false;
  // Retrying under an idempotency key is accepted only where repeating the call is covered, by a
  // required key or by intrinsic idempotency.
  if (is_text(effects["retry"], "idempotency_key") &&
      !(is_text(effects["idempotency"], "key_required") || is_text(effects["idempotency"], "intrinsic")))
    return false;
  return true;
}

}  // namespace

bool descriptor_valid(const Json& descriptor, std::string_view capability_id) {
  require_json_depth(descriptor);
  if (!has_exact_keys(descriptor, DESCRIPTOR_KEYS)) return false;
  // Binds the descriptor to the id it was requested under, so an answer for another capability is
  // refused even if it is otherwise well formed.
  if (!is_text(descriptor["capability_id"], capability_id)) return false;
  if (!name_valid(descriptor["name"])) return false;
  const Json& source = descriptor["source"];
  if (!source_valid(source)) return false;
  const Json& input_schema = descriptor["input_schema"];
  const Json& output_schema = descriptor["output_schema"];
  if (!input_schema.is_object() || !output_schema.is_object()) return false;
  if (!passes_meta_schema(input_schema) || !passes_meta_schema(output_schema)) return false;
  const Json& digest = descriptor["schema_sha256"];
  // A failure while the digest is computed is not a verdict: it passes through.
  if (!digest_form_valid(digest) || digest.get_ref<const std::string&>() != schema_digest(input_schema, output_schema))
    return false;
  return effects_valid(descriptor["effects"], source["kind"]);
}

// Near twin of descriptor_valid with one difference to keep in mind: here the digest is computed
// inside the try block, so a std::invalid_argument from it means false, while there it reaches the
// caller.
bool advertised_schema_valid(std::string_view capability_id, const Json& schema) {
  // Stays outside the try block, so that an error from the depth check is not turned into a false
  // verdict.
  require_json_depth(schema);
  if (!has_exact_keys(schema, ADVERTISED_SCHEMA_KEYS)) return false;
  if (!is_text(schema["capability_id"], capability_id)) return false;
  if (!name_valid(schema["name"])) return false;
  const Json& input_schema = schema["input_schema"];
  const Json& output_schema = schema["output_schema"];
  if (!input_schema.is_object() || !output_schema.is_object()) return false;
  const Json& digest = schema["schema_sha256"];
  if (!digest_form_valid(digest)) return false;
  try {
    jsonschema::check_schema(input_schema);
    jsonschema::check_schema(output_schema);
    return digest.get_ref<const std::string&>() == schema_digest(input_schema, output_schema);
  } catch (const jsonschema::SchemaError&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Walks the keys of the advertised form only, so anything else the descriptor holds has no
// influence on the match.
bool schema_matches_descriptor(const Json& schema, const Json& descriptor) {
  for (const std::string_view key : ADVERTISED_SCHEMA_KEYS) {
    if (!json_equal(member(schema, key), member(descriptor, key))) return false;
  }
  return true;
}

// An ordinary exception from the runtime, an empty answer and a non-object answer all give
// nullopt, which admission turns into one and the same denial.
std::optional<Json> descriptor_for(ToolRuntimeProtocol& tools, const std::string& capability_id) {
  std::optional<Json> descriptor;
  try {
    descriptor = tools.capability(capability_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!descriptor || !descriptor->is_object()) return std::nullopt;
  // Measured before the run copies it; too deep is not "no descriptor".
  require_json_depth(*descriptor);
  return descriptor;
}

}  // namespace quor_skill::executor::engine
