// support/iso_time.hpp
//
// Epoch seconds as the ISO-8601 UTC text of run events, and the half-even
// rounding of durations.
//
//   iso_utc(0.0);     // "1970-01-01T00:00:00Z"
//   iso_utc(0.5);     // "1970-01-01T00:00:00.500000Z"
//   round_half_even(0.0625, 3);  // 0.062
#pragma once

#include <chrono>
#include <string>

namespace quor_skill {

// The instant `epoch` seconds after 1970-01-01T00:00:00Z, taken to whole
// microseconds with ties to even: "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only
// when the microseconds are not zero, then "Z".
// The fraction is scaled to microseconds and rounded as Python's
// datetime.fromtimestamp does, and the failures are its failures, with its texts:
// std::invalid_argument for NaN ("Invalid value NaN (not a number)") or a year
// outside 1..9999 ("year 10000 is out of range"), std::overflow_error for an
// epoch beyond a 64-bit time_t, infinities included ("timestamp out of range
// for platform time_t"), and OsError EOVERFLOW for a year gmtime cannot hold.
std::string iso_utc(double epoch);

// The same instant as a UTC time point of whole microseconds, rounded and
// refused exactly as `iso_utc` rounds and refuses it, so the two always name
// the same instant.
std::chrono::sys_time<std::chrono::microseconds> utc_instant(double epoch);

// Python's round(value, digits) on a float: the decimal with `digits` digits
// after the point nearest to the exact binary value, ties to even. NaN and
// infinities are returned unchanged. `digits` must not be negative
// (std::invalid_argument).
double round_half_even(double value, int digits);

}  // namespace quor_skill
