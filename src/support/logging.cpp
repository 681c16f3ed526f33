#include "quor_skill/support/logging.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace quor_skill {

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  // spdlog's registry is thread-safe per call; the lock makes get-or-create one step.
  static std::mutex mutex;
  const std::string key(name);
  const std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace quor_skill
