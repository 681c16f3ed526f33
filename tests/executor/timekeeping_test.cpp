/*
 * Checks the deadline, remaining-time and cancellation helpers with fixed numbers in place of a
 * clock, so no test sleeps or needs an event loop. Times are doubles in seconds, and the current
 * time is passed in as an argument. The moment started + timeout itself already counts as expired.
 */
#include "executor/engine/timekeeping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace quor_skill::executor::engine {
namespace {

// Token whose state is fixed at construction. wait() completes at once with true even when
// is_set() is false, so it suits code that polls the token, not code that awaits it.
class FixedToken : public contracts::CancellationTokenProtocol {
 public:
  explicit FixedToken(bool set) : set_(set) {}
  bool is_set() override { return set_; }
  asio::awaitable<bool> wait() override { co_return true; }

 private:
  bool set_;
};

TEST(CheckDeadline, RaisesAtExactlyTheDeadlineAndNotOneTickBefore) {
  const double started = 1000.0;
  const double timeout = 2.5;
  const double deadline = started + timeout;
  // The deadline 1002.5 is exact in binary and nextafter yields the largest double below it, so
  // this check and the next one pin the boundary from both sides.
  EXPECT_NO_THROW(check_deadline(started, timeout, std::nextafter(deadline, 0.0)));
  try {
    check_deadline(started, timeout, deadline);
    FAIL() << "no DeadlineExpired at the deadline";
  } catch (const DeadlineExpired& expired) {
    EXPECT_EQ(expired.status, contracts::TerminalStatus::TIMEOUT);
    EXPECT_EQ(expired.error, (contracts::SkillError{"run_timeout", "The Quor Skill run exceeded its elapsed timeout.",
                                                    true, Json::object()}));
    EXPECT_STREQ(expired.what(), "The Quor Skill run exceeded its elapsed timeout.");
  }
  EXPECT_THROW(check_deadline(started, timeout, deadline + 1.0), DeadlineExpired);
}

TEST(Remaining, IsTheTimeLeftFlooredAtOneMillisecondAndCappedAtTheLimit) {
  struct Case {
    double started, timeout, now, expected;
    const char* why;
  } cases[] = {
      {100.0, 10.0, 104.0, 6.0, "the time left before the deadline"},
      {100.0, 10.0, 110.0, 0.001, "at the deadline"},
      {100.0, 10.0, 150.0, 0.001, "after the deadline"},
      {100.0, 0.0005, 100.0, 0.0005, "a budget below the floor, before its deadline"},
      {100.0, 0.0005, 200.0, 0.0005, "a budget below the floor, after its deadline"},
      {100.0, 10.0, 90.0, 10.0, "a clock reading before the start never exceeds the limit"},
  };
  for (const Case& c : cases) {
    // The rows agree with min(timeout, max(0.001, started + timeout - now)). The first gives 100 +
    // 10 - 104 = 6. A budget of 0.0005 is raised to 0.001 by the floor and cut back to 0.0005 by
    // the cap, so the cap has to come last.
    EXPECT_DOUBLE_EQ(remaining(c.started, c.timeout, c.now), c.expected) << c.why;
  }
}

TEST(RaiseIfCancelled, RaisesAnUnscheduledCancellationOnlyForASetToken) {
  EXPECT_NO_THROW(raise_if_cancelled(nullptr));
  EXPECT_NO_THROW(raise_if_cancelled(std::make_shared<FixedToken>(false)));
  try {
    raise_if_cancelled(std::make_shared<FixedToken>(true));
    FAIL() << "no RunCancelled for a set token";
  } catch (const RunCancelled& cancelled) {
    EXPECT_FALSE(cancelled.scheduled);
    EXPECT_STREQ(cancelled.what(), "");
  }
}

}  // namespace
}  // namespace quor_skill::executor::engine
