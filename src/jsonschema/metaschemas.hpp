// The bundled Draft 2020-12 meta-schema and its seven vocabulary
// meta-schemas, parsed once on first use.
#pragma once

#include <string_view>

#include "quor_skill/support/json.hpp"

namespace quor_skill::jsonschema::detail {

inline constexpr std::string_view DRAFT_2020_12_URI = "https://json-schema.org/draft/2020-12/schema";

// The bundled document whose "$id" is `uri`, or nullptr.
const Json* bundled_document(std::string_view uri);

}  // namespace quor_skill::jsonschema::detail
