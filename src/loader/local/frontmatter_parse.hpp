// The Loader's own SKILL.md frontmatter parsers: the strict parse of the
// portable profile, the lenient parse that relaxes it, the test for a second
// frontmatter block in the instructions and the one-line recovery of an
// unquoted `compatibility:` value.
//
// The strict profile admits block-style mappings and sequences of text
// leaves, unique text keys, sibling mappings indented alike, and no aliases,
// anchors or tags. The lenient parse tries the strict profile first; only a
// "nonportable_frontmatter" rejection leads to one permissive re-parse, whose
// result records the rejection's code and display position as its
// relaxation. Every scalar stays text in both; nothing is typed implicitly.
//
//   FrontmatterParseResult parsed = lenient_parse_frontmatter(skill_md_text);
//   parsed.frontmatter.field_locations;  // top-level key -> zero-based file position
//   parsed.frontmatter.relaxation;       // set only when the strict profile refused
//   parsed.instructions;                 // the body, stripped
//
// Failures are LoadError with code "invalid_document", "nonportable_frontmatter"
// or "malformed_yaml" and, where known, the one-based line and column (the
// message then ends with " at line L, column C"). A "malformed_yaml" error
// carries the YAML library's error as its cause. Each parse keeps its state in
// objects of its own, so concurrent parses share nothing.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader/local/frontmatter_common.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/yaml/compose.hpp"
#include "quor_skill/yaml/error.hpp"
#include "quor_skill/yaml/value.hpp"

namespace quor_skill::loader::detail {

inline constexpr const char* NONPORTABLE_FRONTMATTER_CODE = "nonportable_frontmatter";
inline constexpr const char* MALFORMED_YAML_CODE = "malformed_yaml";

// What the Loader's parsers return: the located frontmatter mapping and the
// instructions (the text after the closing delimiter line, stripped of
// whitespace at both ends).
struct FrontmatterParseResult {
  LocatedFrontmatter frontmatter;
  std::string instructions;
};

// Key text -> the start mark (region position) of its key node.
using KeyMarks = std::map<std::string, yaml::Mark, std::less<>>;

// ------------------------------------------------------------ the parsers

// The strict parse of a whole SKILL.md text. In order: the text must begin
// with "---" ("SKILL.md must start with YAML frontmatter (---)"; a leading
// U+FEFF is not dropped) and frame a block ("SKILL.md frontmatter is not
// properly closed with ---"), both "invalid_document" without a position;
// then a grammar pass over the region's events, the token check and the
// strict construction. Nesting deeper than the composer's bound is
// "Frontmatter nesting is too deep to construct" ("invalid_document"); a
// profile violation is "Nonportable Skill frontmatter: " + its message at the
// construct ("nonportable_frontmatter"); any other YAML error is "Malformed
// YAML in Skill frontmatter: " + its problem text (its whole text when it has
// none), located at the error; a root that is not a mapping (no document
// included) is "Nonportable Skill frontmatter: the top level must be a YAML
// mapping" at the root's start, without a position when there is no document.
FrontmatterParseResult default_parse_frontmatter(std::string_view content);

// The lenient parse: the strict parse's result when it succeeds (relaxation
// none); its error unchanged unless the code is "nonportable_frontmatter";
// otherwise the result of lenient_parse_frontmatter_unchecked (whose errors
// pass unchanged), with relaxation = (strict code, strict line, strict column).
FrontmatterParseResult lenient_parse_frontmatter(std::string_view content);

// The permissive re-parse. Same opening check, framing failures, instructions
// and result shape as the strict parse, but no grammar pass and no token
// check: flow style, uneven indentation, tags (ignored) and anchors with
// aliases (an alias shares its anchor's value) are accepted; keys that are
// not text and repeated keys stay "nonportable_frontmatter", located at the
// key. An alias of a node inside itself is "Frontmatter is not representable:
// found unconstructable recursive node" ("invalid_document", no position); an
// alias of an undefined anchor is "malformed_yaml" at the alias. A root that
// is not a mapping rethrows `*strict_error` when given, else fails with "SKILL.md
// frontmatter must be a YAML mapping" ("invalid_document"). Field locations
// come from the composed root's key nodes.
FrontmatterParseResult lenient_parse_frontmatter_unchecked(std::string_view content,
                                                           const LoadError* strict_error = nullptr);

// ------------------------------------------------- strict profile pieces

// Scans the region's tokens in text order and throws
// NonPortableFrontmatterError "YAML <alias|anchor|tag> syntax is outside the
// strict portable profile; use explicit scalar values" at the first alias,
// anchor or tag token's start. Scanner errors (yaml::Error) propagate.
void reject_nonportable_yaml_tokens(std::string_view region);

// For a mapping node: each key that is a scalar node -> its start mark (a
// repeated key keeps the later mark). Empty for any other node.
KeyMarks top_level_key_marks(const yaml::ComposedDocument& document, yaml::NodeId node);

// Among the direct values of a mapping node that are mappings, the first
// fixes the column; returns the start mark of the first later one that starts
// in another column, or none.
std::optional<yaml::Mark> inconsistent_nested_mapping_mark(const yaml::ComposedDocument& document,
                                                           yaml::NodeId node);

// One strict load: composes the region and constructs it under the profile,
// depth-first in document order. Per mapping: flow style, then the
// indentation of its nested mapping values, then pair by pair the key (built,
// tested for text, then for repetition) and its value. Throws
// NonPortableFrontmatterError at the first violation, yaml::Error for the
// composer's failures and yaml::NestingError past its bound.
class StrictSkillLoader {
 public:
  // The root value; none when the region holds no document.
  yaml::Value load(std::string_view region);

  // Written before any construction, so they hold also after a failure.
  const std::optional<yaml::Mark>& document_start_mark() const noexcept { return document_start_mark_; }
  const KeyMarks& top_level_key_marks() const noexcept { return top_level_key_marks_; }

 private:
  std::optional<yaml::Mark> document_start_mark_;
  KeyMarks top_level_key_marks_;
};

// One lenient load: mappings (whatever their tag) must have unique text keys;
// sequences become lists and scalars their text, tags unread. Construction is
// memoised per node, so an alias yields the very value built for its anchor;
// an alias met while its anchor is still being built throws
// yaml::ConstructorError "found unconstructable recursive node".
class LenientSkillLoader {
 public:
  yaml::Value load(std::string_view region);

  const yaml::ComposedDocument& document() const noexcept { return document_; }
  // The root node of the constructed document; none before a load or when
  // the region held no document.
  std::optional<yaml::NodeId> composed_root() const noexcept { return composed_root_; }

 private:
  yaml::ComposedDocument document_;
  std::optional<yaml::NodeId> composed_root_;
};

// ------------------------------------------------- after a parse

// True only when `instructions`, after its leading lines of spaces and tabs
// (LF or CR LF ended), begins with a block that frames, passes the structural
// guard under `limits` (no cancellation) and loads leniently to a mapping with
// at least one entry. Every failure of those steps (a LoadError, a YAML error,
// a non-portable construct, nesting too deep, an invalid value) answers false.
bool has_duplicate_frontmatter(std::string_view instructions, const LoadLimits& limits);

// The compatibility-scalar test: how many lines of `region` (split at line
// boundaries) begin, at their first character, with "compatibility:".
std::size_t count_compatibility_lines(std::string_view region);

// The text with the one unquoted top-level `compatibility:` value behind a
// failed parse rewritten as a JSON string (non-ASCII kept), or none. Eligible
// only when `error` is "malformed_yaml" caused by the YAML problem "mapping
// values are not allowed in this context" (libyaml's wording of PyYAML's
// "mapping values are not allowed here") with a known line and column; the
// first block frames; the line lies in the block and is its only line that
// begins with "compatibility:"; the value is printable, begins with a letter
// or a numeric character, holds no white space followed by "#", has the
// reported ": " inside it and does not continue on an indented later line.
// Every other character of the text stays as it was. Raises nothing.
std::optional<std::string> recover_compatibility_scalar(std::string_view content, const LoadError& error);

}  // namespace quor_skill::loader::detail
