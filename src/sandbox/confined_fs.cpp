#include "sandbox/confined_fs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/fd_io.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace quor_skill::sandbox::detail {
namespace {

constexpr std::string_view EMPTY_PATH = "The sandbox path is empty.";
constexpr std::string_view ABSOLUTE_PATH = "The sandbox path must be relative.";
constexpr std::string_view NUL_PATH = "The sandbox path contains a NUL byte.";
constexpr std::string_view BAD_COMPONENT = "The sandbox path has an empty, '.' or '..' component.";
constexpr std::string_view TOO_LARGE = "The file data exceeds the write limit.";
constexpr std::string_view NOT_REGULAR = "The sandbox path does not name a regular file.";
constexpr std::string_view TREE_MOVED = "The sandbox tree changed during its removal.";

constexpr unsigned long long RESOLVE = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int openat2_beneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE;
  long rc;
  do {
    rc = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  } while (rc < 0 && errno == EINTR);
  return static_cast<int>(rc);
}

std::vector<std::string> components_of(std::string_view path) {
  if (path.empty()) throw std::invalid_argument(std::string(EMPTY_PATH));
  if (path.find('\0') != std::string_view::npos) throw std::invalid_argument(std::string(NUL_PATH));
  if (path.front() == '/') throw std::invalid_argument(std::string(ABSOLUTE_PATH));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") throw std::invalid_argument(std::string(BAD_COMPONENT));
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Hands a new file or directory to the sandbox's owner.
void give_to(int fd, const std::optional<HostUser>& owner, std::string_view path) {
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) throw OsError::from_errno(errno, std::string(path));
}

UniqueFd open_or_make_directory(int dirfd, const std::string& name, std::string_view path,
                                const std::optional<HostUser>& owner) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openat2_beneath(dirfd, name, flags, 0));
  if (!fd && errno == ENOENT) {
    bool made = true;
    if (::mkdirat(dirfd, name.c_str(), 0755) != 0) {
      if (errno != EEXIST) throw OsError::from_errno(errno, std::string(path));
      made = false;
    }
    fd = UniqueFd(openat2_beneath(dirfd, name, flags, 0));
    if (fd && made) give_to(fd.get(), owner, path);
  }
  if (!fd) throw OsError::from_errno(errno, std::string(path));
  return fd;
}

// A directory of the tree, opened without following a link; one whose
// permissions a command took away is made accessible first.
UniqueFd open_tree_directory(int dirfd, const std::string& name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd && errno == EACCES) {
    ::fchmodat(dirfd, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
    fd = UniqueFd(::openat(dirfd, name.c_str(), flags));
  }
  if (!fd) throw OsError::from_errno(errno, name);
  ::fchmod(fd.get(), S_IRWXU);  // unlinking inside needs write and search
  return fd;
}

struct Identity {
  dev_t dev;
  ino_t ino;

  bool operator==(const Identity&) const = default;
};

Identity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw OsError::from_errno(errno, "fstat");
  return {st.st_dev, st.st_ino};
}

// Reads the directory `dir` once, from its start, then unlinks every entry
// that is not a directory; returns the names of the directories. The whole
// listing is read before anything is unlinked, so no entry is skipped.
// Entries go in the order of their inodes, as the file system keeps them:
// in hash order, each removal of a large directory would touch another
// block of the inode table.
std::vector<std::string> clear_files(int dir) {
  struct Entry {
    ino64_t inode;
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  alignas(dirent64) char buffer[32768];
  while (true) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::from_errno(errno, "getdents64");
    }
    if (n == 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({entry->d_ino, std::string(name), entry->d_type});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.inode < b.inode; });
  std::vector<std::string> subdirectories;
  for (Entry& entry : entries) {
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        throw OsError::from_errno(errno, entry.name);
      }
      entry.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (entry.type == DT_DIR) {
      subdirectories.push_back(std::move(entry.name));
    } else if (::unlinkat(dir, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      throw OsError::from_errno(errno, entry.name);
    }
  }
  return subdirectories;
}

}  // namespace

std::uint64_t write_below(int root_fd, std::string_view relative_path, std::string_view data, bool overwrite,
                          std::uint64_t max_bytes, const std::optional<HostUser>& owner) {
  const std::vector<std::string> parts = components_of(relative_path);
  if (data.size() > max_bytes) throw std::invalid_argument(std::string(TOO_LARGE));
  UniqueFd parent;
  int dir = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    parent = open_or_make_directory(dir, parts[i], relative_path, owner);
    dir = parent.get();
  }
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!overwrite) flags |= O_EXCL;
  UniqueFd file(openat2_beneath(dir, parts.back(), flags, 0644));
  if (!file) throw OsError::from_errno(errno, std::string(relative_path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw OsError::from_errno(errno, std::string(relative_path));
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument(std::string(NOT_REGULAR));
  if (owner && (st.st_uid != owner->uid || st.st_gid != owner->gid)) give_to(file.get(), owner, relative_path);
  try {
    write_all(file.get(), data);
  } catch (const OsError& error) {
    throw OsError::from_errno(error.error_number().value_or(EIO), std::string(relative_path));
  }
  file.close();
  return data.size();
}

void remove_tree(int parent_fd, const std::string& name) {
  // The directories from the top down to the current one: each with its
  // name in its parent, its identity (to check the way back up) and the
  // subdirectories still to remove. Only the current directory is held
  // open, so a deep tree cannot exhaust the descriptors.
  struct Level {
    std::string name;
    Identity identity;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;  // the first subdirectory not yet removed
  };
  UniqueFd current = open_tree_directory(parent_fd, name);
  std::vector<Level> levels;
  levels.push_back({name, identity_of(current.get()), clear_files(current.get())});
  while (true) {
    Level& level = levels.back();
    if (level.next < level.subdirectories.size()) {
      const std::string child = std::move(level.subdirectories[level.next++]);
      UniqueFd next = open_tree_directory(current.get(), child);
      const Identity identity = identity_of(next.get());
      current = std::move(next);
      levels.push_back({child, identity, clear_files(current.get())});
      continue;
    }
    if (levels.size() == 1) break;
    // Back up through "..", which must be the directory we came from.
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) throw OsError::from_errno(errno, "..");
    if (!(identity_of(up.get()) == levels[levels.size() - 2].identity)) {
      throw std::runtime_error(std::string(TREE_MOVED));
    }
    current = std::move(up);
    if (::unlinkat(current.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw OsError::from_errno(errno, level.name);
    }
    levels.pop_back();
  }
  current.reset();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw OsError::from_errno(errno, name);
  }
}

}  // namespace quor_skill::sandbox::detail
