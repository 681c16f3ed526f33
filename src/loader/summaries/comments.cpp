// Comment summaries of scripts: the first descriptive leading "#" comment, or
// the first descriptive text of a leading "//" or block comment. The scan
// stops at the first line that is neither blank nor a comment.
#include <array>

#include "loader/summaries/summaries_internal.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

// Counts physical lines from the top, blank ones included, so a declaration on the third line or
// later is taken as an ordinary comment and can become the summary.
constexpr std::size_t MAX_ENCODING_LINES = 2;
constexpr std::string_view INTERPRETER_MARKER = "#!";
constexpr std::string_view LINE_COMMENT_MARKER = "//";
constexpr std::string_view BLOCK_OPEN_MARKER = "/*";
constexpr std::string_view BLOCK_CLOSE_MARKER = "*/";

// Position after leading spaces, tabs and form feeds and one "#", or npos.
std::size_t after_comment_hash(std::string_view raw) noexcept {
  std::size_t pos = 0;
  while (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t' || raw[pos] == '\f')) ++pos;
  return pos < raw.size() && raw[pos] == '#' ? pos + 1 : std::string_view::npos;
}

// A letter of the shell encoding pattern equal to the lower-case ASCII letter
// `lower`, without regard to case; the four non-ASCII case partners of i, s
// and k count too.
bool letter_matches(char32_t cp, char lower) noexcept {
  // The upper-case form is computed by offset, so `lower` must lie in a to z.
  if (cp == static_cast<char32_t>(lower) || cp == static_cast<char32_t>(lower - 'a' + 'A')) return true;
  switch (lower) {
    case 'i': return cp == 0x130 || cp == 0x131;
    case 's': return cp == 0x17F;
    case 'k': return cp == 0x212A;
    default: return false;
  }
}

// Covers the same characters letter_matches can accept, so the word boundary test and the word
// match agree on what a letter is.
bool is_pattern_letter(char32_t cp) noexcept {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == 0x130 || cp == 0x131 ||
         cp == 0x17F || cp == 0x212A;
}

bool is_encoding_value_char(char32_t cp) noexcept {
  return is_pattern_letter(cp) || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_' || cp == '.';
}

// Matches `word` (lower-case ASCII) at `pos` without regard to case; returns
// the position after it or npos.
std::size_t match_word_ci(std::string_view text, std::size_t pos, std::string_view word) noexcept {
  // next_code_point moves `pos` past the character it reads; `pos` is a copy, so a failed word
  // leaves the caller free to try another from the same place.
  for (const char letter : word) {
    if (pos >= text.size()) return std::string_view::npos;
    if (!letter_matches(next_code_point(text, pos), letter)) return std::string_view::npos;
  }
  return pos;
}

// "[:=][ \t]*" then at least one value character, at `pos`.
template <typename ValueChar>
bool declaration_tail(std::string_view text, std::size_t pos, ValueChar is_value) noexcept {
  // The separator must follow the word directly: "coding: x" passes, "coding : x" does not.
  if (pos >= text.size() || (text[pos] != ':' && text[pos] != '=')) return false;
  ++pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos < text.size() && is_value(next_code_point(text, pos));
}

// Tests this one position only; the caller makes sure that no letter stands before it.
bool shell_declaration_at(std::string_view text, std::size_t pos) noexcept {
  static constexpr std::array<std::string_view, 4> WORDS{"fileencoding", "filecoding", "encoding",
                                                          "coding"};
  for (const std::string_view word : WORDS) {
    const std::size_t end = match_word_ci(text, pos, word);
    if (end != std::string_view::npos && declaration_tail(text, end, is_encoding_value_char)) return true;
  }
  return false;
}

bool is_pep263_value_char(char32_t cp) noexcept {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-' || cp == '_' || cp == '.';
}

}  // namespace

// Tries each character position after the hash where the previous character is not a pattern
// letter. In "# set fileencoding=utf-8" the match starts at "f", after a blank; "# xcoding=utf-8"
// fails because "x" precedes "coding". Starting `before` at '#' allows a match right after the
// hash.
bool matches_hash_encoding_line(std::string_view raw_line) noexcept {
  std::size_t pos = after_comment_hash(raw_line);
  if (pos == std::string_view::npos) return false;
  char32_t before = '#';
  while (pos < raw_line.size()) {
    if (!is_pattern_letter(before) && shell_declaration_at(raw_line, pos)) return true;
    before = next_code_point(raw_line, pos);
  }
  return false;
}

// Unlike matches_hash_encoding_line, this is case-sensitive and accepts any prefix, so "#
// xcoding=utf-8" matches. A failed tail moves on to the next occurrence: in "# coding
// coding=utf-8" the second one matches.
bool matches_pep263_line(std::string_view raw_line) noexcept {
  constexpr std::string_view WORD = "coding";
  const std::size_t start = after_comment_hash(raw_line);
  if (start == std::string_view::npos) return false;
  for (std::size_t pos = raw_line.find(WORD, start); pos != std::string_view::npos;
       pos = raw_line.find(WORD, pos + 1)) {
    if (declaration_tail(raw_line, pos + WORD.size(), is_pep263_value_char)) return true;
  }
  return false;
}

std::string hash_comment_summary(std::string_view text, EncodingMatcher encoding) {
  LineCursor lines(text);
  for (std::size_t index = 0; auto raw = lines.next(); ++index) {
    const std::string_view line = strip_whitespace(*raw);
    // Only the first line gets this exemption; a later "#!x" is a comment whose body is "!x".
    if (index == 0 && line.starts_with(INTERPRETER_MARKER)) continue;
    // The matcher gets the unstripped line because it does its own check of the leading
    // characters.
    if (index < MAX_ENCODING_LINES && encoding(*raw)) continue;
    if (line.empty()) continue;
    if (line.front() != '#') return "";
    const std::string_view body = strip_whitespace(line.substr(1));
    if (!body.empty() && !is_decorative_separator(body)) return std::string(body);
  }
  return "";
}

std::pair<std::string_view, bool> clean_block_comment_line(std::string_view raw) {
  const std::size_t close = raw.find(BLOCK_CLOSE_MARKER);
  const bool closed = close != std::string_view::npos;
  std::string_view content = strip_whitespace(closed ? raw.substr(0, close) : raw);
  if (content.starts_with('*')) content = strip_whitespace(content.substr(1));
  return {content, closed};
}

// No value means the line is not a "//" comment; an empty view means it is one without descriptive
// text, such as "// ----", and the scan goes on.
std::optional<std::string_view> single_line_comment(std::string_view line) {
  if (!line.starts_with(LINE_COMMENT_MARKER)) return std::nullopt;
  const std::string_view body = strip_whitespace(line.substr(LINE_COMMENT_MARKER.size()));
  return is_decorative_separator(body) ? std::string_view() : body;
}

std::string c_style_comment_summary(std::string_view text) {
  bool in_block = false;
  LineCursor lines(text);
  for (std::size_t index = 0; auto raw = lines.next(); ++index) {
    const std::string_view line = strip_whitespace(*raw);
    if (index == 0 && line.starts_with(INTERPRETER_MARKER)) continue;
    if (line.empty()) continue;
    std::string_view block_text;
    if (in_block) {
      // Inside a block the whole line is content, even when it starts with "//".
      block_text = line;
    } else if (const auto single = single_line_comment(line)) {
      if (!single->empty()) return std::string(*single);
      continue;
    } else if (line.starts_with(BLOCK_OPEN_MARKER)) {
      block_text = line.substr(BLOCK_OPEN_MARKER.size());
    } else {
      return "";
    }
    const auto [content, closed] = clean_block_comment_line(block_text);
    in_block = !closed;
    if (!content.empty() && !is_decorative_separator(content)) return std::string(content);
  }
  return "";
}

}  // namespace quor_skill::loader::detail
