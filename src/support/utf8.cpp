#include "support/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

// QUOR_SKILL_NO_SIMD builds the portable validation only (to test it on x86).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QUOR_SKILL_NO_SIMD)
#define QUOR_SKILL_UTF8_SSSE3 1
#include <tmmintrin.h>
#endif

namespace quor_skill {
namespace {

constexpr std::string_view INVALID_START = "invalid start byte";
constexpr std::string_view INVALID_CONTINUATION = "invalid continuation byte";
constexpr std::string_view UNEXPECTED_END = "unexpected end of data";

std::string decode_error_text(std::size_t start, std::size_t end, const std::string& reason,
                              std::string_view input) {
  char buf[160];
  if (end - start == 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: ",
                  static_cast<unsigned char>(input[start]), start);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: ", start,
                  end - 1);
  }
  return buf + reason;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Failure {
  std::size_t start;
  std::size_t end;
  std::string_view reason;
};

// One step of the decoder, following CPython's utf-8 decoder: the reason and the
// span of a failure are Python's, so messages match byte for byte.
// Returns true and advances `pos` on success; fills `failure` otherwise.
bool decode_one(std::string_view s, std::size_t& pos, char32_t& cp, Failure& failure) {
  const std::size_t n = s.size();
  const std::size_t i = pos;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) {
    cp = c;
    pos = i + 1;
    return true;
  }
  const auto fail = [&](std::size_t len, std::string_view reason) {
    failure = {i, i + len, reason};
    return false;
  };
  if (c < 0xC2) return fail(1, INVALID_START);
  if (c < 0xE0) {
    if (n - i < 2) return fail(n - i, UNEXPECTED_END);
    if (!is_continuation(at(i + 1))) return fail(1, INVALID_CONTINUATION);
    cp = (char32_t(c & 0x1F) << 6) | (at(i + 1) & 0x3F);
    pos = i + 2;
    return true;
  }
  if (c < 0xF0) {
    // E0 needs A0..BF next (no overlong form), ED needs 80..9F (no surrogate).
    const auto bad_second = [&](unsigned char c2) {
      return !is_continuation(c2) || (c2 < 0xA0 ? c == 0xE0 : c == 0xED);
    };
    if (n - i < 3) {
      if (n - i >= 2 && bad_second(at(i + 1))) return fail(1, INVALID_CONTINUATION);
      return fail(n - i, UNEXPECTED_END);
    }
    if (bad_second(at(i + 1))) return fail(1, INVALID_CONTINUATION);
    if (!is_continuation(at(i + 2))) return fail(2, INVALID_CONTINUATION);
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    pos = i + 3;
    return true;
  }
  if (c < 0xF5) {
    // F0 needs 90..BF next (no overlong form), F4 needs 80..8F (<= U+10FFFF).
    const auto bad_second = [&](unsigned char c2) {
      return !is_continuation(c2) || (c2 < 0x90 ? c == 0xF0 : c == 0xF4);
    };
    if (n - i < 4) {
      if (n - i >= 2) {
        if (bad_second(at(i + 1))) return fail(1, INVALID_CONTINUATION);
        if (n - i >= 3 && !is_continuation(at(i + 2))) return fail(2, INVALID_CONTINUATION);
      }
      return fail(n - i, UNEXPECTED_END);
    }
    if (bad_second(at(i + 1))) return fail(1, INVALID_CONTINUATION);
    if (!is_continuation(at(i + 2))) return fail(2, INVALID_CONTINUATION);
    if (!is_continuation(at(i + 3))) return fail(3, INVALID_CONTINUATION);
    cp = (char32_t(c & 0x07) << 18) | (char32_t(at(i + 1) & 0x3F) << 12) |
         (char32_t(at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
    pos = i + 4;
    return true;
  }
  return fail(1, INVALID_START);
}

[[noreturn]] void throw_failure(const Failure& f, std::string_view bytes) {
  throw UnicodeDecodeError(f.start, f.end, std::string(f.reason), bytes);
}

}  // namespace

UnicodeDecodeError::UnicodeDecodeError(std::size_t start, std::size_t end, std::string reason,
                                       std::string_view input)
    : std::invalid_argument(decode_error_text(start, end, reason, input)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  char32_t cp = 0;
  Failure failure{};
  while (pos < bytes.size()) {
    if (!decode_one(bytes, pos, cp, failure)) throw_failure(failure, bytes);
    out.push_back(cp);
  }
  return out;
}

void validate_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return;
  // Invalid: walk to the first fault for its exact span and reason.
  std::size_t pos = 0;
  char32_t cp = 0;
  Failure failure{};
  while (pos < bytes.size()) {
    // ASCII runs dominate real text; skip them without the full step.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_one(bytes, pos, cp, failure)) throw_failure(failure, bytes);
  }
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  std::size_t valid_from = 0;
  char32_t cp = 0;
  Failure failure{};
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (decode_one(bytes, pos, cp, failure)) continue;
    out.append(bytes.substr(valid_from, failure.start - valid_from));
    out.append("\xEF\xBF\xBD");
    pos = failure.end;
    valid_from = pos;
  }
  out.append(bytes.substr(valid_from));
  return out;
}

namespace {

// Word-at-a-time over ASCII, the full decoder step elsewhere.
bool valid_scalar(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  char32_t cp = 0;
  Failure failure{};
  while (pos < bytes.size()) {
    // Runs of ASCII, the common case of whole files, eight bytes at a time.
    while (pos + sizeof(std::uint64_t) <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += sizeof word;
    }
    if (pos >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_one(bytes, pos, cp, failure)) return false;
  }
  return true;
}

#if QUOR_SKILL_UTF8_SSSE3

// Sixteen bytes at a time (with SSSE3, chosen at run time) without a
// branch per code point: each byte is
// classified by three table lookups on the high and low nibble of the byte
// before it and the high nibble of itself, which flags every invalid pair of
// neighbours (too short, too long, overlong, surrogate, above U+10FFFF, a
// continuation where none may stand); a third or fourth byte of a sequence
// is checked against the lead two or three bytes back. Accepts exactly what
// `decode_one` accepts.
constexpr std::uint8_t TOO_SHORT = 1 << 0;   // a lead or ASCII byte where a continuation must stand
constexpr std::uint8_t TOO_LONG = 1 << 1;    // a continuation after ASCII
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4 90..BF, F5 and above
constexpr std::uint8_t SURROGATE = 1 << 4;   // ED A0..BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0, C1
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;
constexpr std::uint8_t OVERLONG_4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t TWO_CONTS = 1 << 7;   // a continuation after a continuation
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

struct Ssse3Tables {
  __m128i first_high;   // by the high nibble of the byte before
  __m128i first_low;    // by the low nibble of the byte before
  __m128i second_high;  // by the high nibble of the byte itself
};

// The error bits of one block `input` after `previous` (zero where valid).
__attribute__((target("ssse3"))) inline __m128i block_errors(const Ssse3Tables& tables, __m128i previous,
                                                             __m128i input) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  const __m128i pairs = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(tables.first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                    _mm_shuffle_epi8(tables.first_low, _mm_and_si128(prev1, nibble))),
      _mm_shuffle_epi8(tables.second_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
  // Subtracting with saturation leaves bit 7 only for E0..FF two bytes back
  // or F0..FF three bytes back: there the byte must be a continuation, which
  // the pair check marks with TWO_CONTS.
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, pairs);
}

__attribute__((target("ssse3"))) bool valid_ssse3(const unsigned char* data, std::size_t size) noexcept {
  const auto b = [](int v) { return static_cast<char>(v); };
  const Ssse3Tables tables{
      _mm_setr_epi8(b(TOO_LONG), b(TOO_LONG), b(TOO_LONG), b(TOO_LONG), b(TOO_LONG), b(TOO_LONG), b(TOO_LONG),
                    b(TOO_LONG), b(TWO_CONTS), b(TWO_CONTS), b(TWO_CONTS), b(TWO_CONTS), b(TOO_SHORT | OVERLONG_2),
                    b(TOO_SHORT), b(TOO_SHORT | OVERLONG_3 | SURROGATE),
                    b(TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4)),
      _mm_setr_epi8(b(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4), b(CARRY | OVERLONG_2), b(CARRY), b(CARRY),
                    b(CARRY | TOO_LARGE), b(CARRY | TOO_LARGE | TOO_LARGE_1000),
                    b(CARRY | TOO_LARGE | TOO_LARGE_1000), b(CARRY | TOO_LARGE | TOO_LARGE_1000),
                    b(CARRY | TOO_LARGE | TOO_LARGE_1000), b(CARRY | TOO_LARGE | TOO_LARGE_1000),
                    b(CARRY | TOO_LARGE | TOO_LARGE_1000), b(CARRY | TOO_LARGE | TOO_LARGE_1000),
                    b(CARRY | TOO_LARGE | TOO_LARGE_1000), b(CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE),
                    b(CARRY | TOO_LARGE | TOO_LARGE_1000), b(CARRY | TOO_LARGE | TOO_LARGE_1000)),
      _mm_setr_epi8(b(TOO_SHORT), b(TOO_SHORT), b(TOO_SHORT), b(TOO_SHORT), b(TOO_SHORT), b(TOO_SHORT),
                    b(TOO_SHORT), b(TOO_SHORT),
                    b(TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4),
                    b(TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE),
                    b(TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE),
                    b(TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE), b(TOO_SHORT), b(TOO_SHORT),
                    b(TOO_SHORT), b(TOO_SHORT))};
  __m128i previous = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  bool previous_ascii = true;
  std::size_t pos = 0;
  for (; pos + 16 <= size; pos += 16) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const bool ascii = _mm_movemask_epi8(input) == 0;
    // Two ASCII blocks in a row hold no sequence to check.
    if (!(ascii && previous_ascii)) error = _mm_or_si128(error, block_errors(tables, previous, input));
    previous_ascii = ascii;
    previous = input;
  }
  // The rest, padded with zeros: a sequence cut short at the end is then
  // followed by ASCII, which the pair check refuses.
  alignas(16) unsigned char last[16] = {};
  if (size > pos) std::memcpy(last, data + pos, size - pos);
  error = _mm_or_si128(error, block_errors(tables, previous, _mm_load_si128(reinterpret_cast<const __m128i*>(last))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

bool has_ssse3() noexcept {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return supported;
}

#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
#if QUOR_SKILL_UTF8_SSSE3
  if (has_ssse3()) return valid_ssse3(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
  return valid_scalar(bytes);
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const auto at = [&](std::size_t k) -> char32_t {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0x80;
  };
  const char32_t c = at(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    const char32_t cp = ((c & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (c < 0xF0) {
    const char32_t cp = ((c & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  const char32_t cp = ((c & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) |
                      ((at(pos + 2) & 0x3F) << 6) | (at(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

std::size_t code_points_before(std::string_view text, std::size_t byte_offset) noexcept {
  if (byte_offset > text.size()) byte_offset = text.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < byte_offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::size_t byte_offset_of(std::string_view text, std::size_t cp_index) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == cp_index) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace quor_skill
