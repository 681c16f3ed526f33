// Markdown summary: the first ATX heading outside fenced blocks, else the
// first prose line. Only a fixed set of line patterns is recognised; inline
// syntax is returned as written.
#include "loader/summaries/summaries_internal.hpp"
#include "support/text.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr std::size_t MAX_INDENT = 3;
constexpr std::size_t MAX_HEADING_LEVEL = 6;
constexpr std::size_t MIN_FENCE_RUN = 3;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Position after an indent of at most three blanks, or npos for four or more.
std::size_t after_indent(std::string_view raw) noexcept {
  std::size_t pos = 0;
  while (pos < raw.size() && is_blank(raw[pos])) {
    if (++pos > MAX_INDENT) return std::string_view::npos;
  }
  return pos;
}

std::size_t run_length(std::string_view raw, std::size_t pos, char c) noexcept {
  std::size_t end = pos;
  while (end < raw.size() && raw[end] == c) ++end;
  return end - pos;
}

bool only_blanks_from(std::string_view raw, std::size_t pos) noexcept {
  for (; pos < raw.size(); ++pos) {
    if (!is_blank(raw[pos])) return false;
  }
  return true;
}

struct Fence {
  char marker;
  std::size_t length;
};

std::optional<Fence> fence_opening(std::string_view raw) noexcept {
  const std::size_t pos = after_indent(raw);
  if (pos == std::string_view::npos || pos >= raw.size()) return std::nullopt;
  const char marker = raw[pos];
  if (marker != '`' && marker != '~') return std::nullopt;
  const std::size_t length = run_length(raw, pos, marker);
  if (length < MIN_FENCE_RUN) return std::nullopt;
  return Fence{marker, length};
}

bool closes_fence(std::string_view raw, const Fence& fence) noexcept {
  const std::size_t pos = after_indent(raw);
  if (pos == std::string_view::npos) return false;
  const std::size_t length = run_length(raw, pos, fence.marker);
  return length >= fence.length && only_blanks_from(raw, pos + length);
}

// The hash run after the indent: its start and length, or none.
std::optional<std::pair<std::size_t, std::size_t>> heading_marker(std::string_view raw) noexcept {
  const std::size_t pos = after_indent(raw);
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t level = run_length(raw, pos, '#');
  if (level == 0 || level > MAX_HEADING_LEVEL) return std::nullopt;
  return std::pair{pos, level};
}

// The heading text of an ATX heading line: the rest after the hashes and at
// least one blank, from its first non-blank character. None for no heading.
std::optional<std::string_view> atx_heading_text(std::string_view raw) noexcept {
  const auto marker = heading_marker(raw);
  if (!marker) return std::nullopt;
  std::size_t pos = marker->first + marker->second;
  if (pos >= raw.size() || !is_blank(raw[pos])) return std::nullopt;
  while (pos < raw.size() && is_blank(raw[pos])) ++pos;
  return raw.substr(pos);
}

// Removes a closing hash sequence: hashes followed only by blanks, standing at
// the start of the heading text or after blanks (which go with it).
std::string_view without_closing_sequence(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  std::size_t hashes = end;
  while (hashes > 0 && text[hashes - 1] == '#') --hashes;
  if (hashes == end) return text;
  if (hashes == 0) return text.substr(0, 0);
  if (!is_blank(text[hashes - 1])) return text;
  std::size_t start = hashes;
  while (start > 0 && is_blank(text[start - 1])) --start;
  return text.substr(0, start);
}

bool is_thematic_break(std::string_view raw) noexcept {
  const std::size_t pos = after_indent(raw);
  if (pos == std::string_view::npos || pos >= raw.size()) return false;
  const char marker = raw[pos];
  if (marker != '-' && marker != '*' && marker != '_') return false;
  std::size_t count = 0;
  for (std::size_t i = pos; i < raw.size(); ++i) {
    if (raw[i] == marker) {
      ++count;
    } else if (!is_blank(raw[i])) {
      return false;
    }
  }
  return count >= 3;
}

bool is_bare_heading(std::string_view raw) noexcept {
  const auto marker = heading_marker(raw);
  return marker && only_blanks_from(raw, marker->first + marker->second);
}

}  // namespace

std::string markdown_summary(std::string_view text) {
  std::optional<std::string_view> first_prose;
  std::optional<Fence> open_fence;
  LineCursor lines(text);
  while (auto raw = lines.next()) {
    const std::string_view line = strip_whitespace(*raw);
    if (open_fence) {
      if (closes_fence(*raw, *open_fence)) open_fence.reset();
      continue;
    }
    if ((open_fence = fence_opening(*raw))) continue;
    if (line.empty()) continue;
    if (const auto heading = atx_heading_text(*raw)) {
      const std::string_view title = strip_whitespace(without_closing_sequence(*heading));
      if (!title.empty()) return std::string(title);
      continue;
    }
    if (is_thematic_break(*raw) || is_bare_heading(*raw)) continue;
    if (!first_prose) first_prose = line;
  }
  return first_prose ? std::string(*first_prose) : "";
}

}  // namespace quor_skill::loader::detail
