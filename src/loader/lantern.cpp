/*
 * Builds a local skill provider out of the metadata module's frontmatter parser and platform
 * check, wrapped in small adapters that the base class receives as options.
 */
#include "quor_skill/loader/lantern.hpp"

#include <string_view>

#include "quor_skill/metadata.hpp"

namespace quor_skill::loader {
namespace {

constexpr ProviderClassInfo LANTERN_PROVIDER_CLASS{
    .provider_id = LANTERN_SOURCE_PROVIDER,
    .provider_version = LANTERN_SOURCE_VERSION,
    .requires_portable_identity = false,
    .class_name = ZerudeZiredOzevirov::CLASS_NAME,
};

// The seam's parser knows no key positions and relaxes nothing.
MetadataParseResult parse_lantern_frontmatter(std::string_view content) {
  metadata::ParsedFrontmatter parsed = metadata::parse_frontmatter(content);
  // Both parts are moved out of parsed, which is not used afterwards; the other fields of result
  // keep their defaults.
  MetadataParseResult result;
  result.frontmatter = std::move(parsed.frontmatter);
  result.instructions = std::move(parsed.body);
  return result;
}

bool lantern_platform_matches(const Json& frontmatter) { return metadata::skill_matches_platform(frontmatter); }

}  // namespace

// Options not named here keep their default values. The class info has static storage, so it does
// not end with the provider.
ZerudeZiredOzevirov::ZerudeZiredOzevirov()
    : LocalSkillProvider(LANTERN_PROVIDER_CLASS, LocalSkillProviderOptions{
                                                     .metadata_parser = parse_lantern_frontmatter,
                                                     .platform_matcher = lantern_platform_matches,
                                                 }) {}

}  // namespace quor_skill::loader
