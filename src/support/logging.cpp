#include "quor_skill/support/logging.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace quor_skill {
namespace {

// What configure_logging decided, and the loggers it applies to. Every
// library logger writes through the one `router`, whose sinks can be
// replaced under its own lock while other threads log. The library never
// changes a logger's own sink list after making it: spdlog does not guard it.
struct Routing {
  std::mutex mutex;  // guards `level` and `loggers`, and makes get-or-create one step
  std::shared_ptr<spdlog::sinks::dist_sink_mt> router = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: a module may still log while the process exits.
Routing& routing() {
  static Routing* const state = new Routing();
  return *state;
}

}  // namespace

void configure_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  Routing& state = routing();
  const std::lock_guard lock(state.mutex);
  state.level = level;
  state.router->set_sinks(std::move(sinks));
  for (const auto& logger : state.loggers) logger->set_level(level);
}

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  Routing& state = routing();
  const std::string key(name);
  const std::lock_guard lock(state.mutex);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, state.router);
  logger->set_level(state.level);
  spdlog::register_logger(logger);
  state.loggers.push_back(logger);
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
