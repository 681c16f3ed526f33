/*
 * Implements the POSIX file-system backend on plain system calls, together with the listing
 * cursors and the small helpers they share. Opens go one component at a time relative to a held
 * descriptor, and a failed call becomes an `OsError` built from its errno. A `DirectoryListing`
 * pulls entries from a cursor that borrows the caller's descriptor and starts work at the first
 * `next()`. Both system-backed cursors pass each entry's type byte through the same two helpers,
 * so they report entries alike. Path resolution stands apart from this: it works on path text and
 * opens nothing.
 */
#include "loader/local/fs_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "loader/local/source.hpp"
#ifdef _WIN32
#include "loader/local/nt_backend.hpp"
#endif
#include "quor_skill/loader/contracts.hpp"
#include "support/fd_io.hpp"
#include "quor_skill/support/os_error.hpp"

namespace quor_skill::loader::detail {
namespace {

// Used only in the branch of `directory_flags()` that is compiled where an open flag is missing,
// hence the `maybe_unused` on both constants.
[[maybe_unused]] constexpr const char* UNSUPPORTED_PLATFORM_MESSAGE = "Platform cannot safely confine Skill paths";
[[maybe_unused]] constexpr const char* UNSUPPORTED_PLATFORM_CODE = "unsupported_platform";
constexpr const char* EMBEDDED_NUL_MESSAGE = "embedded null byte";
constexpr const char* RELATIVE_PATH_MESSAGE = "directory path must be absolute";

// Serves a ready-made vector through the cursor interface. Each entry is moved out as it is
// delivered, so the vector holds spent entries behind `position_`; `close()` jumps to the end,
// after which `next()` gives nullopt.
class EntriesCursor final : public DirectoryCursor {
 public:
  explicit EntriesCursor(std::vector<DirectoryEntry> entries) : entries_(std::move(entries)) {}
  std::optional<DirectoryEntry> next() override {
    if (position_ >= entries_.size()) return std::nullopt;
    return std::move(entries_[position_++]);
  }
  void close() noexcept override { position_ = entries_.size(); }

 private:
  std::vector<DirectoryEntry> entries_;
  std::size_t position_ = 0;
};

// Lists a directory through a duplicate of the caller's descriptor. The
// duplicate shares the directory offset with the caller's descriptor, so it
// is rewound before the first read and again before it is released: the
// caller's descriptor can always be listed again from the start.
class PosixDirectoryCursor final : public DirectoryCursor {
 public:
  // The descriptor is borrowed: it must stay open while the cursor is in use, and the cursor
  // closes only its duplicate.
  explicit PosixDirectoryCursor(int directory_fd) : directory_fd_(directory_fd) {}
  ~PosixDirectoryCursor() override { close(); }

  std::optional<DirectoryEntry> next() override {
    if (done_) return std::nullopt;
    if (dir_ == nullptr) start();
    for (;;) {
      // `readdir()` returns null both at the end and on failure and leaves errno alone at the end,
      // so errno has to be cleared before each call to tell the two apart.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        // Saved before `close()`, whose own calls may overwrite errno.
        const int error_number = errno;
        close();
        if (error_number != 0) throw OsError::from_errno(error_number);
        return std::nullopt;
      }
      // Points into storage owned by the directory stream, which the next `readdir()` or the close
      // invalidates; the returned entry therefore carries its own string.
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const bool is_directory = entry_is_directory(*entry);
      return DirectoryEntry{std::string(name), is_directory, posix_entry_type(entry->d_type)};
    }
  }

  void close() noexcept override {
    // Set even when no stream was opened, so a cursor closed before its first `next()` does not
    // start afterwards.
    done_ = true;
    if (dir_ != nullptr) {
      ::rewinddir(dir_);
      ::closedir(dir_);
      dir_ = nullptr;
    }
  }

 private:
  void start() {
    // `F_DUPFD_CLOEXEC` sets close-on-exec in the same step as the copy, leaving no moment in
    // which a concurrently started process could inherit the descriptor. The 0 is the lowest
    // number the copy may take.
    const int duplicate = ::fcntl(directory_fd_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      done_ = true;
      throw OsError::from_errno(errno);
    }
    // On success the stream owns the duplicate and `closedir()` closes it; on failure ownership
    // stays here, so the branch below closes it by hand.
    dir_ = ::fdopendir(duplicate);
    if (dir_ == nullptr) {
      const int error_number = errno;
      ::close(duplicate);
      done_ = true;
      throw OsError::from_errno(error_number);
    }
    ::rewinddir(dir_);
  }

  // May need a status call for the entry, which can fail. The stream is released before the
  // exception leaves, so a later `next()` reports the end instead of resuming a failed listing.
  bool entry_is_directory(const dirent& entry) {
    try {
      return posix_entry_is_directory(::dirfd(dir_), entry.d_name, entry.d_type);
    } catch (...) {
      close();
      throw;
    }
  }

  int directory_fd_;
  DIR* dir_ = nullptr;
  bool done_ = false;
};

#ifdef __linux__
// Lists a directory through its own, unread descriptor with getdents64: no
// duplicate, no directory stream, no rewind. Entries come in the order the
// kernel returns them, as readdir() would give them.
class NewDirectoryCursor final : public DirectoryCursor {
 public:
  // The descriptor is borrowed and its offset is left wherever the listing stopped, so a second
  // listing through it would not begin at the first entry.
  explicit NewDirectoryCursor(int directory_fd) : directory_fd_(directory_fd) {}

  std::optional<DirectoryEntry> next() override {
    for (;;) {
      if (done_) return std::nullopt;
      // Refills only when the last batch is used up. `fill()` closes the cursor at the end of the
      // directory, which frees the buffer, so `done_` must be tested again before the buffer is
      // touched.
      if (offset_ >= filled_) fill();
      if (done_) return std::nullopt;
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer_.get() + offset_);
      // Records vary in length, so the step is the record's own `d_reclen`: a 24-byte record at
      // offset 0 puts the next one at 24. Advancing before the "." and ".." test lets `continue`
      // move on.
      offset_ += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_directory = false;
      try {
        is_directory = posix_entry_is_directory(directory_fd_, entry->d_name, entry->d_type);
      } catch (...) {
        close();
        throw;
      }
      return DirectoryEntry{std::string(name), is_directory, posix_entry_type(entry->d_type)};
    }
  }

  void close() noexcept override {
    done_ = true;
    buffer_.reset();
  }

 private:
  // The kernel's struct linux_dirent64.
  struct Dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    // Only marks where the name begins; the NUL-terminated name runs on to the end of the record.
    // The struct's `sizeof` says nothing about a record's length.
    char d_name[1];
  };

  // Loads the next batch of records and resets the window from `offset_` to `filled_`. A result of
  // 0 is the end of the directory; an interrupted call is repeated, and any other failure closes
  // the cursor before throwing.
  void fill() {
    // Left uninitialised: the kernel writes the records, and only what it
    // wrote is read.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(LISTING_BUFFER_SIZE);
    long got;
    do {
      got = ::syscall(SYS_getdents64, directory_fd_, buffer_.get(), LISTING_BUFFER_SIZE);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int error_number = errno;
      close();
      throw OsError::from_errno(error_number);
    }
    if (got == 0) {
      close();
      return;
    }
    filled_ = static_cast<std::size_t>(got);
    offset_ = 0;
  }

  static constexpr std::size_t LISTING_BUFFER_SIZE = 32 * 1024;
  int directory_fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
  bool done_ = false;
};
#endif

// Non-strict resolution of an absolute path, as realpath() without the
// existence requirement: every component is examined without following it;
// a link is replaced by its target (relative targets continue from the
// link's parent) and the target's components are taken before the pending
// ones, so a ".." after a link climbs from the target. A link met again
// while its own resolution is under way (a loop) stays unresolved. Any
// failure to examine or read a component leaves it as it stands.
std::string resolve_posix_path(std::string_view path) {
  // Pending components, last one on top; a nullopt marks the end of a link's
  // target, and the entry under it is the link whose resolution then ends.
  std::vector<std::optional<std::string>> pending;
  // Counts real components only, not links or their end markers. The main loop can thus stop once
  // no component is left, even if markers remain on the stack.
  std::size_t pending_count = 0;
  // Splits at slashes and pushes in reverse, so the first component ends on top. "/a/b" gives "",
  // "a" and "b"; empty parts are counted like the others and dropped by the main loop.
  auto push_components = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = text.find('/', start);
      parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(std::move(*it));
    pending_count += parts.size();
  };

  std::string result = "/";
  // A relative or empty path is resolved from the current directory.
  if (path.empty() || path.front() != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) throw OsError::from_errno(errno);
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    result = cwd;
  }
  push_components(path);

  // Links already met: the fully resolved target, or nullopt while the
  // link's own resolution is under way.
  std::unordered_map<std::string, std::optional<std::string>> seen;

  // With /a/link pointing to /b/c, the path "/a/link/../x" runs through /a, restarts at "/" for
  // the target, reaches /b/c, climbs to /b and ends as /b/x. For a link /a whose target is "a",
  // the second meeting finds it still under way, and the result is /a.
  while (pending_count > 0) {
    std::optional<std::string> name = std::move(pending.back());
    pending.pop_back();
    if (!name) {
      // The target's components are used up, so `result` is the link's full resolution; it is
      // stored for the next time the same link turns up.
      seen[*pending.back()] = result;
      pending.pop_back();
      continue;
    }
    --pending_count;
    if (name->empty() || *name == ".") continue;
    if (*name == "..") {
      const std::size_t slash = result.rfind('/');
      // Climbing from "/" or from a first-level name such as "/a" gives "/", so `result` does not
      // become empty.
      result = slash == 0 ? "/" : result.substr(0, slash);
      continue;
    }
    std::string candidate = result == "/" ? result + *name : result + "/" + *name;
    struct stat st {};
    if (::lstat(c_path(candidate).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      result = std::move(candidate);
      continue;
    }
    if (auto known = seen.find(candidate); known != seen.end()) {
      // A resolved link reuses its target; an unresolved one is a loop.
      result = known->second ? *known->second : std::move(candidate);
      continue;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
    if (length < 0) {
      result = std::move(candidate);
      continue;
    }
    target.resize(static_cast<std::size_t>(length));
    // An absolute target restarts at the root. For a relative one `result` is already the link's
    // parent, because the link's own name was not appended.
    if (!target.empty() && target.front() == '/') result.assign(1, '/');
    // Recorded before the target is pushed, so that a target leading back to this link finds the
    // entry and stops.
    seen.emplace(candidate, std::nullopt);
    pending.emplace_back(std::move(candidate));
    pending.emplace_back(std::nullopt);
    push_components(target);
  }
  return result;
}

class PosixBackend final : public FileSystemBackend {
 public:
  bool is_windows() const noexcept override { return false; }

  std::string resolve_path(std::string_view path) const override { return resolve_posix_path(path); }

  // "/srv//a/./" splits into root "/" and components "srv" and "a"; "/" alone yields no
  // components.
  RootComponents root_components(std::string_view path) const override {
    if (path.empty() || path.front() != '/') throw std::invalid_argument(RELATIVE_PATH_MESSAGE);
    RootComponents split{"/", {}};
    std::size_t start = 1;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view part = path.substr(start, slash - start);
      if (!part.empty() && part != ".") split.components.emplace_back(part);
      start = slash + 1;
    }
    return split;
  }

  // `O_NOFOLLOW` in the flags covers only the last component of the path, so links are ruled out
  // further down by opening single names through `open_child`.
  UniqueFd open_root(std::string_view root) const override {
    const int flags = directory_flags();
    const std::string text = c_path(root);
    int fd;
    do {
      fd = ::open(text.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw OsError::from_errno(errno, text);
    return UniqueFd(fd);
  }

  UniqueFd open_child(int parent_fd, std::string_view name, ChildKind kind) const override {
    // `O_DIRECTORY` makes the open itself fail on anything but a directory. The file flags carry
    // no such type check, so the caller has to query the status for a regular file.
    const int flags = kind == ChildKind::DIRECTORY ? directory_flags()
                                                   : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const std::string text = c_path(name);
    int fd;
    do {
      fd = ::openat(parent_fd, text.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw OsError::from_errno(errno, text);
    return UniqueFd(fd);
  }

  DirectoryListing list_directory(int directory_fd) const override {
    return DirectoryListing(std::make_unique<PosixDirectoryCursor>(directory_fd));
  }

  DirectoryListing list_new_directory(int directory_fd) const override {
#ifdef __linux__
    return DirectoryListing(std::make_unique<NewDirectoryCursor>(directory_fd));
#else
    return list_directory(directory_fd);
#endif
  }

  UniqueFd duplicate(int fd) const override {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw OsError::from_errno(errno);
    return UniqueFd(copy);
  }

  FileStatus fstat(int fd) const override {
    struct stat st {};
    // The `::` is needed: without it the name would refer to this member function and not to the
    // system call.
    if (::fstat(fd, &st) != 0) throw OsError::from_errno(errno);
    return posix_file_status(st);
  }

  std::size_t read(int fd, char* buffer, std::size_t size) const override {
    return read_some(fd, buffer, size);
  }

  void close(int fd) const override { close_descriptor(nullptr, fd); }
};

}  // namespace

// The current cursor is closed before it is replaced; the source is left without a cursor and from
// then on reads as an empty listing.
DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    close();
    cursor_ = std::move(other.cursor_);
  }
  return *this;
}

DirectoryListing DirectoryListing::of(std::vector<DirectoryEntry> entries) {
  return DirectoryListing(std::make_unique<EntriesCursor>(std::move(entries)));
}

std::optional<DirectoryEntry> DirectoryListing::next() {
  if (!cursor_) return std::nullopt;
  return cursor_->next();
}

void DirectoryListing::close() noexcept {
  if (cursor_) {
    cursor_->close();
    cursor_.reset();
  }
}

// Decided at compile time. `AT_FDCWD` is tested as the sign that the platform has the
// descriptor-relative calls.
int directory_flags() {
#if defined(O_DIRECTORY) && defined(O_NOFOLLOW) && defined(O_CLOEXEC) && defined(AT_FDCWD)
  return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  throw coded_error(UNSUPPORTED_PLATFORM_MESSAGE, UNSUPPORTED_PLATFORM_CODE);
#endif
}

std::string c_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw std::invalid_argument(EMBEDDED_NUL_MESSAGE);
  return std::string(text);
}

FileStatus posix_file_status(const struct stat& st) {
  return FileStatus{
      .mode = static_cast<std::uint32_t>(st.st_mode),
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::int64_t>(st.st_size),
      .attributes = 0,
  };
}

bool posix_entry_is_directory(int directory_fd, const char* name, unsigned char type) {
  // A link has its own type, `DT_LNK`, so it answers false here without a status call.
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  if (::fstatat(directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error_number = errno;
    // The entry can be removed between listing and status; throwing here would end the whole
    // listing over one vanished name.
    if (error_number == ENOENT) return false;
    throw OsError::from_errno(error_number, std::string(name));
  }
  return S_ISDIR(st.st_mode);
}

EntryType posix_entry_type(unsigned char type) noexcept {
  switch (type) {
    case DT_UNKNOWN: return EntryType::UNKNOWN;
    case DT_REG: return EntryType::REGULAR;
    case DT_DIR: return EntryType::DIRECTORY;
    case DT_LNK: return EntryType::LINK;
    // Covers FIFOs, sockets and device nodes.
    default: return EntryType::OTHER;
  }
}

const FileSystemBackend& posix_backend() {
  // One stateless instance serves all callers; the language makes its first construction
  // thread-safe.
  static const PosixBackend backend;
  return backend;
}

const FileSystemBackend& default_backend() {
#ifdef _WIN32
  return nt::win32_nt_backend();
#else
  return posix_backend();
#endif
}

}  // namespace quor_skill::loader::detail
