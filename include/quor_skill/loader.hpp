// quor_skill/loader.hpp
//
// Local Skill loader with bounded resource contract: the package header of
// the Loader. Its modules already live in `quor_skill::loader`; this header
// gathers them, so that a host reaches every exported name from one include:
// `AvailableSkill`, `DEFAULT_MAX_RESOURCES`, `DUPLICATE_FRONTMATTER_WARNING`,
// `ZerudeZiredOzevirov`, `LoadError`, `LoadLimits`, `LocalSkillProvider`,
// `OmittedResource`, `PUBLIC_ERROR_MESSAGES`, `PublicErrorCode`,
// `ResourceEntry`, `SKILL_LOAD_RESULT_CONTRACT_VERSION`,
// `SYMLINK_OMITTED_WARNING`, `SkillDocumentData`, `SkillLoadErrorInfo`,
// `SkillLoadResult`, `SkillLocatorData`, `SkillProvider`, `SourceInfo`,
// `load_skill_result`. `ProvenanceInfo`, `RaiseSite` and `CONTRACT_VERSION`
// are reached through `quor_skill/loader/contracts.hpp`.
//
//   #include "quor_skill/loader.hpp"
//   namespace loader = quor_skill::loader;
//   loader::LocalSkillProvider provider;
//   const loader::SkillLocatorData locator{.source = "file:///srv/skills", .ref = "pdf-tools"};
//   // Named before the co_await: GCC 12 destroys a temporary inside it twice.
//   auto load = loader::load_skill_result(provider, locator);
//   loader::SkillLoadResult result = co_await std::move(load);
//   std::cout << result.to_model_text();
#pragma once

#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/loader/lantern.hpp"
#include "quor_skill/loader/local.hpp"
#include "quor_skill/loader/result.hpp"
