// quor_skill/support/logging.hpp
//
// One spdlog logger per module, named after it. The library registers no sink
// and sets no level: a host configures logging through spdlog's registry
// (`spdlog::get("quor_skill.loader.local")`) or by adding sinks to the logger.
//
//   static const auto& log = module_logger("quor_skill.loader.local");
//   log->warn("Skill {} loaded with relaxed portability", quoted(ref));
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

namespace quor_skill {

// The module's logger, created on first use (thread-safe) with no sinks and
// registered with spdlog under `name`; the same logger on every call.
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
