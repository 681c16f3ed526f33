/*
 * Checks how yaml::Value mirrors Python objects: type names, shared containers, dict key equality,
 * and the freeing of deep or cyclic graphs. Copying a Value that holds a container gives a second
 * handle to the same container, and the later tests build on that.
 */
#include "quor_skill/yaml/value.hpp"

#include <gtest/gtest.h>

namespace quor_skill::yaml {
namespace {

TEST(YamlValue, NamesThePythonTypes) {
  struct Case {
    Value value;
    std::string_view expected;
  } cases[] = {
      {Value(), "NoneType"},
      {Value::boolean(true), "bool"},
      {Value::integer(3), "int"},
      {Value::big_int("123456789012345678901234567890"), "int"},
      {Value::floating(1.5), "float"},
      {Value::str("x"), "str"},
      {Value::bytes("\x01"), "bytes"},
      {Value::date({2024, 1, 2}), "date"},
      {Value::datetime({2024, 1, 2, 3, 4, 5, 0, 0}), "datetime"},
      {Value::new_list(), "list"},
      {Value::new_mapping(), "dict"},
      {Value::new_set(), "set"},
      {Value::new_tuple({}), "tuple"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.python_type_name(), c.expected);
}

TEST(YamlValue, CopiesShareContainersAndKeepIdentity) {
  Value a = Value::new_list();
  Value b = a;
  b.list().push_back(Value::str("x"));
  EXPECT_EQ(a.list().size(), 1u);
  EXPECT_EQ(a.identity(), b.identity());
  // The list behind a is still alive here, so the temporary list cannot reuse its address.
  EXPECT_NE(a.identity(), Value::new_list().identity());
  EXPECT_EQ(Value::str("x").identity(), nullptr);
}

TEST(YamlValue, MappingAssignsEqualKeysLikeAPythonDict) {
  Value m = Value::new_mapping();
  auto& map = m.mapping();
  map.insert_or_assign(Value::integer(1), Value::str("int"));
  map.insert_or_assign(Value::boolean(true), Value::str("bool"));  // True == 1
  map.insert_or_assign(Value::floating(1.0), Value::str("float"));  // 1.0 == 1
  map.insert_or_assign(Value::str("1"), Value::str("text"));        // "1" != 1
  map.insert_or_assign(Value::str("1"), Value::str("text2"));
  // The first three keys are equal and fall into one entry, whose value goes from "int" to "bool"
  // to "float". The two "1" strings make the second entry.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries()[0].first.kind(), ValueKind::INTEGER);  // the first key stays
  EXPECT_EQ(map.entries()[0].second.as_str(), "float");
  EXPECT_EQ(map.find("1")->as_str(), "text2");
  EXPECT_EQ(map.find(Value::boolean(true))->as_str(), "float");
  EXPECT_EQ(map.find("2"), nullptr);
}

TEST(YamlValue, DestroysADeepTreeWithoutRecursing) {
  Value root = Value::new_list();
  Value cur = root;
  for (int i = 0; i < 200'000; ++i) {
    Value next = Value::new_list();
    cur.list().push_back(next);
    // Moves cur one level down, so each list is held by its parent and root keeps the whole chain
    // alive.
    cur = next;
  }
  // Drops the extra handle on the innermost list first, so that clearing root releases the full
  // chain at once.
  cur = Value();
  root = Value();  // would overflow the stack if destruction recursed
  SUCCEED();
}

TEST(YamlValue, ReleaseGraphBreaksCycles) {
  Value a = Value::new_list();
  Value m = Value::new_mapping();
  a.list().push_back(m);
  // Closes the loop: a holds m and m now holds a, so neither would be freed when the local handles
  // go.
  m.mapping().append(Value::str("self"), a);
  release_graph(a);
  // The local handles still own both containers, so they can be inspected after release_graph has
  // emptied them.
  EXPECT_TRUE(a.list().empty());
  EXPECT_TRUE(m.mapping().empty());
  // LeakSanitizer would report the cycle if it were still in place.
}

}  // namespace
}  // namespace quor_skill::yaml
