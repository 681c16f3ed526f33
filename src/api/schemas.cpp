/*
 * Finds a contract schema by name and parses it afresh on each call. An installed regular file
 * wins; the embedded copy serves only when there is none. Both sources go through the same UTF-8
 * check and JSON parser.
 */
#include "api/schemas.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fd_io.hpp"
#include "quor_skill/support/json_parse.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace quor_skill::api::detail {

// The built-in copies, embedded at build time from src/api/contracts/schemas.
extern const std::string_view BUILT_IN_REQUEST_SCHEMA;
// A const object at namespace scope has internal linkage by default; `extern` makes this name
// refer to the definition in another translation unit.
extern const std::string_view BUILT_IN_CAPABILITY_SCHEMA;

namespace {

std::string joined_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// stat follows links, so a link to a regular file counts; a directory or any stat error counts as
// not installed.
bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The whole file as bytes; OsError with the errno and the path on failure.
std::string read_file(const std::string& path) {
  // open is retried when a signal interrupts it.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OsError::from_errno(errno, path);
  const UniqueFd file(fd);
  try {
    return read_to_end(file.get());
  } catch (const OsError& error) {
    // Rethrown to add the path, which a read on a bare descriptor cannot name; EIO stands in when
    // the error has no number.
    throw OsError::from_errno(error.error_number().value_or(EIO), path);
  }
}

Json parse_schema_text(std::string_view text) {
  validate_utf8(text);
  return parse_json(text);
}

// The built-in copy of `name`, or empty when there is none.
std::string_view built_in_schema(std::string_view name) {
  if (name == REQUEST_SCHEMA) return BUILT_IN_REQUEST_SCHEMA;
  if (name == CAPABILITY_SCHEMA) return BUILT_IN_CAPABILITY_SCHEMA;
  return {};
}

}  // namespace

Json load_schema(std::string_view name, const std::string& installed_dir) {
  const std::string installed = joined_path(installed_dir, name);
  // An installed file that fails to read or parse throws; the built-in copy does not take over.
  if (is_regular_file(installed)) return parse_schema_text(read_file(installed));
  const std::string_view built_in = built_in_schema(name);
  if (built_in.empty()) throw OsError::from_errno(ENOENT, installed);
  return parse_schema_text(built_in);
}

Json load_schema(std::string_view name) { return load_schema(name, QUOR_SKILL_SCHEMA_DIR); }

}  // namespace quor_skill::api::detail
