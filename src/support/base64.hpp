// Base64 decoding as Python's binascii.a2b_base64 does it, in its two modes:
// strict (base64.b64decode(text, validate=True)), which refuses anything but
// the standard alphabet and correct padding, and lenient
// (base64.decodebytes), which skips characters outside the alphabet. Both
// fail with std::invalid_argument carrying binascii's texts.
//
//   base64_decode_strict("aGk=");       // "hi"
//   base64_decode_strict("aG k=");      // throws "Only base64 data is allowed"
//   base64_decode_lenient("aG\nk=");    // "hi"
#pragma once

#include <string>
#include <string_view>

namespace quor_skill {

// base64.b64decode(text, validate=True). Throws std::invalid_argument "Only
// base64 data is allowed", "Leading padding not allowed", "Excess padding not
// allowed" (a pad where a quantum starts, as current CPython refuses "YWJj="),
// "Excess data after padding", "Discontinuous padding not allowed",
// "Incorrect padding" or "Invalid base64-encoded string: number of data
// characters (N) cannot be 1 more than a multiple of 4".
std::string base64_decode_strict(std::string_view text);

// base64.decodebytes: characters outside the alphabet are skipped and a pad
// that completes a quantum ends the data. Throws std::invalid_argument
// "Incorrect padding" or the "number of data characters" text above.
std::string base64_decode_lenient(std::string_view text);

}  // namespace quor_skill
