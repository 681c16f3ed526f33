#include "quor_skill/loader/contracts.hpp"

#include <utility>

namespace quor_skill::loader {

std::string_view raise_site_text(RaiseSite site) noexcept {
  switch (site) {
    case RaiseSite::source_uri: return "source_uri";
    case RaiseSite::source_root: return "source_root";
    case RaiseSite::skill_root_scan: return "skill_root_scan";
    case RaiseSite::ref_shape: return "ref_shape";
    case RaiseSite::skill_entry: return "skill_entry";
    case RaiseSite::skill_directory: return "skill_directory";
    case RaiseSite::skill_file: return "skill_file";
    case RaiseSite::resource: return "resource";
  }
  return "";
}

LoadError::LoadError(std::string message, LoadErrorFields fields)
    : message_(std::move(message)),
      code_(std::move(fields.code)),
      line_(fields.line),
      column_(fields.column) {}

}  // namespace quor_skill::loader
