#include "quor_skill/support/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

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

bool is_valid_utf8(std::string_view bytes) noexcept {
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
