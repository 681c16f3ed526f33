#include "quor_skill/metadata.hpp"

#include <gtest/gtest.h>

namespace quor_skill::metadata {
namespace {
TEST(ParseFrontmatter, Smoke) {
  auto parsed = parse_frontmatter("---\nname: x\n---\nbody\n");
  EXPECT_EQ(parsed.body, "body\n");
}
}  // namespace
}  // namespace quor_skill::metadata
