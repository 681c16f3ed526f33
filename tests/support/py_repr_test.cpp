/*
 * Compares py_repr and py_str with Python's output for scalars, strings and containers, then
 * checks the nesting limit from both sides. The two functions differ in the table just for text at
 * the top level: strings inside a list keep their quotes in both.
 */
#include "support/py_repr.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/canonical_json.hpp"

namespace quor_skill {
namespace {

struct ReprCase {
  Json value;
  std::string repr;
  std::string str;
  std::string why;
};

TEST(PyRepr, WritesValuesAsPythonShowsThem) {
  const ReprCase cases[] = {
      {Json(nullptr), "None", "None", "null"},
      {Json(true), "True", "True", "boolean, never 1"},
      {Json(-7), "-7", "-7", "signed integer"},
      {Json(18446744073709551615ull), "18446744073709551615", "18446744073709551615", "unsigned beyond int64"},
      {Json(1.0), "1.0", "1.0", "integral float keeps its point"},
      {Json(1e16), "1e+16", "1e+16", "float repr exponent form"},
      {Json(std::nan("")), "nan", "nan", "NaN as Python prints it"},
      {Json("it's"), "\"it's\"", "it's", "quote choice; str of a text is the text"},
      {Json("a\nb"), "'a\\nb'", "a\nb", "escapes only in repr"},
      {Json::parse(R"([1, "x", [], {}])"), "[1, 'x', [], {}]", "[1, 'x', [], {}]", "list"},
      {Json::parse(R"({"b": 1, "a": null})"), "{'b': 1, 'a': None}", "{'b': 1, 'a': None}", "insertion order"},
  };
  for (const ReprCase& c : cases) {
    EXPECT_EQ(py_repr(c.value), c.repr) << c.why;
    EXPECT_EQ(py_str(c.value), c.str) << c.why;
  }
}

TEST(PyRepr, RefusesValuesNestedBeyondTheLimit) {
  Json deep = Json::array();
  // Starting from one array, this loop leaves MAX_JSON_DEPTH + 2 levels, past the limit whichever
  // way the innermost one is counted.
  for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(py_repr(deep), JsonDepthError);
  Json shallow = Json::array();
  for (std::size_t i = 0; i < 50; ++i) shallow = Json::array({std::move(shallow)});
  // One array plus 50 wrappers give 51 pairs of brackets, 102 characters.
  EXPECT_EQ(py_repr(shallow).size(), 102u);
}

}  // namespace
}  // namespace quor_skill
