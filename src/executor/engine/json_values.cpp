// Owned copies, wire texts and schema matching.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "executor/engine/validation.hpp"
#include "executor/engine/verdict_memory.hpp"
#include "quor_skill/support/py_json.hpp"
#include "executor/contracts_internal.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* NOT_COMPATIBLE = "value is not JSON-compatible";
constexpr const char* NOT_OBJECT = "value is not a JSON object";

const DumpOptions& wire_options() {
  static const DumpOptions options{
      .sort_keys = true, .separators = Separators{",", ":"}, .ensure_ascii = true, .allow_nan = true};
  return options;
}

bool identical_at(const Json& a, const Json& b, std::size_t depth) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (depth >= MAX_JSON_DEPTH || a.size() != b.size()) return false;
      for (auto l = a.begin(), r = b.begin(); l != a.end(); ++l, ++r) {
        if (l.key() != r.key() || !identical_at(l.value(), r.value(), depth + 1)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (depth >= MAX_JSON_DEPTH || a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical_at(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      // Bitwise, so that 0.0 never matches -0.0; NaN matches nothing.
      const double l = a.get<double>();
      const double r = b.get<double>();
      return !std::isnan(l) && std::memcmp(&l, &r, sizeof l) == 0;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return a == b;
  }
}

// Whether thawing `value` would change it. Recursive: the caller measured
// the depth.
bool thaw_changes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (const Json& item : value) {
        if (thaw_changes(item)) return true;
      }
      return false;
    case Json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return true;
    default:
      return false;
  }
}

// The verdict of `check` on `value` under `capability_id`, as the runs of
// the process remember it for exactly this value, or the check's own, then
// remembered. A check that throws remembers nothing; a value is only ever
// copied into the memory after its check has measured its depth.
template <class Check>
bool remembered(VerdictKind kind, std::string_view capability_id, const Json& value, Check check) {
  VerdictMemory& memory = shared_verdicts();
  if (const std::optional<bool> known = memory.find(kind, capability_id, value)) return *known;
  const bool valid = check();
  memory.remember(kind, capability_id, value, valid);
  return valid;
}

}  // namespace

bool json_identical(const Json& a, const Json& b) { return identical_at(a, b, 0); }

namespace {

// The checks that make a canonical value an owned one.
Json checked_owned(Json canonical) {
  if (!json_compatible(canonical)) throw std::invalid_argument(NOT_COMPATIBLE);
  return canonical;
}

Json checked_mapping(Json owned) {
  if (!owned.is_object()) throw std::invalid_argument(NOT_OBJECT);
  return owned;
}

}  // namespace

// The canonical form is built by a walk that measures the depth as it goes,
// never by a plain copy, which would recurse without bound.
Json owned_json(const Json& value) { return checked_owned(canonical_json(value)); }

Json owned_json(Json&& value) { return checked_owned(canonical_json(std::move(value))); }

Json owned_mapping(const Json& value) { return checked_mapping(owned_json(value)); }

Json owned_mapping(Json&& value) { return checked_mapping(owned_json(std::move(value))); }

std::string wire_text(const Json& value) { return py_json_dumps(value, wire_options()); }

std::size_t wire_size(const Json& value) { return wire_text(value).size(); }

const Json& thawed(const Json& value, Json& spare) {
  if (!thaw_changes(value)) return value;
  spare = contracts::detail::thaw_json(value);
  return spare;
}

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
  if (found == entries_.end() ||
      !(json_identical(found->second.schema, schema) || json_equal_strict(found->second.schema, schema))) {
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

bool SchemaCache::descriptor_valid(const Json& descriptor, std::string_view capability_id) {
  return remembered(VerdictKind::DESCRIPTOR, capability_id, descriptor,
                    [&] { return engine::descriptor_valid(descriptor, capability_id); });
}

std::optional<bool> SchemaCache::known_descriptor_verdict(const Json& value, std::string_view capability_id) const {
  return shared_verdicts().find(VerdictKind::DESCRIPTOR, capability_id, value);
}

std::optional<bool> SchemaCache::known_schema_verdict(std::string_view capability_id, const Json& value) const {
  return shared_verdicts().find(VerdictKind::ADVERTISED_SCHEMA, capability_id, value);
}

bool SchemaCache::advertised_schema_valid(std::string_view capability_id, const Json& schema) {
  return remembered(VerdictKind::ADVERTISED_SCHEMA, capability_id, schema,
                    [&] { return engine::advertised_schema_valid(capability_id, schema); });
}

bool arguments_match_schema(const Json& arguments, const Json& schema, SchemaCache* cache,
                            const std::string& cache_key) {
  if (!arguments.is_object()) return false;
  if (!schema.is_object() || schema.empty()) return true;
  return cache ? cache->matches(cache_key, schema, arguments) : schema_matches(schema, arguments);
}

}  // namespace quor_skill::executor::engine
