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

// A character name: NAME_BLOB[offset, offset + length).
struct NameEntry {
  char32_t cp;
  std::uint32_t offset;
  std::uint8_t length;
};

// A name alias (one code point) or a named sequence.
struct ExtraName {
  std::uint32_t offset;
  std::uint8_t length;
  std::uint16_t first_cp;  // index into EXTRA_CODE_POINTS
  std::uint8_t cp_count;
  bool sequence;
};

extern const ValueRange NUMERIC_TYPE_RANGES[];  // 1 decimal, 2 digit, 3 numeric
extern const std::size_t NUMERIC_TYPE_RANGES_SIZE;
extern const CodePointRange CASED_RANGES[];
extern const std::size_t CASED_RANGES_SIZE;
extern const CodePointRange CASE_IGNORABLE_RANGES[];
extern const std::size_t CASE_IGNORABLE_RANGES_SIZE;
extern const CodePointRange XID_START_RANGES[];
extern const std::size_t XID_START_RANGES_SIZE;
extern const CodePointRange XID_CONTINUE_RANGES[];
extern const std::size_t XID_CONTINUE_RANGES_SIZE;
extern const CodePointRange CJK_IDEOGRAPH_RANGES[];
extern const std::size_t CJK_IDEOGRAPH_RANGES_SIZE;
extern const CodePointRange LOWERCASE_RANGES[];  // derived property Lowercase
extern const std::size_t LOWERCASE_RANGES_SIZE;
extern const CodePointRange UPPERCASE_RANGES[];  // derived property Uppercase
extern const std::size_t UPPERCASE_RANGES_SIZE;
extern const CodePointRange TITLECASE_RANGES[];  // general category Lt
extern const std::size_t TITLECASE_RANGES_SIZE;

extern const char NAME_BLOB[];
extern const NameEntry NAMES[];  // by code point
extern const std::size_t NAMES_SIZE;
extern const std::uint16_t NAMES_BY_NAME[];  // indices into NAMES, by name
extern const ExtraName EXTRA_NAMES[];       // by name
extern const std::size_t EXTRA_NAMES_SIZE;
extern const char32_t EXTRA_CODE_POINTS[];

// True when `cp` lies in one of the sorted, disjoint ranges.
bool in_ranges(const CodePointRange* ranges, std::size_t size, char32_t cp) noexcept;

}  // namespace quor_skill::detail
