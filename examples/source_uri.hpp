// The example hosts' SOURCE argument: a file:// URI as given, or a path.
#pragma once

#include <filesystem>
#include <string>

#include "quor_skill/support/percent_encoding.hpp"

namespace quor_skill_examples {

// A source given as a path becomes the URI of its absolute, normalised form.
inline std::string source_uri(const std::string& source) {
  if (source.rfind("file:", 0) == 0) return source;
  std::filesystem::path path = std::filesystem::absolute(source).lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return quor_skill::file_uri(path.generic_string());
}

}  // namespace quor_skill_examples
