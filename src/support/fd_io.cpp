/*
 * Moves bytes between a blocking descriptor and memory until the request is met, the input ends or
 * a call fails. The reading functions all go through read_some, which handles interruption and
 * turns other errors into OsError. read_to_end adds a size limit on top of read_up_to.
 */
#include "support/fd_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "quor_skill/support/os_error.hpp"

namespace quor_skill {
namespace {

constexpr std::size_t READ_CHUNK = 65536;
constexpr const char* INPUT_TOO_LONG = "input exceeds the read limit";

}  // namespace

std::size_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw OsError::from_errno(errno);
  }
}

std::size_t read_all(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = read_some(fd, buffer + done, size - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::string read_up_to(int fd, std::size_t limit) {
  std::string bytes;
  while (bytes.size() < limit) {
    const std::size_t want = std::min(READ_CHUNK, limit - bytes.size());
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + want);
    const std::size_t n = read_some(fd, bytes.data() + old_size, want);
    // The string was grown by a whole chunk to give read() room, so it is cut back to what
    // arrived; at the end of input this removes the chunk entirely.
    bytes.resize(old_size + n);
    if (n == 0) break;
  }
  return bytes;
}

// With SIZE_MAX the extra byte would wrap the limit to 0 and nothing would be read.
std::string read_to_end(int fd, std::size_t limit) {
  // One byte beyond the limit shows an overlong input.
  std::string bytes = read_up_to(fd, limit == SIZE_MAX ? limit : limit + 1);
  if (bytes.size() > limit) throw std::length_error(INPUT_TOO_LONG);
  return bytes;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write consumed nothing, so the same view is tried again.
      if (errno == EINTR) continue;
      throw OsError::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quor_skill
