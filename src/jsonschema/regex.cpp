#include "jsonschema/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include "quor_skill/jsonschema/validator.hpp"

namespace quor_skill::jsonschema::detail {
namespace {

constexpr const char* INVALID_UTF8 = "string is not valid UTF-8";
// Backtracking depth and heap (KiB) for one search; generous for real patterns.
constexpr std::uint32_t PATTERN_DEPTH_LIMIT = 10'000;
constexpr std::uint32_t PATTERN_HEAP_LIMIT_KIB = 8 * 1024;

pcre2_compile_context* compile_context() {
  static pcre2_compile_context* context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    return c;
  }();
  return context;
}

// Read-only once built, so one context serves every thread.
pcre2_match_context* match_context() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, PATTERN_MATCH_LIMIT);
    pcre2_set_depth_limit(c, PATTERN_DEPTH_LIMIT);
    pcre2_set_heap_limit(c, PATTERN_HEAP_LIMIT_KIB);
    return c;
  }();
  return context;
}

// One match block per thread; a single pair is enough to learn whether a
// pattern matched (PCRE2 returns 0 when the groups do not fit).
struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

// ECMA-262 long general-category names, which this PCRE2 only knows by
// their short form.
constexpr std::pair<std::string_view, std::string_view> CATEGORY_NAMES[] = {
    {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
    {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
    {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"},
    {"Other_Number", "No"}, {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"},
    {"Symbol", "S"}, {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"}, {"Separator", "Z"}, {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"}, {"Other", "C"}, {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"},
    {"Surrogate", "Cs"}, {"Private_Use", "Co"}, {"Unassigned", "Cn"},
};

std::string property_name(std::string_view name) {
  for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (const auto& [long_name, short_name] : CATEGORY_NAMES) {
    if (name == long_name) return std::string(short_name);
  }
  return std::string(name);
}

std::size_t hex_run(std::string_view text, std::size_t from) {
  std::size_t n = 0;
  while (from + n < text.size() && std::isxdigit(static_cast<unsigned char>(text[from + n]))) ++n;
  return n;
}

// Rewrites \p{...} and \P{...} into names PCRE2 accepts and \u escapes into
// \x{...}; the rest is kept.
std::string translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '\\' || i + 1 >= pattern.size()) {
      out.push_back(c);
      continue;
    }
    char next = pattern[i + 1];
    std::size_t close = pattern.find('}', i + 2);
    if ((next == 'p' || next == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{' &&
        close != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(next);
      out.push_back('{');
      out += property_name(pattern.substr(i + 3, close - i - 3));
      out.push_back('}');
      i = close;
      continue;
    }
    // \uXXXX, \u{X...} (ECMA-262) and \UXXXXXXXX (Python) become \x{...}.
    std::size_t digits = 0;
    if (next == 'u' && i + 2 < pattern.size() && pattern[i + 2] == '{' && close != std::string_view::npos) {
      digits = hex_run(pattern, i + 3);
      if (digits > 0 && i + 3 + digits == close) {
        out.append("\\x{").append(pattern.substr(i + 3, digits)).append("}");
        i = close;
        continue;
      }
      digits = 0;
    } else if (next == 'u' && hex_run(pattern, i + 2) >= 4) {
      digits = 4;
    } else if (next == 'U' && hex_run(pattern, i + 2) >= 8) {
      digits = 8;
    }
    if (digits > 0) {
      out.append("\\x{").append(pattern.substr(i + 2, digits)).append("}");
      i += 1 + digits;
      continue;
    }
    out.push_back(c);
    out.push_back(next);
    ++i;
  }
  return out;
}

pcre2_code* compile_code(std::string_view source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::string pattern = translate(source);
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                       PCRE2_UTF | PCRE2_UCP, &error, &offset, compile_context());
}

}  // namespace

std::unique_ptr<Regex> Regex::compile(std::string_view pattern) {
  pcre2_code* code = compile_code(pattern);
  if (code == nullptr) return nullptr;
  return std::unique_ptr<Regex>(new Regex(code, std::string(pattern)));
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::search(std::string_view subject) const {
  thread_local MatchData match;
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, match.data, match_context());
  if (rc >= 0) return true;
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) throw std::invalid_argument(INVALID_UTF8);
  // No match, or a limit reached: both count as no match.
  return false;
}

bool is_regex(std::string_view pattern) {
  pcre2_code* code = compile_code(pattern);
  if (code == nullptr) return false;
  pcre2_code_free(code);
  return true;
}

}  // namespace quor_skill::jsonschema::detail
