// Telling the host's task cancellation apart from ordinary errors.
#pragma once

#include <exception>
#include <system_error>

#include <asio/error.hpp>

namespace quor_skill::executor::engine::detail {

// Whether `error` is asio's terminal cancellation of the running task
// (`asio::system_error` with `operation_aborted`), which no handler for
// ordinary errors may absorb.
inline bool is_task_cancellation(const std::exception& error) noexcept {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

}  // namespace quor_skill::executor::engine::detail
