/*
 * Checks how a primitive's JSON result is read: as a mapping, as a success flag, as text or a
 * number, as a pair of byte counts and as strictly verified text. The tests feed hand-built Json
 * values, many from case tables, and compare the returned value or the message of the
 * WorkspaceExecutionError. The readers fall into two kinds: result_text and result_number answer
 * an absent or wrong-typed field with an empty string or nullopt, while complete_text throws one
 * of the metadata messages below.
 */
#include <gtest/gtest.h>

#include <string>

#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {
namespace {

// The message a reader fails with, or "" when it returns.
template <class Fn>
std::string failure(Fn fn) {
  // An exception of another type is not caught here, so it leaves through the calling test and
  // fails it.
  try {
    fn();
    return "";
  } catch (const WorkspaceExecutionError& error) {
    // EXPECT and not ASSERT: the ASSERT macros return void from the enclosing function, which this
    // one, returning a string, does not allow.
    EXPECT_EQ(error.code, "workspace_operation_failed");
    return error.message;
  }
}

constexpr const char* INVALID_RESULT = "The workspace primitive returned an invalid result.";
constexpr const char* INCOMPLETE = "Workspace filesystem metadata was incomplete.";
constexpr const char* INVALID = "Workspace filesystem metadata was invalid.";
constexpr const char* AMBIGUOUS = "Workspace filesystem metadata was ambiguous.";

TEST(PrimitiveResults, MappingIsTheObjectItselfAndNothingElse) {
  const Json object = {{"a", 1}};
  // Comparing addresses shows that the result is a reference to the argument and no copy, so it
  // must not outlive the Json passed in.
  EXPECT_EQ(&result_mapping(object), &object);
  // An array is refused like the scalars and null, and the four readers below must each make this
  // check before they look for a field.
  for (const Json& other : {Json(5), Json("text"), Json::array(), Json(nullptr)}) {
    EXPECT_EQ(failure([&] { result_mapping(other); }), INVALID_RESULT) << other.dump();
    EXPECT_EQ(failure([&] { is_success(other); }), INVALID_RESULT) << other.dump();
    EXPECT_EQ(failure([&] { result_text(other, "stdout"); }), INVALID_RESULT) << other.dump();
    EXPECT_EQ(failure([&] { result_number(other, "duration_ms"); }), INVALID_RESULT) << other.dump();
  }
}

TEST(PrimitiveResults, SuccessNeedsEmptyErrorFalseTimeoutAndZeroExit) {
  struct Case {
    Json result;
    bool success;
    std::string why;
  };
  // The error must be present and an empty string and timed_out must be the boolean false, but
  // exit_code is compared by value. So 0.0 and false pass as exit codes while 0 fails as
  // timed_out. The failing rows differ from the first row in one field, which ties each refusal to
  // one condition.
  const Case cases[] = {
      {{{"error", ""}, {"timed_out", false}, {"exit_code", 0}}, true, "all three hold"},
      {{{"error", ""}, {"timed_out", false}, {"exit_code", 0.0}}, true, "0.0 equals 0"},
      {{{"error", ""}, {"timed_out", false}, {"exit_code", false}}, true, "false equals 0"},
      {{{"timed_out", false}, {"exit_code", 0}}, false, "error absent"},
      {{{"error", nullptr}, {"timed_out", false}, {"exit_code", 0}}, false, "error null"},
      {{{"error", "boom"}, {"timed_out", false}, {"exit_code", 0}}, false, "an error text"},
      {{{"error", ""}, {"exit_code", 0}}, false, "timed_out absent"},
      {{{"error", ""}, {"timed_out", 0}, {"exit_code", 0}}, false, "timed_out 0 is not false"},
      {{{"error", ""}, {"timed_out", true}, {"exit_code", 0}}, false, "timed out"},
      {{{"error", ""}, {"timed_out", false}, {"exit_code", "0"}}, false, "the string 0"},
      {{{"error", ""}, {"timed_out", false}, {"exit_code", 1}}, false, "exit 1"},
      {{{"error", ""}, {"timed_out", false}, {"exit_code", true}}, false, "true equals 1"},
      {{{"error", ""}, {"timed_out", false}}, false, "exit_code absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_success(c.result), c.success) << c.why;
}

TEST(PrimitiveResults, TextAndNumberReadOnlyTheirOwnKinds) {
  const Json result = {{"s", "out"}, {"n", 5}, {"f", 2.5}, {"b", true}, {"ns", "5"}, {"nul", nullptr}};
  EXPECT_EQ(result_text(result, "s"), "out");
  EXPECT_EQ(result_text(result, "absent"), "");
  // A number is not converted: 5 reads as an empty string, just like an absent key.
  EXPECT_EQ(result_text(result, "n"), "");
  EXPECT_EQ(result_number(result, "n"), 5.0);
  EXPECT_EQ(result_number(result, "f"), 2.5);
  // A boolean is no number here, though is_success lets false stand for exit code 0.
  EXPECT_EQ(result_number(result, "b"), std::nullopt);
  EXPECT_EQ(result_number(result, "ns"), std::nullopt);
  EXPECT_EQ(result_number(result, "nul"), std::nullopt);
  EXPECT_EQ(result_number(result, "absent"), std::nullopt);
}

TEST(PrimitiveResults, IncompleteStreamComparesTheTwoCounts) {
  struct Case {
    Json total;
    Json captured;
    bool incomplete;
    std::string why;
  };
  // Only two non-negative integer counts with captured not below total make a stream complete. So
  // 12 captured of 10 passes, 5 of 10 does not, and a total of 10.0 is refused for its type
  // although its value equals 10.
  const Case cases[] = {
      {10, 10, false, "equal"},
      {10, 5, true, "captured less"},
      {10, 12, false, "captured more does not count"},
      {Json(), 10, true, "total absent"},
      {true, 10, true, "a boolean total"},
      {10, false, true, "a boolean captured"},
      {-1, 0, true, "negative total"},
      {0, -1, true, "negative captured"},
      {10.0, 10, true, "a float total"},
  };
  for (const auto& c : cases) {
    // The stream name is the prefix of the count keys. The text under the name itself has 7 bytes,
    // which fits none of the counts and must not sway the answer.
    Json mapping = {{"stdout", "ignored"}};
    // A null total stands for a missing key, so the key is left out instead of being stored as
    // null.
    if (!c.total.is_null()) mapping["stdout_byte_count"] = c.total;
    mapping["stdout_captured_byte_count"] = c.captured;
    EXPECT_EQ(incomplete_stream(mapping, "stdout"), c.incomplete) << c.why;
  }
}

TEST(PrimitiveResults, CompleteTextDemandsExactMetadata) {
  // Passing Json() for one of the two flags leaves its key out, which is how the table builds the
  // "flag absent" row.
  auto stream = [](Json text, Json count, Json captured, Json complete, Json truncated) {
    Json r = {{"stdout", std::move(text)}, {"stdout_byte_count", std::move(count)},
              {"stdout_captured_byte_count", std::move(captured)}};
    if (!complete.is_null()) r["stdout_byte_count_complete"] = std::move(complete);
    if (!truncated.is_null()) r["stdout_truncated"] = std::move(truncated);
    return r;
  };
  struct Case {
    Json result;
    std::string expected;  // the text, or the failure message prefixed with "!"
    std::string why;
  };
  // Counts are in bytes: the accented letter and the newline take 2 + 1 = 3, so counts of 3 pass,
  // while counts of 2 agree with each other but not with the text and are ambiguous. The surrogate
  // row has 5 bytes and matching counts, so it passes the metadata checks and fails on its
  // encoding.
  const Case cases[] = {
      {stream("ok\n", 3, 3, true, false), "ok\n", "the newline is kept"},
      {stream("\u00e9\n", 3, 3, true, false), "\u00e9\n", "bytes, not characters"},
      {stream("\u00e9\n", 2, 2, true, false), std::string("!") + AMBIGUOUS, "two characters, three bytes"},
      {stream("ok\n", 3, 3, true, Json()), std::string("!") + INCOMPLETE, "truncated flag absent"},
      {stream("ok\n", 3, 3, 1, false), std::string("!") + INCOMPLETE, "complete flag 1 is not true"},
      {stream("ok\n", 4, 3, true, false), std::string("!") + INCOMPLETE, "captured less than the count"},
      {stream("ok\n", 3, 3, true, true), std::string("!") + INCOMPLETE, "truncated"},
      {stream("ok\n", 3, 3, false, false), std::string("!") + INCOMPLETE, "count not exact"},
      {stream(5, 3, 3, true, false), std::string("!") + INCOMPLETE, "text not a string"},
      {stream("ok\n", true, true, true, false), std::string("!") + INCOMPLETE, "boolean counts"},
      {stream("ok\n", -1, -1, true, false), std::string("!") + INCOMPLETE, "negative count"},
      {stream("o\xed\xa0\x80\n", 5, 5, true, false), std::string("!") + INVALID, "a surrogate has no UTF-8 form"},
      {Json(3), std::string("!") + INVALID_RESULT, "not a mapping"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = complete_text(c.result, "stdout");
    } catch (const WorkspaceExecutionError& error) {
      EXPECT_EQ(error.code, "workspace_operation_failed") << c.why;
      got = "!" + error.message;
      // The invalid-text error must also carry the exception that led to it.
      if (error.message == INVALID) {
        EXPECT_TRUE(error.cause()) << c.why;
      }
    }
    EXPECT_EQ(got, c.expected) << c.why;
  }
}

}  // namespace
}  // namespace quor_skill::workspace::detail
