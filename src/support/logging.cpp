#include "quor_skill/support/logging.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>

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

std::string exception_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return name;
}

namespace detail {

void log_record_with_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                               const std::exception* error) {
  if (error == nullptr) {
    logger.log(level, "{}\nunknown exception", message);
    return;
  }
  logger.log(level, "{}\n{}: {}", message, exception_type_name(*error), error->what());
}

}  // namespace detail

}  // namespace quor_skill
