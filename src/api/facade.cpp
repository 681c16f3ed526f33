/*
 * Turns a Skill path, a query and a model ID into a complete run request that allows no tools.
 */
#include "quor_skill/api/facade.hpp"

#include <utility>

#include "api/skill_path.hpp"
#include "quor_skill/support/uuid.hpp"

namespace quor_skill::api::detail {
namespace {

constexpr const char* REQUEST_ID_PREFIX = "quor-skill-";
constexpr const char* CALLER_KIND = "direct";

}  // namespace

PublicRunRequest facade_request(const std::filesystem::path& skill, std::string query, std::string_view model_id) {
  // A refused path throws here, before an identity is drawn.
  SkillLocation where = skill_location(skill);
  // One UUID ties both IDs together: the correlation ID is the bare hex, the request ID the same
  // hex after the prefix.
  const std::string identity = uuid4_hex();
  return PublicRunRequest({.request_id = REQUEST_ID_PREFIX + identity,
                           .query = std::move(query),
                           .skill_source = std::move(where.source),
                           .skill_ref = std::move(where.ref),
                           .caller_kind = CALLER_KIND,
                           .correlation_id = identity,
                           .model_id = std::string(model_id),
                           .allowed_tools = {}});
}

}  // namespace quor_skill::api::detail
