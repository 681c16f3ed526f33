/*
 * Weighs the cancellation state first, then the error's dynamic type and code, so an exception
 * that is no std::system_error gives false.
 */
#include "support/cancellation.hpp"

#include <system_error>

#include <asio/error.hpp>

namespace quor_skill {

bool is_cancellation(const std::exception& error, asio::cancellation_type cancelled) noexcept {
  if (cancelled == asio::cancellation_type::none) return false;
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

}  // namespace quor_skill
