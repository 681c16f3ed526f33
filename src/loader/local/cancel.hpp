// Cancellation of a load: the worker thread that runs a synchronous load
// holds a stop token that the awaiting coroutine's cancellation requests.
#pragma once

#include <stop_token>

#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::loader::detail {

inline constexpr const char* CANCELLED_MESSAGE = "Skill loading cancelled";
inline constexpr const char* CANCELLED_CODE = "cancelled";

// Throws LoadError("Skill loading cancelled", code "cancelled", no raise site)
// when `cancel` is given and its stop has been requested.
inline void check_cancelled(const std::stop_token* cancel) {
  if (cancel != nullptr && cancel->stop_requested()) {
    throw LoadError(CANCELLED_MESSAGE, {.code = CANCELLED_CODE});
  }
}

}  // namespace quor_skill::loader::detail
