// support/unique_fd.hpp
//
// An owned file descriptor. It is closed exactly once: by `close()`, which
// reports a failed close, or by the destructor (or `reset()`), which ignores
// one. By default the host's close() releases it; descriptors of a stand-in
// file system (the fake volumes that test another platform's branch) name
// the `DescriptorCloser` that made them, so they never reach the host's
// close().
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) throw OsError::from_errno(errno, path);
//   std::string text = read_to_end(fd.get());   // support/fd_io.hpp
//   fd.close();  // throws OsError when the close fails; fd is closed anyway
#pragma once

#include <utility>

namespace quor_skill {

// Something that hands out descriptors of its own and closes them.
class DescriptorCloser {
 public:
  // Closes `fd`; throws OsError on failure (the descriptor is closed anyway).
  virtual void close(int fd) const = 0;

 protected:
  ~DescriptorCloser() = default;
};

// Closes `fd` through `closer` (the host's close() when null). Throws OsError
// on failure; the descriptor counts as closed either way (on Linux close()
// releases it even when it reports EINTR, which is therefore not a failure).
void close_descriptor(const DescriptorCloser* closer, int fd);

// As close_descriptor, ignoring a failure.
void close_descriptor_quietly(const DescriptorCloser* closer, int fd) noexcept;

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd` (negative: holds nothing), to be closed through
  // `closer` (null: the host's close()).
  explicit UniqueFd(int fd, const DescriptorCloser* closer = nullptr) noexcept : fd_(fd), closer_(closer) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), closer_(other.closer_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      closer_ = other.closer_;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  const DescriptorCloser* closer() const noexcept { return closer_; }

  // Gives up ownership without closing; returns the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any), ignoring a failure.
  void reset() noexcept {
    if (fd_ >= 0) close_descriptor_quietly(closer_, std::exchange(fd_, -1));
  }

  // Closes the held descriptor (if any) and reports a failed close as
  // OsError; the descriptor is released before the close, so it is never
  // closed twice.
  void close() {
    if (fd_ >= 0) close_descriptor(closer_, std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  const DescriptorCloser* closer_ = nullptr;
};

}  // namespace quor_skill
