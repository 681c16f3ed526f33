// Test and benchmark helpers. plain_construct builds yaml::Values from a composed document
// the way PyYAML's base constructor would (every scalar its text), without
// checks. Aliases share one value; a recursive node becomes a cycle.
#pragma once

#include <string>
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
      case NodeKind::SCALAR: built.push_back(Value::str(n.value)); break;
      case NodeKind::SEQUENCE: built.push_back(Value::new_list()); break;
      case NodeKind::MAPPING: built.push_back(Value::new_mapping()); break;
    }
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Node& n = doc.nodes()[i];
    if (n.kind == NodeKind::SEQUENCE) {
      for (NodeId item : n.items) built[i].list().push_back(built[item]);
    } else if (n.kind == NodeKind::MAPPING) {
      for (auto [k, v] : n.pairs) built[i].mapping().insert_or_assign(built[k], built[v]);
    }
  }
  return built[*doc.root()];
}

// Ten anchored lists, each holding nine aliases of the one before: about a
// billion "lol" once expanded, under 600 bytes of text.
inline std::string billion_laughs_region() {
  std::string region = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    std::string n = std::to_string(i);
    std::string prev = std::to_string(i - 1);
    region.append("a").append(n).append(": &a").append(n).append(" [");
    for (int j = 0; j < 9; ++j) region.append(j ? ", *a" : "*a").append(prev);
    region.append("]\n");
  }
  return region;
}

}  // namespace quor_skill::yaml::testing
