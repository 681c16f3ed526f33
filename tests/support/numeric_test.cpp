/*
 * Checks equality between 64-bit integers and doubles at the edges of the integer ranges, where
 * converting one side to the other's type would round or overflow, and checks that combining
 * hashes depends on order and on the first argument.
 */
#include "quor_skill/support/numeric.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quor_skill {
namespace {

TEST(Numeric, IntegersAndDoublesCompareExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::int64_t i;
    double d;
    bool equal;
    std::string why;
  } cases[] = {
      {9007199254740992LL, 9007199254740992.0, true, "2**53"},
      {9007199254740993LL, 9007199254740992.0, false, "2**53 + 1 has no double"},
      {INT64_MIN, -TWO_POW_63, true, "-2**63 is in range"},
      {INT64_MAX, TWO_POW_63, false, "2**63 is out of range, not INT64_MAX"},
      {1, 1.5, false, "a fraction"},
      {0, -0.0, true, "negative zero"},
      {0, std::nan(""), false, "NaN"},
      {INT64_MAX, inf, false, "infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(int_equals_double(c.i, c.d), c.equal) << c.why;
  // UINT64_MAX - 2047 is 2**64 - 2048. Doubles in the binade below 2**64 lie 2048 apart, so this
  // is the last one in range.
  EXPECT_TRUE(uint_equals_double(UINT64_MAX - 2047, 18446744073709549568.0)) << "largest double below 2**64";
  EXPECT_FALSE(uint_equals_double(UINT64_MAX, TWO_POW_64)) << "2**64 is out of range";
  EXPECT_FALSE(uint_equals_double(0, -1.0));
  EXPECT_FALSE(double_in_int64_range(std::nan("")));
}

TEST(Numeric, HashCombineDependsOnOrder) {
  EXPECT_NE(hash_combine(hash_combine(0, 1), 2), hash_combine(hash_combine(0, 2), 1));
  // The first argument must still count when the second is 0.
  EXPECT_NE(hash_combine(0, 0), hash_combine(1, 0));
}

}  // namespace
}  // namespace quor_skill
