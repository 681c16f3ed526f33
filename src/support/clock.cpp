/*
 * Turns steady and system clock readings into seconds held in a double, and a budget in seconds
 * into a steady-clock deadline that saturates at the clock's maximum.
 */
#include "support/clock.hpp"

#include <cmath>

namespace quor_skill {

namespace {

template <class Clock>
double seconds_of(typename Clock::time_point point) noexcept {
  return std::chrono::duration<double>(point.time_since_epoch()).count();
}

}  // namespace

double monotonic_seconds() noexcept { return seconds_of<std::chrono::steady_clock>(std::chrono::steady_clock::now()); }

double wall_seconds() noexcept { return seconds_of<std::chrono::system_clock>(std::chrono::system_clock::now()); }

std::chrono::steady_clock::time_point steady_deadline_after(double seconds,
                                                            std::chrono::steady_clock::time_point now) noexcept {
  using Clock = std::chrono::steady_clock;
  if (!(seconds > 0.0)) return now;  // NaN, zero and negative budgets
  const auto headroom = std::chrono::duration<double>(Clock::time_point::max() - now).count();
  // Infinity and huge budgets must leave here, because casting them to the clock's integer ticks
  // below would overflow.
  if (!(seconds < headroom)) return Clock::time_point::max();
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The headroom above is a rounded double, so a budget just under it can still reach the limit;
  // this repeats the test in whole ticks before the addition.
  if (step >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

}  // namespace quor_skill
