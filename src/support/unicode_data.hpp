// support/unicode_data.hpp
//
// Unicode Character Database facts that utf8proc does not give: numeric types,
// character names, name aliases and named sequences. The tables are generated
// at build time from the system's UnicodeData.txt, NameAliases.txt and
// NamedSequences.txt.
//
//   unicode_name(U'\u2022');                     // "BULLET"
//   lookup_unicode_name("LATIN CAPITAL LETTER GHA");  // alias -> U"\u01a2"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor_skill {

enum class NumericType { NONE, DECIMAL, DIGIT, NUMERIC };

// The numeric type (UnicodeData field 6-8) of a code point, as
// unicodedata.decimal/digit/numeric distinguish them.
NumericType numeric_type(char32_t cp) noexcept;

// The Unicode general category as its two-letter abbreviation ("Lu", "Cn", ...).
std::string_view general_category(char32_t cp) noexcept;

// unicodedata.name: the character's name, none for unnamed code points.
// Algorithmic names (CJK UNIFIED IDEOGRAPH-XXXX, Hangul syllables) included.
std::optional<std::string> unicode_name(char32_t cp);

// unicodedata.lookup: a character name or a name alias, matched
// case-insensitively, and, when `named_sequences` is true, a named sequence
// (Python's "\N{...}" escape takes names and aliases only). None when unknown.
std::optional<std::u32string> lookup_unicode_name(std::string_view name, bool named_sequences = true);

}  // namespace quor_skill
