// quor_skill/quor_skill.hpp
//
// Quor Skill — a standalone Loader and Executor for bounded local Skill runs.
//
// The package header: the 21 names a host needs most, brought into
// `quor_skill` itself, in this order: the client's `CallerToolSpec`,
// `QuorSkillClient`, `QuorSkill`, `MissingModelError`, `PublicDependencies`,
// `PublicRunRequest`, `RunItem`, `SkillRunEvent`, `SkillRunResult`; the
// Loader's `ZerudeZiredOzevirov`, `LoadError`, `LoadLimits`,
// `LocalSkillProvider`, `ResourceEntry`, `SkillDocumentData`,
// `SkillLoadResult`, `SkillLocatorData`, `SkillProvider`,
// `load_skill_result`; and the metadata seam's `parse_frontmatter` and
// `skill_matches_platform`. The rest of each package stays in its own
// namespace (`quor_skill::api`, `quor_skill::loader`, ...).
//
//   #include "quor_skill/quor_skill.hpp"
//   auto stream = quor_skill::QuorSkill::run("skills/pdf-tools", "Summarise a.pdf");
//   for (;;) {
//     auto next = stream.next();
//     std::optional<quor_skill::RunItem> item = co_await std::move(next);
//     if (!item) break;
//     ...
//   }
//
// It goes with the target quor_skill::quor_skill. A host that only loads
// skills includes quor_skill/loader.hpp and links quor_skill::loader, and so
// links no executor, workspace, validator, inference library or libcurl.
#pragma once

#include "quor_skill/api.hpp"
#include "quor_skill/loader.hpp"
#include "quor_skill/metadata.hpp"

namespace quor_skill {

using api::CallerToolSpec;
using api::QuorSkillClient;
using api::QuorSkill;
using api::MissingModelError;
using api::PublicDependencies;
using api::PublicRunRequest;
using api::RunItem;
using api::SkillRunEvent;
using api::SkillRunResult;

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
