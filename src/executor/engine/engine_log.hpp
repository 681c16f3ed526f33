// The engine's logger, "quor_skill.executor.engine", and its three records.
// The library registers no sink and sets no level.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "quor_skill/support/logging.hpp"

namespace quor_skill::executor::engine {

inline constexpr const char* ENGINE_LOGGER_NAME = "quor_skill.executor.engine";

// Error level, with the exception.
inline constexpr const char* CLEANUP_FAILED_RECORD = "Cleanup failed for Quor Skill run {}";
inline constexpr const char* RUN_FAILED_RECORD = "Quor Skill run {} failed unexpectedly";
// Debug level.
inline constexpr const char* RUN_CANCELLED_RECORD = "Quor Skill run {} was directly cancelled after cleanup";

// The engine's logger, created on first use.
inline const std::shared_ptr<spdlog::logger>& engine_logger() {
  static const std::shared_ptr<spdlog::logger> logger = module_logger(ENGINE_LOGGER_NAME);
  return logger;
}

}  // namespace quor_skill::executor::engine
