#include "executor/engine/model_turn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "executor/engine/signals.hpp"

namespace quor_skill::executor::engine {
namespace {

TEST(ValidateModelText, ChecksStrictUtf8AndTheByteBudget) {
  struct Case {
    std::optional<std::string> text;
    long long limit;
    const char* failure;  // nullptr: passes
    const char* why;
  } cases[] = {
      {std::nullopt, 5, nullptr, "an absent text (a reply with tool calls)"},
      {"", 5, nullptr, "the empty text; the run loop decides on an empty reply"},
      {"abcde", 5, nullptr, "exactly the budget"},
      {"abcdef", 5, "The model output exceeds its byte budget.", "one byte more"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 5, "The model output exceeds its byte budget.", "bytes, not characters"},
      {"\xc3\xa9\xc3\xa9", 4, nullptr, "two two-byte characters in four bytes"},
      {"ab\xff", 100, "The model adapter returned invalid response text.", "invalid UTF-8"},
      {"\xed\xa0\x80", 100, "The model adapter returned invalid response text.", "an encoded surrogate"},
      {"\xed\xa0\x80" "abcdef", 5, "The model adapter returned invalid response text.",
       "bad text is reported before its size"},
  };
  for (const Case& c : cases) {
    if (c.failure == nullptr) {
      EXPECT_NO_THROW(validate_model_text(c.text, c.limit)) << c.why;
      continue;
    }
    try {
      validate_model_text(c.text, c.limit);
      ADD_FAILURE() << "passed: " << c.why;
    } catch (const TerminalFailure& failure) {
      EXPECT_EQ(failure.status, contracts::TerminalStatus::MODEL_ERROR) << c.why;
      EXPECT_EQ(failure.error.code, "model_failed") << c.why;
      EXPECT_EQ(failure.error.message, c.failure) << c.why;
      EXPECT_FALSE(failure.error.retryable) << c.why;
      const Json details = std::string(c.failure).find("budget") != std::string::npos
                               ? Json{{"limit_bytes", c.limit}}
                               : Json::object();
      EXPECT_EQ(failure.error.details, details) << c.why;
    }
  }
}

TEST(SchemaValues, GivesOwnedCopiesInTheMapsOrder) {
  Json schemas = Json::object();
  schemas["b.tool@1"] = Json{{"name", "b"}};
  schemas["a.tool@1"] = Json{{"name", "a"}, {"n", 1.0}};
  const std::vector<Json> tools = schema_values(schemas);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (Json{{"name", "b"}}));
  EXPECT_EQ(tools[1], (Json{{"name", "a"}, {"n", 1}})) << "owned copies are canonical";
  EXPECT_TRUE(schema_values(Json::object()).empty());
}

}  // namespace
}  // namespace quor_skill::executor::engine
