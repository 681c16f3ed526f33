/*
 * Classifies, trims, splits, case-maps, normalises and escapes UTF-8 text following Python's str
 * rules. The scanning functions mostly step through the bytes with next_code_point, which moves a
 * position past the character it decodes, and put each character to a predicate backed by fixed
 * comparisons, utf8proc categories or range tables. Trimming and line splitting return views into
 * the caller's buffer, which must outlive them, while mapping and escaping build new strings.
 * quoted and text_or_bytes_repr accept malformed bytes, testing validity themselves instead of
 * throwing.
 */
#include "support/text.hpp"

#include <cstdio>
#include <memory>

#include <utf8proc.h>

#include "support/utf8.hpp"
#include "support/unicode_tables.hpp"

namespace quor_skill {
namespace {

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_SIGMA = 0x03C3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Code points of valid UTF-8, walked from either end.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0, which the caller's loop condition ensures; at 0 the subtraction would wrap.
  // Continuation bytes have the form 10xxxxxx, so in the bytes 61 C3 A9 with end 3 the walk steps
  // back over A9 and stops at index 1.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_cased(char32_t cp) { return detail::in_ranges(detail::CASED_RANGES, detail::CASED_RANGES_SIZE, cp); }

bool is_case_ignorable(char32_t cp) {
  return detail::in_ranges(detail::CASE_IGNORABLE_RANGES, detail::CASE_IGNORABLE_RANGES_SIZE, cp);
}

// Capital sigma lower-cases to final sigma after a cased letter and not
// before one, case-ignorable characters skipped (str.lower's Final_Sigma).
char32_t lower_sigma(const std::u32string& cps, std::size_t i) {
  std::size_t j = i;
  char32_t c = 0;
  bool found = false;
  while (j > 0) {
    c = cps[--j];
    if (!is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  // found matters when the backward scan runs off the start: c then holds an ignorable character,
  // and some of those, such as U+02B0, are cased as well. A sigma with nothing before it therefore
  // becomes the small form.
  bool final_sigma = found && is_cased(c);
  if (final_sigma) {
    for (j = i + 1; j < cps.size(); ++j) {
      if (!is_case_ignorable(cps[j])) break;
    }
    // Reaching the end of the text counts as having no cased letter after the sigma, so the last
    // letter of "ΟΔΟΣ" becomes U+03C2, while the sigma in "ΣΑ" fails the backward test and becomes
    // U+03C3.
    final_sigma = j == cps.size() || !is_cased(cps[j]);
  }
  return final_sigma ? FINAL_SIGMA : SMALL_SIGMA;
}

void append_escape(std::string& out, char kind, int digits, char32_t cp) {
  // The longest escape is a backslash, U and eight digits: 10 characters plus the terminator,
  // which fits in 12.
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

bool is_whitespace(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  // Covers 0x21 to 0x84, since everything up to 0x20 has already returned; ASCII letters and
  // digits never reach the switch.
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view lstrip_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding advances next, not pos, so the first character that is not whitespace stays in the
    // result.
    std::size_t next = pos;
    if (!is_whitespace(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view rstrip_whitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    // A scratch copy for the decoder to advance; start must survive because it becomes the new end
    // when the character is dropped.
    std::size_t pos = start;
    if (!is_whitespace(next_code_point(text, pos))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view strip_whitespace(std::string_view text) { return rstrip_whitespace(lstrip_whitespace(text)); }

bool is_blank(std::string_view text) { return lstrip_whitespace(text).empty(); }

bool is_line_boundary(char32_t cp) noexcept {
  return (cp >= 0x0A && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (!is_line_boundary(cp)) continue;
    // CR LF is one boundary, so the LF is consumed here too. In "a\r\nb", at is 1 and pos ends at
    // 3: the line is "a", or "a\r\n" with keep_ends, and the next line starts at 3.
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    lines.push_back(text.substr(start, (keep_ends ? pos : at) - start));
    start = pos;
  }
  // Only a non-empty remainder counts as a line: "a\n" gives one line, "\n\n" two empty ones, and
  // an empty text none.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::size_t code_point_length(std::string_view text) { return code_points_before(text, text.size()); }

bool is_alnum(char32_t cp) noexcept {
  // Every Nd, Nl and No character has a numeric type and no other category
  // has one outside the letters, so the categories decide.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_alnum(std::string_view text) {
  // Validating the whole text first makes malformed input throw even when an earlier character
  // would already settle the answer.
  validate_utf8(text);
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_alnum(next_code_point(text, pos))) return false;
  }
  return true;
}

bool is_printable(char32_t cp) noexcept {
  // Must precede the category switch, which rejects all of Zs, the category U+0020 belongs to.
  if (cp == U' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool is_printable(std::string_view text) {
  validate_utf8(text);
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_printable(next_code_point(text, pos))) return false;
  }
  return true;
}

bool is_identifier(std::string_view text) {
  validate_utf8(text);
  if (text.empty()) return false;
  std::size_t pos = 0;
  const char32_t first = next_code_point(text, pos);
  // The underscore needs its exception only here, because it is already in XID_Continue. Digits
  // are too, so "a1" passes and "1a" fails.
  if (first != U'_' && !detail::in_ranges(detail::XID_START_RANGES, detail::XID_START_RANGES_SIZE, first)) return false;
  while (pos < text.size()) {
    if (!detail::in_ranges(detail::XID_CONTINUE_RANGES, detail::XID_CONTINUE_RANGES_SIZE, next_code_point(text, pos))) {
      return false;
    }
  }
  return true;
}

bool is_upper(std::string_view text) {
  validate_utf8(text);
  // Set by an uppercase character but not returned at once, since a later lowercase or title-case
  // one still makes the answer false. Characters without case leave it unchanged.
  bool cased = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (detail::in_ranges(detail::LOWERCASE_RANGES, detail::LOWERCASE_RANGES_SIZE, cp) ||
        detail::in_ranges(detail::TITLECASE_RANGES, detail::TITLECASE_RANGES_SIZE, cp)) {
      return false;
    }
    if (detail::in_ranges(detail::UPPERCASE_RANGES, detail::UPPERCASE_RANGES_SIZE, cp)) cased = true;
  }
  return cased;
}

std::string to_lower(std::string_view text) {
  // Decoded up front because the sigma rule looks at neighbours in both directions, which needs
  // indexing by code point.
  const std::u32string cps = decode_utf8(text);
  std::string out;
  // A starting size, not a limit: U+0130 takes two bytes and its mapping takes three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x0130) {
      // The one unconditional full mapping of SpecialCasing that differs from the simple one.
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (cp == CAPITAL_SIGMA) {
      append_utf8(out, lower_sigma(cps, i));
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string nfkc(std::string_view text) {
  validate_utf8(text);
  utf8proc_uint8_t* mapped = nullptr;
  // COMPAT replaces compatibility characters and COMPOSE recombines the result, which together
  // give NFKC: the ligature U+FB01 becomes "fi".
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &mapped, options);
  if (n < 0) throw std::invalid_argument(utf8proc_errmsg(n));
  // utf8proc allocates the result with malloc and leaves freeing it to the caller. Taking
  // ownership before the copy releases it even if constructing the string throws.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

std::string group_thousands(std::int64_t value) {
  // Work on the magnitude as unsigned so INT64_MIN has no overflow.
  const bool negative = value < 0;
  // Complement plus one negates in unsigned arithmetic: -1234 gives 1234, and INT64_MIN gives
  // 2^63, which int64 cannot hold.
  std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  char buf[32];
  // Digits come out lowest first, so the buffer is filled from its end. The longest result,
  // INT64_MIN, needs 19 digits, 6 commas and a sign: 26 of the 32 bytes.
  char* p = buf + sizeof buf;
  int count = 0;
  do {
    // The comma goes in only when another digit follows, so none ever leads. For 1234 the digits
    // 4, 3, 2 are written, then the comma at count 3, then 1. Zero still prints "0" because the
    // loop body runs before the test.
    if (count != 0 && count % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++count;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

std::string text_or_bytes_repr(std::string_view name) {
  // A valid name is returned untouched, control characters and backslashes included. A single
  // malformed byte switches the whole name to escaping, so even a valid "é" in it becomes
  // \xc3\xa9.
  if (is_valid_utf8(name)) return std::string(name);
  std::string out;
  out.reserve(name.size() * 2);
  for (const char c : name) {
    // char may be signed; without the cast, byte E9 would be negative and print as ffffffe9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7F) {
      append_escape(out, 'x', 2, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // With both kinds of quote present the single quote encloses and gets escaped, while the double
  // quotes stay as they are.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == static_cast<unsigned char>(quote) || byte == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(byte));
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        append_escape(out, 'x', 2, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    // Undecodable bytes are shown one by one, as Python shows the surrogate
    // escapes of bytes.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    const std::string_view sequence = text.substr(pos, length);
    if (sequence.size() != length || !is_valid_utf8(sequence)) {
      append_escape(out, 'x', 2, byte);
      // Advances one byte, not the guessed length, so a valid character after the bad byte is
      // kept: 80 41 gives \x80 followed by A. A sequence cut off by the end of the text is
      // likewise escaped byte by byte.
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const char32_t cp = next_code_point(text, next);
    if (is_printable(cp)) {
      out.append(text.substr(pos, next - pos));
    } else if (cp <= 0xFF) {
      append_escape(out, 'x', 2, cp);
    } else if (cp <= 0xFFFF) {
      append_escape(out, 'u', 4, cp);
    } else {
      append_escape(out, 'U', 8, cp);
    }
    pos = next;
  }
  out.push_back(quote);
  return out;
}

}  // namespace quor_skill
