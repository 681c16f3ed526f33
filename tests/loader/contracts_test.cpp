#include "quor_skill/loader/contracts.hpp"

#include <gtest/gtest.h>

namespace quor_skill::loader {
namespace {

TEST(LoadErrorTest, TextIsExactlyTheMessageAndSiteStartsEmpty) {
  LoadError e("x", {.code = "oversize", .line = 3, .column = 1});
  EXPECT_STREQ(e.what(), "x");
  EXPECT_EQ(e.code(), "oversize");
  EXPECT_EQ(e.line(), 3);
  EXPECT_EQ(e.column(), 1);
  EXPECT_FALSE(e.raise_site().has_value());
}

TEST(LoadLimitsTest, DefaultsInFieldOrder) {
  LoadLimits limits;
  EXPECT_EQ(limits.max_skill_md_bytes, 100000);
  EXPECT_EQ(limits.max_frontmatter_nodes, 10000);
  EXPECT_EQ(limits.max_frontmatter_depth, 100);
  EXPECT_EQ(limits.max_resource_bytes, 10000000);
  EXPECT_EQ(limits.max_total_resources_bytes, 50000000);
  EXPECT_EQ(limits.max_resource_count, 1000);
  EXPECT_EQ(limits.max_resource_scan_entries, 10000);
  EXPECT_EQ(limits.max_skill_root_scan_entries, 10000);
}

}  // namespace
}  // namespace quor_skill::loader
