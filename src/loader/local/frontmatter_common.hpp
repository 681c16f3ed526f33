// The share of SKILL.md frontmatter reading that every parser path uses:
// framing the block, carrying YAML positions back to the file, the
// structural guard that bounds a region before anything is constructed, and
// normalisation of a constructed tree into JSON values under the same
// budgets.
//
// Three coordinate systems meet here, each converted exactly once:
//   region position  zero-based inside the YAML region (yaml::Mark);
//   file position    zero-based in SKILL.md: region line + 1, same column;
//   display position one-based; the only kind users see (LoadError line and
//                    column, relaxations, warnings).
//
//   auto split = split_frontmatter(text);          // region + remainder, or none
//   reject_unbounded_frontmatter_structure(text, limits, &stop);  // before parsing
//   Json fm = normalize_frontmatter(parsed.mapping_value(), limits, &stop);
//
// Every failure is a LoadError with code "invalid_document" (budgets,
// recursion, kinds) or "cancelled"; none carries a line or a column. Nothing
// here recurses on input structure.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "loader/local/records.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/yaml/error.hpp"
#include "quor_skill/yaml/value.hpp"

namespace quor_skill::loader::detail {

inline constexpr const char* INVALID_DOCUMENT_CODE = "invalid_document";

// ---------------------------------------------------------------- framing

struct FrontmatterSplit {
  std::string_view region;     // the YAML region, with its last line break
  std::string_view remainder;  // after the closing line and its LF, unstripped
};

// Frames the first block with the anchored rule: the text begins with "---"
// plus spaces/tabs, an optional CR and an LF; the block ends at the first
// later line (at the start of a line) of "---", spaces/tabs, at most one CR,
// then an LF or the end of the text. No byte-order mark is dropped. None when
// the text is not framed; never fails. Views point into `content`.
std::optional<FrontmatterSplit> split_frontmatter(std::string_view content);

// The anchored region after dropping one leading U+FEFF; none when unframed.
std::optional<std::string_view> frontmatter_region(std::string_view content);

// The region the Lantern-format parser hands to YAML: after one leading
// U+FEFF is dropped, the text must begin with "---"; the region runs from
// right after those three hyphens to the first LF that is followed by "---"
// and white space (Unicode) holding an LF, that LF excluded. None otherwise.
std::optional<std::string_view> lantern_frontmatter_region(std::string_view content);

// -------------------------------------------------------------- positions

// A (line, column) pair whose parts are each known or not, independently.
struct SourceLocation {
  std::optional<long long> line;
  std::optional<long long> column;
  bool operator==(const SourceLocation&) const = default;
};

// Region position -> file position: the line plus one, the column unchanged.
SourceLocation frontmatter_source_location(std::optional<long long> line, std::optional<long long> column);

// Zero-based -> one-based, each part independently.
SourceLocation one_based(std::optional<long long> line, std::optional<long long> column);

// A LoadError at a file position: its line and column are the one-based
// values; the message gets " at line L, column C" only when both are known.
// Returned, not raised.
LoadError frontmatter_load_error(const std::string& message, const std::string& code, SourceLocation file_position);

// The file position of a YAML error raised while reading `region`: the
// problem mark's line and column; for a reader error (no mark, a code-point
// position) the line is the number of YAML line breaks (CR LF once, LF, CR,
// U+0085, U+2028, U+2029) before that position and the column the distance
// from the last one; otherwise none and none.
SourceLocation yaml_error_location(const yaml::Error& error, std::string_view region);

// The text a frontmatter message shows for a YAML error: its problem text
// when it has a non-empty one, else its whole text (reader errors).
std::string yaml_error_detail(const yaml::Error& error);

// ------------------------------------------------------------------ types

// A valid YAML construct excluded by the strict portable profile. Carries a
// region position (not yet converted); never leaves the local loader.
class NonPortableFrontmatterError : public std::exception {
 public:
  explicit NonPortableFrontmatterError(std::string message, std::optional<yaml::Mark> mark = std::nullopt);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::optional<long long>& line() const noexcept { return line_; }
  const std::optional<long long>& column() const noexcept { return column_; }

 private:
  std::string message_;
  std::optional<long long> line_;
  std::optional<long long> column_;
};


// Why a frontmatter was accepted only leniently: the strict error's code and
// display position. Holds no message and no frontmatter text.
struct FrontmatterRelaxation {
  std::string code;
  std::optional<long long> line;
  std::optional<long long> column;
  bool operator==(const FrontmatterRelaxation&) const = default;
};

// Parsed frontmatter: a mapping (string keys -> constructed values) with the
// file positions of its top-level keys and, after a lenient parse, its
// relaxation. A parser that has no positions (the Lantern one) returns it
// with empty field_locations, which every reader treats as "none".
class LocatedFrontmatter {
 public:
  // A shallow copy of the mapping `values` (entries in order, the values
  // shared); throws std::invalid_argument when `values` is not a mapping.
  LocatedFrontmatter(const yaml::Value& values, FieldLocations field_locations = {});

  // The mapping as a value (kind mapping), for normalisation and lookups.
  const yaml::Value& mapping_value() const noexcept { return values_; }
  yaml::Mapping& mapping() const { return values_.mapping(); }

  FieldLocations field_locations;
  std::optional<FrontmatterRelaxation> relaxation;

 private:
  yaml::Value values_;
};

// ---------------------------------------------------------- budget guard

// Fails with "Frontmatter exceeds depth limit (<max_frontmatter_depth>)" when
// `depth` is greater than the limit; a depth equal to it passes.
void check_frontmatter_event_depth(long long depth, const LoadLimits& limits);

// Streams the events of one region (no tags resolved, no tree built) and
// fails at the first breach: one node per scalar, alias and collection start
// outside a mapping's key position (aliases are not expanded); "Frontmatter
// expands beyond node limit (<max>)" as soon as the count passes the limit,
// tested before the depth of that event; every collection start's depth (the
// number of collections already open) through check_frontmatter_event_depth.
// Polls `cancel` before event 0 and every 1000th event. YAML errors
// (yaml::Error) pass out unchanged.
void walk_frontmatter_events(std::string_view region, const LoadLimits& limits, const std::stop_token* cancel);

// The regions the guard walks, in order: the anchored region, then the
// Lantern region unless it is absent or equal text.
std::vector<std::string_view> frontmatter_guard_regions(std::string_view content);

// The structural guard: walks the anchored region, then the Lantern region
// when it exists and differs, so that whichever parser runs later constructs
// only a bounded region. A YAML error of one walk is dropped and the next
// region walked; a LoadError (budget, depth, cancellation) leaves at once. A
// text without a block yields no region and nothing is parsed.
void reject_unbounded_frontmatter_structure(std::string_view content, const LoadLimits& limits,
                                            const std::stop_token* cancel = nullptr);

// ---------------------------------------------------------- normalisation

// The state of one normalisation: nodes consumed, the identities of the
// containers on the path being copied, and the load's cancellation.
struct FrontmatterState {
  long long nodes = 0;
  std::unordered_set<const void*> active_containers;
  const std::stop_token* cancel = nullptr;
};

// Consumes one node, in order: polls cancellation; counts the node; fails
// with the node-limit message when the count passes max_frontmatter_nodes,
// then with the depth-limit message when `depth` passes max_frontmatter_depth.
void check_frontmatter_budget(FrontmatterState& state, const LoadLimits& limits, long long depth);

// Marks a container active and returns its identity; fails with "Frontmatter
// contains a recursive YAML alias" when it is active already.
const void* enter_frontmatter_container(const yaml::Value& value, FrontmatterState& state);

// Copies one value at `depth` into JSON: None, str, bool and int unchanged; a
// finite float unchanged, else "Frontmatter contains a non-finite number";
// lists and mappings copied afresh (members at depth + 1; a mapping key that
// is not a str fails with "Frontmatter mapping keys must be strings" before
// its value is visited); anything else "Frontmatter value is not
// JSON-compatible: " + its Python type name (an int beyond 64 bits is "int").
// Every value, each alias copy included, consumes one node first. Containers
// leave `active_containers` on every exit, failure included.
Json normalize_frontmatter_value(const yaml::Value& value, const LoadLimits& limits, FrontmatterState& state,
                                 long long depth);

// The whole copy: a fresh state holding `cancel`, the root at depth 0. The
// result shares nothing with the parsed tree.
Json normalize_frontmatter(const yaml::Value& frontmatter, const LoadLimits& limits,
                           const std::stop_token* cancel = nullptr);
Json normalize_frontmatter(const LocatedFrontmatter& frontmatter, const LoadLimits& limits,
                           const std::stop_token* cancel = nullptr);

}  // namespace quor_skill::loader::detail
