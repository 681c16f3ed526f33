// Verdicts of the capability checks remembered across runs. A registry
// descriptor and a model-visible schema are checked against the Draft
// 2020-12 meta-schema and their digest at admission; those checks dominate a
// run's start and give the same answer for the same content every time, so
// the runs of a process share their verdicts.
//
// A verdict is kept under its check's kind, the capability id it was asked
// for and an exact encoding of the very value checked (every node's kind
// and content, members in their order), and is found only for a value
// identical to that one (as `json_identical` has it): any change to a
// descriptor, even one that keeps it equal as JSON (another member order,
// 1.0 for 1), is checked anew. The encoding is kept rather than the value,
// as one contiguous string is compared far faster than a tree is walked.
// The memory is bounded in entries and in bytes, dropping the least
// recently used verdicts first, and thread-safe: runs on any threads share
// one (`shared_verdicts`).
//
//   VerdictMemory& memory = shared_verdicts();
//   std::optional<bool> known = memory.find(VerdictKind::DESCRIPTOR, capability_id, descriptor);
//   if (!known) memory.remember(VerdictKind::DESCRIPTOR, capability_id, descriptor,
//                               descriptor_valid(descriptor, capability_id));
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quor_skill/support/json.hpp"

namespace quor_skill::executor::engine {

enum class VerdictKind : char { DESCRIPTOR = 'd', ADVERTISED_SCHEMA = 's' };

class VerdictMemory {
 public:
  // Keeps at most `max_entries` verdicts whose keys (kind, id and encoded
  // value) hold at most `max_bytes` bytes in all; a longer key is not kept.
  VerdictMemory(std::size_t max_entries, std::size_t max_bytes);

  VerdictMemory(const VerdictMemory&) = delete;
  VerdictMemory& operator=(const VerdictMemory&) = delete;

  // The verdict kept for a value identical to `value` under `kind` and
  // `capability_id`, now the most recently used (a value holding a NaN is
  // identical to nothing: never kept, never found). Encodes the value
  // without recursion, so it may be given any value, however deep.
  std::optional<bool> find(VerdictKind kind, std::string_view capability_id, const Json& value);

  // Keeps `valid` for `value` under `kind` and `capability_id`, dropping the
  // least recently used verdicts beyond the bounds.
  void remember(VerdictKind kind, std::string_view capability_id, const Json& value, bool valid);

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    bool valid;
  };

  void drop(std::list<Entry>::iterator entry);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of the entries' keys
  std::size_t bytes_ = 0;
};

// The memory every run of the process shares: 4096 verdicts, 32 MiB.
VerdictMemory& shared_verdicts();

}  // namespace quor_skill::executor::engine
