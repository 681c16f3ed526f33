// The package header brings the client's nine names into `quor_skill`,
// beside the Loader's ten and the metadata seam's two.
#include "quor_skill/quor_skill.hpp"

#include <type_traits>

#include <gtest/gtest.h>

namespace {

// The static_asserts are settled while compiling, so a type that drifts apart stops the build
// instead of failing a run. is_same_v holds just for an alias of the very same type; a wrapper or
// a derived class with equal behaviour would not pass.
TEST(PackageHeader, ExportsTheClientNamesAsTheClientOffersThem) {
  static_assert(std::is_same_v<quor_skill::CallerToolSpec, quor_skill::api::CallerToolSpec>);
  static_assert(std::is_same_v<quor_skill::QuorSkillClient, quor_skill::api::QuorSkillClient>);
  static_assert(std::is_same_v<quor_skill::QuorSkill, quor_skill::api::QuorSkill>);
  static_assert(std::is_same_v<quor_skill::MissingModelError, quor_skill::api::MissingModelError>);
  static_assert(std::is_same_v<quor_skill::PublicDependencies, quor_skill::api::PublicDependencies>);
  static_assert(std::is_same_v<quor_skill::PublicRunRequest, quor_skill::api::PublicRunRequest>);
  static_assert(std::is_same_v<quor_skill::RunItem, quor_skill::executor::engine::RunItem>);
  static_assert(std::is_same_v<quor_skill::SkillRunEvent, quor_skill::executor::contracts::SkillRunEvent>);
  static_assert(std::is_same_v<quor_skill::SkillRunResult, quor_skill::executor::contracts::SkillRunResult>);
  static_assert(std::is_same_v<quor_skill::SkillLocatorData, quor_skill::loader::SkillLocatorData>);
  // Equal addresses show one function reachable by two names. A forwarding wrapper would have an
  // address of its own.
  EXPECT_EQ(&quor_skill::parse_frontmatter, &quor_skill::metadata::parse_frontmatter);
  EXPECT_STREQ(quor_skill::MissingModelError().what(),
               "OPENAI_API_KEY is required when no explicit model runtime is injected.");
}

}  // namespace
