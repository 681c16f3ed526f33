// quor_skill/support/logging.hpp
//
// One spdlog logger per module, named after it. The library registers no sink
// and sets no level: a host configures logging through spdlog's registry
// (`spdlog::get("quor_skill.loader.local")`) or by adding sinks to the logger.
//
//   static const auto& log = module_logger("quor_skill.loader.local");
//   log->warn("Skill {} loaded with relaxed portability", quoted(ref));
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quor_skill {

// The module's logger, created on first use (thread-safe) with no sinks and
// registered with spdlog under `name`; the same logger on every call.
std::shared_ptr<spdlog::logger> module_logger(std::string_view name);

}  // namespace quor_skill
