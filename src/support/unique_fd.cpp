#include "support/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "quor_skill/support/os_error.hpp"

namespace quor_skill {

void close_descriptor(const DescriptorCloser* closer, int fd) {
  if (closer != nullptr) {
    closer->close(fd);
    return;
  }
  // Linux releases the descriptor even when close() reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) throw OsError::from_errno(errno);
}

void close_descriptor_quietly(const DescriptorCloser* closer, int fd) noexcept {
  try {
    close_descriptor(closer, fd);
  } catch (...) {
    // A failed close still releases the descriptor; nothing to report here.
  }
}

}  // namespace quor_skill
