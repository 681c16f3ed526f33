// quor_skill/yaml/error.hpp
//
// Positions and errors of the YAML layer, shaped like PyYAML's: a marked
// error carries context, context mark, problem and problem mark; a reader
// error carries the code-point position of a character the reader refuses.
// Problem texts of the scanner and parser are libyaml's own; the composer's
// use PyYAML's wording.
//
//   try { compose("a: *x"); }
//   catch (const YamlError& e) {
//     e.problem();             // "found undefined alias 'x'"
//     e.problem_mark()->line;  // 0 (zero-based)
//   }
//   catch (const ReaderError& e) { e.position(); }  // code points
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace quor_skill::yaml {

// A zero-based position in the parsed text, counted in code points. A line
// break is CR LF (once), LF, CR, U+0085, U+2028 or U+2029.
struct Mark {
  std::size_t index = 0;
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Mark&) const = default;
};

// Any error of the YAML layer (PyYAML's YAMLError).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error with marks (PyYAML's MarkedYAMLError). what() is PyYAML's str()
// of it, marks written as `  in "<unicode string>", line L, column C` with
// one-based numbers and no snippet; the context mark is shown only when it
// differs from the problem mark.
class YamlError : public Error {
 public:
  YamlError(std::optional<std::string> context, std::optional<Mark> context_mark, std::optional<std::string> problem,
            std::optional<Mark> problem_mark);

  const std::optional<std::string>& context() const noexcept { return context_; }
  const std::optional<Mark>& context_mark() const noexcept { return context_mark_; }
  const std::optional<std::string>& problem() const noexcept { return problem_; }
  const std::optional<Mark>& problem_mark() const noexcept { return problem_mark_; }

 private:
  std::optional<std::string> context_;
  std::optional<Mark> context_mark_;
  std::optional<std::string> problem_;
  std::optional<Mark> problem_mark_;
};

// The kinds PyYAML distinguishes; each is a YamlError.
class ScannerError : public YamlError {
 public:
  using YamlError::YamlError;
};
class ParserError : public YamlError {
 public:
  using YamlError::YamlError;
};
class ComposerError : public YamlError {
 public:
  using YamlError::YamlError;
};
// Raised by constructors built on the node arena (e.g. "found unconstructable
// recursive node"); the layer itself never raises it.
class ConstructorError : public YamlError {
 public:
  using YamlError::YamlError;
};

// A character the reader refuses (a control character, invalid UTF-8).
// position() is the code-point offset of that character in the text;
// character() is libyaml's problem value (the code point or byte, -1 when
// none); reason() is libyaml's problem text. what() is PyYAML's str():
// "unacceptable character #x0001: control characters are not allowed\n
//   in \"<unicode string>\", position 6". It has no problem mark.
class ReaderError : public Error {
 public:
  ReaderError(std::size_t position, long character, std::string reason);

  std::size_t position() const noexcept { return position_; }
  long character() const noexcept { return character_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::size_t position_;
  long character_;
  std::string reason_;
};

// Nesting deeper than the composer's fixed bound (Python's exhausted
// recursion); deliberately not a YAML error.
class NestingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quor_skill::yaml
