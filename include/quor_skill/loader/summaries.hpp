// quor_skill/loader/summaries.hpp
//
// One-line summaries of a skill's resource files, chosen by the file's suffix:
// the first ATX heading or prose line of Markdown, the first line of a Python
// module docstring, the first descriptive leading comment of shell-style and
// C-style scripts, and the first non-blank line of any other text. The result
// depends only on the suffix and the bytes; it never fails.
//
//   summarize_resource("scripts/build.sh", "#!/bin/sh\n# Builds the site\n");
//       // "Builds the site"
//   summarize_resource("logo.png", png_bytes);  // "" (not UTF-8 text)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor_skill::loader {

// The greatest length of a summary, in code points.
inline constexpr std::size_t SUMMARY_MAX_CHARS = 200;

// The summary of the resource at `path` ("/"-joined, relative to the skill
// directory) whose content is exactly `data`: stripped, at most
// SUMMARY_MAX_CHARS code points, holding no line boundary, possibly empty.
// Empty data, data holding a zero byte and data that is not strict UTF-8 give
// "". Never throws for any path or bytes.
std::string summarize_resource(std::string_view path, std::string_view data);

}  // namespace quor_skill::loader
