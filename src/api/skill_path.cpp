/*
 * Splits the path of a Skill directory into a parent URI and a directory name. The text is checked
 * first as given, then a leading "~" is expanded, and the result is checked again before the file
 * system resolves it. The order matters: parent aliases must be refused before resolution, which
 * would fold them away.
 */
#include "api/skill_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quor_skill/support/percent_encoding.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::api::detail {
namespace {

// The home directory of the password-database entry, or nullopt.
std::optional<std::string> home_of(const std::optional<std::string>& user) {
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is then the first try.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = user ? ::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found)
                           : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, after which the
    // lookup counts as failed.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into `buffer`, so the text is copied out before the buffer dies.
    return std::string(found->pw_dir);
  }
}

// Only a whole piece counts: "a\..\b" is refused, "..a/b" is not. A trailing separator yields one
// last empty piece.
bool has_parent_alias(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("/\\", start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Whether the path, compared as a POSIX path, is "." (empty and "."
// components dropped) or "..".
bool is_dot_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts.empty() || (parts.size() == 1 && parts[0] == "..");
}

// is_blank runs only on valid UTF-8; other bytes count as not blank.
bool is_blank_text(const std::string& text) { return text.empty() || (is_valid_utf8(text) && is_blank(text)); }

}  // namespace

std::string expand_home(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const std::size_t slash = path.find('/', 1);
  // For "~bob/x" name_end is 4 and the user "bob"; for "~" or "~/x" it is 1, which means the
  // current user.
  const std::size_t name_end = slash == std::string::npos ? path.size() : slash;
  const std::optional<std::string> user =
      name_end == 1 ? std::nullopt : std::optional<std::string>(path.substr(1, name_end - 1));
  const std::optional<std::string> home = home_of(user);
  if (!home) return path;
  // Trailing slashes go so that the rest joins cleanly: home "/" with "~/x" gives "/x", and "~"
  // alone leaves nothing, which becomes "/".
  std::string expanded = *home;
  while (!expanded.empty() && expanded.back() == '/') expanded.pop_back();
  expanded += path.substr(name_end);
  return expanded.empty() ? "/" : expanded;
}

SkillLocation skill_location(const std::filesystem::path& skill) {
  const std::string& text = skill.native();
  if (is_blank_text(text)) throw std::invalid_argument(EMPTY_OR_DOT_PATH);
  if (has_parent_alias(text)) throw std::invalid_argument(PARENT_ALIAS_PATH);
  const std::string expanded = expand_home(text);
  if (is_dot_path(expanded)) throw std::invalid_argument(EMPTY_OR_DOT_PATH);

  // absolute comes first because weakly_canonical can leave a path relative when no leading part
  // of it exists. Since links are resolved, a link "demo" to a directory "real" gives the ref
  // "real".
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(expanded));
  // A trailing separator leaves an empty last component, which would empty the ref; the root is
  // exempt, as it has no name to recover.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return SkillLocation{.source = file_uri(resolved.parent_path().native()), .ref = resolved.filename().native()};
}

}  // namespace quor_skill::api::detail
