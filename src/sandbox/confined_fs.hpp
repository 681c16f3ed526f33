// src/sandbox/confined_fs.hpp
//
// Host-side file work inside a sandbox's root, relative to the root's held
// directory descriptor: a write that never leaves the root and never follows
// a link, and the removal of a whole tree that never follows a link either.
// Both are blocking; the sandboxes run them on worker threads.
//
//   std::uint64_t n = write_below(root_fd, "src/a.txt", data, true, 1 << 20, HostUser{65534, 65534});
//   remove_tree(parent_fd, "sandbox-3f2b9c0d1e4a");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/process.hpp"

namespace quor_skill::sandbox::detail {

// Writes `data` to `relative_path` below the directory `root_fd`, making
// missing parent directories. Refuses with std::invalid_argument an absolute
// path, an empty, "." or ".." component, a NUL byte, and data longer than
// `max_bytes`; refuses with OsError a link at any component (ELOOP), a path
// that would resolve outside the root (EXDEV), a FIFO or anything else that
// is not a regular file, and an existing file when `overwrite` is false
// (EEXIST, the old content kept). With an `owner`, every directory it makes
// and the file it writes are handed to that user (the writer must be root).
// Returns the number of bytes written.
std::uint64_t write_below(int root_fd, std::string_view relative_path, std::string_view data, bool overwrite,
                          std::uint64_t max_bytes, const std::optional<HostUser>& owner = std::nullopt);

// Removes the directory `name` in `parent_fd` with everything below it in
// one depth-first walk: each directory is read once and its entries are
// unlinked relative to its descriptor, never following a link (a link is
// removed, its target untouched). One directory descriptor is open at a
// time, whatever the depth. A directory whose permissions were taken away is
// made accessible first. Throws OsError on the first failure.
void remove_tree(int parent_fd, const std::string& name);

}  // namespace quor_skill::sandbox::detail
