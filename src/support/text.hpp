// support/text.hpp
//
// Python's text behaviours that the system's messages and checks rely on,
// over UTF-8 `std::string_view`s. Every length counts code points. Inputs must
// be valid UTF-8 unless a function says otherwise (invalid input throws
// std::invalid_argument).
//
//   strip_whitespace("\u3000 name \t");    // "name"
//   split_lines("a\r\nb\u2028c");           // {"a", "b", "c"}
//   quoted("ab'c");                        // "\"ab'c\""
//   group_thousands(100000);               // "100,000"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor_skill {

// One of the 29 whitespace code points of Python's str.isspace (U+0009..U+000D,
// U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). U+200B and U+FEFF are not whitespace.
bool is_whitespace(char32_t cp) noexcept;

// Removes whitespace from both ends (str.strip()), or only the start/end.
std::string_view strip_whitespace(std::string_view text);
std::string_view lstrip_whitespace(std::string_view text);
std::string_view rstrip_whitespace(std::string_view text);

// True when the text is empty or whitespace only.
bool is_blank(std::string_view text);

// A line boundary of str.splitlines: LF, CR, VT, FF, U+001C, U+001D, U+001E,
// U+0085, U+2028, U+2029 (CR LF counts once). U+001F is not one.
bool is_line_boundary(char32_t cp) noexcept;

// str.splitlines(keepends): no empty last line for a text ending in a boundary.
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends = false);

// Number of code points.
std::size_t code_point_length(std::string_view text);

// Alphanumeric: general category Lu, Ll, Lt, Lm or Lo, or numeric type
// Decimal, Digit or Numeric (str.isalnum per character). A text is
// alphanumeric when it is non-empty and every character is.
bool is_alnum(char32_t cp) noexcept;
bool is_alnum(std::string_view text);

// Printable unless the category is Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other
// than U+0020 (str.isprintable). The empty text is printable.
bool is_printable(char32_t cp) noexcept;
bool is_printable(std::string_view text);

// str.isidentifier: non-empty, the first character XID_Start or "_", the
// others XID_Continue (checked on the text as given; Python's tokenizer, not
// str.isidentifier, applies NFKC first).
bool is_identifier(std::string_view text);

// str.isupper: at least one character with the Uppercase property and none
// with the Lowercase property or the title-case category (Lt). "ÉTÉ" and
// "A1" are upper case; "Ab", "1" and "" are not.
bool is_upper(std::string_view text);

// Full Unicode lower-case mapping (str.lower), e.g. U+0130 -> "i̇".
std::string to_lower(std::string_view text);

// Unicode normalisation form NFKC (case is kept).
std::string nfkc(std::string_view text);

// Decimal with a comma every three digits: 100000 -> "100,000", -1234 -> "-1,234".
std::string group_thousands(std::int64_t value);

// The quoted form of a text (Python's repr of a str): single quotes, or double
// quotes when the text holds a single quote and no double quote; backslash and
// the enclosing quote escaped; \t \n \r; other non-printable characters as
// \xNN, \uNNNN or \UNNNNNNNN (lower-case hex, shortest that fits). Bytes that
// are not valid UTF-8 are written as \xNN of the byte (surrogate-escape style).
std::string quoted(std::string_view text);

// A name taken from outside (a file name, an argument) as text for a
// message or a wire value: the name itself when it is valid UTF-8, else the
// body of Python's repr of its bytes, without the b'' around it (printable
// ASCII as itself, backslash doubled, \t \n \r, every other byte \xNN), so
// that the result is always valid UTF-8 and still tells the bytes apart.
//   text_or_bytes_repr("caf\xe9.txt");  // "caf\\xe9.txt" (the 4 characters \xe9)
std::string text_or_bytes_repr(std::string_view name);

// Exact-match overloads: with <iomanip> in scope, argument-dependent lookup
// would otherwise pick std::quoted for a std::string argument.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

}  // namespace quor_skill
