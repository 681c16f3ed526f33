// Test and benchmark helper: builds yaml::Values from a composed document
// the way PyYAML's base constructor would (every scalar its text), without
// checks. Aliases share one value; a recursive node becomes a cycle.
#pragma once

#include <vector>

#include "quor_skill/yaml/compose.hpp"
#include "quor_skill/yaml/value.hpp"

namespace quor_skill::yaml::testing {

inline Value plain_construct(const ComposedDocument& doc) {
  if (!doc.root()) return Value();
  std::vector<Value> built;
  built.reserve(doc.size());
  for (const Node& n : doc.nodes()) {
    switch (n.kind) {
      case NodeKind::scalar: built.push_back(Value::str(n.value)); break;
      case NodeKind::sequence: built.push_back(Value::new_list()); break;
      case NodeKind::mapping: built.push_back(Value::new_mapping()); break;
    }
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Node& n = doc.nodes()[i];
    if (n.kind == NodeKind::sequence) {
      for (NodeId item : n.items) built[i].list().push_back(built[item]);
    } else if (n.kind == NodeKind::mapping) {
      for (auto [k, v] : n.pairs) built[i].mapping().insert_or_assign(built[k], built[v]);
    }
  }
  return built[*doc.root()];
}

}  // namespace quor_skill::yaml::testing
