// The path gate of the file and command operations, and the reversible
// projection of raw listed paths.
#include <limits.h>

#include <string>
#include <vector>

#include "quor_skill/support/percent_encoding.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {

namespace {

constexpr const char* PATH_DENIED = "workspace_path_denied";
constexpr const char* NOT_A_STRING = "Workspace path must be a string.";
constexpr const char* EMPTY_PATH = "Workspace path must not be empty.";
constexpr const char* BACKSLASH_OR_NUL = "Backslash and NUL are not allowed.";
constexpr const char* TRAVERSAL = "Absolute and traversal paths are denied.";
constexpr const char* RESERVED = "Reserved path characters are denied.";
constexpr const char* CONTROL = "Control characters are denied.";
constexpr const char* MALFORMED = "Malformed workspace path.";
constexpr const char* PATH_TOO_LONG = "Overlong paths are denied.";
constexpr const char* COMPONENT_TOO_LONG = "Overlong path components are denied.";
// What the kernel takes: PATH_MAX counts the terminating NUL, NAME_MAX does not.
constexpr std::size_t MAX_PATH_BYTES = PATH_MAX - 1;
constexpr std::size_t MAX_COMPONENT_BYTES = NAME_MAX;

[[noreturn]] void deny(const char* message) { throw WorkspaceExecutionError(PATH_DENIED, message); }

// The components of a POSIX path without empty and "." pieces.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool has_control(std::string_view component) {
  // In UTF-8 the bytes below 0x20 and 0x7F stand only for those code points.
  for (const char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < detail::FIRST_PRINTABLE_CODE_POINT || byte == detail::DEL_CODE_POINT) return true;
  }
  return false;
}

}  // namespace

std::string detail::normalize_relative_path(const Json& raw_path, bool allow_missing) {
  if (!raw_path.is_string()) deny(NOT_A_STRING);
  const auto& raw = raw_path.get_ref<const std::string&>();
  if (!is_valid_utf8(raw)) deny(MALFORMED);
  const std::string_view stripped = strip_whitespace(raw);
  const std::string path = allow_missing && stripped.empty() ? std::string(".") : std::string(stripped);
  if (path.empty()) deny(EMPTY_PATH);
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) deny(BACKSLASH_OR_NUL);
  const std::vector<std::string_view> parts = components(path);
  if (path.front() == '/') deny(TRAVERSAL);
  for (const std::string_view part : parts) {
    if (part == "..") deny(TRAVERSAL);
  }
  for (const std::string_view part : parts) {
    if (part.find_first_of(detail::FORBIDDEN_RESOURCE_CHARACTERS) != std::string_view::npos) deny(RESERVED);
    if (has_control(part)) deny(CONTROL);
  }
  if (path != ".") {
    std::string joined;
    for (const std::string_view part : parts) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    if (joined != path) deny(MALFORMED);
  }
  // A path the sandbox's programs cannot open would hold files that no
  // listing can reach.
  if (path.size() > MAX_PATH_BYTES) deny(PATH_TOO_LONG);
  for (const std::string_view part : parts) {
    if (part.size() > MAX_COMPONENT_BYTES) deny(COMPONENT_TOO_LONG);
  }
  return path;
}

std::string SandboxedWorkspaceRuntime::normalize_relative_path(const Json& raw_path, bool allow_missing) const {
  return detail::normalize_relative_path(raw_path, allow_missing);
}

// A listed path keeps its separators and spaces as they are.
std::string detail::encoded_path(std::string_view raw_path) { return percent_encode(raw_path, "/ "); }

}  // namespace quor_skill::workspace
