// Python module summary: the first non-empty line of the module docstring,
// else the leading comment. The docstring is found from the leading tokens
// only and decoded by fixed rules, never by evaluating the literal.
#include "loader/summaries/summaries_internal.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr std::string_view TEXT_PREFIX_CHARS = "rRuU";

}  // namespace

std::string python_docstring_line(std::string_view text) {
  const auto literal = leading_string_literal(text);
  if (!literal) return "";
  std::size_t prefix = literal->find_first_not_of(TEXT_PREFIX_CHARS);
  if (prefix == std::string_view::npos) return "";
  const std::string_view body = literal->substr(prefix);
  // A byte literal keeps its "b" in front of the quote.
  if (body.front() != '"' && body.front() != '\'') return "";
  const bool raw = literal->substr(0, prefix).find_first_of("rR") != std::string_view::npos;
  const bool triple = body.starts_with("\"\"\"") || body.starts_with("'''");
  const std::size_t quote_length = triple ? 3 : 1;
  const std::string_view value = body.substr(quote_length, body.size() - 2 * quote_length);
  return raw ? text_summary(value) : text_summary(decode_python_escapes(value));
}

std::string python_summary(std::string_view text) {
  std::string line = python_docstring_line(text);
  if (!line.empty()) return line;
  return hash_comment_summary(text, matches_pep263_line);
}

}  // namespace quor_skill::loader::detail
