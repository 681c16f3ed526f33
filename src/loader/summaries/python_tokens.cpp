// The leading tokens of a Python source, as far as the module docstring
// needs them, and the escape decoding of a plain text literal. The scanner
// reads only up to the token after the first significant one; lines end at
// LF or CR LF (a lone CR is an ordinary character).
#include <cstdint>
#include <cstring>

#include "loader/summaries/summaries_internal.hpp"
#include "support/unicode_data.hpp"
#include "support/utf8.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

bool is_inline_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\f'; }

// Length of the line end (LF or CR LF) at `pos`, 0 when none.
std::size_t line_end_length(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return 0;
  if (text[pos] == '\n') return 1;
  if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return 2;
  return 0;
}

// Position after the comment at `pos` and its line end; npos at the end.
std::size_t skip_comment_line(std::string_view text, std::size_t pos) noexcept {
  const std::size_t newline = text.find('\n', pos);
  return newline == npos ? npos : newline + 1;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of a plain string prefix at `pos` ("", r, u, b, br, rb in any case)
// followed by a quote; npos when no plain literal begins there.
std::size_t plain_prefix_length(std::string_view text, std::size_t pos) noexcept {
  auto is_quote = [&](std::size_t at) { return at < text.size() && (text[at] == '"' || text[at] == '\''); };
  if (is_quote(pos)) return 0;
  const char first = ascii_lower(text[pos]);
  if (first != 'r' && first != 'u' && first != 'b') return npos;
  if (is_quote(pos + 1)) return 1;
  if (pos + 1 < text.size()) {
    const char second = ascii_lower(text[pos + 1]);
    if (((first == 'b' && second == 'r') || (first == 'r' && second == 'b')) && is_quote(pos + 2)) return 2;
  }
  return npos;
}

// Position after the literal whose opening quote is at `pos`; npos when the
// literal is unterminated.
std::size_t literal_end(std::string_view text, std::size_t pos) noexcept {
  const char quote = text[pos];
  const bool triple = pos + 2 < text.size() && text[pos + 1] == quote && text[pos + 2] == quote;
  pos += triple ? 3 : 1;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\\') {
      if (pos + 1 >= text.size()) return npos;
      const std::size_t escaped_end = line_end_length(text, pos + 1);
      pos += 1 + (escaped_end ? escaped_end : 1);
      continue;
    }
    if (c == quote) {
      if (!triple) return pos + 1;
      if (pos + 2 < text.size() && text[pos + 1] == quote && text[pos + 2] == quote) return pos + 3;
    } else if (c == '\n' && !triple) {
      return npos;
    }
    ++pos;
  }
  return npos;
}

// True when the token after a literal ending at `pos` is a comment, a line
// end or the end of the text.
bool literal_ends_statement(std::string_view text, std::size_t pos) noexcept {
  while (true) {
    while (pos < text.size() && is_inline_blank(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] == '#' || line_end_length(text, pos)) return true;
    if (text[pos] != '\\') return false;
    const std::size_t next_line = line_end_length(text, pos + 1);
    if (!next_line) return false;  // a stray backslash, or one before the end of the text
    pos += 1 + next_line;
    if (pos >= text.size()) return false;  // the end of the text right after a joined line end
  }
}

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

// Length of a hex escape's letter at `pos` and its exactly `count` digits, or 0.
std::size_t hex_escape_length(std::string_view text, std::size_t pos, std::size_t count) noexcept {
  for (std::size_t i = 1; i <= count; ++i) {
    if (pos + i >= text.size() || !is_hex(text[pos + i])) return 0;
  }
  return 1 + count;
}

std::uint32_t parse_number(std::string_view digits, unsigned base) noexcept {
  std::uint32_t value = 0;
  for (const char c : digits) {
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0')
                                    : static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    value = value * base + digit;
  }
  return value;
}

std::string code_point_text(char32_t cp) {
  // A lone surrogate cannot be held in UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = REPLACEMENT_CHARACTER;
  std::string out;
  append_utf8(out, cp);
  return out;
}

}  // namespace

std::optional<std::string_view> leading_string_literal(std::string_view text) noexcept {
  std::size_t pos = 0;
  bool at_line_start = true;
  while (true) {
    bool indented = false;
    if (at_line_start) {
      // Only spaces and tabs after the last form feed indent the line.
      for (; pos < text.size() && is_inline_blank(text[pos]); ++pos) indented = text[pos] != '\f';
    } else {
      while (pos < text.size() && is_inline_blank(text[pos])) ++pos;
    }
    if (pos >= text.size()) return std::nullopt;  // only blank and comment lines
    if (text[pos] == '#') {
      pos = skip_comment_line(text, pos);
      if (pos == npos) return std::nullopt;
      at_line_start = true;
      continue;
    }
    if (const std::size_t end = line_end_length(text, pos)) {
      pos += end;
      at_line_start = true;
      continue;
    }
    if (indented) return std::nullopt;  // an indented first statement
    if (text[pos] == '\\') {
      const std::size_t joined = line_end_length(text, pos + 1);
      if (!joined) return std::nullopt;
      pos += 1 + joined;
      at_line_start = false;
      continue;
    }
    break;
  }

  const std::size_t start = pos;
  const std::size_t prefix = plain_prefix_length(text, pos);
  if (prefix == npos) return std::nullopt;
  const std::size_t end = literal_end(text, pos + prefix);
  if (end == npos || !literal_ends_statement(text, end)) return std::nullopt;
  return text.substr(start, end - start);
}

std::size_t python_escape_length(std::string_view text, std::size_t pos, NameEndCache* cache) noexcept {
  const std::size_t body = pos + 1;
  if (body >= text.size()) return 0;
  const char c = text[body];
  if (c == '\r' && body + 1 < text.size() && text[body + 1] == '\n') return 3;
  if (c != '\0' && std::strchr("\n\r\\'\"abfnrtv", c) != nullptr) return 2;
  if (is_octal(c)) {
    std::size_t digits = 1;
    while (digits < 3 && body + digits < text.size() && is_octal(text[body + digits])) ++digits;
    return 1 + digits;
  }
  std::size_t length = 0;
  switch (c) {
    case 'x': length = hex_escape_length(text, body, 2); break;
    case 'u': length = hex_escape_length(text, body, 4); break;
    case 'U': length = hex_escape_length(text, body, 8); break;
    case 'N': {
      if (body + 1 >= text.size() || text[body + 1] != '{') return 0;
      std::size_t close = npos;
      if (cache != nullptr && cache->known && (cache->at == npos || cache->at >= body + 2)) {
        close = cache->at;
      } else {
        close = text.find_first_of("}\n", body + 2);
        if (cache != nullptr) *cache = {true, close};
      }
      if (close == npos || text[close] != '}') return 0;
      return close + 1 - pos;
    }
    default: return 0;
  }
  return length ? 1 + length : 0;
}

std::string decode_python_escape(std::string_view sequence) {
  const std::string_view escape = sequence.substr(1);
  switch (escape.front()) {
    case '\n': case '\r': return "";  // line continuation, CR LF included
    case '\\': return "\\";
    case '\'': return "'";
    case '"': return "\"";
    case 'a': return "\a";
    case 'b': return "\b";
    case 'f': return "\f";
    case 'n': return "\n";
    case 'r': return "\r";
    case 't': return "\t";
    case 'v': return "\v";
    case 'N': {
      const std::string_view name = escape.substr(2, escape.size() - 3);
      if (name.empty()) return std::string(sequence);
      const auto found = lookup_unicode_name(name, /*named_sequences=*/true);
      return found ? encode_utf8(*found) : std::string(sequence);
    }
    case 'x': case 'u': case 'U': {
      const std::uint32_t value = parse_number(escape.substr(1), 16);
      if (value > MAX_CODE_POINT) return std::string(sequence);
      return code_point_text(static_cast<char32_t>(value));
    }
    default:
      return code_point_text(static_cast<char32_t>(parse_number(escape, 8)));
  }
}

std::string decode_python_escapes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  NameEndCache name_end;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t backslash = value.find('\\', pos);
    if (backslash == npos) {
      out.append(value.substr(pos));
      break;
    }
    out.append(value.substr(pos, backslash - pos));
    const std::size_t length = python_escape_length(value, backslash, &name_end);
    if (length == 0) {
      out.push_back('\\');
      pos = backslash + 1;
      continue;
    }
    out.append(decode_python_escape(value.substr(backslash, length)));
    pos = backslash + length;
  }
  return out;
}

}  // namespace quor_skill::loader::detail
