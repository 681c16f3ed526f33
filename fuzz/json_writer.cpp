// The JSON writer (json.dumps with every option the system uses) and the
// canonical form with the schema digest, on any value the outside parse
// accepts; the first byte chooses the writer's options.
#include <exception>

#include "fuzz_common.hpp"
#include "support/canonical_json.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/py_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  quor_skill::Json value;
  try {
    value = quor_skill::parse_json(quor_skill::fuzz::as_text(data + 1, size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  quor_skill::DumpOptions options;
  options.sort_keys = (flags & 1) != 0;
  if ((flags & 2) != 0) options.indent = flags >> 5;
  options.ensure_ascii = (flags & 4) != 0;
  options.allow_nan = (flags & 8) != 0;
  if ((flags & 16) != 0) options.separators = quor_skill::Separators{",", ":"};
  try {
    quor_skill::py_json_dumps(value, options);
  } catch (const std::exception&) {
  }
  try {
    quor_skill::json_compatible(value);
    quor_skill::canonical_json_text(value, (flags & 4) != 0);
    if (value.is_object()) quor_skill::schema_digest(value, value);
  } catch (const std::exception&) {
  }
  return 0;
}
