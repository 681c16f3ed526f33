// Confined directory access: the source root and the skill directory are
// opened one component at a time, each relative to the descriptor of its
// parent and without following links, and the skill directory's entry in the
// root must be a real directory whose name equals the ref under NFKC.
//
// Descriptors are held for the whole load, so later steps work relative to
// the directories that were opened whatever happens to their paths. After a
// failure nothing opened here stays open.
//
//   ResolvedSkillDir dir = resolve_skill_dir("/srv/skills", "my-skill");
//   require_exact_directory_identity(dir.root_fd.get(), "my-skill", limits, cancel);
//   // ... read relative to dir.skill_fd; both close when `dir` goes away
//   // (skill descriptor first, then the root's).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "loader/local/fs_backend.hpp"
#include "support/unique_fd.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail {

// Opens the absolute directory `path` from its root ("/" on POSIX), each
// component relative to the previous one with the confined directory flags,
// closing each parent once its child is open. Throws the OsError of the
// failing open or close unconverted (a link anywhere fails: on Linux as
// ENOTDIR), or the "unsupported_platform" LoadError.
UniqueFd open_directory_path(std::string_view path, const FileSystemBackend& fs = default_backend());

// Opens the directory entry `name` of `parent_fd` without following a link;
// `parent_fd` stays the caller's. Throws OsError unconverted, or the
// "unsupported_platform" LoadError.
UniqueFd open_child_directory(int parent_fd, std::string_view name, const FileSystemBackend& fs = default_backend());

// `root` joined with `name` by one separator ("/" and "x" give "/x").
std::string join_path(std::string_view root, std::string_view name, const FileSystemBackend& fs = default_backend());

// Classifies a failed directory open of `path` as an untagged LoadError:
// not found -> "missing_file" "Skill directory not found: " + path; not a
// directory -> "not_a_directory" "Skill path is not a directory: " + path;
// any other -> "symlink_escape" "Cannot safely open Skill directory: " + the
// OS error's text.
LoadError directory_open_error(std::string_view path, const OsError& error);

// The same classification for the skill path (root joined with ref).
LoadError skill_directory_open_error(std::string_view root, std::string_view ref, const OsError& error,
                                     const FileSystemBackend& fs = default_backend());

struct ResolvedSkillDir {
  std::string skill_path;
  UniqueFd root_fd;   // declared first: destroyed after skill_fd
  UniqueFd skill_fd;
};

// Opens the root `root` and the skill directory `ref` (exactly as passed)
// below it, and checks that the skill descriptor is a directory. Failures are
// LoadErrors tagged "source_root" while the root is not open, else
// "skill_directory"; OS errors are classified by skill_directory_open_error
// (the message names the skill path even when the root failed) and kept as
// the cause; a skill descriptor that is not a directory is "not_a_directory"
// "Skill path is not a regular directory: " + skill path. On failure both
// descriptors are closed, the skill's first.
ResolvedSkillDir resolve_skill_dir(std::string_view root, std::string_view ref,
                                   const FileSystemBackend& fs = default_backend());

// A lazy listing of the directory `directory_fd` as (name, is_directory)
// entries, in the system's order, from the first entry on every call; the
// descriptor stays open and the caller's. OS errors reach the consumer
// unconverted.
DirectoryListing directory_entries(int directory_fd, const FileSystemBackend& fs = default_backend());

// The POSIX listing behind directory_entries on POSIX hosts: a rewound
// duplicate of `directory_fd` read with readdir; a link is never a
// directory; "." and ".." are skipped.
DirectoryListing iter_posix_directory_entries(int directory_fd);

// Consumes `entries` and requires one that is a directory whose stored name
// equals `ref` under NFKC (letter case kept). Checks cancellation before the
// listing and before each entry, and counts every entry (the scan does not
// stop at a match). Throws the cancellation LoadError (untagged); "oversize"
// "Skill root scan exceeds entry limit (N)" at "skill_root_scan" on entry
// N+1; "resolution_error" "Cannot enumerate Skill root: " + OS error text at
// "skill_root_scan" (cause: the OsError); "invalid_ref" "Skill directory
// entry must match (NFKC) " + quoted ref at "skill_entry". The listing is
// released on every exit.
void require_exact_directory_entry(DirectoryListing& entries, std::string_view ref, const std::stop_token* cancel,
                                   long long max_entries);

// require_exact_directory_entry over a fresh listing of `root_fd`, bounded by
// `limits.max_skill_root_scan_entries`. Neither closes nor moves `root_fd`.
void require_exact_directory_identity(int root_fd, std::string_view ref, const LoadLimits& limits,
                                      const std::stop_token* cancel,
                                      const FileSystemBackend& fs = default_backend());

}  // namespace quor_skill::loader::detail
