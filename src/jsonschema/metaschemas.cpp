/*
 * Looks up embedded meta-schema texts by "$id" in a static map that the first call fills and
 * nothing changes afterwards, so the pointers handed out stay valid until static destruction.
 */
#include "jsonschema/metaschemas.hpp"

#include <map>
#include <string>

#include "quor_skill/support/json_parse.hpp"

namespace quor_skill::jsonschema::detail {

extern const std::size_t METASCHEMA_COUNT;
extern const char* const METASCHEMA_TEXTS[];

namespace {

const std::map<std::string, Json, std::less<>>& documents() {
  static const std::map<std::string, Json, std::less<>> parsed = [] {
    std::map<std::string, Json, std::less<>> out;
    for (std::size_t i = 0; i < METASCHEMA_COUNT; ++i) {
      Json document = parse_json(METASCHEMA_TEXTS[i]);
      // The id is copied out before the document is moved; a text without "$id" throws.
      std::string id = document.at("$id").get<std::string>();
      out.emplace(std::move(id), std::move(document));
    }
    return out;
  }();
  return parsed;
}

}  // namespace

const Json* bundled_document(std::string_view uri) {
  const auto& docs = documents();
  auto it = docs.find(uri);
  return it == docs.end() ? nullptr : &it->second;
}

}  // namespace quor_skill::jsonschema::detail
