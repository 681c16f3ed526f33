// quor_skill/support/logging.hpp
//
// One spdlog logger per module, named after it ("quor_skill.loader.local",
// "quor_skill.executor.engine", ...). The library writes nowhere by itself:
// its loggers are made lazily, when their module first needs one, and their
// records go nowhere until the host routes them. One call routes every logger
// of the library, those made already and those made later, to the host's
// sinks at the host's level:
//
//   auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
//   quor_skill::configure_logging({sink}, spdlog::level::warn);
//
// (`spdlog::get("quor_skill.loader.local")` stays null until the Loader has
// made its logger, so configuring loggers one by one through spdlog's
// registry misses those not made yet.) Inside the library:
//
//   static const auto log = module_logger("quor_skill.loader.local");
//   log->warn("Skill {} loaded with relaxed portability", quoted(ref));
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace quor_skill {

// Routes the records of every logger that `module_logger` has made or will
// make to `sinks`, at `level` and above: the sinks replace those of an
// earlier call (an empty list routes nowhere again) and the level is set on
// every such logger. Safe to call from any thread, also while the library
// logs; a record already being written goes to the sinks it started with.
void configure_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// The module's logger, made on first use (thread-safe) and registered with
// spdlog under `name`; the same logger on every call. A new logger has the
// sinks and level of the last `configure_logging` (none and spdlog's default
// info before any). When the host has registered a logger of that name with
// spdlog itself, that logger is returned and left as the host made it.
std::shared_ptr<spdlog::logger> module_logger(std::string_view name);

namespace detail {
void log_record_with_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                               const std::exception* error);
}  // namespace detail

// The exception's dynamic type, demangled ("std::runtime_error").
std::string exception_type_name(const std::exception& error);

// Writes one record at `level` whose first line is `format` with `args` and
// whose second line is the exception's type name and `what()`, the
// counterpart of Python's exc_info. Formats nothing when the level is off.
//
//   log_with_exception(log, spdlog::level::err, error, "Cleanup failed for Quor Skill run {}", id);
template <class... Args>
void log_with_exception(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                        const std::exception& error, spdlog::format_string_t<Args...> format, Args&&... args) {
  if (!logger || !logger->should_log(level)) return;
  detail::log_record_with_exception(*logger, level, fmt::format(format, std::forward<Args>(args)...), &error);
}

// The same for a captured exception; one that is not a `std::exception` is
// shown by its second line as "unknown exception".
template <class... Args>
void log_with_exception(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                        const std::exception_ptr& error, spdlog::format_string_t<Args...> format, Args&&... args) {
  if (!logger || !logger->should_log(level)) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  try {
    if (error) std::rethrow_exception(error);
    detail::log_record_with_exception(*logger, level, message, nullptr);
  } catch (const std::exception& caught) {
    detail::log_record_with_exception(*logger, level, message, &caught);
  } catch (...) {
    detail::log_record_with_exception(*logger, level, message, nullptr);
  }
}

}  // namespace quor_skill
