// quor_skill/yaml/compose.hpp
//
// Composes the one document of a YAML text into a node arena, as PyYAML's
// composer does, without recursion. Nodes are numbered; an alias refers to
// its anchor's node (the same id, never copied), so a "billion laughs" text
// costs memory in proportion to its length and a recursive structure (an
// alias inside its own anchored collection) is a cycle of ids.
//
//   ComposedDocument doc = compose("a: [x, y]");
//   const Node& root = doc.node(*doc.root());   // a mapping
//   const Node& key = doc.node(root.pairs[0].first);
//   key.value;        // "a"
//   key.start_mark;   // {0, 0, 0}
//
// Failures: ReaderError, ScannerError, ParserError (libyaml's texts);
// ComposerError with PyYAML's texts ("expected a single document in the
// stream" / "but found another document", "found undefined alias 'x'",
// "found duplicate anchor 'x'; first occurrence" / "second occurrence");
// NestingError when collections nest deeper than `max_depth`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_skill/yaml/error.hpp"
#include "quor_skill/yaml/stream.hpp"

namespace quor_skill::yaml {

inline constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";
inline constexpr std::string_view SEQ_TAG = "tag:yaml.org,2002:seq";
inline constexpr std::string_view MAP_TAG = "tag:yaml.org,2002:map";

// A collection that opens at a depth greater than this fails with
// NestingError (the root collection has depth 0), unless the caller chooses
// another bound.
inline constexpr std::size_t DEFAULT_MAX_NESTING = 1000;

using NodeId = std::uint32_t;

enum class NodeKind { SCALAR, SEQUENCE, MAPPING };

struct Node {
  NodeKind kind = NodeKind::SCALAR;
  // The event's tag, or the resolver's when the event had none or "!".
  std::string tag;
  std::string value;                             // scalar text
  std::vector<NodeId> items;                     // sequence items, in order
  std::vector<std::pair<NodeId, NodeId>> pairs;  // mapping (key, value), as written
  Mark start_mark;
  Mark end_mark;
  bool flow_style = false;                  // collections
  ScalarStyle style = ScalarStyle::ANY;     // scalars
  bool plain_implicit = false;              // scalars: as the event reported
  bool quoted_implicit = false;
  std::optional<std::string> anchor;        // the anchor written on the node
};

// Chooses the tag of a node whose event carried none (or "!"), like PyYAML's
// `resolve(kind, value, implicit)`. For collections `value` is empty and
// `plain_implicit` is the start event's implicit flag.
using Resolver =
    std::function<std::string(NodeKind kind, std::string_view value, bool plain_implicit, bool quoted_implicit)>;

// PyYAML's BaseResolver: no implicit typing; str, seq and map tags.
std::string base_resolve(NodeKind kind, std::string_view value, bool plain_implicit, bool quoted_implicit);

struct ComposeOptions {
  std::size_t max_depth = DEFAULT_MAX_NESTING;
  Resolver resolver;  // empty: base_resolve
};

// The composed document: every node of the text, numbered in the order their
// events arrived. root() is none for a text without a document (empty or
// comments only).
class ComposedDocument {
 public:
  std::optional<NodeId> root() const noexcept { return root_; }
  const Node& node(NodeId id) const { return nodes_.at(id); }
  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  std::size_t size() const noexcept { return nodes_.size(); }

 private:
  friend ComposedDocument compose(std::string_view text, const ComposeOptions& options);
  std::vector<Node> nodes_;
  std::optional<NodeId> root_;
};

// PyYAML's get_single_node over libyaml's events.
ComposedDocument compose(std::string_view text, const ComposeOptions& options = {});

}  // namespace quor_skill::yaml
