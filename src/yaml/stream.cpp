/*
 * Wraps libyaml's C parser in two pull readers, one yielding tokens and the other events. Each
 * call to next() checks the shared Parser state, asks libyaml for one item, copies it into owned
 * values and lets a holder free the libyaml memory. The end of the stream is returned once as an
 * ordinary item, and a call after that throws std::logic_error. A libyaml failure becomes a typed
 * exception that is stored and thrown again by later calls. The input is held as a view, so the
 * caller's buffer must outlive the reader.
 */
#include "quor_skill/yaml/stream.hpp"

#include <yaml.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "support/utf8.hpp"

namespace quor_skill::yaml {

namespace {

constexpr const char* AFTER_STREAM_END = "yaml stream already ended";

// libyaml counts marks in characters already; only the reader's problem
// offset is a byte offset into the input.
Mark to_mark(const yaml_mark_t& m) { return Mark{m.index, m.line, m.column}; }

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_PLAIN_SCALAR_STYLE: return ScalarStyle::PLAIN;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SINGLE_QUOTED;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DOUBLE_QUOTED;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::LITERAL;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::FOLDED;
    default: return ScalarStyle::ANY;
  }
}

// Keeps an absent string (null) apart from one that is present but empty. The copy stops at the
// first NUL, so scalar values, which may contain NUL, are copied by length instead.
std::optional<std::string> opt_text(const yaml_char_t* p) {
  if (p == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p));
}

// Turns the parser's error state into the matching exception.
[[noreturn]] void throw_parser_error(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem != nullptr ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR: throw std::bad_alloc();
    case YAML_READER_ERROR: {
      // The offset is clamped to the input size before the bytes in front of it are turned into a
      // code point count, so the reported position is in characters, like the marks.
      std::size_t offset = std::min(p.problem_offset, text.size());
      throw ReaderError(code_points_before(text, offset), p.problem_value, problem);
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR: {
      std::optional<std::string> context = opt_text(reinterpret_cast<const yaml_char_t*>(p.context));
      std::optional<Mark> context_mark;
      // The context mark is passed on only together with a context text. Otherwise marked_text
      // would print a location line that belongs to no message.
      if (context) context_mark = to_mark(p.context_mark);
      if (p.error == YAML_SCANNER_ERROR) {
        throw ScannerError(context, context_mark, problem, to_mark(p.problem_mark));
      }
      throw ParserError(context, context_mark, problem, to_mark(p.problem_mark));
    }
    default: throw Error(problem);
  }
}

// State shared by both readers: the libyaml parser, the input it reads, and how the stream
// finished. It cannot be copied, because raw owns libyaml buffers that a second destructor would
// free again.
struct Parser {
  yaml_parser_t raw;
  // Not owned. libyaml keeps a pointer into the same bytes, and fail() reads them again to compute
  // a character position.
  std::string_view text;
  bool ended = false;
  // libyaml reports an error once and then a clean-looking end: the first
  // error is kept and every later call throws it again.
  std::exception_ptr failure;

  void check_usable() const {
    // The stored failure is tested before ended, so a reader that has failed keeps reporting the
    // original error.
    if (failure) std::rethrow_exception(failure);
    if (ended) throw std::logic_error(AFTER_STREAM_END);
  }

  // Throws inside its own try block so that std::current_exception captures the exception with its
  // concrete type, then lets it continue to the caller. check_usable() later rethrows that stored
  // object.
  [[noreturn]] void fail() {
    try {
      throw_parser_error(raw, text);
    } catch (...) {
      failure = std::current_exception();
      throw;
    }
  }

  explicit Parser(std::string_view t) : text(t) {
    // If this throws, the destructor does not run, because construction never completed.
    if (yaml_parser_initialize(&raw) == 0) throw std::bad_alloc();
    // An empty view may have no data pointer; libyaml wants one.
    const char* data = t.data() != nullptr ? t.data() : "";
    // The length is passed explicitly, so a NUL byte in the input does not end it early. The bytes
    // are not copied here.
    yaml_parser_set_input_string(&raw, reinterpret_cast<const unsigned char*>(data), t.size());
  }
  ~Parser() { yaml_parser_delete(&raw); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Owns one libyaml token or event until it has been copied out.
struct TokenHolder {
  // Zeroed at the start because the destructor also runs when the scan fails and next() leaves by
  // exception.
  yaml_token_t t{};
  ~TokenHolder() { yaml_token_delete(&t); }
};
struct EventHolder {
  yaml_event_t e{};
  ~EventHolder() { yaml_event_delete(&e); }
};

}  // namespace

// Both directive kinds share one name, so the text cannot be mapped back to a unique kind. The
// final "token" is reached only for a value outside the enumerators.
std::string_view to_text(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::STREAM_START: return "streamstart";
    case TokenKind::STREAM_END: return "streamend";
    case TokenKind::VERSION_DIRECTIVE:
    case TokenKind::TAG_DIRECTIVE: return "directive";
    case TokenKind::DOCUMENT_START: return "documentstart";
    case TokenKind::DOCUMENT_END: return "documentend";
    case TokenKind::BLOCK_SEQUENCE_START: return "blocksequencestart";
    case TokenKind::BLOCK_MAPPING_START: return "blockmappingstart";
    case TokenKind::BLOCK_END: return "blockend";
    case TokenKind::FLOW_SEQUENCE_START: return "flowsequencestart";
    case TokenKind::FLOW_SEQUENCE_END: return "flowsequenceend";
    case TokenKind::FLOW_MAPPING_START: return "flowmappingstart";
    case TokenKind::FLOW_MAPPING_END: return "flowmappingend";
    case TokenKind::BLOCK_ENTRY: return "blockentry";
    case TokenKind::FLOW_ENTRY: return "flowentry";
    case TokenKind::KEY: return "key";
    case TokenKind::VALUE: return "value";
    case TokenKind::ALIAS: return "alias";
    case TokenKind::ANCHOR: return "anchor";
    case TokenKind::TAG: return "tag";
    case TokenKind::SCALAR: return "scalar";
  }
  return "token";
}

struct TokenScanner::Impl : Parser {
  using Parser::Parser;
};

TokenScanner::TokenScanner(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
// Defined here, where Impl is a complete type, since destroying impl_ needs its full definition.
TokenScanner::~TokenScanner() = default;

// Returns one token whose strings are its own copies, so it stays valid after the holder frees the
// libyaml token and after further calls.
Token TokenScanner::next() {
  impl_->check_usable();
  TokenHolder h;
  // A zero result means failure. fail() does not return, so the code below sees a filled token.
  if (yaml_parser_scan(&impl_->raw, &h.t) == 0) impl_->fail();
  Token out;
  out.start_mark = to_mark(h.t.start_mark);
  out.end_mark = to_mark(h.t.end_mark);
  switch (h.t.type) {
    case YAML_STREAM_START_TOKEN: out.kind = TokenKind::STREAM_START; break;
    case YAML_STREAM_END_TOKEN:
    // libyaml reports success with an empty token once it has nothing more to give. Treating that
    // as the end stops a caller that loops until STREAM_END from looping forever.
    case YAML_NO_TOKEN:
      out.kind = TokenKind::STREAM_END;
      impl_->ended = true;
      break;
    case YAML_VERSION_DIRECTIVE_TOKEN: out.kind = TokenKind::VERSION_DIRECTIVE; break;
    case YAML_TAG_DIRECTIVE_TOKEN: out.kind = TokenKind::TAG_DIRECTIVE; break;
    case YAML_DOCUMENT_START_TOKEN: out.kind = TokenKind::DOCUMENT_START; break;
    case YAML_DOCUMENT_END_TOKEN: out.kind = TokenKind::DOCUMENT_END; break;
    case YAML_BLOCK_SEQUENCE_START_TOKEN: out.kind = TokenKind::BLOCK_SEQUENCE_START; break;
    case YAML_BLOCK_MAPPING_START_TOKEN: out.kind = TokenKind::BLOCK_MAPPING_START; break;
    case YAML_BLOCK_END_TOKEN: out.kind = TokenKind::BLOCK_END; break;
    case YAML_FLOW_SEQUENCE_START_TOKEN: out.kind = TokenKind::FLOW_SEQUENCE_START; break;
    case YAML_FLOW_SEQUENCE_END_TOKEN: out.kind = TokenKind::FLOW_SEQUENCE_END; break;
    case YAML_FLOW_MAPPING_START_TOKEN: out.kind = TokenKind::FLOW_MAPPING_START; break;
    case YAML_FLOW_MAPPING_END_TOKEN: out.kind = TokenKind::FLOW_MAPPING_END; break;
    case YAML_BLOCK_ENTRY_TOKEN: out.kind = TokenKind::BLOCK_ENTRY; break;
    case YAML_FLOW_ENTRY_TOKEN: out.kind = TokenKind::FLOW_ENTRY; break;
    case YAML_KEY_TOKEN: out.kind = TokenKind::KEY; break;
    case YAML_VALUE_TOKEN: out.kind = TokenKind::VALUE; break;
    case YAML_ALIAS_TOKEN:
      out.kind = TokenKind::ALIAS;
      out.value = reinterpret_cast<const char*>(h.t.data.alias.value);
      break;
    case YAML_ANCHOR_TOKEN:
      out.kind = TokenKind::ANCHOR;
      out.value = reinterpret_cast<const char*>(h.t.data.anchor.value);
      break;
    case YAML_TAG_TOKEN:
      out.kind = TokenKind::TAG;
      // The handle and suffix are joined as written, without resolving the handle: "!!" and "str"
      // give "!!str".
      out.value = std::string(reinterpret_cast<const char*>(h.t.data.tag.handle)) +
                  reinterpret_cast<const char*>(h.t.data.tag.suffix);
      break;
    case YAML_SCALAR_TOKEN:
      out.kind = TokenKind::SCALAR;
      // Copied by length because a double-quoted scalar can contain a NUL through an escape.
      out.value.assign(reinterpret_cast<const char*>(h.t.data.scalar.value), h.t.data.scalar.length);
      out.style = to_style(h.t.data.scalar.style);
      break;
  }
  return out;
}

struct EventParser::Impl : Parser {
  using Parser::Parser;
};

EventParser::EventParser(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
EventParser::~EventParser() = default;

// Follows the same steps as TokenScanner::next(), but through yaml_parser_parse. One reader must
// stay with one of the two calls, since both advance the same kind of parser state.
Event EventParser::next() {
  impl_->check_usable();
  EventHolder h;
  if (yaml_parser_parse(&impl_->raw, &h.e) == 0) impl_->fail();
  const yaml_event_t& e = h.e;
  Event out;
  out.start_mark = to_mark(e.start_mark);
  out.end_mark = to_mark(e.end_mark);
  switch (e.type) {
    case YAML_STREAM_START_EVENT: out.kind = EventKind::STREAM_START; break;
    case YAML_NO_EVENT:
    case YAML_STREAM_END_EVENT:
      out.kind = EventKind::STREAM_END;
      impl_->ended = true;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.kind = EventKind::DOCUMENT_START;
      // plain_implicit is reused outside scalars: here it is true when the document began without
      // an explicit "---", and for collections when no tag was needed.
      out.plain_implicit = e.data.document_start.implicit != 0;
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.kind = EventKind::DOCUMENT_END;
      out.plain_implicit = e.data.document_end.implicit != 0;
      break;
    case YAML_ALIAS_EVENT:
      out.kind = EventKind::ALIAS;
      out.anchor = opt_text(e.data.alias.anchor);
      break;
    case YAML_SCALAR_EVENT:
      out.kind = EventKind::SCALAR;
      out.anchor = opt_text(e.data.scalar.anchor);
      out.tag = opt_text(e.data.scalar.tag);
      out.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      // The two flags tell tag resolution how the scalar was written. An untagged plain a gives
      // plain true and quoted false; an untagged "a" in quotes gives the reverse.
      out.plain_implicit = e.data.scalar.plain_implicit != 0;
      out.quoted_implicit = e.data.scalar.quoted_implicit != 0;
      out.style = to_style(e.data.scalar.style);
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.kind = EventKind::SEQUENCE_START;
      out.anchor = opt_text(e.data.sequence_start.anchor);
      out.tag = opt_text(e.data.sequence_start.tag);
      out.plain_implicit = e.data.sequence_start.implicit != 0;
      // True for [a, b] and false for the indented dash form; sequences and mappings are the only
      // events that set it.
      out.flow_style = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      break;
    case YAML_SEQUENCE_END_EVENT: out.kind = EventKind::SEQUENCE_END; break;
    case YAML_MAPPING_START_EVENT:
      out.kind = EventKind::MAPPING_START;
      out.anchor = opt_text(e.data.mapping_start.anchor);
      out.tag = opt_text(e.data.mapping_start.tag);
      out.plain_implicit = e.data.mapping_start.implicit != 0;
      out.flow_style = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      break;
    case YAML_MAPPING_END_EVENT: out.kind = EventKind::MAPPING_END; break;
  }
  return out;
}

}  // namespace quor_skill::yaml
