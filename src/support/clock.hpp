// support/clock.hpp
//
// The two clocks every subsystem reads, as seconds in a double.
//
// `monotonic_seconds()` is `std::chrono::steady_clock`, the clock of
// `asio::steady_timer`, for budgets and durations; `wall_seconds()` is the
// system clock, for time stamps shown to people.
//
//   const double started = monotonic_seconds();
//   ...
//   const double elapsed_ms = (monotonic_seconds() - started) * 1000.0;
#pragma once

#include <chrono>

namespace quor_skill {

// Seconds on the steady clock since its (unspecified) epoch.
double monotonic_seconds() noexcept;

// Seconds since the Unix epoch on the system clock.
double wall_seconds() noexcept;

// The steady-clock instant `seconds` from `now`, saturating at the clock's
// limits instead of overflowing (a budget of 1e300 or infinity is "never");
// NaN and values at or below zero give `now`.
std::chrono::steady_clock::time_point steady_deadline_after(
    double seconds, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) noexcept;

}  // namespace quor_skill
