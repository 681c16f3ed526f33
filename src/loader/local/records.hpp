// Records shared by the stages of one local load.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor_skill::loader::detail {

// One tolerated portability violation: the skill ref, a stable code
// ("nonportable_frontmatter" or "nonportable_identity"), a fixed detail label
// and the one-based line and column in SKILL.md when known. It never holds
// frontmatter text. A load collects them in order and logs them only after it
// has passed every check.
struct Relaxation {
  std::string ref;
  std::string code;
  std::string detail;
  std::optional<long long> line;
  std::optional<long long> column;

  bool operator==(const Relaxation&) const = default;
};

using RelaxationSink = std::vector<Relaxation>;

// Zero-based position in SKILL.md of a top-level frontmatter key.
struct FieldLocation {
  long long line = 0;
  long long column = 0;
  bool operator==(const FieldLocation&) const = default;
};

// Each top-level frontmatter key -> its zero-based position in SKILL.md.
using FieldLocations = std::map<std::string, FieldLocation, std::less<>>;

}  // namespace quor_skill::loader::detail
