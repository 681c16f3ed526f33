/*
 * Checks that a holder starts without a cause and later gives back the stored exception with its
 * type and text intact.
 */
#include "quor_skill/support/errors.hpp"

#include <gtest/gtest.h>

namespace quor_skill {
namespace {

TEST(Errors, CausedKeepsTheReplacedFailure) {
  Caused holder;
  EXPECT_FALSE(holder.cause());
  holder.set_cause(std::make_exception_ptr(TimeoutError("late")));
  try {
    std::rethrow_exception(holder.cause());
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "late");
  }
}

}  // namespace
}  // namespace quor_skill
