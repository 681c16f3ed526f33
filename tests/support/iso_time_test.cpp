/*
 * Checks the conversion of epoch seconds to UTC text (iso_utc) and to a microsecond instant
 * (utc_instant), and the decimal rounding of round_half_even. Fixed tables cover ties, range
 * limits and error texts; seeded random values are then compared with what Python prints for the
 * same numbers. The comparisons pass doubles as text, so they depend on py_float_repr writing a
 * form that reads back as the same double.
 */
#include "support/iso_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "quor_skill/support/os_error.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill {
namespace {

struct TimeCase {
  double epoch;
  std::string expected;
  std::string why;
};

TEST(IsoTime, WritesUtcTextWithMicrosecondsOnlyWhenPresent) {
  // The fraction is rounded to whole microseconds before the text is chosen: 1.5e-6 and 2.5e-6
  // both give 2, and 0.9999996 is 999999.6 microseconds, which rounds to a full second and so
  // prints no fraction. Times before 1970 count down from the epoch, so -0.5 is 23:59:59.5 of the
  // day before.
  const TimeCase cases[] = {
      {0.0, "1970-01-01T00:00:00Z", "epoch"},
      {0.5, "1970-01-01T00:00:00.500000Z", "half second"},
      {-0.5, "1969-12-31T23:59:59.500000Z", "before the epoch"},
      {-1.0, "1969-12-31T23:59:59Z", "one second before"},
      {1e-7, "1970-01-01T00:00:00Z", "below half a microsecond"},
      {5e-7, "1970-01-01T00:00:00Z", "a tie goes to even (0)"},
      {1.5e-6, "1970-01-01T00:00:00.000002Z", "a tie goes to even (2)"},
      {2.5e-6, "1970-01-01T00:00:00.000002Z", "a tie goes to even (2)"},
      {-1e-7, "1970-01-01T00:00:00Z", "negative fraction rounds to zero"},
      {0.9999996, "1970-01-01T00:00:01Z", "rounding carries into the seconds"},
      {1700000000.123456, "2023-11-14T22:13:20.123456Z", "a recent instant"},
      {951782400.0, "2000-02-29T00:00:00Z", "leap day"},
      {-62135596800.0, "0001-01-01T00:00:00Z", "first instant of year 1"},
      {253402300799.0, "9999-12-31T23:59:59Z", "last second of year 9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc(c.epoch), c.expected) << c.why;
}

TEST(IsoTime, RefusesTimesItCannotWrite) {
  const double inf = std::numeric_limits<double>::infinity();
  // The exception type tells the causes apart: NaN and years outside 1 to 9999 are invalid
  // arguments, infinities and seconds beyond 64 bits are overflow errors. Neither type derives
  // from the other.
  try {
    iso_utc(std::nan(""));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid value NaN (not a number)");
  }
  EXPECT_THROW(iso_utc(inf), std::overflow_error);
  EXPECT_THROW(iso_utc(-inf), std::overflow_error);
  // Just above the largest signed 64-bit integer, about 9.22e18.
  EXPECT_THROW(iso_utc(9.3e18), std::overflow_error);
  try {
    // One second after the last instant accepted above; -62135596801 below is one second before
    // the first.
    iso_utc(253402300800.0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "year 10000 is out of range");
  }
  try {
    iso_utc(-62135596801.0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "year 0 is out of range");
  }
  try {
    // Fits in 64 bits, but lies more than three billion years ahead, beyond what a 32-bit year can
    // hold. Errno 75 is EOVERFLOW on Linux.
    iso_utc(1e17);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "[Errno 75] Value too large for defined data type");
  }
}

TEST(IsoTime, InstantRoundsAndRefusesAsTheTextDoes) {
  struct InstantCase {
    double epoch;
    // Microseconds since the epoch, negative before it.
    long long micros;
    std::string why;
  };
  const InstantCase cases[] = {
      {0.5, 500000, "half second"},
      {-0.5, -500000, "before the epoch"},
      {2.5e-6, 2, "a tie goes to even"},
      {0.9999996, 1000000, "rounding carries into the seconds"},
      {1700000000.123456, 1700000000123456, "a recent instant"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_instant(c.epoch).time_since_epoch().count(), c.micros) << c.why;
  // The same three kinds of refusal as for the text: NaN, year 10000 and infinity.
  EXPECT_THROW(utc_instant(std::nan("")), std::invalid_argument);
  EXPECT_THROW(utc_instant(253402300800.0), std::invalid_argument);
  EXPECT_THROW(utc_instant(std::numeric_limits<double>::infinity()), std::overflow_error);
}

TEST(IsoTime, MatchesPythonOnRandomEpochs) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  // A fixed seed, so that a failing epoch comes back on the next run.
  std::mt19937_64 rng(7);
  // Stays inside years 1 to 9999, roughly -6.21e10 to 2.53e11, so neither side refuses a value.
  std::uniform_real_distribution<double> wide(-6.2e10, 2.5e11);
  std::uniform_real_distribution<double> recent(1.6e9, 1.8e9);
  std::vector<double> epochs;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    double e = i % 2 ? wide(rng) : recent(rng);
    // Snaps to a whole microsecond and adds half of one. Doubles near 1.7e9 are about 2.4e-7
    // apart, so the sum lands close to a tie, on either side of it.
    if (i % 5 == 0) e = std::round(e * 1e6) / 1e6 + 5e-7;  // near ties
    epochs.push_back(e);
    input += py_float_repr(e) + "\n";
  }
  // Prints one line per epoch in input order, which lets the loop below pair them up again.
  // isoformat writes UTC as +00:00, hence the replacement.
  const auto output = testing::run_python(
      "import sys, datetime\n"
      "for line in sys.stdin.read().split():\n"
      "    print(datetime.datetime.fromtimestamp(float(line), datetime.timezone.utc).isoformat()"
      ".replace('+00:00', 'Z'))\n",
      input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (double e : epochs) {
    std::string expected;
    std::getline(lines, expected);
    // Stops at the first mismatch instead of reporting up to 2000. If Python printed too few
    // lines, expected stays empty and this fails as well.
    ASSERT_EQ(iso_utc(e), expected) << py_float_repr(e);
  }
}

struct RoundCase {
  double value;
  double expected;
  std::string why;
};

TEST(IsoTime, RoundsHalfEvenOnTheExactBinaryValue) {
  // A tie is judged on the stored binary value, not on the decimal literal. 0.0625 and 0.1875 are
  // exact sixteenths, so 62.5 and 187.5 thousandths go to the even 62 and 188. 1.0005 and 0.0005
  // have no exact form and fall to the side where their stored value lies.
  const RoundCase cases[] = {
      {0.0625, 0.062, "exact tie goes to even"},
      {0.1875, 0.188, "exact tie goes to even"},
      {1.0005, 1.0, "stored value lies below the tie"},
      {12.3456, 12.346, "plain rounding"},
      {2.675, 2.675, "already three digits"},
      {-0.0625, -0.062, "negative tie"},
      {-0.0001, -0.0, "keeps the sign of zero"},
      {5.0, 5.0, "integral"},
      {1e300, 1e300, "huge"},
      {0.0005, 0.001, "stored value lies above the tie"},
  };
  for (const auto& c : cases) {
    const double r = round_half_even(c.value, 3);
    EXPECT_EQ(r, c.expected) << c.why;
    // -0.0 == 0.0 holds, so the sign of a zero result needs its own check.
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.why;
  }
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_EQ(round_half_even(3.5, 0), 4.0);
  // NaN differs from itself, so EXPECT_EQ could not confirm it.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 3)));
  EXPECT_EQ(round_half_even(-INFINITY, 3), -INFINITY);
}

TEST(IsoTime, RoundsLikePythonOnRandomValues) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> ms(0.0, 100000.0);
  std::vector<double> values;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    double v = ms(rng);
    if (i % 3 == 0) v = std::round(v * 1e4) / 1e4;  // four decimals: many near-ties
    // An odd number of sixteenths has a fourth and last decimal of 5, such as 3/16 = 0.1875, and
    // is an exact tie at three digits. When i is a multiple of both 3 and 7, this step has the
    // last word.
    if (i % 7 == 0) v = std::round(v * 16) / 16;   // exact binary ties
    values.push_back(v);
    input += py_float_repr(v) + "\n";
  }
  // Python's own round to three digits serves as the reference, printed with repr so that the two
  // results can be compared as text.
  const auto output = testing::run_python(
      "import sys\nfor line in sys.stdin.read().split():\n    print(repr(round(float(line), 3)))\n", input);
  ASSERT_TRUE(output);
  std::istringstream lines(*output);
  for (double v : values) {
    std::string expected;
    std::getline(lines, expected);
    ASSERT_EQ(py_float_repr(round_half_even(v, 3)), expected) << py_float_repr(v);
  }
}

}  // namespace
}  // namespace quor_skill
