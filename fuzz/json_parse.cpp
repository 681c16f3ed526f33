// The one parse for JSON from outside. Whatever it accepts is within the
// depth bound, and what JSON can write survives a round trip through the
// writer unchanged.
#include <exception>

#include "fuzz_common.hpp"
#include "support/canonical_json.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/py_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quor_skill::Json value;
  try {
    value = quor_skill::parse_json(quor_skill::fuzz::as_text(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  quor_skill::require_json_depth(value);
  // A number too large for a double parses as an infinity, which JSON
  // cannot write back.
  if (!quor_skill::json_compatible(value)) return 0;
  const std::string written = quor_skill::py_json_dumps(value, {.ensure_ascii = true, .allow_nan = false});
  quor_skill::Json again;
  try {
    again = quor_skill::parse_json(written);
  } catch (const std::exception&) {
    __builtin_trap();
  }
  if (!quor_skill::json_equal_strict(value, again)) __builtin_trap();
  return 0;
}
