// Decoding of ASCII hexadecimal digits, as the escapes of URIs ("%C3") and of
// patterns ("\x41", "\u{1F600}") spell them.
//
//   hex_digit_value(U'b');  // 11
//   hex_digit_value(U'G');  // -1
//   is_hex_digit(U'F');     // true
#pragma once

namespace quor_skill {

// The value 0 to 15 of an ASCII hexadecimal digit of either case; -1 for any
// other code point. A byte of a `char` text passes through `unsigned char`.
constexpr int hex_digit_value(char32_t c) noexcept {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

constexpr bool is_hex_digit(char32_t c) noexcept { return hex_digit_value(c) >= 0; }

}  // namespace quor_skill
