// Records shared by the stages of one local load.
#pragma once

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

}  // namespace quor_skill::loader::detail
