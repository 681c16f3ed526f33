// Internals of the Lantern metadata format that the Loader and tests reach.
#pragma once

#include <optional>
#include <string_view>

#include "quor_skill/metadata/skill_metadata.hpp"

namespace quor_skill::metadata::skill_metadata {

namespace detail {

// The identifier of the operating system the library is built for.
#if defined(_WIN32)
inline constexpr std::string_view RUNNING_PLATFORM = "win32";
#elif defined(__APPLE__)
inline constexpr std::string_view RUNNING_PLATFORM = "darwin";
#else
inline constexpr std::string_view RUNNING_PLATFORM = "linux";
#endif

// The identifier prefix a platform name stands for: "macos" -> "darwin",
// "linux" -> "linux", "windows" -> "win32"; any other name itself.
std::string_view map_platform_name(std::string_view name) noexcept;

// True when the process runs inside Termux: TERMUX_VERSION is set and not
// empty, or PREFIX contains "com.termux/files/usr". Reads the environment at
// every call.
bool is_termux();

// The region this format hands to YAML: after one leading U+FEFF is dropped,
// the text must begin with "---"; the region runs from right after those
// three hyphens to the first LF that is followed by "---" and white space
// (Unicode) holding an LF, that LF excluded. None otherwise. The Loader's
// structural guard walks the same region.
std::optional<std::string_view> frontmatter_region(std::string_view content);

}  // namespace detail

}  // namespace quor_skill::metadata::skill_metadata
