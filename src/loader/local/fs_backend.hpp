// The Loader's file-system backend: the primitive operations through which
// every confined open, status query, read and directory listing of a load
// passes, on POSIX hosts or through the NT branch.
//
// The Loader's steps never test the platform themselves: they are handed a
// backend (`default_backend()` unless a caller injects one) and ask it
// `is_windows()` where a step differs. Descriptors are plain ints owned by
// `UniqueFd`, which closes them through the backend that made them. Every
// descriptor a backend creates is close-on-exec; no operation follows a link.
// OS failures are `quor_skill::OsError` (kind, errno, message, file name).
//
//   const FileSystemBackend& fs = posix_backend();
//   UniqueFd root = fs.open_root("/");
//   UniqueFd dir = fs.open_child(root.get(), "srv", ChildKind::DIRECTORY);
//   for (const DirectoryEntry& e : fs.list_directory(dir.get())) use(e.name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_fd.hpp"

struct stat;  // <sys/stat.h>

namespace quor_skill::loader::detail {

// What a listing says of an entry's type without a status call of its own
// (a dirent's d_type); `unknown` where the file system does not say.
enum class EntryType { UNKNOWN, REGULAR, DIRECTORY, LINK, OTHER };

// One child of a listed directory: its stored name (case and normal form as
// the file system keeps them) and whether it is a real directory. On POSIX a
// link is never a directory; "." and ".." are never listed. `type` is a hint
// for skipping a status call, never a verdict; entries compare by name and
// `is_directory`.
struct DirectoryEntry {
  std::string name;
  bool is_directory = false;
  EntryType type = EntryType::UNKNOWN;

  bool operator==(const DirectoryEntry& other) const {
    return name == other.name && is_directory == other.is_directory;
  }
};

// The pull side of one directory listing. Implementations do nothing before
// the first `next()` and release their resources in `close()`, which the
// destructor of `DirectoryListing` calls.
class DirectoryCursor {
 public:
  virtual ~DirectoryCursor() = default;
  // The next entry, or nullopt when the listing is complete. Throws OsError
  // when the listing cannot start or advance; after the end or a failure the
  // cursor is released and returns nullopt.
  virtual std::optional<DirectoryEntry> next() = 0;
  // Releases what the listing holds; safe to call more than once.
  virtual void close() noexcept = 0;
};

// A lazy, single-pass directory listing. Nothing is read before the first
// entry is requested; ending it early (`close()` or destruction) releases it.
// Usable in a range-for; exceptions of `next()` leave the loop.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  explicit DirectoryListing(std::unique_ptr<DirectoryCursor> cursor) noexcept
      : cursor_(std::move(cursor)) {}
  DirectoryListing(DirectoryListing&&) noexcept = default;
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  ~DirectoryListing() { close(); }

  // A listing that delivers `entries` in order (checks fed with entries
  // directly, and stand-in backends).
  static DirectoryListing of(std::vector<DirectoryEntry> entries);

  // The next entry, or nullopt at the end (see DirectoryCursor::next).
  std::optional<DirectoryEntry> next();
  // Ends the listing now and releases it.
  void close() noexcept;

  class iterator {
   public:
    using value_type = DirectoryEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(DirectoryListing* listing) : listing_(listing) { ++*this; }
    const DirectoryEntry& operator*() const { return *current_; }
    const DirectoryEntry* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = listing_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    DirectoryListing* listing_ = nullptr;
    std::optional<DirectoryEntry> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::unique_ptr<DirectoryCursor> cursor_;
};

// What a status query reports of a descriptor.
struct FileStatus {
  std::uint32_t mode = 0;        // POSIX-style st_mode (file type and permission bits)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::uint32_t attributes = 0;  // Windows file attributes; 0 on POSIX

  bool is_directory() const noexcept { return (mode & 0170000u) == 0040000u; }
  bool is_regular() const noexcept { return (mode & 0170000u) == 0100000u; }
};

enum class ChildKind { DIRECTORY, FILE };

// An absolute directory path split for a component-wise open: the root that
// is opened by path ("/" on POSIX, the drive root on NT) and the names below.
struct RootComponents {
  std::string root;
  std::vector<std::string> components;
};

class FileSystemBackend : public DescriptorCloser {
 public:
  virtual ~FileSystemBackend() = default;

  // The Loader's platform switch: true for the NT branch.
  virtual bool is_windows() const noexcept = 0;

  // Resolves a file-system path to an absolute path without requiring it to
  // exist, following the links along it (a loop stays unresolved). Throws
  // OsError or std::invalid_argument when the path cannot be resolved.
  virtual std::string resolve_path(std::string_view path) const = 0;

  // Splits an absolute directory path into its root and the components
  // below it (no empty or "." components). Throws LoadError
  // "unsupported_platform" (untagged) when the path has no root of this
  // platform.
  virtual RootComponents root_components(std::string_view path) const = 0;

  // Opens the root of `root_components` by path as a directory. Throws
  // LoadError "unsupported_platform" (untagged) when the platform cannot
  // confine paths, OsError when the open fails.
  virtual UniqueFd open_root(std::string_view root) const = 0;

  // Opens the single component `name` relative to the directory `parent_fd`
  // without following a link: as a directory, or as a file for reading
  // (non-blocking, so a FIFO cannot stall the load). `parent_fd` stays the
  // caller's. Throws OsError (its file name is `name`), or the
  // "unsupported_platform" LoadError.
  virtual UniqueFd open_child(int parent_fd, std::string_view name, ChildKind kind) const = 0;

  // A lazy listing of the directory `directory_fd`, from its first entry.
  // The listing works on its own resources; `directory_fd` stays open, the
  // caller's, and can be listed again from the start.
  virtual DirectoryListing list_directory(int directory_fd) const = 0;

  // The same listing as `list_directory`, of a directory descriptor that the
  // caller opened for this listing and has not read from: the listing may
  // read through it directly and leave its offset spent, saving the
  // duplicate and the rewinds. `directory_fd` stays open and the caller's.
  virtual DirectoryListing list_new_directory(int directory_fd) const { return list_directory(directory_fd); }

  // A new close-on-exec descriptor for the object behind `fd`.
  virtual UniqueFd duplicate(int fd) const = 0;

  // The status of the object behind `fd`. Throws OsError.
  virtual FileStatus fstat(int fd) const = 0;

  // Reads up to `size` bytes at the descriptor's offset; 0 at the end.
  // Retries interrupted reads. Throws OsError.
  virtual std::size_t read(int fd, char* buffer, std::size_t size) const = 0;

  // Closes `fd`; throws OsError on failure (the descriptor is closed anyway).
  void close(int fd) const override = 0;
};

// The POSIX backend: openat with O_DIRECTORY/O_NOFOLLOW relative to held
// descriptors, fdopendir listings of a rewound duplicate (on Linux, a new
// directory is listed with getdents64 on its own descriptor).
const FileSystemBackend& posix_backend();

// Whether the entry `name` of a POSIX listing of `directory_fd` is a real
// directory: the listing's own entry type (a dirent d_type) where the file
// system gives one, else a status of the entry that does not follow links
// (DT_UNKNOWN); an entry gone by then is not a directory. Throws OsError
// (file name: `name`) when that status fails otherwise.
bool posix_entry_is_directory(int directory_fd, const char* name, unsigned char type);

// The type hint of a dirent's d_type.
EntryType posix_entry_type(unsigned char type) noexcept;

// The backend of this host: the POSIX backend on POSIX hosts.
const FileSystemBackend& default_backend();

// The open flags for a confined directory: read-only, directory, no-follow
// and close-on-exec. Throws LoadError "Platform cannot safely confine Skill
// paths", code "unsupported_platform", untagged, when the platform lacks the
// directory or no-follow flag or descriptor-relative opens.
int directory_flags();

// `text` as a C string for a system call: a text with a NUL inside would
// name another file, so it is refused as Python refuses it
// (std::invalid_argument "embedded null byte").
std::string c_path(std::string_view text);

// The FileStatus of a POSIX status (no attributes).
FileStatus posix_file_status(const struct stat& st);

}  // namespace quor_skill::loader::detail
