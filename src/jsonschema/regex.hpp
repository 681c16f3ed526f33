// The `pattern` engine: ECMA-262 patterns translated to PCRE2 (see
// ecma_regex.hpp), searched unanchored as ECMA-262 does, under a match
// limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quor_skill::jsonschema::detail {

class Regex {
 public:
  // The compiled pattern, or nullptr when ECMA-262 refuses it.
  static std::unique_ptr<Regex> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in `subject`. A search that runs past
  // PATTERN_MATCH_LIMIT (or PCRE2's depth and heap limits) counts as no match.
  // Throws std::invalid_argument when `subject` is not valid UTF-8.
  bool search(std::string_view subject) const;

  const std::string& source() const noexcept { return source_; }

 private:
  Regex(void* code, std::string source) : code_(code), source_(std::move(source)) {}
  void* code_;  // pcre2_code_8*
  std::string source_;
};

// Whether `pattern` is an ECMA-262 regular expression this engine runs (the
// meta-schema's "regex" format).
bool is_regex(std::string_view pattern);

}  // namespace quor_skill::jsonschema::detail
