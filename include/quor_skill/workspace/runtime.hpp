// quor_skill/workspace/runtime.hpp
//
// The workspace execution boundary: `SandboxedWorkspaceRuntime` creates one
// sandbox per run lazily through the caller's backend, stages the Skill's
// resources into it, and lists, reads, writes and runs commands in it through
// the two sandbox primitives, every step raced against the call's cancellation
// token and time budget. It holds at most one session at a time and serves
// any number of runs, one after the other.
//
//   auto runtime = std::make_shared<SandboxedWorkspaceRuntime>(backend,
//       SandboxedWorkspaceRuntime::Options{.policy = request_policy});
//   runtime->backend_name();  // the backend's name, for provenance
//
// Construction creates no sandbox, loads nothing and calls no factory. The
// runtime's mutable state lives in one shared state object that every task it
// starts keeps alive, so terminations, late finalisers and detached primitive
// wrappers may outlive a call, a run and the runtime object itself. All of it
// runs on one event loop; nothing takes a thread lock.
//
// Failures: the constructor throws `contracts::WorkspaceError`; every other
// operation throws `WorkspaceExecutionError` (code and safe message), or
// passes on cancellation (`asio::system_error` `operation_aborted`) and the
// budget's `quor_skill::TimeoutError` unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"

namespace quor_skill::workspace {

using contracts::SandboxBackend;
using contracts::WorkspacePolicy;
using executor::contracts::RunOwner;

// The runtime's normalised failure, from which the workspace tool runtime
// builds failed receipts. `what()` is the message alone; the error it
// replaces, if any, is its cause.
class WorkspaceExecutionError : public std::exception, public Caused {
 public:
  WorkspaceExecutionError(std::string code, std::string message);

  const char* what() const noexcept override { return message.c_str(); }

  std::string code;
  std::string message;
};

namespace detail {

struct RuntimeState;
struct RuntimeAccess;
struct Session;

// One admitted call's policy, start instant, remaining run time and read-only
// cancellation view. Every awaited step of the call gets the smaller of the
// policy's command timeout and the time left, and never more.
struct CallScope {
  WorkspacePolicy policy;
  double started = 0.0;            // monotonic_seconds() when the call began
  double remaining_timeout = 0.0;  // the run's time left when the call was admitted
  std::shared_ptr<executor::contracts::CancellationTokenView> cancellation_token{};

  // The time left now: `remaining_timeout` less the time since `started`,
  // never below 0.0.
  double remaining() const noexcept;

  bool operator==(const CallScope&) const = default;
};

}  // namespace detail

// Produces the backend at the first preparation.
using BackendFactory = std::function<std::shared_ptr<SandboxBackend>()>;
// Produces the primitive pair at the first primitive use.
using PrimitiveFactory = std::function<PrimitivePair()>;

// The keyword arguments of `SandboxedWorkspaceRuntime`'s construction.
struct RuntimeOptions {
  // The composition ceiling that every call policy must stay within.
  std::optional<WorkspacePolicy> policy{};
  // A caller's primitive pair; both or neither.
  WritePrimitive write_primitive{};
  CommandPrimitive command_primitive{};
  // Produces the pair when none was given; asked again while it returns an
  // empty function.
  PrimitiveFactory primitive_factory = &public_quor_sandbox_primitives;
};

class SandboxedWorkspaceRuntime {
 public:
  using BackendFactory = workspace::BackendFactory;
  using PrimitiveFactory = workspace::PrimitiveFactory;
  using Options = RuntimeOptions;

  // A runtime over a backend object (its name is known from the start), or
  // over a factory that produces the backend at the first preparation. Both
  // throw `WorkspaceError` "workspace_not_ready" "Workspace primitives must be
  // supplied as a pair." when exactly one primitive is given, whatever the
  // backend.
  explicit SandboxedWorkspaceRuntime(std::shared_ptr<SandboxBackend> backend, Options options = {});
  explicit SandboxedWorkspaceRuntime(BackendFactory backend_factory, Options options = {});

  SandboxedWorkspaceRuntime(const SandboxedWorkspaceRuntime&) = delete;
  SandboxedWorkspaceRuntime& operator=(const SandboxedWorkspaceRuntime&) = delete;
  ~SandboxedWorkspaceRuntime();

  // The composition ceiling, or none. Each call's own policy stays
  // authoritative.
  const std::optional<WorkspacePolicy>& policy() const noexcept;

  // The backend's name, read anew at every access; none while a factory has
  // not produced the backend yet.
  std::optional<std::string> backend_name() const;

  // `owner` when given, else the runtime's own direct-owner token (stable
  // for this runtime, distinct from every other runtime's).
  RunOwner owner(RunOwner owner = nullptr) const;

  // The primitive pair, asking the factory first while either is empty. The
  // factory's exception propagates and leaves both fields as they were.
  PrimitivePair primitives();

  // Throws "workspace_policy_denied" "Workspace policy exceeds composition
  // bounds." when `policy` allows more than the ceiling in any limit, or an
  // environment name the ceiling does not. Order of the allowlist does not
  // matter.
  void check_policy_ceiling(const WorkspacePolicy& policy) const;

  // The budget of the next awaited step: the smaller of the policy's command
  // timeout and the scope's time left. Throws "workspace_command_timeout"
  // "The workspace operation timed out." when it is not positive and finite.
  static double timeout(const detail::CallScope& scope);

  // The current session; throws "workspace_unavailable" "The workspace has
  // not been prepared." when there is none.
  std::shared_ptr<detail::Session> require_session() const;

  // The path gate: returns the one canonical relative path ("." or
  // "/"-joined components) for a path argument (null when absent), or throws
  // "workspace_path_denied" with the first failing test's message. With
  // `allow_missing`, an empty or blank path stands for ".". A path of
  // PATH_MAX bytes or more, or with a component longer than NAME_MAX bytes,
  // is denied last ("Overlong paths are denied.", "Overlong path components
  // are denied.").
  std::string normalize_relative_path(const Json& raw_path, bool allow_missing = false) const;

  // Gives a run its staged session: refuses an empty request id and a policy
  // above the ceiling before the lock, then under the lock a closing,
  // tombstoned, foreign or policy-changed run; on the run's first call
  // creates the sandbox ("workspace_unavailable" when that fails, logged) and
  // stages every resource of `skill`, re-read on the host and verified there
  // and again inside the sandbox. A staging failure closes the session (a
  // cancellation or timeout only forgets it, its primitive owning the
  // teardown). Cancellation and `TimeoutError` pass through unchanged.
  asio::awaitable<std::shared_ptr<detail::Session>> prepare(std::shared_ptr<const loader::SkillDocumentData> skill,
                                                           std::string request_id, detail::CallScope scope,
                                                           RunOwner owner = nullptr);

  // Re-reads one resource from the skill directory on the host, as staging
  // does: resolved inside the directory ("workspace_path_denied" "Invalid
  // staged path: " + path), within `max_file_bytes` ("workspace_limit_exceeded"
  // "Staged file exceeds policy: " + path), a regular file opened without
  // following a link and without blocking ("workspace_staging_failed" "Could
  // not safely read a staged file." for an OS error, with the OsError as
  // cause), and equal in size and SHA-256 to the record
  // ("workspace_hash_mismatch" "Staged content changed: " + path). Blocking:
  // it runs on the loop thread with the runtime's lock held.
  static std::string read_verified_resource(const loader::SkillDocumentData& skill,
                                            const loader::ResourceEntry& resource, const WorkspacePolicy& policy);

  // The four file and command operations on the prepared session, for the
  // call of `scope`. Arguments arrive as the call carried them (null when
  // absent). Failures found before the sandbox is touched (path, argument,
  // content, no session, a write over `max_file_bytes`) leave the session
  // usable; later failures invalidate it, so every later call of the run
  // fails with the recorded code. Cancellation and the budget's
  // `TimeoutError` pass through unchanged.
  //
  // {"path", "files": [{"path" (percent-encoded), "size_bytes"}],
  //  "truncated"}: at most 500 files below a directory, sorted by path.
  asio::awaitable<Json> list_files(Json raw_path, detail::CallScope scope);
  // {"path", "content", "byte_count", "truncated"}: the first bytes of one
  // file as text, at most 100000 and at most `max_command_output_bytes`.
  asio::awaitable<Json> read_file(Json raw_path, detail::CallScope scope);
  // {"path", "bytes_written", "overwritten"}: one UTF-8 text file, after
  // accounting the whole workspace against the storage limits.
  asio::awaitable<Json> write_file(Json raw_path, Json raw_content, detail::CallScope scope);
  // {"exit_code", "stdout", "stderr", "duration_ms", "timed_out",
  //  "stdout_truncated", "stderr_truncated"} of one exact argv ("argv",
  //  "cwd" of `arguments`), after accounting the workspace again.
  asio::awaitable<Json> execute_command(Json arguments, detail::CallScope scope);

  // Closes one run and drains any late creator before allowing its identity
  // again: closes the run's session (when it is the one of `request_id` and
  // `owner`, none meaning the runtime's direct owner), drops its tombstone,
  // waits without the lock for its abandoned creations to be finalised, and
  // frees its closing mark. A failure of the close or of the drain
  // propagates and leaves the run closing, so it cannot be prepared again.
  // Cancelling it ends only the wait; terminations go on.
  asio::awaitable<void> cleanup(std::string request_id, RunOwner owner = nullptr);

 private:
  friend struct detail::RuntimeAccess;

  SandboxedWorkspaceRuntime(BackendFactory backend_factory, std::shared_ptr<SandboxBackend> backend,
                            Options options);

  std::shared_ptr<detail::RuntimeState> state_;
};

}  // namespace quor_skill::workspace
