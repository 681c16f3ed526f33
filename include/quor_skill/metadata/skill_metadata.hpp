// quor_skill/metadata/skill_metadata.hpp
//
// The Lantern skill format's frontmatter parser and platform matcher. Lantern
// skills are read more permissively than the Loader's portable profile: a
// leading byte-order mark is tolerated, the block closes at the first later
// line of "---" followed by white space up to a line feed, YAML is loaded
// with the full safe schema (PyYAML's SafeLoader: YAML 1.1 booleans, base 2,
// 8, 16 and 60 integers, floats with .inf and .nan, timestamps, merge keys,
// sets, ordered maps, binary), a YAML failure falls back to reading
// "key: value" lines, and parsing never fails. A skill may list the systems
// it runs on in a top-level `platforms` field.
//
//   auto [frontmatter, body] = parse_frontmatter(text);   // never throws on text
//   if (!skill_matches_platform(frontmatter)) skip();     // "platforms" admits us?
//   yaml::Value v = yaml_load("when: 2001-12-14");         // {"when": date}
//
// Hosts reach these through quor_skill/metadata.hpp (quor_skill::metadata).
//
// Constructed trees may hold reference cycles (an alias inside its own
// anchored collection); release such a tree with yaml::release_graph.
// Nothing here keeps state between calls; every function may run on several
// threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quor_skill/support/json.hpp"
#include "quor_skill/yaml/value.hpp"

namespace quor_skill::metadata::skill_metadata {

// What parse_frontmatter returns.
struct ParsedFrontmatter {
  // Always a mapping (yaml::ValueKind::MAPPING): exactly the mapping the safe
  // loader built, or the str -> str entries of the line fallback, or empty.
  yaml::Value frontmatter = yaml::Value::new_mapping();
  // The text after the closing line (blank lines right after it dropped, the
  // first body line's indentation kept); the whole text when unframed.
  std::string body;
};

// Loads one YAML text with the safe schema and returns what PyYAML's
// safe_load would construct (None for a text without a document). Values
// JSON cannot hold keep their Python kind (date, datetime, bytes, set, tuple
// inside ordered maps). Throws what PyYAML would raise, in C++ form:
// yaml::ReaderError, ScannerError, ParserError, ComposerError and
// ConstructorError (with PyYAML's texts for the composer and constructors);
// yaml::NestingError for nesting beyond the composer's bound; a
// std::invalid_argument (Python's ValueError) for a malformed int, float or
// date ("invalid literal for int() with base 2: ''", "month must be in
// 1..12"); quor_skill::LookupError (KeyError, IndexError) for an explicit
// !!bool that is no boolean word, or an explicit !!int or !!float of empty
// text.
yaml::Value yaml_load(std::string_view content);

// Splits a SKILL.md text (UTF-8) into its frontmatter mapping and its body.
// One leading U+FEFF is dropped first. A text that does not begin with "---",
// or has no later line feed + "---" + white space holding a line feed,
// yields an empty mapping and the whole text. Otherwise the text from right
// after the opening hyphens up to that line feed is loaded with yaml_load: a
// mapping becomes the frontmatter, any other document leaves it empty; when
// the load throws any std::exception, each line of the block holding ":"
// gives one entry: its stripped part before the first ":" maps to its
// stripped rest (a later line replaces an earlier key). Never throws for
// any text; bytes that are not UTF-8 make YAML fail, and the line fallback
// reads them as U+FFFD.
ParsedFrontmatter parse_frontmatter(std::string_view content);

// Whether a `platforms` value admits the running platform. A false value
// (None, false, 0, empty text, list or mapping) admits every platform. A
// value that is not a list stands for a list of itself. An entry admits when
// its text, lower-cased (full Unicode mapping) and stripped, then mapped
// "macos" -> "darwin", "windows" -> "win32", "linux" -> "linux" (any other
// name stands for itself), is a prefix of the running platform identifier
// ("linux" on Linux builds), or, inside Termux (TERMUX_VERSION non-empty, or
// PREFIX containing "com.termux/files/usr", read at each call), is "linux",
// "termux" or "android". Entries that are not text never match.
bool skill_matches_platform_list(const yaml::Value& platforms);
bool skill_matches_platform_list(const Json& platforms);

// skill_matches_platform_list of the mapping's "platforms" entry (None when
// absent). The loader passes its normalised frontmatter (Json); the parsed
// mapping of parse_frontmatter is accepted as well. Throws
// quor_skill::TypeError when `frontmatter` is not a mapping.
bool skill_matches_platform(const yaml::Value& frontmatter);
bool skill_matches_platform(const Json& frontmatter);

}  // namespace quor_skill::metadata::skill_metadata
