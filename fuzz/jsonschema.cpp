// The JSON Schema compiler and validator: the schema and the instance come
// from one input, as two JSON texts separated by a NUL byte.
#include <exception>

#include "fuzz_common.hpp"
#include "quor_skill/jsonschema/validator.hpp"
#include "quor_skill/support/json_parse.hpp"

namespace jsonschema = quor_skill::jsonschema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [schema_text, instance_text] = quor_skill::fuzz::split_at_nul(quor_skill::fuzz::as_text(data, size));
  quor_skill::Json schema;
  quor_skill::Json instance;
  try {
    schema = quor_skill::parse_json(schema_text);
    instance = quor_skill::parse_json(instance_text);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    jsonschema::check_schema(schema);
  } catch (const std::exception&) {
  }
  try {
    const jsonschema::CompiledSchema compiled = jsonschema::CompiledSchema::compile(schema);
    const bool valid = compiled.is_valid(instance);
    // The report and the verdict must agree.
    if (compiled.iter_errors(instance).empty() != valid) __builtin_trap();
    try {
      compiled.validate(instance);
      if (!valid) __builtin_trap();
    } catch (const jsonschema::ValidationError&) {
      if (valid) __builtin_trap();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
