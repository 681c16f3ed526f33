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
#include <optional>
#include <vector>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "support/digest.hpp"
#include "quor_skill/support/errors.hpp"
#include "support/fd_io.hpp"
#include "quor_skill/support/logging.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "quor_skill/workspace/runtime.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace {
namespace {

// The codes are compared or stored by callers, the sentences are shown to people. The constants
// ending in a colon and a space are prefixes that `fail` completes with a path.
constexpr std::string_view POLICY_DENIED = "workspace_policy_denied";
constexpr std::string_view INVALID_REQUEST_ID = "Workspace request ID is invalid.";
constexpr std::string_view BUSY = "workspace_busy";
constexpr std::string_view STILL_FINISHING = "The workspace is still finishing a prior run.";
constexpr std::string_view NO_LONGER_AVAILABLE = "The workspace session is no longer available.";
constexpr std::string_view IN_USE = "The workspace is already in use by another run.";
constexpr std::string_view OTHER_REQUEST = "The workspace is already bound to another request.";
constexpr std::string_view POLICY_CHANGED = "Workspace policy changed during a run.";
constexpr std::string_view UNAVAILABLE = "workspace_unavailable";
constexpr std::string_view BACKEND_UNAVAILABLE = "The configured workspace backend is unavailable.";
constexpr std::string_view NO_BACKEND = "The workspace backend factory returned no backend.";
constexpr std::string_view RESOURCES_EXCEED = "Skill resources exceed workspace policy.";
constexpr std::string_view STAGING_FAILED_MESSAGE = "Workspace staging failed.";
constexpr std::string_view PATH_DENIED = "workspace_path_denied";
constexpr std::string_view INVALID_STAGED_PATH = "Invalid staged path: ";
constexpr std::string_view LIMIT_EXCEEDED = "workspace_limit_exceeded";
constexpr std::string_view FILE_EXCEEDS_POLICY = "Staged file exceeds policy: ";
constexpr std::string_view STAGING_FAILED = "workspace_staging_failed";
constexpr std::string_view UNSAFE_READ = "Could not safely read a staged file.";
constexpr std::string_view HASH_MISMATCH = "workspace_hash_mismatch";
constexpr std::string_view CONTENT_CHANGED = "Staged content changed: ";

// Appends the path directly to the message: "Staged file exceeds policy: " and "a/b.txt" give
// "Staged file exceeds policy: a/b.txt". Without a path the message stands unchanged.
[[noreturn]] void fail(std::string_view code, std::string_view message, std::string_view path = {}) {
  throw WorkspaceExecutionError(std::string(code), std::string(message) + std::string(path));
}

// The message seen by the caller names no file; the errno value and the name travel only in the
// attached cause.
[[noreturn]] void fail_unsafe_read(int error, const std::string& name) {
  WorkspaceExecutionError failure{std::string(STAGING_FAILED), std::string(UNSAFE_READ)};
  failure.set_cause(std::make_exception_ptr(OsError::from_errno(error, name)));
  throw failure;
}

// realpath(3): every link resolved, the path must exist.
std::optional<std::string> canonical_path(const std::string& path, int& error) {
  // `c_str()` ends at the first NUL, so a name such as "a", NUL, "b" would otherwise be resolved
  // as plain "a".
  if (path.find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  // With a null buffer realpath allocates the result itself, so it has to be released with `free`,
  // not `delete`.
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
  // The trailing slash stops "/srv/skill-old" from matching the root "/srv/skill". The root "/"
  // already ends in one, and a second slash would match no resolved path. The strict size test
  // then leaves out the root itself.
  const std::string prefix = root == "/" ? root : root + "/";
  return resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0;
}

// The sum of the recorded sizes, or none when it leaves the 64-bit range.
std::optional<long long> total_size(const std::vector<loader::ResourceEntry>& resources) {
  long long total = 0;
  for (const auto& resource : resources) {
    // The builtin reports overflow instead of letting signed arithmetic wrap, which would be
    // undefined behaviour. An empty list gives 0, which is a valid total and differs from none.
    if (__builtin_add_overflow(total, resource.size_bytes, &total)) return std::nullopt;
  }
  return total;
}

}  // namespace

namespace detail {

// Asio reports a cancelled operation as a `system_error` with `operation_aborted`, so cancellation
// is recognised by its code and not by a type of its own. `prepare` and the tool runtime both use
// this test to let cancellation through unwrapped.
bool is_cancelled_error(const std::exception& error) noexcept {
  const auto* system = dynamic_cast<const asio::system_error*>(&error);
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Returns the one session of this state, creating and staging it on first use. The lock guard
// lives in the coroutine frame, so it covers backend creation, staging and the teardown after a
// failure. A second caller therefore can't meet a half-staged session while the first is still at
// work.
asio::awaitable<std::shared_ptr<Session>> RuntimeState::prepare(std::shared_ptr<const loader::SkillDocumentData> skill,
                                                               std::string request_id, CallScope scope,
                                                               RunOwner given_owner) {
  // The coroutine suspends several times; this reference keeps the state alive until it ends, even
  // if the caller lets go.
  auto self = shared_from_this();
  auto lock = self->lock.lock();
  auto guard = co_await std::move(lock);

  const RunOwner run_owner = owner(std::move(given_owner));
  const RunKey run_key{run_owner, request_id};
  // Both run tables are consulted before any session is looked at. A run still closing may be
  // retried later under the busy code, while an invalidated run fails with the code stored in its
  // tombstone.
  if (closing_runs.count(run_key) != 0) fail(BUSY, STILL_FINISHING);
  if (auto tombstone = invalidated_runs.find(run_key); tombstone != invalidated_runs.end()) {
    fail(tombstone->second, NO_LONGER_AVAILABLE);
  }
  // An existing session is reused only if owner, request and policy all match. The owner is
  // compared by identity, so an equal but separate owner object counts as another run. The order
  // picks the message: a foreign owner hears "in use" even when the request ID differs as well.
  if (session) {
    if (session->owner.get() != run_owner.get()) fail(BUSY, IN_USE);
    if (session->request_id != request_id) fail(BUSY, OTHER_REQUEST);
    if (!(session->policy == scope.policy)) fail(POLICY_DENIED, POLICY_CHANGED);
  } else {
    std::exception_ptr failure;
    Transport transport;
    try {
      // The factory runs only while no backend is held. The choice is stored before the sandbox is
      // created, so a failed creation keeps the backend for the next attempt, whereas a factory
      // that throws or returns null leaves none stored.
      std::shared_ptr<SandboxBackend> chosen = backend ? backend : backend_factory();
      if (!chosen) throw std::runtime_error(std::string(NO_BACKEND));
      backend = chosen;
      // Counted up before the attempt, so a failed creation uses up its number and the next
      // attempt gets a different one.
      const long long generation = ++next_generation;
      auto create = create_backend(std::move(chosen), request_id, run_owner, generation, scope);
      transport = co_await std::move(create);
    } catch (const std::exception& error) {
      // Cancellation and timeouts leave unchanged, because callers tell them apart by type. Other
      // exceptions are logged and become `workspace_unavailable` with the original as cause.
      if (is_cancelled_error(error) || dynamic_cast<const TimeoutError*>(&error) != nullptr) throw;
      log_with_exception(runtime_logger(), spdlog::level::err, error, "Workspace backend creation failed for request {}",
                         request_id);
      failure = std::current_exception();
    }
    if (failure) {
      WorkspaceExecutionError unavailable{std::string(UNAVAILABLE), std::string(BACKEND_UNAVAILABLE)};
      unavailable.set_cause(failure);
      throw unavailable;
    }
    // The session is published only once its transport exists, so a failed creation leaves
    // `session` empty and the next call starts afresh.
    session = std::make_shared<Session>(Session{
        .request_id = request_id,
        .owner = run_owner,
        .transport = std::move(transport),
        .skill = skill,
        .policy = scope.policy,
    });
  }

  // A local reference keeps this session usable to the end of the call, whatever happens to the
  // member during the awaits below.
  std::shared_ptr<Session> current = session;
  // Later calls of the same run end here and don't write or hash the resources again.
  if (current->staged) co_return current;

  // C++ forbids `co_await` inside a catch handler, and closing the session has to be awaited. The
  // handler therefore only records what happened, and the switch below acts on it.
  enum class Outcome { STAGED, CANCELLED, TIMED_OUT, WORKSPACE_ERROR, OTHER };
  Outcome outcome = Outcome::STAGED;
  std::exception_ptr failure;
  try {
    auto stage = stage_resources(current, scope);
    co_await std::move(stage);
    std::map<std::string, long long> sizes;
    // Assigning by key means that a path listed twice keeps the size of its last entry.
    for (const auto& resource : skill->resources) sizes[resource.path] = resource.size_bytes;
    current->file_sizes = std::move(sizes);
    // Set last, so a failure in any earlier step leaves the session unstaged.
    current->staged = true;
  } catch (const std::exception& error) {
    failure = std::current_exception();
    if (is_cancelled_error(error)) {
      outcome = Outcome::CANCELLED;
    } else if (dynamic_cast<const TimeoutError*>(&error) != nullptr) {
      outcome = Outcome::TIMED_OUT;
    } else if (dynamic_cast<const WorkspaceExecutionError*>(&error) != nullptr) {
      outcome = Outcome::WORKSPACE_ERROR;
    } else {
      outcome = Outcome::OTHER;
    }
  }
  switch (outcome) {
    case Outcome::STAGED:
      co_return current;
    case Outcome::CANCELLED:
      // The primitive-await machinery has settled the sandbox's teardown.
      discard_primitive_owned(current);
      std::rethrow_exception(failure);
    case Outcome::TIMED_OUT:
      // Like cancellation, a timeout discards the session without awaiting `close_locked`, but it
      // also hands over the timeout code.
      discard_primitive_owned(current, COMMAND_TIMEOUT);
      std::rethrow_exception(failure);
    case Outcome::WORKSPACE_ERROR:
    case Outcome::OTHER:
      break;
  }
  // Other failures close the session first, still under the lock, and then throw. A workspace
  // error keeps its own code; anything else, such as an `OsError` from the host read, is wrapped
  // as `workspace_staging_failed`.
  auto close = close_locked(current);
  co_await std::move(close);
  if (outcome == Outcome::WORKSPACE_ERROR) std::rethrow_exception(failure);
  WorkspaceExecutionError staging{std::string(STAGING_FAILED), std::string(STAGING_FAILED_MESSAGE)};
  staging.set_cause(failure);
  throw staging;
}

// Works in two passes: write every resource, then hash every resource inside the sandbox. Hashing
// after the last write also catches a later write that altered an earlier file. The first failure
// ends the work, and `prepare` does the tearing down.
asio::awaitable<void> RuntimeState::stage_resources(std::shared_ptr<Session> session, CallScope scope) {
  auto self = shared_from_this();
  // This reference must be held across the awaits, because `resources` below points into the
  // document.
  const auto skill = session->skill;
  const WorkspacePolicy policy = session->policy;
  const auto& resources = skill->resources;

  // Sizes as recorded; nothing is read or written before this test. A sum
  // that would wrap counts as over the limit.
  const std::optional<long long> total = total_size(resources);
  // Reaching a limit exactly is allowed: with `max_files` 3, three entries pass and four fail. The
  // test for a missing total must precede the dereference.
  if (static_cast<long long>(resources.size()) > policy.max_files() || !total || *total > policy.max_total_bytes()) {
    fail(LIMIT_EXCEEDED, RESOURCES_EXCEED);
  }

  for (const auto& resource : resources) {
    WriteArgs args;
    args.relative_path = resource.path;
    // Each file is read and checked on the host just before its own write, so the contents of the
    // whole set are not held in memory together.
    args.data = SandboxedWorkspaceRuntime::read_verified_resource(*skill, resource, policy);
    args.overwrite = true;
    args.max_bytes = policy.max_file_bytes();
    auto write_op = write(session, scope, std::move(args));
    co_await std::move(write_op);
  }

  for (const auto& resource : resources) {
    // The path is a separate argument and not part of the script text, so quotes or spaces in a
    // name can't change the script.
    std::vector<std::string> argv = {std::string(PYTHON_COMMAND), "-c", std::string(HASH_SCRIPT), resource.path};
    auto hash_op = command(session, scope, std::move(argv));
    const Json result = co_await std::move(hash_op);
    // The digest is compared as exact text once surrounding whitespace, such as a final newline,
    // is gone. A hash command that fails is reported as a mismatch too, since the content is then
    // unproven.
    if (!is_success(result) || strip_whitespace(complete_text(result, "stdout")) != resource.sha256) {
      fail(HASH_MISMATCH, CONTENT_CHANGED, resource.path);
    }
  }
}

}  // namespace detail

asio::awaitable<std::shared_ptr<detail::Session>> SandboxedWorkspaceRuntime::prepare(
    std::shared_ptr<const loader::SkillDocumentData> skill, std::string request_id, detail::CallScope scope,
    RunOwner owner) {
  // The two opening checks come before the lock.
  if (request_id.empty()) fail(POLICY_DENIED, INVALID_REQUEST_ID);
  // Together with the ID check this rejects a bad request at once, without waiting behind a run
  // that holds the lock.
  check_policy_ceiling(scope.policy);
  // The local copy keeps the shared state alive during the await, even if this runtime object is
  // destroyed meanwhile.
  auto state = state_;
  auto op = state->prepare(std::move(skill), std::move(request_id), std::move(scope), std::move(owner));
  co_return co_await std::move(op);
}

// Returns the very bytes that were hashed, so nothing can change between check and use. The path
// is resolved and confined first, then the recorded size and file type are tested, and only then
// is the file opened and read.
std::string SandboxedWorkspaceRuntime::read_verified_resource(const loader::SkillDocumentData& skill,
                                                              const loader::ResourceEntry& resource,
                                                              const WorkspacePolicy& policy) {
  const std::string& path = resource.path;
  int error = 0;
  // The root is resolved as well, otherwise a skill folder reached through a link would never be a
  // prefix of its own files. A root that can't be resolved raises a plain `OsError`, while a
  // missing resource below counts as a denied path.
  const auto root = canonical_path(skill.source.skill_path, error);
  if (!root) throw OsError::from_errno(error, skill.source.skill_path);

  // Resolving comes before the containment test, so dots and links are judged by where they lead.
  // With root "/srv/skill", "data/../a.txt" passes as "/srv/skill/a.txt", but "../other/a.txt"
  // becomes "/srv/other/a.txt" and is denied.
  const auto resolved = canonical_path(*root + "/" + path, error);
  if (!resolved || !lies_inside(*resolved, *root)) fail(PATH_DENIED, INVALID_STAGED_PATH, path);

  if (resource.size_bytes > policy.max_file_bytes()) fail(LIMIT_EXCEEDED, FILE_EXCEEDS_POLICY, path);

  struct stat link_status {};
  struct stat status {};
  // The path is already free of links, so a link found here means the name changed after it was
  // resolved. Directories, devices and FIFOs are refused as well.
  if (::lstat(resolved->c_str(), &link_status) != 0 || S_ISLNK(link_status.st_mode) ||
      ::stat(resolved->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    fail(PATH_DENIED, INVALID_STAGED_PATH, path);
  }

  // Non-blocking: a file swapped for a FIFO since the test above must not
  // block the loop (and every run of the host) in open.
  UniqueFd descriptor(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!descriptor) fail_unsafe_read(errno, *resolved);
  // `fstat` describes the file actually opened, not whatever the name points to now, so a swap
  // between the test and open is noticed.
  struct stat opened {};
  if (::fstat(descriptor.get(), &opened) != 0) fail_unsafe_read(errno, *resolved);
  if (!S_ISREG(opened.st_mode)) fail(PATH_DENIED, INVALID_STAGED_PATH, path);

  // One byte more than recorded shows a file that has grown; the bound
  // saturates instead of wrapping.
  const std::uint64_t recorded = resource.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(resource.size_bytes);
  // For a recorded size of 10 the bound is 11: a file grown to 500 bytes yields 11, which differs
  // from 10, without being read in full.
  const std::uint64_t bound = recorded == std::numeric_limits<std::uint64_t>::max() ? recorded : recorded + 1;
  // The buffer grows with what arrives and is never sized from a recorded value.
  std::string data;
  try {
    data = read_up_to(descriptor.get(), bound);
    descriptor.close();
  } catch (const OsError& error) {
    // An error without a number is reported as a general I/O error.
    fail_unsafe_read(error.error_number().value_or(EIO), *resolved);
  }

  // The negative test is needed on its own: a recorded size of -5 was mapped to 0 and would agree
  // with an empty file. Sizes are compared before the digest, so a wrong length costs no hashing.
  if (resource.size_bytes < 0 || data.size() != recorded || sha256_hex(data) != resource.sha256) {
    fail(HASH_MISMATCH, CONTENT_CHANGED, path);
  }
  return data;
}

}  // namespace quor_skill::workspace
