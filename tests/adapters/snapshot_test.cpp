// The copy that saves an invoker's derived state for restoration.
#include <gtest/gtest.h>

#include "adapters/quorlm/internal.hpp"
#include "support/canonical_json.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

using inference::ProviderObject;
using inference::StateMember;
using inference::StateValue;

// Containers must be duplicated deeply while provider objects are shared by pointer, so the test
// compares the pointer itself and then edits the copy at several levels.
TEST(Snapshot, CopiesContainersAndSharesProviderObjects) {
  auto callback = std::make_shared<ProviderObject>();
  const StateValue source{StateValue::Mapping{
      {"tools", StateValue{StateValue::List{StateValue{Json::parse(R"([1, [2]])")}, StateValue{callback}}}},
      {"empty", StateValue{StateValue::List{}}},
  }};
  StateValue copy = detail::copy_restore_value(source);

  auto& members = std::get<StateValue::Mapping>(copy.value);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "tools");
  auto& items = std::get<StateValue::List>(members[0].value.value);
  EXPECT_EQ(std::get<std::shared_ptr<ProviderObject>>(items[1].value), callback) << "the very same object";
  EXPECT_TRUE(std::get<StateValue::List>(members[1].value.value).empty());

  // Changing the copy's containers leaves the source as it was.
  std::get<Json>(items[0].value)[1].push_back(3);
  items.pop_back();
  // Removes only the last member, "empty"; `items` refers into the first member and is not used
  // after this.
  members.pop_back();
  const auto& original = std::get<StateValue::Mapping>(source.value);
  ASSERT_EQ(original.size(), 2u);
  const auto& original_items = std::get<StateValue::List>(original[0].value.value);
  ASSERT_EQ(original_items.size(), 2u);
  // The copy's inner array became [2,3]; had the Json been shared, the source would print
  // [1,[2,3]] here.
  EXPECT_EQ(std::get<Json>(original_items[0].value).dump(), "[1,[2]]");
}

TEST(Snapshot, RefusesStateNestedBeyondTheLimit) {
  Json deep = Json::array();
  // Wraps the array 100000 times, so the excess depth lies inside a single Json leaf.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(detail::copy_restore_value(StateValue{std::move(deep)}), JsonDepthError);

  StateValue nested{Json(1)};
  // Here the depth comes from StateValue lists around the number 1, one list more than the limit
  // allows, so the containers must be counted as well as the Json inside them.
  for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) nested = StateValue{StateValue::List{std::move(nested)}};
  EXPECT_THROW(detail::copy_restore_value(nested), JsonDepthError);
}

}  // namespace
}  // namespace quor_skill::adapters::quorlm
