// The resource walk of one local load: every entry below the skill
// directory, reached only through descriptors anchored at the held skill
// descriptor and never through a link, becomes a resource entry (regular
// files: read once, sized, hashed, classified and summarised), an omitted
// link, nothing, or the load's one failure.
//
// Limits: `max_resource_scan_entries` listed entries, `max_resource_count`
// files, `max_total_resources_bytes` in all (tested with the status size
// before a file is opened) and `max_resource_bytes` per file (by its one
// read). Directories named ".git", ".hg", ".svn", ".venv", "__pycache__" or
// "node_modules" are counted but never entered.
//
// The walk holds a bounded number of descriptors whatever the shape of the
// tree, and the opens it makes grow with the directories, not with their
// depth: a met subdirectory is opened at once (so that a failure is reported
// where it was met) and its descriptor kept for its listing while fewer than
// MAX_HELD_DIRECTORY_DESCRIPTORS are held, else closed and opened again from
// its parent when it is listed; parents stay open while subdirectories of
// theirs wait, the shallowest closed first when the bound is reached. Past
// the bound, a pending directory whose descriptor was closed is read through
// one opened anew by its name, without following a link, from its parent;
// a closed parent is reached by climbing ".." from the directory listed
// last, taken only with the parent's device and inode, else opened again
// from its nearest held ancestor down. Each directory is listed once: its
// entries are inspected and read through its own descriptor, so a file
// costs one open, one status, its reads and one close.
//
//   ScanResult found = scan_resources(limits, skill_fd, cancel, fs);
//   found.resources;  // sorted by path; found.omitted likewise
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "loader/local/bounded_read.hpp"
#include "loader/local/fs_backend.hpp"
#include "quor_skill/loader/contracts.hpp"

namespace quor_skill::loader::detail {

// The most directory descriptors the walk keeps open between listings.
inline constexpr std::size_t MAX_HELD_DIRECTORY_DESCRIPTORS = 32;

// Running budget of one scan, used to fail before reading excess files.
struct ResourceScanState {
  long long count = 0;            // regular files accepted so far
  long long total_bytes = 0;      // the sum of their sizes
  long long scanned_entries = 0;  // directory entries listed so far
  std::vector<OmittedResource> omitted{};

  bool operator==(const ResourceScanState&) const = default;
};

// Anchored descriptor and cancellation context for one resource scan; the
// descriptor is borrowed, never closed.
struct ResourceScanContext {
  LoadLimits limits;
  int skill_fd = -1;
  ResourceScanState& state;
  const std::stop_token* cancel = nullptr;
  const FileSystemBackend& fs = default_backend();
};

// Bounded read context for one anchored resource entry.
struct ResourceEntryContext {
  LoadLimits limits;
  int skill_fd = -1;
  RelativeParts relative_parts;
  long long remaining_bytes = 0;  // what is left of the total byte budget
  const std::stop_token* cancel = nullptr;
  const FileSystemBackend& fs = default_backend();
  // `skill_fd` is the entry's own directory: only the last part is opened.
  bool from_parent = false;
};

struct ScanResult {
  std::vector<ResourceEntry> resources;  // sorted by path
  std::vector<OmittedResource> omitted;  // sorted by path
};

// Walks, processes and sorts. Every LoadError that leaves it carries the
// raise site "resource" unless it is a cancellation; an OS error of the
// walk (the duplicate of `skill_fd` it lists included) is "Cannot scan
// resource directory: <OS error>", "resolution_error". After any failure
// every descriptor of the scan has been closed.
ScanResult scan_resources(const LoadLimits& limits, int skill_fd, const std::stop_token* cancel = nullptr,
                          const FileSystemBackend& fs = default_backend());

// Called once per yielded entry, in walk order; a directory is yielded (on
// POSIX hosts) before it is opened, and is opened only if the call returns.
using ResourceVisitor = std::function<void(const RelativeParts&)>;

// Where the walk listed an entry: the descriptor of the directory being
// listed (held open for the call, the caller's to use, never to close) and
// the listing's type hint.
struct ListedEntry {
  int directory_fd = -1;
  EntryType type = EntryType::UNKNOWN;
};
using ListedEntryVisitor = std::function<void(const RelativeParts&, const ListedEntry&)>;

// The walk alone: lists the skill directory, then the subdirectory met last
// in it, and so on (a stack), counting every listed entry against
// `max_resource_scan_entries` ("Resource scan exceeds entry limit (N)",
// "oversize") and polling cancellation before each listing and each entry.
// Errors of the walk itself are stamped "resource"; errors of `visit` pass
// through unchanged. On the NT branch directories are not yielded.
void walk_resource_paths(const LoadLimits& limits, ResourceScanState& state, int skill_fd,
                         const std::stop_token* cancel, const FileSystemBackend& fs, const ResourceVisitor& visit);

// The same walk, handing each entry with where it was listed.
void walk_resource_entries(const LoadLimits& limits, ResourceScanState& state, int skill_fd,
                           const std::stop_token* cancel, const FileSystemBackend& fs,
                           const ListedEntryVisitor& visit);

// One listed entry: the top-level SKILL.md, a directory and an excluded-name
// link give nothing; another link is recorded in `state.omitted`; a path
// component breaking the portable contract is "Resource path contains
// invalid component: <path>", "path_traversal"; a failed no-follow status
// "Cannot safely inspect resource <path>: <OS error>", "resolution_error";
// another non-regular entry "Resource is not a regular file: <path>",
// "invalid_file_type"; then the count ("Resource count exceeds limit (N)")
// and total ("Total resource bytes exceed limit (N,NNN)") budgets, both
// "oversize"; else the entry read by build_entry. Budgets are read, not
// updated. With `listed` (POSIX hosts), the entry is reached from the
// directory it was listed in instead of from the skill directory: a file
// the listing calls regular is opened there, its descriptor's status taken
// and, within the budgets, read through that same descriptor; a listed
// directory needs no status; and only the last name is held to the path
// contract, since every directory above it was an entry of the same walk
// that passed. Outcomes and failures are those above.
std::optional<ResourceEntry> process_single_item(const RelativeParts& relative_parts, ResourceScanContext& context,
                                                 const ListedEntry* listed = nullptr);

// Reads the file once under min(max_resource_bytes, remaining_bytes) with
// the description "resource <path>" and takes size, SHA-256, kind and
// summary from those bytes.
ResourceEntry build_entry(const ResourceEntryContext& context);

// The portable path contract, component by component: not "." or "..", no
// backslash, none of < > : " | ? * %, no trailing "." or space, no reserved
// Windows device name, no control character, and valid UTF-8.
bool is_valid_relative_path(const RelativeParts& parts);

// "script", "asset" or "reference" by the lower-cased suffix of `name` (the
// text from its last "." when that dot is neither first nor last).
std::string_view classify_resource(std::string_view name);

// `parts` joined with "/" (records) or with the host's separator (messages).
std::string posix_relative_path(const RelativeParts& parts);
std::string native_relative_path(const RelativeParts& parts, const FileSystemBackend& fs = default_backend());

}  // namespace quor_skill::loader::detail
