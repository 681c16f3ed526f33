/*
 * Builds the message text for YAML errors and stores the parts it was built from. YamlError joins
 * a context and a problem, each with an optional position, while ReaderError describes one bad
 * character by its offset. Both format the text first, for the Error base, and then keep the raw
 * parts.
 */
#include "quor_skill/yaml/error.hpp"

#include <cstdio>
#include <vector>

namespace quor_skill::yaml {

namespace {

constexpr const char* STREAM_NAME = "<unicode string>";

std::string mark_text(const Mark& m) {
  return std::string("  in \"") + STREAM_NAME + "\", line " + std::to_string(m.line + 1) + ", column " +
         std::to_string(m.column + 1);
}

std::string marked_text(const std::optional<std::string>& context, const std::optional<Mark>& context_mark,
                        const std::optional<std::string>& problem, const std::optional<Mark>& problem_mark) {
  std::vector<std::string> lines;
  if (context) lines.push_back(*context);
  // The context position is dropped when it would repeat the problem's line and column, but kept
  // if the problem or its mark is absent.
  if (context_mark && (!problem || !problem_mark || context_mark->line != problem_mark->line ||
                       context_mark->column != problem_mark->column)) {
    lines.push_back(mark_text(*context_mark));
  }
  if (problem) lines.push_back(*problem);
  if (problem_mark) lines.push_back(mark_text(*problem_mark));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Python's '%04x' % n, negative numbers included ('-001').
std::string hex4(long n) {
  char buf[32];
  if (n < 0) {
    std::snprintf(buf, sizeof buf, "-%03lx", static_cast<unsigned long>(-n));
  } else {
    std::snprintf(buf, sizeof buf, "%04lx", static_cast<unsigned long>(n));
  }
  return buf;
}

std::string reader_text(std::size_t position, long character, const std::string& reason) {
  return "unacceptable character #x" + hex4(character) + ": " + reason + "\n  in \"" + STREAM_NAME +
         "\", position " + std::to_string(position);
}

}  // namespace

YamlError::YamlError(std::optional<std::string> context, std::optional<Mark> context_mark,
                     std::optional<std::string> problem, std::optional<Mark> problem_mark)
    : Error(marked_text(context, context_mark, problem, problem_mark)),
      context_(std::move(context)),
      context_mark_(context_mark),
      problem_(std::move(problem)),
      problem_mark_(problem_mark) {}

ReaderError::ReaderError(std::size_t position, long character, std::string reason)
    : Error(reader_text(position, character, reason)),
      position_(position),
      character_(character),
      reason_(std::move(reason)) {}

}  // namespace quor_skill::yaml
