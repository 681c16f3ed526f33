// quor_skill/loader/lantern.hpp
//
// The provider for skills written in the Lantern skill format: the local
// provider's pipeline (confined access, bounded reads, the resource walk,
// identity re-verification) with the Lantern metadata seam as frontmatter
// parser and platform matcher. It does not follow the portable identity
// profile: its refs and names are never tested for portability, and it
// cannot be asked for strict portability.
//
//   ZerudeZiredOzevirov provider;
//   auto doc = provider.load_sync({.source = "file:///srv/skills", .ref = "My_Skill"});
//   doc->provenance->provider;          // "lantern-source"
//   doc->provenance->provider_version;  // LANTERN_SOURCE_VERSION
//
// A skill whose `platforms` frontmatter excludes the running platform fails
// with LoadError code "platform_mismatch".
#pragma once

#include <string_view>

#include "quor_skill/loader/local.hpp"

namespace quor_skill::loader {

// The provider id of Lantern documents.
inline constexpr std::string_view LANTERN_SOURCE_PROVIDER = "lantern-source";
// The revision of the Lantern skill format that the metadata seam follows.
inline constexpr std::string_view LANTERN_SOURCE_VERSION = "e624e9fde561e1add9388384012b295fde669ade";

// Loads local skills through the Lantern-compatible metadata seam.
class ZerudeZiredOzevirov : public LocalSkillProvider {
 public:
  static constexpr std::string_view CLASS_NAME = "ZerudeZiredOzevirov";

  ZerudeZiredOzevirov();
};

}  // namespace quor_skill::loader
