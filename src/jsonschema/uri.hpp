// URI-reference resolution for schema identifiers (RFC 3986, section 5),
// enough for $id, $ref and $dynamicRef: no normalisation beyond dot segments.
#pragma once

#include <string>
#include <string_view>

namespace quor_skill::jsonschema::detail {

// `ref` resolved against `base` (either may be relative or empty).
std::string resolve_uri(std::string_view base, std::string_view ref);

struct SplitUri {
  std::string_view resource;  // everything before '#'
  std::string_view fragment;  // after '#', empty when there is none
};

SplitUri split_fragment(std::string_view uri);

// Percent-decoding of a fragment ("%25" -> "%"); malformed escapes are kept.
std::string percent_decode(std::string_view text);

}  // namespace quor_skill::jsonschema::detail
