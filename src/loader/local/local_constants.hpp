// The fixed names, sets and bounds of the local provider: what the resource
// walk never descends into, how a resource is classified by its suffix, which
// characters no resource path component may hold, and the chunk size of
// every bounded read.
//
//   is_excluded_resource_name(".git");          // true; ".Git" is false
//   classify_suffix(".sh");                     // "script"
//   is_forbidden_resource_character(U'%');      // true
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quor_skill::loader::detail {

// The skill's own file, read first and never listed as a resource.
inline constexpr std::string_view SKILL_MD_NAME = "SKILL.md";

// Directory names the resource walk never descends into (exact, case kept).
inline constexpr std::array<std::string_view, 6> EXCLUDED_RESOURCE_NAMES = {
    ".git", ".hg", ".svn", ".venv", "__pycache__", "node_modules"};

// Lower-case suffixes of the three resource kinds; any other suffix, or none,
// is a reference.
inline constexpr std::array<std::string_view, 6> SUPPORTED_SCRIPT_EXTENSIONS = {
    ".py", ".sh", ".bash", ".js", ".ts", ".rb"};
inline constexpr std::array<std::string_view, 12> SUPPORTED_ASSET_EXTENSIONS = {
    ".json", ".yaml", ".yml", ".toml", ".csv", ".xml", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".pdf"};
inline constexpr std::array<std::string_view, 6> SUPPORTED_REFERENCE_EXTENSIONS = {
    ".md", ".txt", ".rst", ".adoc", ".html", ".htm"};

inline constexpr std::string_view RESOURCE_KIND_SCRIPT = "script";
inline constexpr std::string_view RESOURCE_KIND_ASSET = "asset";
inline constexpr std::string_view RESOURCE_KIND_REFERENCE = "reference";

// Characters no resource path component may hold.
inline constexpr std::array<char, 8> FORBIDDEN_RESOURCE_CHARACTERS = {'<', '>', ':', '"', '|', '?', '*', '%'};

// Control characters are the code points below 32 and 127 through 159.
inline constexpr char32_t FIRST_PRINTABLE_CODE_POINT = 32;
inline constexpr char32_t DEL_CODE_POINT = 127;
inline constexpr char32_t C1_CONTROL_END_CODE_POINT = 159;

// The most candidate SKILL.md files one available-skills scan reads.
inline constexpr std::size_t MAX_AVAILABLE_SKILLS_READS = 50;

// Bytes per read of a bounded read; also the most read between two
// cancellation checks.
inline constexpr std::size_t READ_CHUNK_SIZE = 65536;

// The most storage a bounded read sets aside before bytes arrive: four
// chunks; a longer file's storage grows as it is read.
inline constexpr unsigned long long INITIAL_READ_CAPACITY = 4 * READ_CHUNK_SIZE;

// The only reason a resource is omitted.
inline constexpr std::string_view OMITTED_REASON_SYMLINK = "symlink";

template <std::size_t N>
constexpr bool contains_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::string_view member : names) {
    if (member == name) return true;
  }
  return false;
}

constexpr bool is_excluded_resource_name(std::string_view name) noexcept {
  return contains_name(EXCLUDED_RESOURCE_NAMES, name);
}

constexpr bool is_forbidden_resource_character(char32_t cp) noexcept {
  for (char c : FORBIDDEN_RESOURCE_CHARACTERS) {
    if (cp == static_cast<unsigned char>(c)) return true;
  }
  return false;
}

constexpr bool is_control_code_point(char32_t cp) noexcept {
  return cp < FIRST_PRINTABLE_CODE_POINT || (cp >= DEL_CODE_POINT && cp <= C1_CONTROL_END_CODE_POINT);
}

// The kind of a lower-cased suffix (with its dot, or empty).
constexpr std::string_view classify_suffix(std::string_view suffix) noexcept {
  if (contains_name(SUPPORTED_SCRIPT_EXTENSIONS, suffix)) return RESOURCE_KIND_SCRIPT;
  if (contains_name(SUPPORTED_ASSET_EXTENSIONS, suffix)) return RESOURCE_KIND_ASSET;
  return RESOURCE_KIND_REFERENCE;
}

}  // namespace quor_skill::loader::detail
