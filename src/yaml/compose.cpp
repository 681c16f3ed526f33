/*
 * Builds one YAML document from parser events as a flat array of nodes that refer to each other by
 * index. `compose` keeps the open collections on an explicit stack instead of recursing; each new
 * or aliased node is attached to the innermost one, or becomes the root if none is open. Tags are
 * settled while nodes are created, and anchors are remembered so that aliases can reuse a node's
 * index. A second document in the stream is an error.
 */
#include "quor_skill/yaml/compose.hpp"

#include <unordered_map>

#include "support/text.hpp"

namespace quor_skill::yaml {

namespace {

constexpr const char* SINGLE_DOCUMENT = "expected a single document in the stream";
constexpr const char* ANOTHER_DOCUMENT = "but found another document";
constexpr const char* UNDEFINED_ALIAS = "found undefined alias ";
constexpr const char* DUPLICATE_ANCHOR = "found duplicate anchor ";
constexpr const char* FIRST_OCCURRENCE = "; first occurrence";
constexpr const char* SECOND_OCCURRENCE = "second occurrence";
constexpr const char* TOO_DEEP = "YAML collections nest too deeply to compose";

// One open collection; a mapping remembers the key that waits for its value.
struct Frame {
  NodeId id;
  std::optional<NodeId> pending_key;
};

}  // namespace

// Looks only at the kind, so a plain scalar such as 12 is tagged as a string. Finer typing has to
// come from the resolver in the options.
std::string base_resolve(NodeKind kind, std::string_view, bool, bool) {
  switch (kind) {
    case NodeKind::SCALAR: return std::string(STR_TAG);
    case NodeKind::SEQUENCE: return std::string(SEQ_TAG);
    case NodeKind::MAPPING: return std::string(MAP_TAG);
  }
  return std::string(STR_TAG);
}

ComposedDocument compose(std::string_view text, const ComposeOptions& options) {
  ComposedDocument doc;
  auto& nodes = doc.nodes_;
  EventParser events(text);
  events.next();  // stream start
  Event ev = events.next();
  // An empty stream is no error: the document comes back without a root, which callers must check
  // for.
  if (ev.kind == EventKind::STREAM_END) return doc;

  // ev is the document start; compose its root node.
  std::unordered_map<std::string, NodeId> anchors;
  std::vector<Frame> stack;

  auto resolve = [&](NodeKind kind, const Event& e) {
    // An explicit tag wins over the resolver, except a lone "!", which is treated like no tag.
    if (e.tag && *e.tag != "!") return *e.tag;
    if (options.resolver) return options.resolver(kind, e.value, e.plain_implicit, e.quoted_implicit);
    return base_resolve(kind, e.value, e.plain_implicit, e.quoted_implicit);
  };
  auto attach = [&](NodeId child) {
    if (stack.empty()) {
      doc.root_ = child;
      return;
    }
    Frame& top = stack.back();
    // This reference holds only while `nodes` doesn't grow, so nothing here may add a node.
    Node& parent = nodes[top.id];
    if (parent.kind == NodeKind::SEQUENCE) {
      parent.items.push_back(child);
    } else if (!top.pending_key) {
      // In a mapping, keys and values arrive in turn. For "a: b" the first call parks the index of
      // a, and the second stores the pair and clears the slot for the next key.
      top.pending_key = child;
    } else {
      parent.pairs.emplace_back(*top.pending_key, child);
      top.pending_key.reset();
    }
  };
  auto new_node = [&](NodeKind kind, Event& e) -> NodeId {
    if (e.anchor) {
      auto it = anchors.find(*e.anchor);
      if (it != anchors.end()) {
        throw ComposerError(DUPLICATE_ANCHOR + quoted(*e.anchor) + FIRST_OCCURRENCE, nodes[it->second].start_mark,
                            SECOND_OCCURRENCE, e.start_mark);
      }
    }
    Node n;
    n.kind = kind;
    // Must run before the value is moved out of the event below, since the resolver reads it.
    n.tag = resolve(kind, e);
    n.start_mark = e.start_mark;
    n.end_mark = e.end_mark;
    n.flow_style = e.flow_style;
    n.style = e.style;
    n.plain_implicit = e.plain_implicit;
    n.quoted_implicit = e.quoted_implicit;
    n.value = std::move(e.value);
    n.anchor = e.anchor;
    // The index before the append is the node's ID. IDs stay valid when the vector reallocates,
    // which pointers would not.
    auto id = static_cast<NodeId>(nodes.size());
    nodes.push_back(std::move(n));
    // Registered before the children are composed, so in "&x [*x]" the alias finds its own
    // sequence and the result contains a cycle. Code that walks the nodes must expect this.
    if (e.anchor) anchors.emplace(*e.anchor, id);
    return id;
  };

  // The body runs at least once: a scalar root leaves the stack empty and ends the loop, while a
  // collection root keeps it going until its end event.
  do {
    ev = events.next();
    switch (ev.kind) {
      case EventKind::ALIAS: {
        auto it = anchors.find(ev.anchor.value_or(""));
        if (it == anchors.end()) {
          throw ComposerError(std::nullopt, std::nullopt, UNDEFINED_ALIAS + quoted(ev.anchor.value_or("")),
                              ev.start_mark);
        }
        // The alias adds the existing index and makes no copy, so one node can have several
        // parents.
        attach(it->second);
        break;
      }
      case EventKind::SCALAR: attach(new_node(NodeKind::SCALAR, ev)); break;
      case EventKind::SEQUENCE_START:
      case EventKind::MAPPING_START: {
        // The size is taken before the push: with `max_depth` 2, three nested collections are
        // accepted and the fourth throws.
        if (stack.size() > options.max_depth) throw NestingError(TOO_DEEP);
        NodeId id = new_node(ev.kind == EventKind::SEQUENCE_START ? NodeKind::SEQUENCE : NodeKind::MAPPING, ev);
        // Attaching must precede the push, or the collection would become its own child.
        attach(id);
        stack.push_back(Frame{id, std::nullopt});
        break;
      }
      case EventKind::SEQUENCE_END:
      case EventKind::MAPPING_END:
        // The node was created with the end of its opening event; only now is its true end known.
        nodes[stack.back().id].end_mark = ev.end_mark;
        stack.pop_back();
        break;
      default:
        // The parser guarantees a node between document start and end.
        break;
    }
  } while (!stack.empty());

  events.next();  // document end
  ev = events.next();
  if (ev.kind != EventKind::STREAM_END) {
    // The loop above has always attached a root by now, so the dereference holds.
    throw ComposerError(SINGLE_DOCUMENT, nodes[*doc.root_].start_mark, ANOTHER_DOCUMENT, ev.start_mark);
  }
  return doc;
}

}  // namespace quor_skill::yaml
