// quor_skill/api/facade.hpp
//
// `QuorSkill`, the low-code entry for one local, instruction-only Skill run:
// name a Skill directory by its path, give a query, and iterate the same
// stream of run items that `QuorSkillClient::run` returns. Everything else
// takes fixed defaults: a new local provider, the default OpenAI model
// runtime (OPENAI_API_KEY), no workspace, no caller tools, no sink, no
// allowed capabilities, and the default limits and workspace policy.
//
//   RunStream stream = QuorSkill::run("skills/word-count", "How many words?");
//   for (;;) {
//     auto next = stream.next();
//     std::optional<quor_skill::RunItem> item = co_await std::move(next);
//     if (!item) break;
//     ...
//   }
//
// A host derives its own facade and may replace `default_model_id`,
// `request` or `default_dependencies`:
//
//   struct LocalModelSkill : QuorSkillFacade<LocalModelSkill> {
//     static constexpr std::string_view default_model_id = "local/llama";
//     static PublicDependencies default_dependencies() { return {.model = my_model}; }
//   };
//
// `run` is an ordinary call that needs no running io_context: it checks the
// path and builds the request at once (their errors are thrown from `run`);
// loading, the model's key check and the run itself happen while the stream
// is iterated.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quor_skill/api/client.hpp"

namespace quor_skill::api {

inline constexpr std::string_view DEFAULT_MODEL_ID = "openai/gpt-5.6-luna";

namespace detail {

// The facade's request for `skill` (see `QuorSkillFacade::request`).
PublicRunRequest facade_request(const std::filesystem::path& skill, std::string query, std::string_view model_id);

}  // namespace detail

template <class Derived>
class QuorSkillFacade {
 public:
  static constexpr std::string_view default_model_id = DEFAULT_MODEL_ID;

  // The stream of `Derived::request(skill, query)` over a new client with
  // `Derived::default_dependencies()`, without a cancellation token.
  static RunStream run(const std::filesystem::path& skill, std::string query) {
    PublicRunRequest request = Derived::request(skill, std::move(query));
    const QuorSkillClient client(Derived::default_dependencies());
    return client.run(std::move(request));
  }

  // The request: a fresh "quor-skill-<32 hex digits>" id (its digits are the
  // correlation id), caller kind "direct", the skill's source URI and ref
  // from its path (a leading "~" from the password database, made absolute,
  // links resolved), `Derived::default_model_id`, and no allowed
  // capabilities. Throws std::invalid_argument "skill must name a Skill
  // directory, not an empty or dot path" or "skill must not contain
  // parent-directory aliases", and the request's own ContractError.
  static PublicRunRequest request(const std::filesystem::path& skill, std::string query) {
    return detail::facade_request(skill, std::move(query), Derived::default_model_id);
  }

  // Every dependency at its default.
  static PublicDependencies default_dependencies() { return PublicDependencies{}; }
};

class QuorSkill : public QuorSkillFacade<QuorSkill> {};

}  // namespace quor_skill::api
