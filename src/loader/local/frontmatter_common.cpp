/*
 * Cuts the YAML block out of a document, bounds its structure before parsing, and copies the
 * parsed tree into JSON under the same limits. The guard counts parser events without building
 * values, so it sees an alias as one node; the later copy expands aliases and therefore charges
 * its own budget again. Both use explicit stacks instead of recursion, so nested input cannot
 * exhaust the call stack. The position helpers between them move YAML error locations from the
 * region to the file and then to the one-based numbers shown to users.
 */
#include "loader/local/frontmatter_common.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "loader/local/cancel.hpp"
#include "quor_skill/metadata/skill_metadata.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "quor_skill/yaml/stream.hpp"
#include "metadata/skill_metadata_internal.hpp"

namespace quor_skill::loader::detail {

namespace {

constexpr std::string_view DELIMITER = "---";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";  // U+FEFF
constexpr const char* NODE_LIMIT = "Frontmatter expands beyond node limit (";
constexpr const char* DEPTH_LIMIT = "Frontmatter exceeds depth limit (";
constexpr const char* RECURSIVE_ALIAS = "Frontmatter contains a recursive YAML alias";
constexpr const char* KEYS_MUST_BE_STRINGS = "Frontmatter mapping keys must be strings";
constexpr const char* NON_FINITE = "Frontmatter contains a non-finite number";
constexpr const char* NOT_JSON_COMPATIBLE = "Frontmatter value is not JSON-compatible: ";
constexpr const char* AT_LINE = " at line ";
constexpr const char* COLUMN = ", column ";
constexpr const char* NOT_A_MAPPING = "LocatedFrontmatter needs a mapping";
// The walk polls cancellation once per this many events.
constexpr std::size_t CANCEL_POLL_EVENTS = 1000;

// Leaves line and column empty, because the budget and kind checks that use it have no position to
// report.
LoadError invalid_document(std::string message) {
  return LoadError(std::move(message), {.code = INVALID_DOCUMENT_CODE, .line = std::nullopt, .column = std::nullopt});
}

// Removes one mark at most; a second one stays in the text and keeps it from starting with the
// delimiter.
std::string_view drop_byte_order_mark(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// At line start `pos`: "---", spaces/tabs, an optional CR, then an LF or the
// end of the text. Returns the end of the frame (after that LF), or npos.
std::size_t closing_line_end(std::string_view text, std::size_t pos) {
  // Longer runs are refused further down: for "----" the fourth hyphen is neither a blank nor a
  // line break, so the result is npos.
  if (text.substr(pos, DELIMITER.size()) != DELIMITER) return std::string_view::npos;
  pos = skip_blanks(text, pos + DELIMITER.size());
  if (pos < text.size() && text[pos] == '\r') ++pos;
  // Must come before the LF test, which would otherwise read past the end when the closing line
  // has no line break.
  if (pos == text.size()) return pos;
  if (text[pos] == '\n') return pos + 1;
  return std::string_view::npos;
}

// Shared by the event guard and the copy, so both report the limit in the same words.
void throw_node_limit(const LoadLimits& limits) {
  throw invalid_document(NODE_LIMIT + std::to_string(limits.max_frontmatter_nodes) + ")");
}

}  // namespace

// ---------------------------------------------------------------- framing

std::optional<FrontmatterSplit> split_frontmatter(std::string_view content) {
  if (!content.starts_with(DELIMITER)) return std::nullopt;
  std::size_t pos = skip_blanks(content, DELIMITER.size());
  if (pos < content.size() && content[pos] == '\r') ++pos;
  // An opening line that ends the text frames nothing, since a region can start only after an LF.
  if (pos >= content.size() || content[pos] != '\n') return std::nullopt;
  // For "---\na: 1\n---\nbody" the region starts at 4 and the closing line at 9 and ends at 13,
  // giving the region "a: 1\n" and the remainder "body". If the closing line follows at once, the
  // region is present but empty, which differs from no region.
  const std::size_t region_start = pos + 1;
  // The first line start at or after the region's start that closes.
  for (std::size_t line = region_start; line <= content.size();) {
    std::size_t end = closing_line_end(content, line);
    if (end != std::string_view::npos) {
      return FrontmatterSplit{content.substr(region_start, line - region_start), content.substr(end)};
    }
    std::size_t lf = content.find('\n', line);
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> frontmatter_region(std::string_view content) {
  // The view is narrowed but still points into the caller's text, so the text must outlive the
  // returned region.
  content = drop_byte_order_mark(content);
  if (!content.starts_with(DELIMITER)) return std::nullopt;
  auto split = split_frontmatter(content);
  if (!split) return std::nullopt;
  return split->region;
}

std::optional<std::string_view> lantern_frontmatter_region(std::string_view content) {
  return metadata::skill_metadata::detail::frontmatter_region(content);
}

// -------------------------------------------------------------- positions

SourceLocation frontmatter_source_location(std::optional<long long> line, std::optional<long long> column) {
  SourceLocation out;
  if (line) out.line = *line + 1;
  out.column = column;
  return out;
}

SourceLocation one_based(std::optional<long long> line, std::optional<long long> column) {
  SourceLocation out;
  if (line) out.line = *line + 1;
  if (column) out.column = *column + 1;
  return out;
}

LoadError frontmatter_load_error(const std::string& message, const std::string& code, SourceLocation file_position) {
  SourceLocation display = one_based(file_position.line, file_position.column);
  std::string text = message;
  // A line known without its column stays out of the text but is still stored in the error's
  // fields.
  if (display.line && display.column) {
    text += AT_LINE + std::to_string(*display.line) + COLUMN + std::to_string(*display.column);
  }
  return LoadError(std::move(text), {.code = code, .line = display.line, .column = display.column});
}

SourceLocation yaml_error_location(const yaml::Error& error, std::string_view region) {
  // Marked errors are tried first because their mark already holds a line and column; the count
  // below is needed just for reader errors, which give a single offset.
  if (auto* marked = dynamic_cast<const yaml::YamlError*>(&error)) {
    if (marked->problem_mark()) {
      return frontmatter_source_location(static_cast<long long>(marked->problem_mark()->line),
                                         static_cast<long long>(marked->problem_mark()->column));
    }
    return frontmatter_source_location(std::nullopt, std::nullopt);
  }
  auto* reader = dynamic_cast<const yaml::ReaderError*>(&error);
  if (reader == nullptr) return frontmatter_source_location(std::nullopt, std::nullopt);
  // Count YAML line breaks among the first `position` code points.
  long long line = 0;
  long long line_start = 0;
  long long index = 0;
  const long long position = static_cast<long long>(reader->position());
  std::size_t pos = 0;
  // Two cursors advance together: `index` in code points, to compare with the error's position,
  // and `pos` in bytes, to read the UTF-8 text. For "a\r\nbc" and position 4, the break ends at
  // index 3, so the region line is 1 and the column 4 - 3 = 1.
  while (index < position && pos < region.size()) {
    char32_t cp = next_code_point(region, pos);
    ++index;
    if (cp == U'\r') {
      // The index test keeps the LF from being consumed when the error sits exactly on it; the CR
      // before it then counts as the break.
      if (index < position && pos < region.size() && region[pos] == '\n') {
        ++pos;
        ++index;
      }
    } else if (!(cp == U'\n' || cp == U'\x85' || cp == U'\u2028' || cp == U'\u2029')) {
      continue;
    }
    ++line;
    // The next line starts after the break, so the column is measured from here.
    line_start = index;
  }
  return frontmatter_source_location(line, position - line_start);
}

std::string yaml_error_detail(const yaml::Error& error) {
  if (auto* marked = dynamic_cast<const yaml::YamlError*>(&error)) {
    // An empty problem text is treated like a missing one, so the message does not end up without
    // a reason.
    if (marked->problem() && !marked->problem()->empty()) return *marked->problem();
  }
  return error.what();
}

// ------------------------------------------------------------------ types

NonPortableFrontmatterError::NonPortableFrontmatterError(std::string message, std::optional<yaml::Mark> mark)
    : message_(std::move(message)) {
  // Without a mark both parts stay empty, so line and column are either both known or both
  // unknown.
  if (mark) {
    line_ = static_cast<long long>(mark->line);
    column_ = static_cast<long long>(mark->column);
  }
}

LocatedFrontmatter::LocatedFrontmatter(const yaml::Value& values, FieldLocations locations)
    : field_locations(std::move(locations)), values_(yaml::Value::new_mapping()) {
  // The type has to be checked before mapping() is used below. By then values_ already holds a
  // fresh mapping, so the copy adds entries to its own container and not to the caller's.
  if (values.kind() != yaml::ValueKind::MAPPING) throw std::invalid_argument(NOT_A_MAPPING);
  auto& copy = values_.mapping();
  for (const auto& [k, v] : values.mapping().entries()) copy.append(k, v);
}

// ---------------------------------------------------------- budget guard

void check_frontmatter_event_depth(long long depth, const LoadLimits& limits) {
  // `depth` counts the collections already open, so the outermost one has depth 0 and a limit of 0
  // still admits it.
  if (depth > limits.max_frontmatter_depth) {
    throw invalid_document(DEPTH_LIMIT + std::to_string(limits.max_frontmatter_depth) + ")");
  }
}

// Keeps one frame per open collection to tell keys from values. For "a: [1]" the mapping, the list
// and the scalar 1 make three nodes; the key "a" just flips the mapping to its value position, and
// the end of the list flips it back.
void walk_frontmatter_events(std::string_view region, const LoadLimits& limits, const std::stop_token* cancel) {
  struct Frame {
    bool mapping;
    bool key_position;
  };
  std::vector<Frame> frames;
  long long nodes = 0;
  yaml::EventParser events(region);
  for (std::size_t index = 0;; ++index) {
    // Index 0 satisfies the test as well, so a load cancelled beforehand stops before the first
    // event is parsed.
    if (index % CANCEL_POLL_EVENTS == 0) check_cancelled(cancel);
    yaml::Event ev = events.next();
    bool start = false;
    switch (ev.kind) {
      case yaml::EventKind::STREAM_END: return;
      case yaml::EventKind::STREAM_START:
      case yaml::EventKind::DOCUMENT_START:
      // Here `continue` moves the outer for loop on to the next event, so stream and document
      // markers are neither counted nor treated as keys or values.
      case yaml::EventKind::DOCUMENT_END: continue;
      case yaml::EventKind::SEQUENCE_END:
      case yaml::EventKind::MAPPING_END:
        frames.pop_back();
        // The collection that just closed was a key or a value of its parent, so the parent's turn
        // changes now and not at the start event.
        if (!frames.empty() && frames.back().mapping) frames.back().key_position = !frames.back().key_position;
        continue;
      case yaml::EventKind::SEQUENCE_START:
      case yaml::EventKind::MAPPING_START: start = true; break;
      case yaml::EventKind::SCALAR:
      case yaml::EventKind::ALIAS: break;
    }
    // Must be worked out before the push below, since it asks about the position in the parent and
    // not in the new collection.
    const bool expecting_key = !frames.empty() && frames.back().mapping && frames.back().key_position;
    // The short circuit keeps keys out of the count. A collection used as a key is not counted
    // itself, but its depth is still checked and the values inside it are counted.
    if (!expecting_key && ++nodes > limits.max_frontmatter_nodes) throw_node_limit(limits);
    if (start) {
      check_frontmatter_event_depth(static_cast<long long>(frames.size()), limits);
      // The key flag matters just for mappings, which begin with a key; for a sequence it is
      // ignored.
      frames.push_back(Frame{ev.kind == yaml::EventKind::MAPPING_START, true});
    } else if (!frames.empty() && frames.back().mapping) {
      frames.back().key_position = !frames.back().key_position;
    }
  }
}

std::vector<std::string_view> frontmatter_guard_regions(std::string_view content) {
  std::vector<std::string_view> regions;
  if (auto anchored = frontmatter_region(content)) regions.push_back(*anchored);
  if (auto lantern = lantern_frontmatter_region(content)) {
    // Equal text would give the same events, so walking it twice would gain nothing. The empty
    // test comes first because front() needs an element.
    if (regions.empty() || *lantern != regions.front()) regions.push_back(*lantern);
  }
  return regions;
}

void reject_unbounded_frontmatter_structure(std::string_view content, const LoadLimits& limits,
                                            const std::stop_token* cancel) {
  for (std::string_view region : frontmatter_guard_regions(content)) {
    try {
      // Each region gets a node count of its own, so the limit applies per region and not to their
      // sum.
      walk_frontmatter_events(region, limits, cancel);
    } catch (const yaml::Error&) {
      // Grammar errors are the parser's to report, with a location.
    }
  }
}

// ---------------------------------------------------------- normalisation

void check_frontmatter_budget(FrontmatterState& state, const LoadLimits& limits, long long depth) {
  // Cancellation is polled for each node here, unlike in the event walk.
  check_cancelled(state.cancel);
  state.nodes += 1;
  // A count equal to the limit passes: with a limit of 3 the fourth node throws. As the counter
  // lives in `state`, calls that share a state also share the budget.
  if (state.nodes > limits.max_frontmatter_nodes) throw_node_limit(limits);
  if (depth > limits.max_frontmatter_depth) {
    throw invalid_document(DEPTH_LIMIT + std::to_string(limits.max_frontmatter_depth) + ")");
  }
}

const void* enter_frontmatter_container(const yaml::Value& value, FrontmatterState& state) {
  const void* id = value.identity();
  // insert() reports whether the identity was new; finding it already present means that the
  // container lies inside itself, and copying it would never end.
  if (!state.active_containers.insert(id).second) throw invalid_document(RECURSIVE_ALIAS);
  return id;
}

namespace {

// One container whose copy is under way.
struct CopyFrame {
  const yaml::Value* source;
  Json out;
  std::size_t next = 0;
  long long depth;
  const void* id;
  std::string pending_key;  // a mapping's key whose value is being copied
};

// Copies a leaf into `leaf`, or opens a frame for a container (returns true).
bool visit(const yaml::Value& value, long long depth, const LoadLimits& limits, FrontmatterState& state,
           std::vector<CopyFrame>& frames, Json& leaf) {
  // The node is charged before its kind is looked at, so refused values and empty containers use
  // up budget too.
  check_frontmatter_budget(state, limits, depth);
  switch (value.kind()) {
    case yaml::ValueKind::NONE: leaf = nullptr; return false;
    case yaml::ValueKind::BOOLEAN: leaf = value.as_bool(); return false;
    case yaml::ValueKind::INTEGER: leaf = value.as_int(); return false;
    case yaml::ValueKind::STR: leaf = value.as_str(); return false;
    case yaml::ValueKind::FLOATING:
      // JSON has no notation for NaN or the infinities, so they are refused here instead of
      // failing or changing when written out.
      if (!std::isfinite(value.as_float())) throw invalid_document(NON_FINITE);
      leaf = value.as_float();
      return false;
    case yaml::ValueKind::LIST:
    case yaml::ValueKind::MAPPING: {
      const void* id = enter_frontmatter_container(value, state);
      // This may reallocate the stack, so references to frames that a caller took before visit()
      // are invalid once it returns true.
      frames.push_back(CopyFrame{&value,
                                 value.kind() == yaml::ValueKind::LIST ? Json::array() : Json::object(), 0, depth,
                                 id, {}});
      return true;
    }
    default:
      // Integers beyond 64 bits are refused too: JSON values here never wrap.
      throw invalid_document(NOT_JSON_COMPATIBLE + std::string(value.python_type_name()));
  }
}

// Appends a member without the ordered map's linear key search: the string
// keys of a source mapping are distinct (yaml::Mapping keeps them so).
void add_member(Json& object, std::string key, Json value) {
  Json::object_t::Container& members = object.get_ref<Json::object_t&>();
  members.emplace_back(std::move(key), std::move(value));
}

// Hands a finished container to the one that holds it. For a mapping, the key has waited in
// pending_key since the child was opened.
void deliver(CopyFrame& parent, Json child) {
  if (parent.out.is_array()) {
    parent.out.push_back(std::move(child));
  } else {
    add_member(parent.out, std::move(parent.pending_key), std::move(child));
  }
}

}  // namespace

Json normalize_frontmatter_value(const yaml::Value& value, const LoadLimits& limits, FrontmatterState& state,
                                 long long depth) {
  std::vector<CopyFrame> frames;
  Json leaf;
  try {
    // A scalar root needs no frame and is returned directly; past this point the stack holds at
    // least one frame.
    if (!visit(value, depth, limits, state, frames, leaf)) return leaf;
    for (;;) {
      CopyFrame& top = frames.back();
      // Refers to the parsed tree and not to the frame, so it stays valid when the stack grows.
      const yaml::Value& src = *top.source;
      const long long child_depth = top.depth + 1;
      bool opened = false;
      if (src.kind() == yaml::ValueKind::LIST) {
        const auto& items = src.list();
        if (top.next < items.size()) {
          // The position is advanced before the visit, because `top` may no longer be valid
          // afterwards and the loop must resume at the next member.
          const yaml::Value& item = items[top.next++];
          opened = visit(item, child_depth, limits, state, frames, leaf);
          // No frame was pushed when `opened` is false, so back() is still the list that owns this
          // item. An opened child is delivered later, when its own frame completes.
          if (!opened) frames.back().out.push_back(std::move(leaf));
          continue;
        }
      } else {
        const auto& entries = src.mapping().entries();
        if (top.next < entries.size()) {
          const auto& [key, item] = entries[top.next++];
          if (!key.is_str()) throw invalid_document(KEYS_MUST_BE_STRINGS);
          // Stored in the frame before the visit, since a nested container may need many rounds of
          // the loop before its value is ready.
          top.pending_key = key.as_str();
          opened = visit(item, child_depth, limits, state, frames, leaf);
          if (!opened) {
            CopyFrame& self = frames.back();
            add_member(self.out, std::move(self.pending_key), std::move(leaf));
          }
          continue;
        }
      }
      // The container is complete.
      state.active_containers.erase(top.id);
      // The result is moved out first because pop_back destroys the frame that `top` refers to.
      Json done = std::move(top.out);
      frames.pop_back();
      if (frames.empty()) return done;
      deliver(frames.back(), std::move(done));
    }
  } catch (...) {
    // Containers still on the stack are unmarked, so a state used again after a failure does not
    // report false recursion.
    for (const auto& f : frames) state.active_containers.erase(f.id);
    throw;
  }
}

Json normalize_frontmatter(const yaml::Value& frontmatter, const LoadLimits& limits, const std::stop_token* cancel) {
  FrontmatterState state;
  state.cancel = cancel;
  // The root counts as a node at depth 0 and its members are at depth 1. Scalars are held to the
  // depth limit here too, whereas the event walk tests just collections.
  return normalize_frontmatter_value(frontmatter, limits, state, 0);
}

Json normalize_frontmatter(const LocatedFrontmatter& frontmatter, const LoadLimits& limits,
                           const std::stop_token* cancel) {
  // Copies the mapping alone; field locations and the relaxation do not enter the JSON.
  return normalize_frontmatter(frontmatter.mapping_value(), limits, cancel);
}

}  // namespace quor_skill::loader::detail
