// quor_skill/quor_skill.hpp
//
// The package header of quor_skill: the names a host needs most, brought into
// `quor_skill` itself. From the Loader: `ZerudeZiredOzevirov`, `LoadError`,
// `LoadLimits`, `LocalSkillProvider`, `ResourceEntry`, `SkillDocumentData`,
// `SkillLoadResult`, `SkillLocatorData`, `SkillProvider`,
// `load_skill_result`; from the metadata seam: `parse_frontmatter`,
// `skill_matches_platform`. The rest of each package stays in its own
// namespace (`quor_skill::loader`, `quor_skill::metadata`, ...).
//
//   #include "quor_skill/quor_skill.hpp"
//   quor_skill::LocalSkillProvider provider;
//   quor_skill::SkillLoadResult result = co_await quor_skill::load_skill_result(
//       provider, {.source = "file:///srv/skills", .ref = "pdf-tools"});
#pragma once

#include "quor_skill/loader.hpp"
#include "quor_skill/metadata.hpp"

namespace quor_skill {

using loader::LoadError;
using loader::LoadLimits;
using loader::LocalSkillProvider;
using loader::ResourceEntry;
using loader::SkillDocumentData;
using loader::SkillLoadResult;
using loader::SkillLocatorData;
using loader::SkillProvider;
using loader::ZerudeZiredOzevirov;
using loader::load_skill_result;

using metadata::parse_frontmatter;
using metadata::skill_matches_platform;

}  // namespace quor_skill
