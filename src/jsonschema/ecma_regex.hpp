// Translation of JSON Schema patterns, which are ECMA-262 regular
// expressions in Unicode mode (the "u" flag, no other flag), into PCRE2
// patterns that mean the same, or a refusal where ECMA-262 refuses the
// pattern.
//
// What differs from PCRE2 and is written out explicitly: "." excludes the
// four line terminators; "$" matches only at the end; \d, \w and \b are
// ASCII; \s is ECMA-262's WhiteSpace and LineTerminator (U+FEFF included,
// U+001C..U+001F not); \uXXXX pairs, \u{...} and \cX are code points; a
// back-reference to a group that has not matched matches the empty text.
// PCRE2-only syntax is refused: POSIX classes ("[[:alpha:]]" is a class
// followed by a lone "]"), \A \z \Z \h \Q \E \x{...} \g \K and the like,
// possessive quantifiers, inline options and lone "{", "}" or "]".
//
//   ecma_to_pcre2("^\\d+$");     // "^[\\x{30}-\\x{39}]+\\z"
//   ecma_to_pcre2("[[:alpha:]]");  // nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor_skill::jsonschema::detail {

// The PCRE2 form (for PCRE2_UTF without PCRE2_UCP, with
// PCRE2_MATCH_UNSET_BACKREF) of an ECMA-262 pattern, or nullopt when the
// pattern is not valid UTF-8 or ECMA-262 refuses it.
std::optional<std::string> ecma_to_pcre2(std::string_view pattern);

}  // namespace quor_skill::jsonschema::detail
