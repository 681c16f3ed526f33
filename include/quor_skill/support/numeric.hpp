// quor_skill/support/numeric.hpp
//
// Exact comparisons between the integer and floating kinds, as Python makes
// them (an int equals a float only when both denote the same number), the
// bounds of the 64-bit range as doubles, and the one hash-combining step.
//
//   int_equals_double(9007199254740993, 9007199254740992.0);  // false: 2**53 + 1
//   double_in_int64_range(9223372036854775808.0);             // false: 2**63
//   seed = hash_combine(seed, std::hash<std::string>{}(name));
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quor_skill {

// 2**63 and 2**64, exactly representable as doubles.
inline constexpr double TWO_POW_63 = 9223372036854775808.0;
inline constexpr double TWO_POW_64 = 18446744073709551616.0;

// Whether `d` lies in [-2**63, 2**63), where converting its integral part
// to std::int64_t is defined. False for NaN.
constexpr bool double_in_int64_range(double d) noexcept { return d >= -TWO_POW_63 && d < TWO_POW_63; }

// Whether `d` lies in [0, 2**64). False for NaN.
constexpr bool double_in_uint64_range(double d) noexcept { return d >= 0 && d < TWO_POW_64; }

// Whether the integer `i` and the double `d` denote the same number.
inline bool int_equals_double(std::int64_t i, double d) noexcept {
  return double_in_int64_range(d) && std::trunc(d) == d && static_cast<std::int64_t>(d) == i;
}

// Whether the unsigned integer `u` and the double `d` denote the same number.
inline bool uint_equals_double(std::uint64_t u, double d) noexcept {
  return double_in_uint64_range(d) && std::trunc(d) == d && static_cast<std::uint64_t>(d) == u;
}

// Mixes `value` into `seed` (the Boost step with the 64-bit golden ratio).
constexpr std::size_t hash_combine(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace quor_skill
