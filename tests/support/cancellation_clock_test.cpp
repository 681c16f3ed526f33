/*
 * Checks helpers for cancellation, time and JSON truth values at their edges. An abort counts as
 * cancellation only together with the coroutine's own cancellation state, and deadlines are
 * computed from a `now` passed in, so they can be compared exactly.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <gtest/gtest.h>

#include "support/cancellation.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill {
namespace {

TEST(IsCancellation, NeedsBothTheAbortCodeAndTheCoroutinesOwnState) {
  const asio::system_error aborted(asio::error::operation_aborted);
  const asio::system_error reset(asio::error::connection_reset);
  // Has the abort wording but no error code, so matching on the message would be caught below.
  const std::runtime_error plain("operation aborted");
  EXPECT_TRUE(is_cancellation(aborted, asio::cancellation_type::terminal));
  EXPECT_TRUE(is_cancellation(aborted, asio::cancellation_type::total));
  // A descriptor closed under a runtime aborts its operation too: not the host's cancellation.
  EXPECT_FALSE(is_cancellation(aborted, asio::cancellation_type::none));
  EXPECT_FALSE(is_cancellation(reset, asio::cancellation_type::terminal));
  EXPECT_FALSE(is_cancellation(plain, asio::cancellation_type::terminal));
}

TEST(SteadyDeadlineAfter, SaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const double inf = std::numeric_limits<double>::infinity();
  // 1e300 seconds is far beyond the clock's integer ticks, and converting it unchecked would be
  // undefined behaviour.
  EXPECT_EQ(steady_deadline_after(1e300, now), Clock::time_point::max());
  EXPECT_EQ(steady_deadline_after(inf, now), Clock::time_point::max());
  // NaN compares false with every number, so a plain range check can miss it; it must give a
  // deadline already reached, as zero and negative delays do.
  EXPECT_EQ(steady_deadline_after(std::nan(""), now), now);
  EXPECT_EQ(steady_deadline_after(0.0, now), now);
  EXPECT_EQ(steady_deadline_after(-1.0, now), now);
  EXPECT_EQ(steady_deadline_after(1.5, now) - now, std::chrono::milliseconds(1500));
}

TEST(Clocks, MonotonicNeverGoesBackAndWallIsUnixTime) {
  const double a = monotonic_seconds();
  const double b = monotonic_seconds();
  // Two quick reads may fall on the same tick, so equality is allowed.
  EXPECT_LE(a, b);
  EXPECT_GT(wall_seconds(), 1.7e9);  // after 2023
}

TEST(JsonTruthy, FollowsPythonsTruthValue) {
  struct Case {
    Json value;
    bool expected;
  };
  // Emptiness decides for strings and containers, not content: "0" and [0] are true although the
  // number 0 is false.
  const Case cases[] = {
      {nullptr, false},        {false, false},           {true, true},          {0, false},
      {-1, true},              {0u, false},              {0.0, false},          {-0.0, false},
      {0.5, true},             {"", false},              {"0", true},           {Json::array(), false},
      {Json::array({0}), true}, {Json::object(), false}, {Json{{"a", nullptr}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_truthy(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace quor_skill
