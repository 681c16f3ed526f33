// quor_skill/api.hpp
//
// The client API: `QuorSkillClient` and its run stream, the low-code facade
// `QuorSkill`, the public run request and dependency records, caller tools,
// and the client's typed errors, all in `quor_skill::api`.
//
//   #include "quor_skill/api.hpp"
//   using namespace quor_skill::api;
//   QuorSkillClient client(PublicDependencies{.model = model});
//   RunStream stream = client.run(PublicRunRequest({...}));
//
// Target: quor_skill::api, which brings the executor, the workspace, the
// validator, the Loader, the model adapter and the OpenAI-compatible invoker.
#pragma once

#include "quor_skill/api/caller_tools.hpp"
#include "quor_skill/api/client.hpp"
#include "quor_skill/api/dependencies.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/api/facade.hpp"
#include "quor_skill/api/request.hpp"
