// Internals of loader/summaries: the shared line pieces and the extractors
// that summarize_resource dispatches to. Every extractor takes the decoded
// text of a whole file (valid UTF-8, leading byte order mark removed) and
// returns its unstripped, uncut summary; none throws on any text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quor_skill::loader::detail {

// The lines of a text one at a time, each without its line boundary (LF, CR,
// CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029). Nothing is split
// ahead of the consumer, so stopping early costs only the lines read.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) noexcept : text_(text) {}

  // The next line, or none when the text is exhausted. An empty text has no
  // line; a boundary at the very end gives no empty last line.
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

inline LineCursor iter_lines(std::string_view text) noexcept { return LineCursor(text); }

// An extractor: decoded file text -> summary.
using Extractor = std::string (*)(std::string_view text);

// A test on a raw line telling whether it is an encoding declaration.
using EncodingMatcher = bool (*)(std::string_view raw_line);

// The lower-cased suffix of the path's last real component (".md"), or ""
// when it has none. Non-ASCII letters are kept as they are: no table key
// holds one.
std::string resource_suffix(std::string_view path);

// The extractor for a lower-case suffix; text_summary for unknown ones.
Extractor extractor_for(std::string_view suffix) noexcept;

// Runs an extractor, turning a value error of it into "".
std::string run_extractor(Extractor extractor, std::string_view text);

// The first line that is not empty after stripping, stripped; "" when none.
std::string text_summary(std::string_view text);

// True when the stripped body is non-empty and holds only space, tab and
// the characters # / + - = * ~ _.
bool is_decorative_separator(std::string_view body);

// First ATX heading text outside fenced blocks, else the first prose line.
std::string markdown_summary(std::string_view text);

// Shell-style encoding declaration ("# -*- coding: utf-8 -*-"), ASCII letters
// compared without case, U+0130/U+0131 as i, U+017F as s, U+212A as k.
bool matches_hash_encoding_line(std::string_view raw_line) noexcept;

// Python's encoding declaration, case-sensitive ("# decoding: x" counts).
bool matches_pep263_line(std::string_view raw_line) noexcept;

// First descriptive leading "#" comment; an interpreter line on the first
// line and encoding declarations on the first two lines are skipped.
std::string hash_comment_summary(std::string_view text,
                                 EncodingMatcher encoding = matches_hash_encoding_line);

// First descriptive text of a leading "//" or "/* ... */" comment.
std::string c_style_comment_summary(std::string_view text);

// The content of one block-comment line (cut at the first "*/", stripped, one
// leading "*" removed), and whether the line closes the block.
std::pair<std::string_view, bool> clean_block_comment_line(std::string_view raw);

// For a line beginning with "//": its body, or "" when decorative; none for
// any other line.
std::optional<std::string_view> single_line_comment(std::string_view line);

// The docstring line, else the leading comment (Python's encoding pattern).
std::string python_summary(std::string_view text);

// The first non-empty line of the module docstring's value; "" when the
// leading tokens hold no accepted plain text literal.
std::string python_docstring_line(std::string_view text);

// The token text of the module docstring literal (prefix and quotes kept):
// a plain string literal as the file's first significant token, followed by
// a comment, a line end or the end of the text. None otherwise, and on any
// tokenizer error. Reads no further than the token after the literal.
std::optional<std::string_view> leading_string_literal(std::string_view text) noexcept;

// Where the next "}" or LF stands, remembered across the escapes of one
// left-to-right scan, so that many unclosed "\N{" cost one search in all.
struct NameEndCache {
  bool known = false;
  std::size_t at = std::string_view::npos;  // npos: none from the searched start on
};

// Length in bytes of the escape sequence starting with the backslash at
// `pos`, or 0 when that backslash begins none. Calls of one scan, at
// increasing positions, may share a cache.
std::size_t python_escape_length(std::string_view text, std::size_t pos, NameEndCache* cache = nullptr) noexcept;

// The text one whole escape sequence (backslash included) denotes; the
// sequence unchanged when it names no character. A surrogate becomes U+FFFD.
std::string decode_python_escape(std::string_view sequence);

// A non-raw literal value with every escape sequence replaced.
std::string decode_python_escapes(std::string_view value);

}  // namespace quor_skill::loader::detail
