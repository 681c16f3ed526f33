#include "support/iso_time.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "quor_skill/support/os_error.hpp"
#include "quor_skill/support/numeric.hpp"

namespace quor_skill {
namespace {

// Python's texts for the conversions datetime.fromtimestamp refuses.
constexpr const char* NA_N = "Invalid value NaN (not a number)";
constexpr const char* TIME_T_OVERFLOW = "timestamp out of range for platform time_t";

double round_half_even_integer(double x) {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

namespace {

// An instant split as CPython's datetime.fromtimestamp(epoch, timezone.utc)
// splits it: the fraction is scaled to microseconds in floating point and
// rounded half to even, and the failures are those of its conversion steps.
struct UtcParts {
  std::int64_t seconds;  // whole seconds since the epoch
  unsigned micros;
  std::int64_t year;
  unsigned month;
  unsigned day;
};

UtcParts utc_parts(double epoch) {
  if (std::isnan(epoch)) throw std::invalid_argument(NA_N);
  double seconds = 0;
  double fraction = std::modf(epoch, &seconds) * 1e6;
  fraction = round_half_even_integer(fraction);
  if (fraction >= 1e6) {
    fraction -= 1e6;
    seconds += 1.0;
  } else if (fraction < 0) {
    fraction += 1e6;
    seconds -= 1.0;
  }
  // The range of a 64-bit time_t: [-2**63, 2**63).
  if (!double_in_int64_range(seconds)) {
    throw std::overflow_error(TIME_T_OVERFLOW);
  }
  UtcParts parts{static_cast<std::int64_t>(seconds), static_cast<unsigned>(fraction), 0, 0, 0};
  std::int64_t days = parts.seconds / 86400;
  if (parts.seconds % 86400 < 0) days -= 1;
  civil_from_days(days, parts.year, parts.month, parts.day);
  // gmtime keeps the year in an int (as year - 1900).
  if (parts.year - 1900 > INT_MAX || parts.year - 1900 < INT_MIN) throw OsError::from_errno(EOVERFLOW);
  if (parts.year < 1 || parts.year > 9999) {
    throw std::invalid_argument("year " + std::to_string(parts.year) + " is out of range");
  }
  return parts;
}

}  // namespace

std::string iso_utc(double epoch) {
  const UtcParts parts = utc_parts(epoch);
  std::int64_t rest = parts.seconds % 86400;
  if (rest < 0) rest += 86400;
  const auto secs = static_cast<unsigned>(rest);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", static_cast<unsigned>(parts.year),
                        parts.month, parts.day, secs / 3600, secs / 60 % 60, secs % 60);
  if (parts.micros != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06u", parts.micros);
  }
  buf[n++] = 'Z';
  return std::string(buf, static_cast<std::size_t>(n));
}

std::chrono::sys_time<std::chrono::microseconds> utc_instant(double epoch) {
  const UtcParts parts = utc_parts(epoch);
  return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::seconds(parts.seconds) +
                                                          std::chrono::microseconds(parts.micros));
}

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits < 0) throw std::invalid_argument("round_half_even needs digits >= 0");
  // Beyond this many digits every double is already exact (as in CPython).
  if (digits > 323) return value;
  // to_chars with a precision rounds the exact binary value, ties to even.
  char buf[700];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  double rounded = 0;
  std::from_chars(buf, result.ptr, rounded);
  return rounded;
}

}  // namespace quor_skill
