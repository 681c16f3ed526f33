// quor_skill/yaml/stream.hpp
//
// RAII wrappers over libyaml's scanner (tokens) and parser (events), read one
// item at a time. The text is borrowed: it must outlive the wrapper. Marks are
// zero-based code-point positions. libyaml failures become ReaderError,
// ScannerError or ParserError with libyaml's own problem texts; memory
// exhaustion becomes std::bad_alloc.
//
//   EventParser events(region);
//   for (Event e = events.next(); e.kind != EventKind::stream_end; e = events.next()) {
//     if (e.kind == EventKind::scalar) use(e.value, e.start_mark);
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quor_skill/yaml/error.hpp"

namespace quor_skill::yaml {

enum class TokenKind {
  stream_start,
  stream_end,
  version_directive,
  tag_directive,
  document_start,
  document_end,
  block_sequence_start,
  block_mapping_start,
  block_end,
  flow_sequence_start,
  flow_sequence_end,
  flow_mapping_start,
  flow_mapping_end,
  block_entry,
  flow_entry,
  key,
  value,
  alias,
  anchor,
  tag,
  scalar,
};

// "alias", "anchor", "tag", "scalar", ... (PyYAML's token class name without
// "Token", in lower case, e.g. "blockmappingstart").
std::string_view token_kind_name(TokenKind kind) noexcept;

enum class ScalarStyle { any, plain, single_quoted, double_quoted, literal, folded };

struct Token {
  TokenKind kind = TokenKind::stream_end;
  Mark start_mark;
  Mark end_mark;
  // Alias or anchor name; scalar text; tag handle + suffix.
  std::string value;
  ScalarStyle style = ScalarStyle::any;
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
  stream_start,
  stream_end,
  document_start,
  document_end,
  alias,
  scalar,
  sequence_start,
  sequence_end,
  mapping_start,
  mapping_end,
};

struct Event {
  EventKind kind = EventKind::stream_end;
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
  ScalarStyle style = ScalarStyle::any;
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
