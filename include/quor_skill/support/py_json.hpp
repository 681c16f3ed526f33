// quor_skill/support/py_json.hpp
//
// A JSON writer that produces exactly the text of Python's `json.dumps`, and
// Python's `repr` of a float. nlohmann's `dump` differs (float exponent
// thresholds, NaN as null) and is never used for a text the system fixes.
//
//   DumpOptions compact{.sort_keys = true, .separators = Separators{",", ":"},
//                       .ensure_ascii = false, .allow_nan = false};
//   std::string text = py_json_dumps(value, compact);
//   py_float_repr(1e16);  // "1e+16"
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "quor_skill/support/json.hpp"

namespace quor_skill {

struct Separators {
  std::string item;  // between members and elements: ", " or ","
  std::string key;   // between a key and its value: ": " or ":"
};

// Options of `json.dumps`, with its defaults.
struct DumpOptions {
  bool sort_keys = false;        // keys in code-point order
  std::optional<int> indent{};   // none: one line; n: newline and n spaces per level
  // none: (", ", ": ") on one line, (",", ": ") when indenting, as Python does.
  std::optional<Separators> separators{};
  bool ensure_ascii = true;      // \uXXXX for every non-ASCII code point (surrogate pairs above U+FFFF)
  bool allow_nan = true;         // NaN, Infinity, -Infinity as bare words; else NonFiniteFloatError
};

// Thrown by `py_json_dumps` with `allow_nan = false` when the value holds a
// NaN or an infinity; `what()` is Python's "Out of range float values are not
// JSON compliant". Callers that specify another text catch it and rethrow.
class NonFiniteFloatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The text `json.dumps(value, ...)` gives. Strings must hold valid UTF-8
// (std::invalid_argument otherwise).
std::string py_json_dumps(const Json& value, const DumpOptions& options = {});

// Python's `repr(float)`: shortest round-trip digits, exponent form below 1e-4
// and from 1e16 ("1e-05", "1e+16"), ".0" on integral values ("1000000000000000.0"),
// and "nan", "inf", "-inf".
std::string py_float_repr(double value);

// The JSON string literal of `text` as json.dumps writes it (with quotes).
std::string py_json_quote(std::string_view text, bool ensure_ascii = true);

}  // namespace quor_skill
