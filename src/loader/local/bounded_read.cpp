#include "loader/local/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "loader/local/cancel.hpp"
#include "loader/local/confined.hpp"
#include "loader/local/local_constants.hpp"
#include "loader/local/source.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/text.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr const char* EMPTY_PARTS_MESSAGE = "relative file path cannot be empty";
constexpr const char* NOT_FOUND_SUFFIX = " not found";
constexpr const char* MISSING_FILE_CODE = "missing_file";
constexpr const char* UNSAFE_OPEN_PREFIX = "Cannot safely open ";
constexpr const char* NOT_REGULAR_SUFFIX = " must be a regular file";
constexpr const char* INVALID_FILE_TYPE_CODE = "invalid_file_type";
constexpr const char* UNSAFE_READ_PREFIX = "Cannot safely read ";
constexpr const char* RESOLUTION_ERROR_CODE = "resolution_error";
constexpr const char* OVERSIZE_MIDDLE = " exceeds size limit (";
constexpr const char* OVERSIZE_BYTES = " bytes): ";
constexpr const char* OVERSIZE_END = " bytes";
constexpr const char* OVERSIZE_CODE = "oversize";
constexpr const char* CHANGED_SUFFIX = " changed during load";

constexpr std::uint32_t FILE_TYPE_MASK = 0170000u;
constexpr std::uint32_t SYMLINK_TYPE = 0120000u;
constexpr std::uint32_t CHARACTER_DEVICE_TYPE = 0020000u;
constexpr std::uint32_t BLOCK_DEVICE_TYPE = 0060000u;
// FILE_ATTRIBUTE_REPARSE_POINT of the NT file API.
constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400u;

LoadError with_cause(LoadError error) {
  error.set_cause(std::current_exception());
  return error;
}

LoadError not_regular_error(std::string_view description) {
  return coded_error(std::string(description) + NOT_REGULAR_SUFFIX, INVALID_FILE_TYPE_CODE);
}

// The POSIX no-follow status of `name` relative to the held `parent_fd`.
FileStatus posix_stat_at(int parent_fd, const std::string& name) {
  const std::string text = c_path(name);
  struct stat st {};
  if (::fstatat(parent_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw OsError::from_errno(errno, text);
  return posix_file_status(st);
}

// The descriptor of the directory holding the last of `parts`: a duplicate
// of `directory_fd`, then one no-follow directory open per intermediate
// component, each parent closed as soon as its child is open.
UniqueFd open_parent_of_last(int directory_fd, const RelativeParts& parts, const FileSystemBackend& fs) {
  UniqueFd current = fs.duplicate(directory_fd);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd child = fs.open_child(current.get(), parts[i], ChildKind::DIRECTORY);
    current.close();
    current = std::move(child);
  }
  return current;
}

}  // namespace

void FileBytes::Free::operator()(char* bytes) const noexcept { std::free(bytes); }

void FileBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // realloc: a large block grows in place or by remapping, without a copy.
  char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
  if (grown == nullptr) throw std::bad_alloc();
  static_cast<void>(data_.release());
  data_.reset(grown);
  capacity_ = capacity;
}

UniqueFd open_relative_file(int directory_fd, const RelativeParts& parts, std::string_view description,
                            const FileSystemBackend& fs) {
  if (parts.empty()) throw std::invalid_argument(EMPTY_PARTS_MESSAGE);
  UniqueFd parent = open_parent_of_last(directory_fd, parts, fs);
  const std::string& last = parts.back();
  if (!fs.is_windows()) {
    // A device node is refused before it is opened: opening one can act on
    // the device. A failed status is left to the open, which reports it.
    try {
      const std::uint32_t type = posix_stat_at(parent.get(), last).mode & FILE_TYPE_MASK;
      if (type == CHARACTER_DEVICE_TYPE || type == BLOCK_DEVICE_TYPE) throw not_regular_error(description);
    } catch (const OsError&) {
    }
  }
  UniqueFd file = fs.open_child(parent.get(), last, ChildKind::FILE);
  parent.close();
  return file;
}

FileBytes read_bounded(int directory_fd, const RelativeParts& parts, long long limit, std::string_view description,
                       const std::stop_token* cancel, const FileSystemBackend& fs) {
  const std::string label(description);
  UniqueFd descriptor;
  try {
    descriptor = open_relative_file(directory_fd, parts, description, fs);
  } catch (const OsError& error) {
    if (error.kind() == OsErrorKind::NOT_FOUND) {
      throw with_cause(coded_error(label + NOT_FOUND_SUFFIX, MISSING_FILE_CODE));
    }
    throw with_cause(coded_error(UNSAFE_OPEN_PREFIX + label + ": " + error.what(), INVALID_FILE_TYPE_CODE));
  }

  FileStatus status;
  try {
    status = fs.fstat(descriptor.get());
  } catch (const OsError& error) {
    throw with_cause(coded_error(UNSAFE_READ_PREFIX + label + ": " + error.what(), RESOLUTION_ERROR_CODE));
  }
  if (!status.is_regular()) throw not_regular_error(description);
  return read_open_file(std::move(descriptor), limit, description, status.size, cancel, fs);
}

FileBytes read_open_file(UniqueFd file, long long limit, std::string_view description, std::int64_t size_hint,
                         const std::stop_token* cancel, const FileSystemBackend& fs) {
  const std::string label(description);
  FileBytes data;
  try {
    if (limit >= 0) {
      // limit + 1 bytes at most: one byte past the limit proves the file is
      // too long without reading the rest of it.
      const unsigned long long bound = static_cast<unsigned long long>(limit) + 1;
      // Room for the status size and the byte past it, but a few chunks at
      // most: neither a status size (a sparse file says 64 GB) nor a raised
      // limit promises bytes, so further room is made only as they arrive.
      const unsigned long long expected =
          size_hint >= 0 ? static_cast<unsigned long long>(size_hint) + 1 : READ_CHUNK_SIZE;
      data.reserve(static_cast<std::size_t>(std::min({expected, bound, INITIAL_READ_CAPACITY})));
      unsigned long long remaining = bound;
      while (remaining != 0) {
        check_cancelled(cancel);
        if (data.size() == data.capacity()) {
          const unsigned long long doubled = 2ull * data.capacity();
          data.reserve(static_cast<std::size_t>(std::min(doubled, data.size() + remaining)));
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min({remaining, static_cast<unsigned long long>(READ_CHUNK_SIZE),
                      static_cast<unsigned long long>(data.capacity() - data.size())}));
        const std::size_t got = fs.read(file.get(), data.tail(), want);
        if (got == 0) break;
        data.commit(got);
        remaining -= got;
        // A short read that brings the file to its status size is its end:
        // a further read would only return nothing. A file that is still
        // shorter than its status size keeps being read.
        if (got < want && size_hint >= 0 && data.size() == static_cast<std::size_t>(size_hint)) break;
      }
    }
    file.close();
  } catch (const OsError& error) {
    throw with_cause(coded_error(UNSAFE_READ_PREFIX + label + ": " + error.what(), RESOLUTION_ERROR_CODE));
  }

  if (limit < 0 || static_cast<unsigned long long>(data.size()) > static_cast<unsigned long long>(limit)) {
    throw coded_error(label + OVERSIZE_MIDDLE + group_thousands(limit) + OVERSIZE_BYTES +
                          group_thousands(static_cast<std::int64_t>(data.size())) + OVERSIZE_END,
                      OVERSIZE_CODE);
  }
  return data;
}

FileStatus stat_relative_nofollow(int directory_fd, const RelativeParts& parts, const FileSystemBackend& fs) {
  if (parts.empty()) throw std::invalid_argument(EMPTY_PARTS_MESSAGE);
  if (fs.is_windows()) {
    UniqueFd descriptor = open_relative_file(directory_fd, parts, {}, fs);
    FileStatus status = fs.fstat(descriptor.get());
    descriptor.close();
    return status;
  }
  if (parts.size() == 1) return posix_stat_at(directory_fd, parts.front());
  UniqueFd parent = open_parent_of_last(directory_fd, parts, fs);
  FileStatus status = posix_stat_at(parent.get(), parts.back());
  parent.close();
  return status;
}

bool is_link_status(const FileStatus& status) noexcept {
  return (status.mode & FILE_TYPE_MASK) == SYMLINK_TYPE || (status.attributes & REPARSE_POINT_ATTRIBUTE) != 0;
}

void verify_directory_identity(std::string_view path, int descriptor, std::string_view label,
                               const FileSystemBackend& fs) {
  const std::string message = std::string(label) + CHANGED_SUFFIX;
  FileStatus opened;
  FileStatus current;
  try {
    opened = fs.fstat(descriptor);
    if (fs.is_windows()) {
      // The NT branch has no status by path: the path is opened again
      // component by component without following a reparse point.
      UniqueFd reopened = open_directory_path(path, fs);
      current = fs.fstat(reopened.get());
    } else {
      const std::string text = c_path(path);
      struct stat st {};
      if (::lstat(text.c_str(), &st) != 0) throw OsError::from_errno(errno, text);
      current = posix_file_status(st);
    }
  } catch (const OsError&) {
    throw with_cause(coded_error(message, RESOLUTION_ERROR_CODE));
  }
  if (!current.is_directory() || opened.device != current.device || opened.inode != current.inode) {
    throw coded_error(message, RESOLUTION_ERROR_CODE);
  }
}

void verify_skill_identity(std::string_view root, int root_fd, std::string_view skill_dir, int skill_fd,
                           const FileSystemBackend& fs) {
  verify_directory_identity(root, root_fd, "Skill root directory", fs);
  verify_directory_identity(skill_dir, skill_fd, "Skill directory", fs);
}

}  // namespace quor_skill::loader::detail
