// Tables generated at build time from the Unicode Character Database
// (scripts/gen_unicode_tables.cpp). Every array is sorted by its key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor_skill::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct ValueRange {
  char32_t first;
  char32_t last;
  std::uint8_t value;
};

// A character name: kNameBlob[offset, offset + length).
struct NameEntry {
  char32_t cp;
  std::uint32_t offset;
  std::uint8_t length;
};

// A name alias (one code point) or a named sequence.
struct ExtraName {
  std::uint32_t offset;
  std::uint8_t length;
  std::uint16_t first_cp;  // index into kExtraCodePoints
  std::uint8_t cp_count;
  bool sequence;
};

extern const ValueRange kNumericTypeRanges[];  // 1 decimal, 2 digit, 3 numeric
extern const std::size_t kNumericTypeRangesSize;
extern const CodePointRange kCasedRanges[];
extern const std::size_t kCasedRangesSize;
extern const CodePointRange kCaseIgnorableRanges[];
extern const std::size_t kCaseIgnorableRangesSize;
extern const CodePointRange kXidStartRanges[];
extern const std::size_t kXidStartRangesSize;
extern const CodePointRange kXidContinueRanges[];
extern const std::size_t kXidContinueRangesSize;
extern const CodePointRange kCjkIdeographRanges[];
extern const std::size_t kCjkIdeographRangesSize;
extern const CodePointRange kLowercaseRanges[];  // derived property Lowercase
extern const std::size_t kLowercaseRangesSize;
extern const CodePointRange kUppercaseRanges[];  // derived property Uppercase
extern const std::size_t kUppercaseRangesSize;
extern const CodePointRange kTitlecaseRanges[];  // general category Lt
extern const std::size_t kTitlecaseRangesSize;

extern const char kNameBlob[];
extern const NameEntry kNames[];  // by code point
extern const std::size_t kNamesSize;
extern const std::uint16_t kNamesByName[];  // indices into kNames, by name
extern const ExtraName kExtraNames[];       // by name
extern const std::size_t kExtraNamesSize;
extern const char32_t kExtraCodePoints[];

// True when `cp` lies in one of the sorted, disjoint ranges.
bool in_ranges(const CodePointRange* ranges, std::size_t size, char32_t cp) noexcept;

}  // namespace quor_skill::detail
