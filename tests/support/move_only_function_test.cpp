/*
 * Checks that MoveOnlyFunction owns and releases its target, converts arguments and results, and
 * throws when empty. A weak_ptr observes the target's lifetime from outside.
 */
#include "support/move_only_function.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace quor_skill {
namespace {

int twice(int x) { return 2 * x; }

TEST(MoveOnlyFunction, OwnsAMoveOnlyTargetAndReleasesItWithTheLastOwner) {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  // The unique_ptr makes the lambda impossible to copy, so std::function could not hold it. The
  // shared_ptr inside lets watch see when the target is destroyed.
  auto unique = std::make_unique<std::shared_ptr<int>>(std::move(owned));
  MoveOnlyFunction<int(int)> f = [p = std::move(unique)](int x) { return **p + x; };
  EXPECT_EQ(f(1), 6);
  MoveOnlyFunction<int(int)> g = std::move(f);
  EXPECT_FALSE(f);
  EXPECT_EQ(g(2), 7);
  EXPECT_FALSE(watch.expired());
  // Assigning nullptr must destroy the target at once, not when g goes out of scope.
  g = nullptr;
  EXPECT_TRUE(watch.expired());
}

TEST(MoveOnlyFunction, ForwardsArgumentsAndConvertsTheResult) {
  MoveOnlyFunction<std::string(std::unique_ptr<std::string>)> take = [](std::unique_ptr<std::string> s) {
    return *s + "!";
  };
  EXPECT_EQ(take(std::make_unique<std::string>("hi")), "hi!");
  MoveOnlyFunction<void(int)> discard = twice;  // a result dropped for a void signature
  discard(1);
  MoveOnlyFunction<long(int)> widened = twice;
  EXPECT_EQ(widened(21), 42L);
}

TEST(MoveOnlyFunction, AnEmptyOneThrowsWhenCalled) {
  int (*none)(int) = nullptr;
  // A null function pointer must give an empty object; stored as an ordinary target, it would be
  // called through null.
  MoveOnlyFunction<int(int)> from_null = none;
  MoveOnlyFunction<int(int)> defaulted;
  EXPECT_FALSE(from_null);
  EXPECT_THROW(from_null(1), std::bad_function_call);
  EXPECT_THROW(defaulted(1), std::bad_function_call);
}

}  // namespace
}  // namespace quor_skill
