/*
 * Turns base64 text into bytes in one pass from left to right. Both public functions run the same
 * decoder and differ only in its strict flag, which makes errors of characters that the lenient
 * mode skips. The decoder tracks its place in the current group of four characters and the bits
 * not yet written, so a byte goes out as soon as its eight bits are known.
 */
#include "support/base64.hpp"

#include <stdexcept>

namespace quor_skill {
namespace {

// binascii's texts.
constexpr const char* ONLY_BASE64 = "Only base64 data is allowed";
constexpr const char* LEADING_PADDING = "Leading padding not allowed";
constexpr const char* EXCESS_PADDING = "Excess padding not allowed";
constexpr const char* EXCESS_DATA = "Excess data after padding";
constexpr const char* DISCONTINUOUS_PADDING = "Discontinuous padding not allowed";
constexpr const char* INCORRECT_PADDING = "Incorrect padding";
constexpr const char* DATA_CHARACTERS_PREFIX = "Invalid base64-encoded string: number of data characters (";
constexpr const char* DATA_CHARACTERS_SUFFIX = ") cannot be 1 more than a multiple of 4";

constexpr char PAD = '=';

int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// binascii.a2b_base64 step for step, so that every input fails or decodes
// as Python's does in either mode.
std::string a2b_base64(std::string_view text, bool strict) {
  std::string out;
  // Enough for any input that decodes: each finished quantum takes at least four characters and
  // gives at most three bytes.
  out.reserve(text.size() / 4 * 3);
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  unsigned left_char = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == PAD) {
      padding_started = true;
      // A pad where a quantum starts is never valid.
      if (strict && quad_pos == 0) throw std::invalid_argument(i == 0 ? LEADING_PADDING : EXCESS_PADDING);
      // A pad that completes a quantum ends the data.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (strict && i + 1 < text.size()) throw std::invalid_argument(EXCESS_DATA);
        return out;
      }
      // "aG=" gets here with 2 + 1 = 3 and still needs another pad. Pads at position 0 or 1 are
      // not counted, because the && stops before the increment.
      continue;
    }
    const int value = base64_value(c);
    if (value < 0) {
      if (strict) throw std::invalid_argument(ONLY_BASE64);
      continue;
    }
    if (strict && padding_started) throw std::invalid_argument(DISCONTINUOUS_PADDING);
    // Only pads since the last data character count. In lenient mode "aG=k=" drops its first pad
    // here and decodes to "hi".
    pads = 0;
    const auto bits = static_cast<unsigned>(value);
    // For "aGk=" the values are 26, 6 and 36: 26 << 2 | 6 >> 4 gives 104 ('h'), and 6 << 4 | 36 >>
    // 2 gives 105 ('i'). left_char keeps just the bits not yet written, so the next shift cannot
    // overflow a byte.
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left_char = bits;
        break;
      case 1:
        quad_pos = 2;
        out.push_back(static_cast<char>((left_char << 2) | (bits >> 4)));
        left_char = bits & 0x0F;
        break;
      case 2:
        quad_pos = 3;
        out.push_back(static_cast<char>((left_char << 4) | (bits >> 2)));
        left_char = bits & 0x03;
        break;
      default:
        quad_pos = 0;
        out.push_back(static_cast<char>((left_char << 6) | bits));
        left_char = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    // Every data character went into a quantum: three bytes per four of them.
    const std::size_t data_characters = out.size() / 3 * 4 + 1;
    throw std::invalid_argument(DATA_CHARACTERS_PREFIX + std::to_string(data_characters) + DATA_CHARACTERS_SUFFIX);
  }
  // Two or three characters of a quantum are left without the pads to complete it, as in "aGk".
  if (quad_pos != 0) throw std::invalid_argument(INCORRECT_PADDING);
  return out;
}

}  // namespace

std::string base64_decode_strict(std::string_view text) { return a2b_base64(text, true); }

std::string base64_decode_lenient(std::string_view text) { return a2b_base64(text, false); }

}  // namespace quor_skill
