/*
 * Checks that copies of a JsonList behave as independent values although they may share element
 * storage. The tests grow a list after copying it, grow two copies of the same list, and do both
 * from several threads, then compare contents and element addresses.
 */
#include "quor_skill/support/json_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quor_skill {
namespace {

// Copies the list into a vector, which gives the tests a comparison by content.
std::vector<Json> elements(const JsonList& list) { return {list.begin(), list.end()}; }

TEST(JsonList, CopiesKeepTheirElementsWhileTheListGrows) {
  JsonList list{Json("a")};
  const JsonList first = list;
  list.push_back(Json("b"));
  const JsonList second = list;
  for (int i = 0; i < 1000; ++i) list.push_back(Json(i));  // across many chunks
  EXPECT_EQ(elements(first), std::vector<Json>{Json("a")});
  EXPECT_EQ(elements(second), (std::vector<Json>{Json("a"), Json("b")}));
  ASSERT_EQ(list.size(), 1002u);
  EXPECT_EQ(list[1], Json("b"));
  EXPECT_EQ(list[1001], Json(999));
  EXPECT_EQ(list.end() - list.begin(), 1002);
  // An element stays at its address: a reference taken early still reads it.
  const Json& early = second[0];
  for (int i = 0; i < 5000; ++i) list.push_back(Json(i));
  // second was copied when the list held two elements; after thousands of appends both still refer
  // to the same element object, so growth neither moved nor duplicated it.
  EXPECT_EQ(&early, &list[0]);
}

TEST(JsonList, ACopyThatWasOutgrownContinuesOnItsOwn) {
  JsonList a{Json(1)};
  JsonList b = a;
  // Both lists end after the element 1. b takes the next place with 2, so a cannot put 3 there
  // without changing what b sees.
  b.push_back(Json(2));
  a.push_back(Json(3));  // b appended first: a forks
  b.push_back(Json(4));
  EXPECT_EQ(elements(a), (std::vector<Json>{Json(1), Json(3)}));
  EXPECT_EQ(elements(b), (std::vector<Json>{Json(1), Json(2), Json(4)}));
}

TEST(JsonList, RefusesAnIndexPastTheEnd) {
  JsonList list{Json(1), Json(2)};
  const JsonList shorter{Json(1)};
  EXPECT_EQ(list.at(1), Json(2));
  // Index 2 equals the size, the first one refused.
  EXPECT_THROW(list.at(2), std::out_of_range);
  EXPECT_THROW(shorter.at(1), std::out_of_range);
  EXPECT_TRUE(JsonList().empty());
  EXPECT_THROW(JsonList().at(0), std::out_of_range);
  EXPECT_EQ(elements(JsonList(std::vector<Json>{Json("x"), Json("y")})), (std::vector<Json>{Json("x"), Json("y")}));
}

// Readers of older copies on other threads while the list grows, and
// copies that grow at once on several threads (run under ThreadSanitizer).
TEST(JsonList, CopiesAreUsedFromSeveralThreadsAtOnce) {
  JsonList list;
  for (int i = 0; i < 100; ++i) list.push_back(Json(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The copy is made on the main thread while the closure is built, before the appends below, so
    // each thread holds exactly 100 elements.
    threads.emplace_back([snapshot = list, t] {
      long sum = 0;
      for (int round = 0; round < 50; ++round) {
        for (const Json& value : snapshot) sum += value.get<long>();
      }
      // 0 + 1 + ... + 99 is 4950, summed in 50 rounds.
      EXPECT_EQ(sum, 50L * 4950);
      // Several threads extend copies of the same 100 elements at once; each must find its own t
      // at index 599 and the shared 99 still at index 99.
      JsonList own = snapshot;
      for (int i = 0; i < 500; ++i) own.push_back(Json(t));
      EXPECT_EQ(own.size(), 600u);
      EXPECT_EQ(own[599], Json(t));
      EXPECT_EQ(own[99], Json(99));
    });
  }
  for (int i = 0; i < 2000; ++i) list.push_back(Json(-i));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(list.size(), 2100u);
  // The second loop puts -i at index 100 + i, so index 2099 holds -1999.
  EXPECT_EQ(list[2099], Json(-1999));
}

}  // namespace
}  // namespace quor_skill
