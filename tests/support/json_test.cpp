/*
 * Checks json_equal, which follows Python's ==, and json_equal_strict, which in addition keeps
 * booleans apart from numbers. A table covers kinds and numeric limits, and further tests cover
 * large objects, deep nesting and running out of memory. For the last, the global operator new is
 * replaced for the whole test binary and fails while a shared flag is set, so the flag must be up
 * just for the call under test.
 */
#include "quor_skill/support/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

// The test binary's allocator can be told to fail, to show what an
// allocation failure becomes. Clang's sanitizer runtimes define operator new
// themselves and cannot be replaced.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QUOR_SKILL_SANITIZER_OWNS_NEW 1
#endif
#endif

namespace {
// Affects allocations on any thread of the process, including those of the test framework.
std::atomic<bool> fail_allocations = false;
}

#ifndef QUOR_SKILL_SANITIZER_OWNS_NEW
// operator new takes its memory from malloc, so free is the matching release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Relaxed order is enough, as the flag publishes no other data.
void* operator new(std::size_t size) {
  if (fail_allocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // usable pointer for size 0; hence one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced together with the plain one, since the compiler may call either
// for memory from the operator new above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace quor_skill {
namespace {

struct EqualCase {
  Json a;
  Json b;
  // Expected result of json_equal; strict is that of json_equal_strict. They differ where a
  // boolean meets a number, at any depth.
  bool equal;
  bool strict;
  std::string why;
};

TEST(Json, ComparesLikePythonEquality) {
  const double nan = std::nan("");
  // The large numbers show why integers must not simply be converted to double: 9007199254740993
  // is 2**53 + 1 and would round to 2**53, giving a false match. Likewise -1 converted to unsigned
  // would equal 2**64 - 1.
  const EqualCase cases[] = {
      {Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1.0})"), true, true, "member order, 1 == 1.0"},
      {Json(true), Json(1), true, false, "True == 1 only in Python's =="},
      {Json(false), Json(0.0), true, false, "False == 0.0"},
      {Json(true), Json(true), true, true, "booleans"},
      {Json(true), Json(2), false, false, "True != 2"},
      {Json(nan), Json(nan), false, false, "NaN equals nothing"},
      {Json::array({1, 2}), Json::array({2, 1}), false, false, "arrays keep order"},
      {Json::array({1, Json::array({2})}), Json::array({1.0, Json::array({2.0})}), true, true, "nested"},
      {Json(9007199254740993LL), Json(9007199254740992.0), false, false, "int vs float compares exactly"},
      {Json(9007199254740992LL), Json(9007199254740992.0), true, true, "2**53"},
      {Json(18446744073709551615ULL), Json(18446744073709551616.0), false, false, "uint64 max vs 2**64"},
      {Json(9223372036854775808ULL), Json(9223372036854775808.0), true, true, "2**63 as uint64"},
      {Json(5ULL), Json(5LL), true, true, "unsigned and signed"},
      {Json(-1LL), Json(18446744073709551615ULL), false, false, "-1 is not 2**64-1"},
      {Json(nullptr), Json(nullptr), true, true, "null"},
      {Json(nullptr), Json(0), false, false, "None != 0"},
      {Json("1"), Json(1), false, false, "text is not a number"},
      {Json::object(), Json::array(), false, false, "empty containers differ by kind"},
      {Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})"), false, false, "different keys"},
      {Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})"), false, false, "different sizes"},
      {Json::parse(R"({"k":[true]})"), Json::parse(R"({"k":[1]})"), true, false, "nested boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.why;
    // Both orders are checked because a mixed pair, such as integer and float, may take a
    // different path when swapped.
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.why << " (swapped)";
    EXPECT_EQ(json_equal_strict(c.a, c.b), c.strict) << c.why;
    EXPECT_EQ(json_equal_strict(c.b, c.a), c.strict) << c.why << " (swapped)";
  }
}

TEST(Json, ComparesLargeObjectsIgnoringOrder) {
  Json a = Json::object();
  Json b = Json::object();
  const auto key = [](int i) { return std::string(1, 'k').append(std::to_string(i)); };
  for (int i = 0; i < 100; ++i) a[key(i)] = i;
  // The same 100 keys in reverse order, with floats in place of integers.
  for (int i = 99; i >= 0; --i) b[key(i)] = static_cast<double>(i);
  EXPECT_TRUE(json_equal(a, b));
  // Keys and sizes still agree, so just this one value can make the difference.
  b["k50"] = 51;
  EXPECT_FALSE(json_equal(a, b));
}

TEST(Json, ComparesDeepNestingWithoutRecursion) {
  Json a = Json::array();
  Json b = Json::array();
  for (int i = 0; i < 10000; ++i) {
    // Wraps the previous value in a new one-element array, ending 10000 levels deep; recursion
    // would use a stack frame for each level.
    a = Json::array({std::move(a)});
    b = Json::array({std::move(b)});
  }
  EXPECT_TRUE(json_equal(a, b));
  EXPECT_TRUE(json_equal_strict(a, b));
  // nlohmann's destructor is iterative too, so dropping them is safe.
}

}  // namespace
TEST(Json, AnAllocationFailureIsNotAVerdict) {
#ifdef QUOR_SKILL_SANITIZER_OWNS_NEW
  GTEST_SKIP() << "the sanitizer runtime owns operator new";
#endif
  // Built before allocations start to fail. The test relies on nested arrays making the comparison
  // ask for memory.
  const Json a = Json::array({Json::array({1}), 2});
  const Json b = Json::array({Json::array({1}), 2});
  // If either function swallowed the failure, its true or false would pass for a real answer.
  for (auto* equal : {&json_equal, &json_equal_strict}) {
    auto compare = [&] {
      fail_allocations = true;
      try {
        (void)equal(a, b);
      } catch (...) {
        // Cleared before the exception leaves, because the assertion that catches it may allocate.
        fail_allocations = false;
        throw;
      }
      fail_allocations = false;
    };
    EXPECT_THROW(compare(), std::bad_alloc);
    // The same inputs compare normally once memory is available again.
    EXPECT_TRUE(equal(a, b));
  }
}

}  // namespace quor_skill
