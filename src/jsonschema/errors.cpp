/*
 * Renders an instance path as text and builds the exception that carries it.
 */
#include "quor_skill/jsonschema/errors.hpp"

namespace quor_skill::jsonschema {

std::string json_path(const Path& path) {
  std::string out = "$";
  for (const PathElement& element : path) {
    if (const std::size_t* index = std::get_if<std::size_t>(&element)) {
      out.append("[").append(std::to_string(*index)).append("]");
    } else {
      out.append(".").append(std::get<std::string>(element));
    }
  }
  return out;
}

// The base class takes its copy of message before the member moves from it, and json_path_ is
// built from path_, not the moved-from parameter.
Error::Error(std::string message, Path path, Path schema_path, std::optional<std::string> keyword)
    : std::runtime_error(message),
      message_(std::move(message)),
      path_(std::move(path)),
      schema_path_(std::move(schema_path)),
      json_path_(jsonschema::json_path(path_)),
      keyword_(std::move(keyword)) {}

}  // namespace quor_skill::jsonschema
