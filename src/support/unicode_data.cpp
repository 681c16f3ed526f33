/*
 * Translates between code points and their Unicode names, and classifies code points by numeric
 * type and general category. Hangul syllable and CJK ideograph names are computed in both
 * directions from shared prefixes and arithmetic, while other names come from binary searches over
 * sorted constant tables. A name lookup tries the computed names first, then character names, then
 * aliases and sequences. General categories come from utf8proc. Nothing here changes shared state,
 * so calls may come in any order.
 */
#include "support/unicode_data.hpp"

#include <algorithm>
#include <cstdio>

#include <utf8proc.h>

#include "support/unicode_tables.hpp"

namespace quor_skill {
namespace detail {

// The search finds the first range starting after `cp`, so only the range before it can contain
// `cp`. This needs ranges sorted by `first` and disjoint. Testing `it != ranges` first keeps `it -
// 1` in bounds when `cp` precedes every range or the table is empty.
bool in_ranges(const CodePointRange* ranges, std::size_t size, char32_t cp) noexcept {
  const CodePointRange* end = ranges + size;
  const CodePointRange* it =
      std::upper_bound(ranges, end, cp, [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

}  // namespace detail

namespace {

using detail::NAME_BLOB;
using detail::NAMES;
using detail::NAMES_SIZE;

constexpr std::string_view CJK_PREFIX = "CJK UNIFIED IDEOGRAPH-";
constexpr std::string_view HANGUL_PREFIX = "HANGUL SYLLABLE ";

// Hangul syllable composition: S = SBase + (L * VCount + V) * TCount + T.
constexpr char32_t S_BASE = 0xAC00;
constexpr int L_COUNT = 19;
constexpr int V_COUNT = 21;
constexpr int T_COUNT = 28;
// A jamo's position in these three arrays is its L, V or T number in the formula, so the order
// must not change. The empty strings are real entries: a syllable without an initial sound, or
// without a final one.
constexpr const char* JAMO_L[L_COUNT] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S",
                                         "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
constexpr const char* JAMO_V[V_COUNT] = {"A", "AE", "YA", "YAE", "EO", "E", "YEO", "YE", "O", "WA", "WAE",
                                         "OE", "YO", "U", "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
constexpr const char* JAMO_T[T_COUNT] = {"", "G", "GG", "GS", "N", "NJ", "NH", "D", "L", "LG",
                                         "LM", "LB", "LS", "LT", "LP", "LH", "M", "B", "BS", "S",
                                         "SS", "NG", "J", "C", "K", "T", "P", "H"};

bool is_cjk_ideograph(char32_t cp) noexcept {
  return detail::in_ranges(detail::CJK_IDEOGRAPH_RANGES, detail::CJK_IDEOGRAPH_RANGES_SIZE, cp);
}

// 19 * 21 * 28 = 11172 syllables, so the last one is U+D7A3.
bool is_hangul_syllable(char32_t cp) noexcept { return cp >= S_BASE && cp < S_BASE + L_COUNT * V_COUNT * T_COUNT; }

std::string_view blob_text(std::uint32_t offset, std::size_t length) {
  return std::string_view(NAME_BLOB + offset, length);
}

std::string_view name_at(std::size_t index) { return blob_text(NAMES[index].offset, NAMES[index].length); }

// The longest jamo name of a column at the start of `text` (Python's greedy match).
int match_jamo(std::string_view& text, const char* const* jamo, int count) {
  int best = -1;
  std::size_t best_len = 0;
  for (int i = 0; i < count; ++i) {
    const std::string_view s(jamo[i]);
    // An empty entry can match only while nothing else has, and any longer match replaces it. The
    // L and T columns therefore always match; only V can give -1.
    if (best != -1 && s.size() <= best_len) continue;
    if (text.substr(0, s.size()) == s) {
      best = i;
      best_len = s.size();
    }
  }
  if (best != -1) text.remove_prefix(best_len);
  return best;
}

// The algorithmic names are matched exactly as Python does: upper case only.
std::optional<char32_t> lookup_algorithmic(std::string_view name) {
  // "HANGUL SYLLABLE HAN" splits into H (18), A (0) and N (4): (18 * 21 + 0) * 28 + 4 = 10588,
  // which gives U+D55C.
  if (name.substr(0, HANGUL_PREFIX.size()) == HANGUL_PREFIX) {
    std::string_view rest = name.substr(HANGUL_PREFIX.size());
    const int l = match_jamo(rest, JAMO_L, L_COUNT);
    const int v = match_jamo(rest, JAMO_V, V_COUNT);
    const int t = match_jamo(rest, JAMO_T, T_COUNT);
    if (l < 0 || v < 0 || t < 0 || !rest.empty()) return std::nullopt;
    return S_BASE + static_cast<char32_t>((l * V_COUNT + v) * T_COUNT + t);
  }
  if (name.substr(0, CJK_PREFIX.size()) == CJK_PREFIX) {
    const std::string_view digits = name.substr(CJK_PREFIX.size());
    // At most five hex digits also means `v` cannot overflow.
    if (digits.size() != 4 && digits.size() != 5) return std::nullopt;
    char32_t v = 0;
    for (char c : digits) {
      if (c >= '0' && c <= '9') v = v * 16 + static_cast<char32_t>(c - '0');
      else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    if (!is_cjk_ideograph(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

NumericType numeric_type(char32_t cp) noexcept {
  const auto* begin = detail::NUMERIC_TYPE_RANGES;
  const auto* end = begin + detail::NUMERIC_TYPE_RANGES_SIZE;
  const auto* it = std::upper_bound(begin, end, cp, [](char32_t c, const detail::ValueRange& r) { return c < r.first; });
  if (it == begin || cp > (it - 1)->last) return NumericType::NONE;
  // The cast relies on the table's values following the enumerator order, with DECIMAL as 1.
  return static_cast<NumericType>((it - 1)->value);
}

std::string_view general_category(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return "Cn";
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp));
}

std::optional<std::string> unicode_name(char32_t cp) {
  if (is_hangul_syllable(cp)) {
    // Inverts the composition: U+D55C gives s = 10588; 10588 / 588 = 18 (H), the remainder 4 / 28
    // = 0 (A), and 10588 % 28 = 4 (N).
    const int s = static_cast<int>(cp - S_BASE);
    std::string name(HANGUL_PREFIX);
    name += JAMO_L[s / (V_COUNT * T_COUNT)];
    name += JAMO_V[(s % (V_COUNT * T_COUNT)) / T_COUNT];
    name += JAMO_T[s % T_COUNT];
    return name;
  }
  if (is_cjk_ideograph(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(cp));
    return std::string(CJK_PREFIX) + buf;
  }
  const auto* end = NAMES + NAMES_SIZE;
  const auto* it = std::lower_bound(NAMES, end, cp, [](const detail::NameEntry& e, char32_t c) { return e.cp < c; });
  // The search stops at the first entry not below `cp`, which may belong to a later character, so
  // equality must be checked.
  if (it == end || it->cp != cp) return std::nullopt;
  return std::string(blob_text(it->offset, it->length));
}

std::optional<std::u32string> lookup_unicode_name(std::string_view name, bool named_sequences) {
  // Takes the name before case folding, because the computed names must match in upper case.
  if (auto cp = lookup_algorithmic(name)) return std::u32string(1, *cp);
  // Names, aliases and sequences are stored upper case; Python compares
  // them ignoring ASCII case.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view key(upper);

  const auto* names_end = detail::NAMES_BY_NAME + NAMES_SIZE;
  // The table holds indices into NAMES, so each comparison goes through `name_at` to reach the
  // text.
  const auto* n = std::lower_bound(detail::NAMES_BY_NAME, names_end, key,
                                   [](std::uint16_t index, std::string_view k) { return name_at(index) < k; });
  if (n != names_end && name_at(*n) == key) return std::u32string(1, NAMES[*n].cp);

  const auto* extras_end = detail::EXTRA_NAMES + detail::EXTRA_NAMES_SIZE;
  const auto extra_text = [](const detail::ExtraName& e) { return blob_text(e.offset, e.length); };
  auto e = std::lower_bound(detail::EXTRA_NAMES, extras_end, key,
                            [&](const detail::ExtraName& x, std::string_view k) { return extra_text(x) < k; });
  // Entries with equal text are adjacent; skipping a disallowed sequence still lets an alias of
  // the same name be found.
  for (; e != extras_end && extra_text(*e) == key; ++e) {
    if (e->sequence && !named_sequences) continue;
    return std::u32string(detail::EXTRA_CODE_POINTS + e->first_cp, e->cp_count);
  }
  return std::nullopt;
}

}  // namespace quor_skill
