/*
 * Turns a start reading and a timeout into either an exception or a budget, and keeps no state
 * between calls. The forms without `now` take one clock reading and delegate, so both share one
 * rule. An expired run is reported by check_deadline alone, since remaining still returns a budget
 * then.
 */
#include "executor/engine/timekeeping.hpp"

#include <algorithm>

#include "support/clock.hpp"

namespace quor_skill::executor::engine {
namespace {

constexpr const char* RUN_TIMEOUT_CODE = "run_timeout";
constexpr const char* RUN_TIMEOUT_MESSAGE = "The Quor Skill run exceeded its elapsed timeout.";
constexpr double MINIMUM_BUDGET_SECONDS = 0.001;

}  // namespace

contracts::SkillError run_timeout_error() {
  return contracts::SkillError{.code = RUN_TIMEOUT_CODE, .message = RUN_TIMEOUT_MESSAGE, .retryable = true};
}

void raise_if_cancelled(const std::shared_ptr<contracts::CancellationTokenProtocol>& token) {
  if (token && token->is_set()) throw RunCancelled();
}

void check_deadline(double started_monotonic, double timeout_seconds, double now) {
  if (now >= started_monotonic + timeout_seconds) {
    throw DeadlineExpired(contracts::TerminalStatus::TIMEOUT, run_timeout_error());
  }
}

void check_deadline(double started_monotonic, double timeout_seconds) {
  check_deadline(started_monotonic, timeout_seconds, monotonic_seconds());
}

double remaining(double started_monotonic, double timeout_seconds, double now) noexcept {
  const double left = started_monotonic + timeout_seconds - now;
  // With a timeout of 30 started at 100, a reading of 140 leaves -10 and yields 0.001. The outer
  // cap wins over that floor, so a timeout of 0.0005 yields 0.0005.
  return std::min(timeout_seconds, std::max(left, MINIMUM_BUDGET_SECONDS));
}

double remaining(double started_monotonic, double timeout_seconds) noexcept {
  return remaining(started_monotonic, timeout_seconds, monotonic_seconds());
}

}  // namespace quor_skill::executor::engine
