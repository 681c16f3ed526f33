// Session preparation and resource staging: `prepare`, `stage_resources` and
// the host-side re-read `read_verified_resource` of SandboxedWorkspaceRuntime.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "quor_skill/support/digest.hpp"
#include "quor_skill/support/os_error.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {
namespace {

constexpr std::string_view kPathDenied = "workspace_path_denied";
constexpr std::string_view kInvalidStagedPath = "Invalid staged path: ";
constexpr std::string_view kLimitExceeded = "workspace_limit_exceeded";
constexpr std::string_view kFileExceedsPolicy = "Staged file exceeds policy: ";
constexpr std::string_view kStagingFailed = "workspace_staging_failed";
constexpr std::string_view kUnsafeRead = "Could not safely read a staged file.";
constexpr std::string_view kHashMismatch = "workspace_hash_mismatch";
constexpr std::string_view kContentChanged = "Staged content changed: ";

[[noreturn]] void fail(std::string_view code, std::string_view message, std::string_view path = {}) {
  throw WorkspaceExecutionError(std::string(code), std::string(message) + std::string(path));
}

[[noreturn]] void fail_unsafe_read(int error, const std::string& name) {
  WorkspaceExecutionError failure{std::string(kStagingFailed), std::string(kUnsafeRead)};
  failure.set_cause(std::make_exception_ptr(OsError::from_errno(error, name)));
  throw failure;
}

// realpath(3): every link resolved, the path must exist.
std::optional<std::string> canonical_path(const std::string& path, int& error) {
  if (path.find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Inside `root` by whole components, never `root` itself.
bool lies_inside(const std::string& resolved, const std::string& root) {
  const std::string prefix = root == "/" ? root : root + "/";
  return resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0;
}

// The descriptor's single owner: closed exactly once, a failing close on a
// failure path ignored.
class ReadDescriptor {
 public:
  explicit ReadDescriptor(int fd) noexcept : fd_(fd) {}
  ~ReadDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;
  int get() const noexcept { return fd_; }
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads at most `limit` bytes; the buffer grows with what arrives and is
// never sized from a recorded value.
std::string read_bounded(int fd, std::uint64_t limit, const std::string& name) {
  std::string data;
  char chunk[65536];
  while (data.size() < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, limit - data.size());
    const ssize_t n = ::read(fd, chunk, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_unsafe_read(errno, name);
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

std::string SandboxedWorkspaceRuntime::read_verified_resource(const loader::SkillDocumentData& skill,
                                                              const loader::ResourceEntry& resource,
                                                              const WorkspacePolicy& policy) {
  const std::string& path = resource.path;
  int error = 0;
  const auto root = canonical_path(skill.source.skill_path, error);
  if (!root) throw OsError::from_errno(error, skill.source.skill_path);

  const auto resolved = canonical_path(*root + "/" + path, error);
  if (!resolved || !lies_inside(*resolved, *root)) fail(kPathDenied, kInvalidStagedPath, path);

  if (resource.size_bytes > policy.max_file_bytes()) fail(kLimitExceeded, kFileExceedsPolicy, path);

  struct stat link_status {};
  struct stat status {};
  if (::lstat(resolved->c_str(), &link_status) != 0 || S_ISLNK(link_status.st_mode) ||
      ::stat(resolved->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    fail(kPathDenied, kInvalidStagedPath, path);
  }

  // Non-blocking: a file swapped for a FIFO since the test above must not
  // block the loop (and every run of the host) in open.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_unsafe_read(errno, *resolved);
  ReadDescriptor descriptor(fd);
  struct stat opened {};
  if (::fstat(descriptor.get(), &opened) != 0) fail_unsafe_read(errno, *resolved);
  if (!S_ISREG(opened.st_mode)) fail(kPathDenied, kInvalidStagedPath, path);

  // One byte more than recorded shows a file that has grown; the bound
  // saturates instead of wrapping.
  const std::uint64_t recorded = resource.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(resource.size_bytes);
  const std::uint64_t bound = recorded == std::numeric_limits<std::uint64_t>::max() ? recorded : recorded + 1;
  std::string data = read_bounded(descriptor.get(), bound, *resolved);
  if (const int close_error = descriptor.close(); close_error != 0) fail_unsafe_read(close_error, *resolved);

  if (resource.size_bytes < 0 || data.size() != recorded || sha256_hex(data) != resource.sha256) {
    fail(kHashMismatch, kContentChanged, path);
  }
  return data;
}

}  // namespace quor_skill::workspace
