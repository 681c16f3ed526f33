// Owned copies, wire texts and schema matching.
#include <stdexcept>

#include "executor/engine/validation.hpp"
#include "quor_skill/support/py_json.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* kNotCompatible = "value is not JSON-compatible";
constexpr const char* kNotObject = "value is not a JSON object";

const DumpOptions& wire_options() {
  static const DumpOptions options{
      .sort_keys = true, .separators = Separators{",", ":"}, .ensure_ascii = true, .allow_nan = true};
  return options;
}

}  // namespace

Json owned_json(const Json& value) {
  Json canonical = canonical_json(value);
  if (!json_compatible(canonical)) throw std::invalid_argument(kNotCompatible);
  return canonical;
}

Json owned_mapping(const Json& value) {
  Json owned = owned_json(value);
  if (!owned.is_object()) throw std::invalid_argument(kNotObject);
  return owned;
}

std::string wire_text(const Json& value) { return py_json_dumps(value, wire_options()); }

std::size_t wire_size(const Json& value) { return wire_text(value).size(); }

bool schema_matches(const Json& schema, const Json& instance) {
  try {
    jsonschema::validate(instance, schema);
    return true;
  } catch (const jsonschema::SchemaError&) {
    return false;
  } catch (const jsonschema::ValidationError&) {
    return false;
  }
}

bool SchemaCache::matches(const std::string& key, const Json& schema, const Json& instance) {
  auto found = entries_.find(key);
  if (found == entries_.end() || !json_equal_strict(found->second.schema, schema)) {
    Entry entry{schema, std::nullopt};
    try {
      entry.compiled = jsonschema::CompiledSchema::compile(schema);
    } catch (const jsonschema::SchemaError&) {
      // Remembered as invalid: nothing matches it.
    }
    found = entries_.insert_or_assign(key, std::move(entry)).first;
  }
  return found->second.compiled && found->second.compiled->is_valid(instance);
}

bool arguments_match_schema(const Json& arguments, const Json& schema, SchemaCache* cache,
                            const std::string& cache_key) {
  if (!arguments.is_object()) return false;
  if (!schema.is_object() || schema.empty()) return true;
  return cache ? cache->matches(cache_key, schema, arguments) : schema_matches(schema, arguments);
}

}  // namespace quor_skill::executor::engine
