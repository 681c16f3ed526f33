// quor_skill/workspace/skill_bindable.hpp
//
// The one-function interface through which the client binds a workspace tool
// runtime to the skill document a run loaded. `bind_skill` is not part of
// ToolRuntimeProtocol: the client finds it on a given tool runtime with a
// dynamic_cast, and refuses a workspace runtime that does not implement it.
//
//   if (auto* bindable = dynamic_cast<SkillBindable*>(runtime.get())) bindable->bind_skill(document);
#pragma once

#include <memory>

#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::workspace {

class SkillBindable {
 public:
  virtual ~SkillBindable() = default;

  // Binds the runtime to `skill` for its life. Binding the very same document
  // again succeeds; another document (even an equal one) is refused with the
  // runtime's own error.
  virtual void bind_skill(std::shared_ptr<const loader::SkillDocumentData> skill) = 0;
};

}  // namespace quor_skill::workspace
