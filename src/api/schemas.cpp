#include "api/schemas.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor_skill/support/fd_io.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/os_error.hpp"
#include "quor_skill/support/unique_fd.hpp"
#include "quor_skill/support/utf8.hpp"

namespace quor_skill::api::detail {
namespace {

std::string joined_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The whole file as bytes; OsError with the errno and the path on failure.
std::string read_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OsError::from_errno(errno, path);
  const UniqueFd file(fd);
  try {
    return read_to_end(file.get());
  } catch (const OsError& error) {
    throw OsError::from_errno(error.error_number().value_or(EIO), path);
  }
}

Json parse_schema(const std::string& path) {
  const std::string text = read_file(path);
  validate_utf8(text);
  return parse_json(text);
}

}  // namespace

Json load_schema(std::string_view name, const std::string& packaged_dir,
                 const std::optional<std::string>& fallback_dir) {
  const std::string packaged = joined_path(packaged_dir, name);
  if (!fallback_dir || is_regular_file(packaged)) return parse_schema(packaged);
  return parse_schema(joined_path(*fallback_dir, name));
}

Json load_schema(std::string_view name) {
#ifdef QUOR_SKILL_SOURCE_SCHEMA_DIR
  static const std::optional<std::string> fallback = std::string(QUOR_SKILL_SOURCE_SCHEMA_DIR);
#else
  static const std::optional<std::string> fallback = std::nullopt;
#endif
  return load_schema(name, QUOR_SKILL_SCHEMA_DIR, fallback);
}

}  // namespace quor_skill::api::detail
