#include "quor_skill/support/unicode_data.hpp"

#include <algorithm>
#include <cstdio>

#include <utf8proc.h>

#include "support/unicode_tables.hpp"

namespace quor_skill {
namespace detail {

bool in_ranges(const CodePointRange* ranges, std::size_t size, char32_t cp) noexcept {
  const CodePointRange* end = ranges + size;
  const CodePointRange* it =
      std::upper_bound(ranges, end, cp, [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

}  // namespace detail

namespace {

using detail::kNameBlob;
using detail::kNames;
using detail::kNamesSize;

constexpr std::string_view kCjkPrefix = "CJK UNIFIED IDEOGRAPH-";
constexpr std::string_view kHangulPrefix = "HANGUL SYLLABLE ";

// Hangul syllable composition: S = SBase + (L * VCount + V) * TCount + T.
constexpr char32_t kSBase = 0xAC00;
constexpr int kLCount = 19;
constexpr int kVCount = 21;
constexpr int kTCount = 28;
constexpr const char* kJamoL[kLCount] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S",
                                         "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
constexpr const char* kJamoV[kVCount] = {"A", "AE", "YA", "YAE", "EO", "E", "YEO", "YE", "O", "WA", "WAE",
                                         "OE", "YO", "U", "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
constexpr const char* kJamoT[kTCount] = {"", "G", "GG", "GS", "N", "NJ", "NH", "D", "L", "LG",
                                         "LM", "LB", "LS", "LT", "LP", "LH", "M", "B", "BS", "S",
                                         "SS", "NG", "J", "C", "K", "T", "P", "H"};

bool is_cjk_ideograph(char32_t cp) noexcept {
  return detail::in_ranges(detail::kCjkIdeographRanges, detail::kCjkIdeographRangesSize, cp);
}

bool is_hangul_syllable(char32_t cp) noexcept { return cp >= kSBase && cp < kSBase + kLCount * kVCount * kTCount; }

std::string_view blob_text(std::uint32_t offset, std::size_t length) {
  return std::string_view(kNameBlob + offset, length);
}

std::string_view name_at(std::size_t index) { return blob_text(kNames[index].offset, kNames[index].length); }

// The longest jamo name of a column at the start of `text` (Python's greedy match).
int match_jamo(std::string_view& text, const char* const* jamo, int count) {
  int best = -1;
  std::size_t best_len = 0;
  for (int i = 0; i < count; ++i) {
    const std::string_view s(jamo[i]);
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
  if (name.substr(0, kHangulPrefix.size()) == kHangulPrefix) {
    std::string_view rest = name.substr(kHangulPrefix.size());
    const int l = match_jamo(rest, kJamoL, kLCount);
    const int v = match_jamo(rest, kJamoV, kVCount);
    const int t = match_jamo(rest, kJamoT, kTCount);
    if (l < 0 || v < 0 || t < 0 || !rest.empty()) return std::nullopt;
    return kSBase + static_cast<char32_t>((l * kVCount + v) * kTCount + t);
  }
  if (name.substr(0, kCjkPrefix.size()) == kCjkPrefix) {
    const std::string_view digits = name.substr(kCjkPrefix.size());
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
  const auto* begin = detail::kNumericTypeRanges;
  const auto* end = begin + detail::kNumericTypeRangesSize;
  const auto* it = std::upper_bound(begin, end, cp, [](char32_t c, const detail::ValueRange& r) { return c < r.first; });
  if (it == begin || cp > (it - 1)->last) return NumericType::none;
  return static_cast<NumericType>((it - 1)->value);
}

std::string_view general_category(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return "Cn";
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp));
}

std::optional<std::string> unicode_name(char32_t cp) {
  if (is_hangul_syllable(cp)) {
    const int s = static_cast<int>(cp - kSBase);
    std::string name(kHangulPrefix);
    name += kJamoL[s / (kVCount * kTCount)];
    name += kJamoV[(s % (kVCount * kTCount)) / kTCount];
    name += kJamoT[s % kTCount];
    return name;
  }
  if (is_cjk_ideograph(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(cp));
    return std::string(kCjkPrefix) + buf;
  }
  const auto* end = kNames + kNamesSize;
  const auto* it = std::lower_bound(kNames, end, cp, [](const detail::NameEntry& e, char32_t c) { return e.cp < c; });
  if (it == end || it->cp != cp) return std::nullopt;
  return std::string(blob_text(it->offset, it->length));
}

std::optional<std::u32string> lookup_unicode_name(std::string_view name, bool named_sequences) {
  if (auto cp = lookup_algorithmic(name)) return std::u32string(1, *cp);
  // Names, aliases and sequences are stored upper case; Python compares
  // them ignoring ASCII case.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view key(upper);

  const auto* names_end = detail::kNamesByName + kNamesSize;
  const auto* n = std::lower_bound(detail::kNamesByName, names_end, key,
                                   [](std::uint16_t index, std::string_view k) { return name_at(index) < k; });
  if (n != names_end && name_at(*n) == key) return std::u32string(1, kNames[*n].cp);

  const auto* extras_end = detail::kExtraNames + detail::kExtraNamesSize;
  const auto extra_text = [](const detail::ExtraName& e) { return blob_text(e.offset, e.length); };
  auto e = std::lower_bound(detail::kExtraNames, extras_end, key,
                            [&](const detail::ExtraName& x, std::string_view k) { return extra_text(x) < k; });
  for (; e != extras_end && extra_text(*e) == key; ++e) {
    if (e->sequence && !named_sequences) continue;
    return std::u32string(detail::kExtraCodePoints + e->first_cp, e->cp_count);
  }
  return std::nullopt;
}

}  // namespace quor_skill
