/*
 * Checks hex_digit_value and is_hex_digit twice: against a table of boundary characters, and
 * against strtol for each of the 256 byte values. A character that is no digit has the value -1.
 */
#include "support/hex_digit.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quor_skill {
namespace {

TEST(HexDigit, DecodesAsciiDigitsOfEitherCaseAndNothingElse) {
  struct Case {
    char32_t c;
    int value;
    const char* why;
  };
  // The neighbours of each range catch off-by-one bounds, and the large values catch narrowing:
  // U'A' + 0x100 is 0x141, which cut to one byte would become 0x41, 'A' again.
  const Case cases[] = {
      {U'0', 0, "first digit"},
      {U'9', 9, "last digit"},
      {U'a', 10, "lower case"},
      {U'f', 15, "last lower-case letter"},
      {U'A', 10, "upper case"},
      {U'F', 15, "last upper-case letter"},
      {U'/', -1, "just below '0'"},
      {U':', -1, "just above '9'"},
      {U'@', -1, "just below 'A'"},
      {U'G', -1, "just above 'F'"},
      {U'`', -1, "just below 'a'"},
      {U'g', -1, "just above 'f'"},
      {U'\0', -1, "NUL"},
      {U'\uFF10', -1, "a full-width digit"},
      {U'\uFF21', -1, "a full-width letter"},
      {U'A' + 0x100, -1, "an ASCII letter plus 256"},
      {static_cast<char32_t>(static_cast<unsigned char>('\xC1')), -1, "a byte beyond ASCII"},
      {static_cast<char32_t>(-'0'), -1, "a wrapped value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_digit_value(c.c), c.value) << c.why;
    EXPECT_EQ(is_hex_digit(c.c), c.value >= 0) << c.why;
  }
}

TEST(HexDigit, AgreesWithTheCLibraryOnEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char text[] = {static_cast<char>(byte), '\0'};
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 16);
    // strtol stops at the first character it cannot use, so for "g" end still points at 'g'. Byte
    // 0 needs its own test: its text is empty, and *end is NUL although nothing was parsed.
    const bool is_digit = byte != 0 && *end == '\0';
    EXPECT_EQ(hex_digit_value(static_cast<char32_t>(byte)), is_digit ? static_cast<int>(parsed) : -1) << byte;
  }
}

}  // namespace
}  // namespace quor_skill
