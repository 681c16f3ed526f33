// Descriptor-level file access of one local load: opening a file named by
// relative components below a held directory without following a link at
// any step, reading it under a byte limit with cooperative cancellation, the
// no-follow status of an entry, and the proof that a held directory still
// stands at its published path.
//
// Every descriptor opened here is close-on-exec and closed before the call
// returns (except the one `open_relative_file` hands to its caller); the
// caller's directory descriptor is never closed, moved or consumed. All
// failures of a read are LoadErrors with a stable code and no raise site: the
// caller stamps the site.
//
//   std::string data = read_bounded(skill_fd, {"SKILL.md"}, limits.max_skill_md_bytes,
//                                   "SKILL.md", cancel, fs);
//   verify_skill_identity(root_path, root_fd, skill_dir, skill_fd, fs);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "loader/local/fs_backend.hpp"
#include "support/unique_fd.hpp"

namespace quor_skill::loader::detail {

// Entry names from a held directory down to one entry, never empty. Joined
// with "/" it is the path under which a resource is reported.
using RelativeParts = std::vector<std::string>;

// The bytes of one bounded read. Reads land straight in its storage, which
// is never cleared or copied first: each byte is written once, by the read.
class FileBytes {
 public:
  FileBytes() = default;

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Grows the storage to hold `capacity` bytes (never shrinks it). Throws
  // std::bad_alloc.
  void reserve(std::size_t capacity);
  // Where the next bytes go, and how many of them arrived.
  char* tail() noexcept { return data_.get() + size_; }
  void commit(std::size_t count) noexcept { size_ += count; }

 private:
  struct Free {
    void operator()(char* bytes) const noexcept;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Opens the file `parts` below `directory_fd`: every component but the last
// as a directory (no-follow), the last read-only, no-follow and non-blocking,
// each relative to its parent; works from a duplicate of `directory_fd` and
// closes every intermediate descriptor. On POSIX hosts a character or block
// device as last component is refused before it is opened, with LoadError
// "<description> must be a regular file", code "invalid_file_type". Throws
// std::invalid_argument "relative file path cannot be empty" for no parts,
// OsError of a failed open unconverted, or the "unsupported_platform"
// LoadError of the directory flags.
UniqueFd open_relative_file(int directory_fd, const RelativeParts& parts, std::string_view description,
                            const FileSystemBackend& fs = default_backend());

// Reads the whole file `parts` below `directory_fd`, at most `limit` bytes.
// Failures, all LoadErrors without line, column or site:
//   the file or a directory on the way is missing -> "<description> not found",
//     "missing_file" (cause: the OsError);
//   any other open failure (a link anywhere, permission, no descriptor left)
//     -> "Cannot safely open <description>: <OS error>", "invalid_file_type";
//   not a regular file -> "<description> must be a regular file",
//     "invalid_file_type";
//   status, read or close fails -> "Cannot safely read <description>: <OS
//     error>", "resolution_error";
//   cancellation, polled before each chunk of at most 65536 bytes;
//   longer than `limit` -> "<description> exceeds size limit (<limit> bytes):
//     <limit + 1> bytes", "oversize", numbers grouped with ",". At most
//     limit + 1 bytes are read; a negative limit reads nothing and fails as
//     oversize with 0 bytes.
// Memory follows the bytes that arrive, not the limit or the status size: at
// first a few chunks at most, then growing as the file delivers more.
FileBytes read_bounded(int directory_fd, const RelativeParts& parts, long long limit, std::string_view description,
                         const std::stop_token* cancel = nullptr, const FileSystemBackend& fs = default_backend());

// Reads the open regular file `file` (whose status the caller has taken and
// found regular) at most `limit` bytes, with the failures of read_bounded
// after its open: cancellation before each chunk, "Cannot safely read
// <description>: <OS error>" and the oversize error. `size_hint` (the
// status size, or -1) sizes the first storage (a few chunks at most), and a
// short read that reaches it ends the read without a last, empty read.
// Closes `file` on every path.
FileBytes read_open_file(UniqueFd file, long long limit, std::string_view description, std::int64_t size_hint,
                           const std::stop_token* cancel = nullptr, const FileSystemBackend& fs = default_backend());

// The status of the entry `parts` below `directory_fd` itself, never of a
// link's target: on POSIX hosts a no-follow status of the last component
// relative to its parent (intermediate directories opened without following
// links, one at a time); on the NT branch the entry is opened as a file and
// its descriptor's status taken. No descriptor stays open. Throws OsError,
// or the "unsupported_platform" LoadError.
FileStatus stat_relative_nofollow(int directory_fd, const RelativeParts& parts,
                                  const FileSystemBackend& fs = default_backend());

// True for a status whose type is a symbolic link; on the NT branch also for
// an entry with the reparse-point attribute.
bool is_link_status(const FileStatus& status) noexcept;

// Proves that `path` still names the directory held by `descriptor`: the
// descriptor's status and the path's no-follow status must both succeed, the
// path must be a directory and the (device, inode) pairs equal. Otherwise
// throws LoadError "<label> changed during load", code "resolution_error",
// untagged, with the OsError as cause when a status failed.
void verify_directory_identity(std::string_view path, int descriptor, std::string_view label,
                               const FileSystemBackend& fs = default_backend());

// The root first ("Skill root directory"), then the skill directory ("Skill
// directory"); the first failure ends the check.
void verify_skill_identity(std::string_view root, int root_fd, std::string_view skill_dir, int skill_fd,
                           const FileSystemBackend& fs = default_backend());

}  // namespace quor_skill::loader::detail
