// The run's timekeeping between steps: polling the caller's token, enforcing
// the elapsed-time limit and computing the budget handed to each child
// operation. All three read the monotonic clock at most once per call; the
// forms taking `now` are the same rules for a given clock reading.
//
//   raise_if_cancelled(token);                      // RunCancelled(false) once set
//   check_deadline(started, limits.timeout_seconds);  // DeadlineExpired at the deadline
//   double budget = remaining(started, limits.timeout_seconds);  // > 0 for a positive limit
#pragma once

#include <memory>

#include "executor/engine/signals.hpp"
#include "quor_skill/executor/contracts.hpp"

namespace quor_skill::executor::engine {

// The error of a spent run budget: "run_timeout", "The Quor Skill run
// exceeded its elapsed timeout.", retryable, no details.
contracts::SkillError run_timeout_error();

// Throws RunCancelled (not scheduled) when `token` is set; nothing for a null
// token. An error of the token's `is_set()` passes through.
void raise_if_cancelled(const std::shared_ptr<contracts::CancellationTokenProtocol>& token);

// Throws DeadlineExpired(TIMEOUT, run_timeout_error()) once `now` has reached
// `started_monotonic + timeout_seconds` (at the exact deadline too).
void check_deadline(double started_monotonic, double timeout_seconds, double now);
void check_deadline(double started_monotonic, double timeout_seconds);

// The budget of the next child operation: the time left until the deadline,
// raised to at least 1 ms and capped at `timeout_seconds`:
// min(timeout_seconds, max(left, 0.001)).
double remaining(double started_monotonic, double timeout_seconds, double now) noexcept;
double remaining(double started_monotonic, double timeout_seconds) noexcept;

}  // namespace quor_skill::executor::engine
