// quor_skill/support/iso_time.hpp
//
// Epoch seconds as the ISO-8601 UTC text of run events, and the half-even
// rounding of durations.
//
//   iso_utc(0.0);     // "1970-01-01T00:00:00Z"
//   iso_utc(0.5);     // "1970-01-01T00:00:00.500000Z"
//   round_half_even(0.0625, 3);  // 0.062
#pragma once

#include <string>

namespace quor_skill {

// The instant `epoch` seconds after 1970-01-01T00:00:00Z, taken to whole
// microseconds with ties to even: "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only
// when the microseconds are not zero, then "Z".
// Throws std::invalid_argument for NaN or a year outside 1..9999 and
// std::overflow_error for an infinite epoch.
std::string iso_utc(double epoch);

// Python's round(value, digits) on a float: the decimal with `digits` digits
// after the point nearest to the exact binary value, ties to even. NaN and
// infinities are returned unchanged.
double round_half_even(double value, int digits);

}  // namespace quor_skill
