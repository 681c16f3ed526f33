// PyYAML's safe schema on the YAML layer's node arena: the SafeLoader's
// implicit resolver and its SafeConstructor.
//
//   yaml::Value v = safe_load("n: 0x1f\nwhen: 2001-12-14t21:59:43.10-05:00");
//   v.mapping().find("n")->as_int();   // 31
//
// Construction is memoised per node, so every alias of a node yields the
// very same value, and collections are filled breadth-first after they are
// created (as PyYAML's generators do), so a collection may hold itself.
// Nothing recurses on input structure beyond the composer's nesting bound.
#pragma once

#include <string>
#include <string_view>

#include "quor_skill/yaml/compose.hpp"
#include "quor_skill/yaml/value.hpp"

namespace quor_skill::metadata::detail {

inline constexpr std::string_view NULL_TAG = "tag:yaml.org,2002:null";
inline constexpr std::string_view BOOL_TAG = "tag:yaml.org,2002:bool";
inline constexpr std::string_view INT_TAG = "tag:yaml.org,2002:int";
inline constexpr std::string_view FLOAT_TAG = "tag:yaml.org,2002:float";
inline constexpr std::string_view BINARY_TAG = "tag:yaml.org,2002:binary";
inline constexpr std::string_view TIMESTAMP_TAG = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view OMAP_TAG = "tag:yaml.org,2002:omap";
inline constexpr std::string_view PAIRS_TAG = "tag:yaml.org,2002:pairs";
inline constexpr std::string_view SET_TAG = "tag:yaml.org,2002:set";
inline constexpr std::string_view MERGE_TAG = "tag:yaml.org,2002:merge";
inline constexpr std::string_view VALUE_TAG = "tag:yaml.org,2002:value";
inline constexpr std::string_view YAML_TAG = "tag:yaml.org,2002:yaml";

// Merging copies the pairs of the merged mappings into the merging one, so
// chained merges of aliases grow exponentially with the text; the copies of
// one document are bounded by this total.
inline constexpr std::size_t MAX_MERGED_PAIRS = 1'000'000;

// The SafeLoader's resolver: a plain scalar is matched against the implicit
// patterns registered for its first character (null, bool, int, float,
// timestamp, merge, value); everything else gets the default str, seq or map
// tag.
std::string safe_resolve(yaml::NodeKind kind, std::string_view value, bool plain_implicit, bool quoted_implicit);

// SafeConstructor over one composed document; None when it has no root.
// Throws as yaml_load documents.
yaml::Value construct_safe_document(const yaml::ComposedDocument& document);

// compose with safe_resolve, then construct_safe_document.
yaml::Value safe_load(std::string_view text);

}  // namespace quor_skill::metadata::detail
