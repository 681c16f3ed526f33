/*
 * Turns the text of a SKILL.md into a frontmatter mapping plus its body and translates YAML
 * failures into LoadError. A framing step cuts the frontmatter region out as a view into the text,
 * a loader composes that region into nodes, and one shared constructor builds values from them
 * under a strict or a lenient profile. The lenient entry point runs the strict parse first and
 * goes over the same text again only for one error code. Two further helpers work on text around a
 * parse: one probes the body for a second block, the other rewrites a single line of the region.
 */
#include "loader/local/frontmatter_parse.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "quor_skill/support/py_json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "quor_skill/yaml/stream.hpp"

namespace quor_skill::loader::detail {

namespace {

constexpr std::string_view DELIMITER = "---";
constexpr const char* MUST_START = "SKILL.md must start with YAML frontmatter (---)";
constexpr const char* NOT_CLOSED = "SKILL.md frontmatter is not properly closed with ---";
constexpr const char* TOO_DEEP = "Frontmatter nesting is too deep to construct";
constexpr const char* NONPORTABLE_PREFIX = "Nonportable Skill frontmatter: ";
constexpr const char* MALFORMED_PREFIX = "Malformed YAML in Skill frontmatter: ";
constexpr const char* NOT_REPRESENTABLE_PREFIX = "Frontmatter is not representable: ";
constexpr const char* TOP_LEVEL_NOT_MAPPING = "Nonportable Skill frontmatter: the top level must be a YAML mapping";
constexpr const char* LENIENT_NOT_MAPPING = "SKILL.md frontmatter must be a YAML mapping";
constexpr const char* TOKEN_PREFIX = "YAML ";
constexpr const char* TOKEN_SUFFIX = " syntax is outside the strict portable profile; use explicit scalar values";
constexpr const char* FLOW_MAPPING =
    "Flow-style YAML mapping is outside the strict portable profile; use a block-style mapping";
constexpr const char* FLOW_SEQUENCE =
    "Flow-style YAML sequence is outside the strict portable profile; use a block-style sequence";
constexpr const char* INCONSISTENT_INDENTATION = "Nested mappings use inconsistent indentation";
constexpr const char* KEYS_MUST_BE_STRINGS = "Frontmatter keys must be strings";
constexpr const char* DUPLICATE_KEY_PREFIX = "Duplicate key ";
constexpr const char* DUPLICATE_KEY_SUFFIX = "; remove or rename the repeated key";
constexpr const char* RECURSIVE_NODE = "found unconstructable recursive node";
// libyaml's wording of PyYAML's "mapping values are not allowed here".
constexpr const char* MAPPING_VALUES_PROBLEM = "mapping values are not allowed in this context";
// The colon is part of the prefix, so a line such as "compatibility-notes: x" does not match.
constexpr std::string_view COMPATIBILITY_KEY = "compatibility:";

LoadError invalid_document(std::string message) {
  return LoadError(std::move(message), {.code = INVALID_DOCUMENT_CODE});
}

// Throws `error` with the exception being handled as its cause.
[[noreturn]] void raise_from_current(LoadError error) {
  // std::current_exception() is null outside a handler, so call this only from a catch block.
  // caused_by_mapping_values later rethrows the stored cause to read its problem text.
  error.set_cause(std::current_exception());
  throw error;
}

LoadError nonportable_error(const NonPortableFrontmatterError& e) {
  return frontmatter_load_error(NONPORTABLE_PREFIX + e.message(), NONPORTABLE_FRONTMATTER_CODE,
                                frontmatter_source_location(e.line(), e.column()));
}

LoadError malformed_error(const yaml::Error& e, std::string_view region) {
  return frontmatter_load_error(MALFORMED_PREFIX + yaml_error_detail(e), MALFORMED_YAML_CODE,
                                yaml_error_location(e, region));
}

// The opening check and the framing that both parsers share.
FrontmatterSplit frame(std::string_view content) {
  if (!content.starts_with(DELIMITER)) throw invalid_document(MUST_START);
  auto split = split_frontmatter(content);
  if (!split) throw invalid_document(NOT_CLOSED);
  return *split;
}

FieldLocations field_locations_of(const KeyMarks& marks) {
  FieldLocations out;
  for (const auto& [key, mark] : marks) {
    SourceLocation at = frontmatter_source_location(static_cast<long long>(mark.line),
                                                    static_cast<long long>(mark.column));
    // Both dereferences need a location with line and column set, which is why the mark's two
    // numbers are passed together.
    out.emplace(key, FieldLocation{*at.line, *at.column});
  }
  return out;
}

// Streams every event of the region, so that a grammar error surfaces before
// any profile check.
void grammar_pass(std::string_view region) {
  yaml::EventParser events(region);
  // The events are discarded; the loop runs only for the exception that next() may throw. With a
  // tag on the first line and a grammar error on the fifth, the result is "malformed_yaml" and not
  // "nonportable_frontmatter", so the lenient parse does not retry it.
  while (events.next().kind != yaml::EventKind::STREAM_END) {
  }
}

std::string duplicate_key_message(const std::string& key) {
  return DUPLICATE_KEY_PREFIX + quoted(key) + DUPLICATE_KEY_SUFFIX;
}

// Builds values from one composed document. Construction is memoised per
// node id, so an alias shares its anchor's value; a node met again while it
// is being built is an alias inside itself. The recursion follows the
// document's nesting, which the composer bounds.
class Constructor {
 public:
  enum class Profile { STRICT, LENIENT };

  // Keeps a reference, so the document must outlive this object. Both tables are sized once and
  // indexed by node id.
  Constructor(const yaml::ComposedDocument& document, Profile profile)
      : doc_(document), profile_(profile), built_(document.size()), building_(document.size(), false) {}

  yaml::Value construct_object(yaml::NodeId id) {
    // The finished value is looked up before the in-progress flag is tested. In "a: &x [1]"
    // followed by "b: *x", the alias returns here with the built list; in "a: &x [*x]" the inner
    // alias finds no value yet and the flag set, so it throws.
    if (built_[id]) return *built_[id];
    const yaml::Node& node = doc_.node(id);
    if (building_[id]) {
      throw yaml::ConstructorError(std::nullopt, std::nullopt, std::string(RECURSIVE_NODE), node.start_mark);
    }
    building_[id] = true;
    yaml::Value value;
    switch (node.kind) {
      case yaml::NodeKind::SCALAR: value = yaml::Value::str(node.value); break;
      case yaml::NodeKind::SEQUENCE: value = construct_sequence(node); break;
      case yaml::NodeKind::MAPPING: value = construct_mapping(id, node); break;
    }
    // Not reached when a child throws, which leaves the flag set. Each load builds its own
    // Constructor and drops it afterwards, so the stale flag is not seen again.
    building_[id] = false;
    built_[id] = value;
    return value;
  }

 private:
  yaml::Value construct_sequence(const yaml::Node& node) {
    // Tested before the children are visited, so the outermost violation is reported: "[{a: 1}]"
    // as a value fails as a flow sequence, not as a flow mapping.
    if (profile_ == Profile::STRICT && node.flow_style) {
      throw NonPortableFrontmatterError(FLOW_SEQUENCE, node.start_mark);
    }
    yaml::Value list = yaml::Value::new_list();
    for (yaml::NodeId child : node.items) {
      yaml::Value item = construct_object(child);
      list.list().push_back(std::move(item));
    }
    return list;
  }

  yaml::Value construct_mapping(yaml::NodeId id, const yaml::Node& node) {
    // Only these two layout checks depend on the profile here. The key checks in the loop below
    // run for both, so a lenient load can still throw NonPortableFrontmatterError.
    if (profile_ == Profile::STRICT) {
      if (node.flow_style) throw NonPortableFrontmatterError(FLOW_MAPPING, node.start_mark);
      if (auto mark = inconsistent_nested_mapping_mark(doc_, id)) {
        throw NonPortableFrontmatterError(INCONSISTENT_INDENTATION, *mark);
      }
    }
    yaml::Value mapping = yaml::Value::new_mapping();
    for (const auto& [key_id, value_id] : node.pairs) {
      // The key is built before it is tested for text, so the profile decides the error for "[a]:
      // 1": the strict one stops on the flow sequence inside this call, the lenient one gets a
      // list back and fails on the next test.
      yaml::Value key = construct_object(key_id);
      const yaml::Mark& key_mark = doc_.node(key_id).start_mark;
      if (!key.is_str()) throw NonPortableFrontmatterError(KEYS_MUST_BE_STRINGS, key_mark);
      // Tested before the value is built, so a repeated key is reported ahead of any violation
      // inside its value. For "a: 1", "b: 2", "a: 3" the error points at the third line.
      if (mapping.mapping().contains(key.as_str())) {
        throw NonPortableFrontmatterError(duplicate_key_message(key.as_str()), key_mark);
      }
      yaml::Value value = construct_object(value_id);
      mapping.mapping().append(std::move(key), std::move(value));
    }
    return mapping;
  }

  const yaml::ComposedDocument& doc_;
  Profile profile_;
  std::vector<std::optional<yaml::Value>> built_;
  std::vector<bool> building_;
};

// The first line after `index` that is neither blank nor a comment starts with
// white space: the plain value goes on there.
bool continues_on_later_line(const std::vector<std::string_view>& lines, std::size_t index) {
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    std::string_view trimmed = strip_whitespace(lines[i]);
    // Without this skip, a line of spaces alone or an indented comment would count as a
    // continuation.
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    std::size_t pos = 0;
    // The first line with content decides alone. It is not empty, since its trimmed form was not,
    // so there is a code point to read at position 0.
    return is_whitespace(next_code_point(lines[i], pos));
  }
  return false;
}

bool caused_by_mapping_values(const LoadError& error) {
  if (!error.cause()) return false;
  // An exception_ptr gives no access to its object, so the cause is rethrown and caught by type. A
  // cause of another type, or one without a problem text, answers false.
  try {
    std::rethrow_exception(error.cause());
  } catch (const yaml::YamlError& cause) {
    return cause.problem() && *cause.problem() == MAPPING_VALUES_PROBLEM;
  } catch (const std::exception&) {
    return false;
  }
}

// The parts of `(compatibility:[ \t]+)(.*?)[ \t]*(\r?\n)?` matched against a
// whole line that split_lines produced (so an LF can only end it).
struct CompatibilityLine {
  std::string_view key;         // the key, its colon and the blanks after it
  std::string_view value;       // up to the trailing blanks and the line end
  std::string_view terminator;  // "\n", "\r\n" or empty
};

// For "compatibility: a: b" with two trailing spaces and CR LF, the key is the first 15
// characters, the value is "a: b" and the terminator is CR LF. The trailing blanks belong to none
// of the three parts. All parts are views into `line`.
std::optional<CompatibilityLine> match_compatibility_line(std::string_view line) {
  if (!line.starts_with(COMPATIBILITY_KEY)) return std::nullopt;
  std::size_t pos = COMPATIBILITY_KEY.size();
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  // At least one blank must follow the colon; "compatibility:x" is one plain scalar in YAML, not a
  // key with a value.
  if (pos == COMPATIBILITY_KEY.size()) return std::nullopt;
  CompatibilityLine out;
  out.key = line.substr(0, pos);
  std::string_view rest = line.substr(pos);
  // CR LF is tested first because such a line also ends with LF, and the LF branch would leave the
  // CR at the end of the value.
  if (rest.ends_with("\r\n")) {
    out.terminator = rest.substr(rest.size() - 2);
  } else if (rest.ends_with('\n')) {
    out.terminator = rest.substr(rest.size() - 1);
  }
  rest.remove_suffix(out.terminator.size());
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  out.value = rest;
  return out;
}

// The value checks of the recovery; `offset` is the reported failure's
// code-point position inside the value.
bool recoverable_value(std::string_view value, long long offset) {
  // Also protects the front() call below, which needs at least one code point.
  if (value.empty()) return false;
  std::u32string cps = decode_utf8(value);
  // Turns away values that open with a quote, a bracket, a block scalar sign, an anchor or the
  // like, which YAML does not read as plain text.
  if (!is_alnum(cps.front())) return false;
  if (!is_printable(value)) return false;
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    // White space before "#" starts a YAML comment, and quoting the whole value would pull that
    // comment into the text.
    if (is_whitespace(cps[i]) && cps[i + 1] == U'#') return false;
  }
  const long long length = static_cast<long long>(cps.size());
  // The upper bound leaves room for the code point after the colon. "Needs: git" has 10 code
  // points, so offsets 0 to 8 pass; a reported offset of 5 finds ":" there and a space at 6.
  if (offset < 0 || offset > length - 2) return false;
  return cps[static_cast<std::size_t>(offset)] == U':' && cps[static_cast<std::size_t>(offset) + 1] == U' ';
}

}  // namespace

// ------------------------------------------------- strict profile pieces

void reject_nonportable_yaml_tokens(std::string_view region) {
  yaml::TokenScanner tokens(region);
  // Works on tokens because Constructor never looks at tags or anchors. A quoted "*x" is a scalar
  // token and passes.
  for (yaml::Token token = tokens.next(); token.kind != yaml::TokenKind::STREAM_END; token = tokens.next()) {
    if (token.kind == yaml::TokenKind::ALIAS || token.kind == yaml::TokenKind::ANCHOR ||
        token.kind == yaml::TokenKind::TAG) {
      throw NonPortableFrontmatterError(TOKEN_PREFIX + std::string(yaml::to_text(token.kind)) + TOKEN_SUFFIX,
                                        token.start_mark);
    }
  }
}

KeyMarks top_level_key_marks(const yaml::ComposedDocument& document, yaml::NodeId node) {
  KeyMarks marks;
  const yaml::Node& root = document.node(node);
  if (root.kind != yaml::NodeKind::MAPPING) return marks;
  for (const auto& [key_id, value_id] : root.pairs) {
    const yaml::Node& key = document.node(key_id);
    // Keys that are sequences or mappings are left out. A load that succeeds has no repeated keys,
    // so which mark survives matters only to a caller reading the marks after a failure.
    if (key.kind == yaml::NodeKind::SCALAR) marks.insert_or_assign(key.value, key.start_mark);
  }
  return marks;
}

std::optional<yaml::Mark> inconsistent_nested_mapping_mark(const yaml::ComposedDocument& document,
                                                           yaml::NodeId node) {
  std::optional<std::size_t> column;
  for (const auto& [key_id, value_id] : document.node(node).pairs) {
    const yaml::Node& value = document.node(value_id);
    if (value.kind != yaml::NodeKind::MAPPING) continue;
    // With "a:" holding a mapping at column 2 and "b:" one at column 4, the second mapping's start
    // is returned. Values that are not mappings neither set the column nor break it, and deeper
    // levels are checked when construction reaches them.
    if (!column) {
      column = value.start_mark.column;
    } else if (value.start_mark.column != *column) {
      return value.start_mark;
    }
  }
  return std::nullopt;
}

yaml::Value StrictSkillLoader::load(std::string_view region) {
  yaml::ComposedDocument document = yaml::compose(region);
  if (!document.root()) return yaml::Value();
  const yaml::NodeId root = *document.root();
  document_start_mark_ = document.node(root).start_mark;
  // The qualification is needed: inside the class, the accessor of the same name hides the free
  // function.
  top_level_key_marks_ = detail::top_level_key_marks(document, root);
  return Constructor(document, Constructor::Profile::STRICT).construct_object(root);
}

yaml::Value LenientSkillLoader::load(std::string_view region) {
  // Kept as a member because the caller reads the key marks from the document after the load. The
  // root id belongs to this document, so both are replaced together.
  document_ = yaml::compose(region);
  composed_root_ = document_.root();
  if (!composed_root_) return yaml::Value();
  return Constructor(document_, Constructor::Profile::LENIENT).construct_object(*composed_root_);
}

// ------------------------------------------------------------ the parsers

FrontmatterParseResult default_parse_frontmatter(std::string_view content) {
  const FrontmatterSplit split = frame(content);
  StrictSkillLoader loader;
  yaml::Value root;
  try {
    grammar_pass(split.region);
    // Runs before composing, so "a: *x" without an anchor is rejected as nonportable here rather
    // than as malformed by the composer. The lenient parse then retries it and reports the
    // undefined alias itself.
    reject_nonportable_yaml_tokens(split.region);
    root = loader.load(split.region);
  } catch (const yaml::NestingError&) {
    raise_from_current(invalid_document(TOO_DEEP));
  } catch (const NonPortableFrontmatterError& e) {
    raise_from_current(nonportable_error(e));
  } catch (const yaml::Error& e) {
    raise_from_current(malformed_error(e, split.region));
  }
  if (root.kind() != yaml::ValueKind::MAPPING) {
    SourceLocation at;
    if (const auto& mark = loader.document_start_mark()) {
      at = frontmatter_source_location(static_cast<long long>(mark->line), static_cast<long long>(mark->column));
    }
    throw frontmatter_load_error(TOP_LEVEL_NOT_MAPPING, NONPORTABLE_FRONTMATTER_CODE, at);
  }
  return FrontmatterParseResult{LocatedFrontmatter(root, field_locations_of(loader.top_level_key_marks())),
                                std::string(strip_whitespace(split.remainder))};
}

FrontmatterParseResult lenient_parse_frontmatter_unchecked(std::string_view content, const LoadError* strict_error) {
  const FrontmatterSplit split = frame(content);
  LenientSkillLoader loader;
  yaml::Value root;
  try {
    root = loader.load(split.region);
  } catch (const yaml::NestingError&) {
    raise_from_current(invalid_document(TOO_DEEP));
  } catch (const NonPortableFrontmatterError& e) {
    raise_from_current(nonportable_error(e));
  } catch (const yaml::ConstructorError& e) {
    // The strict parse needs no such branch: its token check refuses aliases, and without an alias
    // no node can occur inside itself.
    raise_from_current(invalid_document(NOT_REPRESENTABLE_PREFIX + e.problem().value_or("")));
  } catch (const yaml::Error& e) {
    raise_from_current(malformed_error(e, split.region));
  }
  if (root.kind() != yaml::ValueKind::MAPPING) {
    // For a region holding just "- a", the strict parse fails on the top level and the re-parse
    // also finds a list, so the caller gets the strict error with its position.
    if (strict_error != nullptr) throw *strict_error;
    throw invalid_document(LENIENT_NOT_MAPPING);
  }
  KeyMarks marks;
  if (loader.composed_root()) marks = top_level_key_marks(loader.document(), *loader.composed_root());
  return FrontmatterParseResult{LocatedFrontmatter(root, field_locations_of(marks)),
                                std::string(strip_whitespace(split.remainder))};
}

FrontmatterParseResult lenient_parse_frontmatter(std::string_view content) {
  std::optional<LoadError> strict_error;
  try {
    return default_parse_frontmatter(content);
  } catch (const LoadError& e) {
    if (e.code() != NONPORTABLE_FRONTMATTER_CODE) throw;
    // Copied because the caught object does not outlive the handler, while the re-parse below
    // needs it for its fallback error and the relaxation record.
    strict_error = e;
  }
  FrontmatterParseResult result = lenient_parse_frontmatter_unchecked(content, &*strict_error);
  result.frontmatter.relaxation =
      FrontmatterRelaxation{strict_error->code(), strict_error->line(), strict_error->column()};
  return result;
}

// ------------------------------------------------- after a parse

bool has_duplicate_frontmatter(std::string_view instructions, const LoadLimits& limits) {
  // Drop the leading lines of spaces and tabs, each ended by LF or CR LF.
  std::string_view candidate = instructions;
  for (;;) {
    std::size_t pos = 0;
    while (pos < candidate.size() && (candidate[pos] == ' ' || candidate[pos] == '\t')) ++pos;
    if (pos < candidate.size() && candidate[pos] == '\r') ++pos;
    // Stops at the end of the text or at a line with other content, without consuming that line's
    // blanks. An indented "---" therefore fails the delimiter test below.
    if (pos >= candidate.size() || candidate[pos] != '\n') break;
    candidate.remove_prefix(pos + 1);
  }
  if (!candidate.starts_with(DELIMITER)) return false;
  auto split = split_frontmatter(candidate);
  if (!split) return false;
  try {
    // Reports a refusal by throwing, so it must stay inside the try and ahead of the load, which
    // composes the block.
    reject_unbounded_frontmatter_structure(candidate, limits, nullptr);
    LenientSkillLoader loader;
    yaml::Value value = loader.load(split->region);
    // Prose between two "---" lines loads as text and an empty "{}" has no entries, so neither
    // counts as a second frontmatter.
    return value.kind() == yaml::ValueKind::MAPPING && !value.mapping().empty();
  } catch (const LoadError&) {
  } catch (const NonPortableFrontmatterError&) {
  } catch (const yaml::Error&) {
  } catch (const yaml::NestingError&) {
  } catch (const std::invalid_argument&) {
  }
  return false;
}

std::size_t count_compatibility_lines(std::string_view region) {
  std::size_t count = 0;
  for (std::string_view line : split_lines(region, true)) {
    // Looser than match_compatibility_line, as no blank is required after the colon. A
    // "compatibility:x" line thus raises the count and blocks the recovery of another line.
    if (line.starts_with(COMPATIBILITY_KEY)) ++count;
  }
  return count;
}

std::optional<std::string> recover_compatibility_scalar(std::string_view content, const LoadError& error) {
  if (error.code() != MALFORMED_YAML_CODE || !caused_by_mapping_values(error)) return std::nullopt;
  if (!error.line() || !error.column()) return std::nullopt;
  // The error carries only positions, so `content` must be the same text whose parse produced it.
  auto split = split_frontmatter(content);
  if (!split) return std::nullopt;
  const std::vector<std::string_view> lines = split_lines(split->region, true);
  // Region line 0 is SKILL.md line 2 (one-based).
  const long long index = *error.line() - 2;
  if (index < 0 || index >= static_cast<long long>(lines.size())) return std::nullopt;
  if (count_compatibility_lines(split->region) != 1) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(index);
  auto match = match_compatibility_line(lines[at]);
  if (!match) return std::nullopt;
  // Turns the one-based column into a position inside the value. In "compatibility: Needs: git"
  // the second colon is at column 21 and the key part is 15 long, giving 21 - 1 - 15 = 5. An error
  // inside the key gives a negative number, which recoverable_value refuses.
  const long long offset = *error.column() - 1 - static_cast<long long>(code_point_length(match->key));
  if (!recoverable_value(match->value, offset)) return std::nullopt;
  // Only one line is rewritten, so an indented continuation would be left behind after the closing
  // quote.
  if (continues_on_later_line(lines, at)) return std::nullopt;

  std::string region;
  // An estimate: two quotes plus some room for escapes. The string still grows if more is needed.
  region.reserve(split->region.size() + 2 + match->value.size() / 4);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != at) {
      region += lines[i];
      continue;
    }
    region += match->key;
    // A JSON string reads as a double-quoted YAML scalar, so the inner ": " no longer looks like a
    // mapping: the line becomes compatibility: "Needs: git".
    region += py_json_quote(match->value, false);
    region += match->terminator;
  }
  // Valid only because the region is a view into `content`; a region held in a buffer of its own
  // would make this pointer difference meaningless.
  const std::size_t region_start = static_cast<std::size_t>(split->region.data() - content.data());
  std::string out;
  out.reserve(content.size() + region.size() - split->region.size());
  out += content.substr(0, region_start);
  out += region;
  // Copies the closing delimiter and the body unchanged.
  out += content.substr(region_start + split->region.size());
  return out;
}

}  // namespace quor_skill::loader::detail
