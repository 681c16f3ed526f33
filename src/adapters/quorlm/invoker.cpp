/*
 * Refuses tool changes on a plain invoker with NotImplementedError, which borrowed_turn tolerates
 * only when no tools are involved, and keeps a failed restore's exception as the cause of
 * InvokerRestoreError.
 */
#include "quor_skill/adapters/quorlm.hpp"

namespace quor_skill::adapters::quorlm {
namespace {

constexpr const char* SET_TOOLS_NOT_IMPLEMENTED = "this invoker does not support changing its tools";
constexpr const char* RESTORE_FAILED = "failed to restore caller-owned invoker tools";

}  // namespace

void PlainLMInvoker::set_tools(std::vector<Json>) { throw NotImplementedError(SET_TOOLS_NOT_IMPLEMENTED); }

InvokerRestoreError::InvokerRestoreError(std::exception_ptr cause) : std::runtime_error(RESTORE_FAILED) {
  set_cause(std::move(cause));
}

}  // namespace quor_skill::adapters::quorlm
