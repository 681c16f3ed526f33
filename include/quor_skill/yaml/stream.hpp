// quor_skill/yaml/stream.hpp
//
// RAII wrappers over libyaml's scanner (tokens) and parser (events), read one
// item at a time. The text is borrowed: it must outlive the wrapper. Marks are
// zero-based code-point positions. libyaml failures become ReaderError,
// ScannerError or ParserError with libyaml's own problem texts; memory
// exhaustion becomes std::bad_alloc.
//
//   EventParser events(region);
//   for (Event e = events.next(); e.kind != EventKind::STREAM_END; e = events.next()) {
//     if (e.kind == EventKind::SCALAR) use(e.value, e.start_mark);
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quor_skill/yaml/error.hpp"

namespace quor_skill::yaml {

enum class TokenKind {
  STREAM_START,
  STREAM_END,
  VERSION_DIRECTIVE,
  TAG_DIRECTIVE,
  DOCUMENT_START,
  DOCUMENT_END,
  BLOCK_SEQUENCE_START,
  BLOCK_MAPPING_START,
  BLOCK_END,
  FLOW_SEQUENCE_START,
  FLOW_SEQUENCE_END,
  FLOW_MAPPING_START,
  FLOW_MAPPING_END,
  BLOCK_ENTRY,
  FLOW_ENTRY,
  KEY,
  VALUE,
  ALIAS,
  ANCHOR,
  TAG,
  SCALAR,
};

// "alias", "anchor", "tag", "scalar", ... (PyYAML's token class name without
// "Token", in lower case, e.g. "blockmappingstart").
std::string_view to_text(TokenKind kind) noexcept;

enum class ScalarStyle { ANY, PLAIN, SINGLE_QUOTED, DOUBLE_QUOTED, LITERAL, FOLDED };

struct Token {
  TokenKind kind = TokenKind::STREAM_END;
  Mark start_mark;
  Mark end_mark;
  // Alias or anchor name; scalar text; tag handle + suffix.
  std::string value;
  ScalarStyle style = ScalarStyle::ANY;
};

// Tokens of one text, in order. next() after stream_end throws std::logic_error;
// after an error every later next() throws that same error.
class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text);
  ~TokenScanner();
  TokenScanner(const TokenScanner&) = delete;
  TokenScanner& operator=(const TokenScanner&) = delete;

  // The next token; throws ReaderError or ScannerError.
  Token next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class EventKind {
  STREAM_START,
  STREAM_END,
  DOCUMENT_START,
  DOCUMENT_END,
  ALIAS,
  SCALAR,
  SEQUENCE_START,
  SEQUENCE_END,
  MAPPING_START,
  MAPPING_END,
};

struct Event {
  EventKind kind = EventKind::STREAM_END;
  Mark start_mark;
  Mark end_mark;
  std::optional<std::string> anchor;  // alias, scalar, collection starts
  std::optional<std::string> tag;     // full tag as libyaml resolved its handle
  std::string value;                  // scalar text
  // Scalar: plain_implicit / quoted_implicit as libyaml reports them.
  // Collection start, document start and end: `implicit` in plain_implicit.
  bool plain_implicit = false;
  bool quoted_implicit = false;
  bool flow_style = false;  // collection start written in flow style
  ScalarStyle style = ScalarStyle::ANY;
};

// Events of one text, in order. next() after stream_end throws std::logic_error;
// after an error every later next() throws that same error.
class EventParser {
 public:
  explicit EventParser(std::string_view text);
  ~EventParser();
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The next event; throws ReaderError, ScannerError or ParserError.
  Event next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor_skill::yaml
