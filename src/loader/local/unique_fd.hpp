// An owned directory or file descriptor of the Loader's file-system backend.
//
// A descriptor is closed exactly once: by `close()`, which reports a failed
// close, or by the destructor, which ignores one. It is closed through the
// backend that opened it, so descriptors of a stand-in backend (tests of the
// NT branch) never reach the host's close(). Every descriptor the backends
// create is close-on-exec.
//
//   UniqueFd fd = backend.open_child(parent.get(), "x", ChildKind::directory);
//   FileStatus st = backend.fstat(fd.get());
//   fd.close();  // throws OsError when the close fails; fd is closed anyway
#pragma once

#include <utility>

namespace quor_skill::loader::detail {

class FileSystemBackend;

// Closes `fd` through `backend` (the host's close() when null), ignoring a
// failure. Defined with the backends.
void close_descriptor_quietly(const FileSystemBackend* backend, int fd) noexcept;

// Closes `fd` through `backend` (the host's close() when null); throws
// OsError when the close fails. The descriptor counts as closed either way.
void close_descriptor(const FileSystemBackend* backend, int fd);

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd` (negative: holds nothing), to be closed through
  // `backend` (null: the host's close()).
  explicit UniqueFd(int fd, const FileSystemBackend* backend = nullptr) noexcept
      : fd_(fd), backend_(backend) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), backend_(other.backend_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      backend_ = other.backend_;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  const FileSystemBackend* backend() const noexcept { return backend_; }

  // Gives up ownership without closing; returns the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any), ignoring a failure.
  void reset() noexcept {
    if (fd_ >= 0) close_descriptor_quietly(backend_, std::exchange(fd_, -1));
  }

  // Closes the held descriptor (if any) and reports a failed close as
  // OsError; the descriptor is released before the close, so it is never
  // closed twice.
  void close() {
    if (fd_ >= 0) close_descriptor(backend_, std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  const FileSystemBackend* backend_ = nullptr;
};

}  // namespace quor_skill::loader::detail
