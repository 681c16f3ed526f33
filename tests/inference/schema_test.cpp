/*
 * Checks that a message is read strictly from JSON, and that the base invoker refuses set_tools
 * but sorts a mixed list into function tools and native tools.
 */
#include "quor_skill/inference/schema.hpp"

#include <gtest/gtest.h>

#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill::inference {
namespace {

TEST(Message, ModelValidateAcceptsOnlyRoleAndTextContents) {
  // An empty string is a valid text content and is kept, not dropped.
  EXPECT_EQ(Message::model_validate(Json::parse(R"({"role": "user", "contents": ["a", ""]})")),
            (Message{.role = "user", .contents = {std::string("a"), std::string("")}}));
  // All of these are well-formed JSON, so the exception comes from the validation and not from the
  // parser: a missing key, an extra key, wrong types, and an array in place of the object.
  const char* refused[] = {
      R"({"role": "user"})",
      R"({"role": "user", "contents": ["a"], "extra": 1})",
      R"({"role": 1, "contents": ["a"]})",
      R"({"role": "user", "contents": "a"})",
      R"({"role": "user", "contents": [1]})",
      R"(["user", ["a"]])",
  };
  for (const char* text : refused) {
    EXPECT_THROW(Message::model_validate(Json::parse(text)), std::invalid_argument) << text;
  }
}

// The using declaration makes replace_tools callable from the test, and the empty invoke makes the
// class concrete.
class Fixed : public BaseLMInvoker {
 public:
  using BaseLMInvoker::replace_tools;
  asio::awaitable<LMOutput> invoke(std::vector<Message>, int) override { co_return LMOutput{}; }
};

TEST(BaseLMInvoker, SetToolsIsNotImplementedUnlessASubclassSaysHow) {
  Fixed invoker;
  EXPECT_EQ(invoker.class_name(), "BaseLMInvoker");
  EXPECT_THROW(invoker.set_tools({}), NotImplementedError);
  // The native tool stands between the others to show that "a" and "b" keep their relative order
  // after the split.
  invoker.replace_tools({Tool{.name = "a"}, NativeTool{.kind = "search"}, Tool{.name = "b"}});
  EXPECT_EQ(invoker.tools(), (std::vector<Tool>{Tool{.name = "a"}, Tool{.name = "b"}}));
  EXPECT_EQ(invoker.native_tools(), (std::vector<NativeTool>{NativeTool{.kind = "search"}}));
}

}  // namespace
}  // namespace quor_skill::inference
