#include "jsonschema/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "jsonschema/ecma_regex.hpp"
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

// The pattern's PCRE2 form, compiled; nullptr when ECMA-262 refuses the
// pattern or PCRE2 cannot hold it (a repeat count beyond 65535, a
// look-behind of unbounded length). Without PCRE2_UCP, \b is ASCII as in
// ECMA-262; the translation spells out every other class itself.
pcre2_code* compile_code(std::string_view source) {
  const std::optional<std::string> pattern = ecma_to_pcre2(source);
  if (!pattern) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->data()), pattern->size(),
                       PCRE2_UTF | PCRE2_MATCH_UNSET_BACKREF, &error, &offset, compile_context());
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
