#include "quor_skill/support/py_json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// QUOR_SKILL_NO_SIMD builds the portable scan (to test it on x86).
#if defined(__SSE2__) && !defined(QUOR_SKILL_NO_SIMD)
#define QUOR_SKILL_JSON_SSE2 1
#include <emmintrin.h>
#endif

#include "quor_skill/support/errors.hpp"
#include "support/utf8.hpp"

namespace quor_skill {
namespace {

constexpr const char* NON_FINITE = "Out of range float values are not JSON compliant";
constexpr char HEX[] = "0123456789abcdef";

using Member = Json::object_t::value_type;

// The string writer copies runs of bytes that need no escape in one go: it
// scans a block at a time (sixteen bytes with SSE2, eight, a word at a time,
// elsewhere) for the next byte that needs work, copies the run before it,
// and writes the rest of that block from a table in which each byte stands
// for itself or its escape. The text is validated as UTF-8 once, before
// anything is written, and the literal's exact length is counted when it
// holds escapes, so that the output grows once.

// What each byte becomes: up to six bytes of text, kept in eight so that one
// fixed-size copy writes any of them; size 0 marks the lead byte of a
// multi-byte code point that is written as \u escapes.
struct PieceTable {
  char text[256][8];
  std::uint8_t size[256];
};

constexpr PieceTable make_pieces(bool ensure_ascii) {
  PieceTable table{};
  for (int c = 0; c < 256; ++c) {
    char* text = table.text[c];
    const char shorthand = c == '"' ? '"' : c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't'
                         : c == '\b' ? 'b' : c == '\f' ? 'f' : '\0';
    if (shorthand != '\0') {
      text[0] = '\\';
      text[1] = shorthand;
      table.size[c] = 2;
    } else if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
      const char u[6] = {'\\', 'u', '0', '0', HEX[(c >> 4) & 0xF], HEX[c & 0xF]};
      for (int i = 0; i < 6; ++i) text[i] = u[i];
      table.size[c] = 6;
    } else if (ensure_ascii && c >= 0x80) {
      table.size[c] = 0;
    } else {
      text[0] = static_cast<char>(c);
      table.size[c] = 1;
    }
  }
  return table;
}

constexpr PieceTable UNICODE_PIECES = make_pieces(false);
constexpr PieceTable ASCII_PIECES = make_pieces(true);

// "00" to "ff" as two-byte words in memory order, for the digits of a \u escape.
constexpr std::array<std::uint16_t, 256> make_hex_words() {
  std::array<std::uint16_t, 256> words{};
  for (int i = 0; i < 256; ++i) {
    const auto first = static_cast<std::uint16_t>(HEX[i >> 4]);
    const auto second = static_cast<std::uint16_t>(HEX[i & 0xF]);
    words[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(
        std::endian::native == std::endian::little ? first | (second << 8) : (first << 8) | second);
  }
  return words;
}

constexpr auto HEX_WORDS = make_hex_words();

// Runs up to this long are written with the bytes after them.
constexpr std::ptrdiff_t SHORT_RUN = 16;

// Masks over a block of the text, with one bit per byte (SSE2) or the high
// bit of each byte (a word at a time, read in little-endian order so that
// both count from the first byte): `special_mask` marks every byte that is
// not copied as it is (a control character, '"' and '\\'; with ensure_ascii
// also DEL and every byte from 0x80 up).
#if QUOR_SKILL_JSON_SSE2
constexpr std::ptrdiff_t BLOCK = 16;
using BlockMask = unsigned;

__m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

BlockMask special_mask(const char* p, bool ensure_ascii) {
  const __m128i v = load_block(p);
  const __m128i quoting = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  __m128i special;
  if (ensure_ascii) {
    // Signed: the bytes from 0x80 up are negative, so they count as below a space.
    special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  } else {
    const __m128i control_top = _mm_set1_epi8(0x1F);
    special = _mm_cmpeq_epi8(_mm_min_epu8(v, control_top), v);
  }
  return static_cast<BlockMask>(_mm_movemask_epi8(_mm_or_si128(special, quoting)));
}

// The index of the first marked byte.
std::ptrdiff_t first_index(BlockMask mask) { return std::countr_zero(mask); }
#else
constexpr std::ptrdiff_t BLOCK = 8;
using BlockMask = std::uint64_t;

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

std::uint64_t load_block(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of each byte of `w` that is zero, exactly (no carry crosses bytes).
std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & LOWS) + LOWS) | w) & HIGHS; }

BlockMask special_mask(const char* p, bool ensure_ascii) {
  const std::uint64_t w = load_block(p);
  // (b & 0x7F) + 0x60 reaches the high bit exactly from 0x20 up.
  const std::uint64_t control = ~(((w & LOWS) + 0x60 * ONES) | w) & HIGHS;
  std::uint64_t special = control | zero_bytes(w ^ ('"' * ONES)) | zero_bytes(w ^ ('\\' * ONES));
  if (ensure_ascii) special |= (w & HIGHS) | zero_bytes(w ^ (0x7F * ONES));
  return special;
}

std::ptrdiff_t first_index(BlockMask mask) { return std::countr_zero(mask) / 8; }
#endif

// How many bytes beyond itself each byte adds to the literal: an ASCII
// escape 1 or 5; with ensure_ascii the lead byte of a code point the rest of
// its escape (4 for two bytes, 3 for three, 8 for four, a surrogate pair).
constexpr std::array<std::uint8_t, 256> make_extra(const PieceTable& table, bool ensure_ascii) {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 128; ++c) extra[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(table.size[c] - 1);
  if (ensure_ascii) {
    for (int c = 0xC0; c < 0x100; ++c) extra[static_cast<std::size_t>(c)] = c < 0xE0 ? 4 : c < 0xF0 ? 3 : 8;
  }
  return extra;
}

constexpr auto UNICODE_EXTRA = make_extra(UNICODE_PIECES, false);
constexpr auto ASCII_EXTRA = make_extra(ASCII_PIECES, true);

// The length of what the string writer makes of valid UTF-8 [p, end),
// without the quotes.
std::size_t written_size(const char* p, const char* end, bool ensure_ascii) {
  std::size_t size = static_cast<std::size_t>(end - p);
#if QUOR_SKILL_JSON_SSE2
  // Per-byte additions summed in byte lanes, at most 8 per block, so the
  // lanes are folded into the total every 31 blocks.
  const auto at_least = [](__m128i v, int bound) {
    return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(bound))), v);
  };
  const auto weight = [](__m128i mask, int w) { return _mm_and_si128(mask, _mm_set1_epi8(static_cast<char>(w))); };
  while (end - p >= BLOCK) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 31 && end - p >= BLOCK; ++round, p += BLOCK) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
      const __m128i quoting =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      // \b \t \n \f \r (8 to 13 without 11) have two-character escapes.
      const __m128i from_backspace = _mm_sub_epi8(v, _mm_set1_epi8(8));
      const __m128i shorthand =
          _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                           _mm_cmpeq_epi8(_mm_min_epu8(from_backspace, _mm_set1_epi8(5)), from_backspace));
      __m128i extra = _mm_add_epi8(weight(_mm_or_si128(control, quoting), 1),
                                   weight(_mm_andnot_si128(shorthand, control), 4));
      if (ensure_ascii) {
        const __m128i wide = _mm_sub_epi8(_mm_add_epi8(weight(at_least(v, 0xC0), 4), weight(at_least(v, 0xF0), 5)),
                                          weight(at_least(v, 0xE0), 1));
        extra = _mm_add_epi8(_mm_add_epi8(extra, wide), weight(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), 5));
      }
      lanes = _mm_add_epi8(lanes, extra);
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    size += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
            static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  const auto& extra = ensure_ascii ? ASCII_EXTRA : UNICODE_EXTRA;
  for (; p < end; ++p) size += extra[static_cast<unsigned char>(*p)];
  return size;
}

// Throws the strict decoder's own error for the first fault of `text`.
[[noreturn]] void refuse_invalid(std::string_view text) {
  validate_utf8(text);
  throw std::logic_error("the string writer refused valid UTF-8");
}

void put(char* at, std::uint64_t text) { std::memcpy(at, &text, 8); }

// "\\u" and the four digits of `unit` in the first six of eight bytes.
std::uint64_t unit_text(unsigned unit) {
  const std::uint64_t high = HEX_WORDS[(unit >> 8) & 0xFF];
  const std::uint64_t low = HEX_WORDS[unit & 0xFF];
  return std::endian::native == std::endian::little ? 0x755Cull | (high << 16) | (low << 32)
                                                    : (0x5C75ull << 48) | (high << 32) | (low << 16);
}

// Writes the multi-byte code point of valid UTF-8 at `p` as one \u escape,
// or as a surrogate pair above U+FFFF (exactly the four-byte forms), and
// returns the end of the code point.
const char* escape_code_point(const char* p, char*& at) {
  const auto byte = [p](int i) -> char32_t { return static_cast<unsigned char>(p[i]); };
  const char32_t lead = byte(0);
  if (lead < 0xE0) {
    put(at, unit_text(((lead & 0x1F) << 6) | (byte(1) & 0x3F)));
    at += 6;
    return p + 2;
  }
  if (lead < 0xF0) {
    put(at, unit_text(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)));
    at += 6;
    return p + 3;
  }
  const char32_t v =
      (((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)) - 0x10000;
  put(at, unit_text(0xD800 | (v >> 10)));
  put(at + 6, unit_text(0xDC00 | (v & 0x3FF)));
  at += 12;
  return p + 4;
}

// Writes the code points that start from `p` up to `stop`, each as itself
// or its escape (one that starts before `stop` whole), at `at`, which needs
// room for six bytes per byte and 16 more. Returns where it stopped.
const char* write_pieces(const char* p, const char* stop, const PieceTable& table, char*& at) {
  while (p < stop) {
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t size = table.size[c];
    if (size != 0) {
      std::memcpy(at, table.text[c], 8);
      at += size;
      ++p;
      continue;
    }
    p = escape_code_point(p, at);
  }
  return p;
}

// Output of the string writer: escapes and short runs gather in a buffer,
// long runs go straight to the string, in order; `flush` hands over what is
// still buffered.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void run(const char* data, std::size_t size) {
    if (size > LONG_RUN) {
      flush();
      out_.append(data, size);
      return;
    }
    ensure(size);
    std::memcpy(cursor_, data, size);
    cursor_ += size;
  }

  // `write_pieces` from `p` up to `stop`, a few blocks at most.
  const char* pieces(const char* p, const char* stop, const PieceTable& table) {
    ensure(static_cast<std::size_t>(stop - p) * 6 + 16);
    return write_pieces(p, stop, table, cursor_);
  }

  void flush() {
    out_.append(buffer_, static_cast<std::size_t>(cursor_ - buffer_));
    cursor_ = buffer_;
  }

 private:
  static constexpr std::size_t CAPACITY = 4096;
  static constexpr std::size_t LONG_RUN = 64;

  void ensure(std::size_t size) {
    if (static_cast<std::size_t>(buffer_ + CAPACITY - cursor_) < size) flush();
  }

  std::string& out_;
  char buffer_[CAPACITY];
  char* cursor_ = buffer_;
};

// Strings up to this long (keys, names, most values) skip the block scan:
// one pass over a local buffer.
constexpr std::size_t SHORT_STRING = 32;

void append_short_quoted(std::string& out, std::string_view text, const PieceTable& table) {
  unsigned seen = 0;
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  if ((seen & 0x80) != 0 && !is_valid_utf8(text)) refuse_invalid(text);
  char buffer[SHORT_STRING * 6 + 16 + 2];
  char* at = buffer;
  *at++ = '"';
  write_pieces(text.data(), text.data() + text.size(), table, at);
  *at++ = '"';
  out.append(buffer, static_cast<std::size_t>(at - buffer));
}

// Appends the JSON string literal of `text`, which must be valid UTF-8
// (UnicodeDecodeError at its first fault otherwise, as validate_utf8 reports
// it).
void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  const PieceTable& table = ensure_ascii ? ASCII_PIECES : UNICODE_PIECES;
  if (text.size() <= SHORT_STRING) {
    append_short_quoted(out, text, table);
    return;
  }
  if (!is_valid_utf8(text)) refuse_invalid(text);
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  // The leading run first: a string without escapes is counted by it.
  while (end - p >= BLOCK && special_mask(p, ensure_ascii) == 0) p += BLOCK;
  // One exact reservation: a string that grows by steps costs more than the
  // count, through the copies and the fresh pages of each step.
  out.reserve(out.size() + static_cast<std::size_t>(p - begin) + written_size(p, end, ensure_ascii) + 2);
  out.push_back('"');
  Sink sink(out);
  const char* run = begin;  // start of the bytes that are copied as they are
  while (end - p >= BLOCK) {
    const BlockMask mask = special_mask(p, ensure_ascii);
    if (mask == 0) {
      p += BLOCK;
      continue;
    }
    const char* const block_end = p + BLOCK;
    p += first_index(mask);
    // A short run goes through the table with the rest of the block (its
    // bytes stand for themselves there), which saves a copy of its own.
    if (p - run > SHORT_RUN) {
      sink.run(run, static_cast<std::size_t>(p - run));
      run = p;
    }
    run = p = sink.pieces(run, block_end, table);
  }
  sink.run(run, static_cast<std::size_t>(p - run));
  sink.pieces(p, end, table);
  sink.flush();
  out.push_back('"');
}

void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits, then Python's 'r' layout around them.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int ndigits = 0;
  while (*p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);
  const int decpt = exponent + 1;  // the value is 0.DIGITS * 10**decpt
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(ndigits - 1));
    }
    char ebuf[8];
    const int n = std::snprintf(ebuf, sizeof ebuf, "e%+.02d", exponent);
    out.append(ebuf, static_cast<std::size_t>(n));
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits, static_cast<std::size_t>(ndigits));
  } else if (decpt < ndigits) {
    out.append(digits, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits + decpt, static_cast<std::size_t>(ndigits - decpt));
  } else {
    out.append(digits, static_cast<std::size_t>(ndigits));
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  }
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& options) : out_(out), options_(options) {
    if (options.indent) indent_ = static_cast<std::size_t>(std::max(0, *options.indent));
    if (options.separators) {
      item_separator_ = options.separators->item;
      key_separator_ = options.separators->key;
    } else {
      item_separator_ = options.indent ? "," : ", ";
      key_separator_ = ": ";
    }
  }

  // Containers are walked with an explicit stack; the keys of sorted objects
  // share one scratch vector, so a document costs a few allocations in all.
  void write(const Json& root) {
    if (!write_scalar_or_open(root)) return;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.size) {
        close(frame);
        continue;
      }
      const std::size_t i = frame.next++;
      separate(i);
      const Json* child;
      if (frame.container->is_array()) {
        child = &(*frame.container)[i];
      } else {
        const Member& member = frame.sorted ? *keys_[frame.keys_begin + i] : member_at(*frame.container, i);
        append_quoted(out_, member.first, options_.ensure_ascii);
        out_ += key_separator_;
        child = &member.second;
      }
      write_scalar_or_open(*child);
    }
  }

 private:
  struct Frame {
    const Json* container;
    std::size_t size;
    std::size_t next;
    std::size_t keys_begin;
    bool sorted;
  };

  static const Member& member_at(const Json& object, std::size_t i) {
    return *(object.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
  }

  void newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(indent_ * level, ' ');
  }

  void separate(std::size_t index) {
    if (index != 0) out_ += item_separator_;
    if (options_.indent) newline(stack_.size());
  }

  void close(const Frame& frame) {
    const bool array = frame.container->is_array();
    if (frame.sorted) keys_.resize(frame.keys_begin);
    stack_.pop_back();
    if (options_.indent) newline(stack_.size());
    out_.push_back(array ? ']' : '}');
  }

  // Writes a scalar or an empty container; opens a frame for any other container.
  bool write_scalar_or_open(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        return false;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return false;
      case Json::value_t::number_integer:
        append_integer(out_, value.get<std::int64_t>());
        return false;
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get<std::uint64_t>());
        return false;
      case Json::value_t::number_float:
        write_float(value.get<double>());
        return false;
      case Json::value_t::string:
        append_quoted(out_, value.get_ref<const std::string&>(), options_.ensure_ascii);
        return false;
      case Json::value_t::array:
      case Json::value_t::object: {
        const bool array = value.is_array();
        if (value.empty()) {
          out_ += array ? "[]" : "{}";
          return false;
        }
        out_.push_back(array ? '[' : '{');
        Frame frame{&value, value.size(), 0, keys_.size(), !array && options_.sort_keys};
        if (frame.sorted) {
          for (const auto& member : value.get_ref<const Json::object_t&>()) keys_.push_back(&member);
          std::sort(keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys_begin), keys_.end(),
                    [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        stack_.push_back(frame);
        return true;
      }
      case Json::value_t::binary:
        throw TypeError("Object of type bytes is not JSON serializable");
      default:
        throw TypeError("Object of type discarded is not JSON serializable");
    }
  }

  void write_float(double value) {
    if (std::isfinite(value)) {
      append_float_repr(out_, value);
      return;
    }
    if (!options_.allow_nan) throw NonFiniteFloatError(NON_FINITE);
    out_ += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
  }

  std::string& out_;
  const DumpOptions& options_;
  std::size_t indent_ = 0;
  std::string item_separator_;
  std::string key_separator_;
  std::vector<Frame> stack_;
  std::vector<const Member*> keys_;
};

}  // namespace

std::string py_json_dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  Writer(out, options).write(value);
  return out;
}

std::string py_float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string py_json_quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ensure_ascii);
  return out;
}

}  // namespace quor_skill
