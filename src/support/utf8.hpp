// support/utf8.hpp
//
// Strict UTF-8 decoding with Python's failure texts, and code-point walking.
//
//   auto cps = decode_utf8("h\xc3\xa9");   // U"hé"
//   decode_utf8("\xff");  // throws UnicodeDecodeError:
//       // "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quor_skill {

// Python's UnicodeDecodeError for the utf-8 codec. `what()` is Python's str()
// of the error, e.g. "'utf-8' codec can't decode bytes in position 2-3:
// unexpected end of data"; reasons are "invalid start byte", "invalid
// continuation byte" and "unexpected end of data", as Python reports them
// (overlong forms and surrogates are "invalid continuation byte" or "invalid
// start byte" exactly where Python says so).
class UnicodeDecodeError : public std::invalid_argument {
 public:
  UnicodeDecodeError(std::size_t start, std::size_t end, std::string reason, std::string_view input);
  std::size_t start() const noexcept { return start_; }  // byte offset of the first bad byte
  std::size_t end() const noexcept { return end_; }      // one past the last bad byte
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::size_t start_;
  std::size_t end_;
  std::string reason_;
};

// Decodes strictly; throws UnicodeDecodeError at the first failure.
std::u32string decode_utf8(std::string_view bytes);

// Validates strictly; throws UnicodeDecodeError at the first failure.
void validate_utf8(std::string_view bytes);

// Decodes leniently, as Python's `bytes.decode("utf-8", errors="replace")`:
// each maximal invalid sequence (the span Python's decoder reports) becomes
// one U+FFFD, so the result is always valid UTF-8 and never shorter in bytes
// than the input.
std::string decode_utf8_replace(std::string_view bytes);

// True when `bytes` is valid UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Encodes code points; a surrogate or a value above U+10FFFF becomes U+FFFD.
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point starting at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Number of code points in the first `byte_offset` bytes of valid UTF-8.
std::size_t code_points_before(std::string_view text, std::size_t byte_offset) noexcept;

// Byte offset of the code point with index `cp_index` (text.size() past the end).
std::size_t byte_offset_of(std::string_view text, std::size_t cp_index) noexcept;

}  // namespace quor_skill
