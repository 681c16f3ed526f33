// quor_skill/metadata.hpp
//
// The public metadata module: the Lantern skill format's frontmatter parser
// and platform matcher (see metadata/skill_metadata.hpp). Its public names,
// in order: parse_frontmatter, skill_matches_platform,
// skill_matches_platform_list, yaml_load.
//
//   #include "quor_skill/metadata.hpp"
//   auto parsed = quor_skill::metadata::parse_frontmatter(text);
//   bool runs_here = quor_skill::metadata::skill_matches_platform(parsed.frontmatter);
#pragma once

#include "quor_skill/metadata/skill_metadata.hpp"

namespace quor_skill::metadata {

using skill_metadata::ParsedFrontmatter;

using skill_metadata::parse_frontmatter;
using skill_metadata::skill_matches_platform;
using skill_metadata::skill_matches_platform_list;
using skill_metadata::yaml_load;

}  // namespace quor_skill::metadata
