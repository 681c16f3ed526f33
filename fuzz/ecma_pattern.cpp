// JSON Schema patterns: any text as an ECMA-262 pattern (translated to
// PCRE2 or refused), searched in a subject; the two are separated by a NUL
// byte. A refused pattern must be refused by check_schema and by compile
// alike.
#include <exception>

#include "fuzz_common.hpp"
#include "quor_skill/jsonschema/validator.hpp"
#include "support/utf8.hpp"

namespace jsonschema = quor_skill::jsonschema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, subject] = quor_skill::fuzz::split_at_nul(quor_skill::fuzz::as_text(data, size));
  if (!quor_skill::is_valid_utf8(pattern) || !quor_skill::is_valid_utf8(subject)) return 0;
  const quor_skill::Json schema = {{"pattern", std::string(pattern)}};
  bool checked = true;
  try {
    jsonschema::check_schema(schema);
  } catch (const jsonschema::SchemaError&) {
    checked = false;
  }
  try {
    const jsonschema::CompiledSchema compiled = jsonschema::CompiledSchema::compile(schema);
    if (!checked) __builtin_trap();
    compiled.is_valid(std::string(subject));
  } catch (const jsonschema::SchemaError&) {
    if (checked) __builtin_trap();
  }
  return 0;
}
