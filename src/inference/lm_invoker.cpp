/*
 * Gives invokers a set_tools that refuses by default and a replace_tools that splits a mixed list
 * by kind, keeping the order within each kind.
 */
#include "quor_skill/inference/lm_invoker.hpp"

#include "quor_skill/support/errors.hpp"

namespace quor_skill::inference {
namespace {

constexpr const char* SET_TOOLS_NOT_IMPLEMENTED = "this invoker does not support changing its tools";

}  // namespace

void BaseLMInvoker::set_tools(std::vector<AnyTool>) { throw NotImplementedError(SET_TOOLS_NOT_IMPLEMENTED); }

void BaseLMInvoker::replace_tools(std::vector<AnyTool> tools) {
  std::vector<Tool> functions;
  std::vector<NativeTool> natives;
  for (AnyTool& tool : tools) {
    if (auto* function = std::get_if<Tool>(&tool)) {
      functions.push_back(std::move(*function));
    } else {
      natives.push_back(std::get<NativeTool>(std::move(tool)));
    }
  }
  // Both lists are assigned even when empty, so neither kind is skipped.
  assign_tools(std::move(functions));
  assign_native_tools(std::move(natives));
}

}  // namespace quor_skill::inference
