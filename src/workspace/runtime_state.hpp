// The workspace runtime's internals: its constants and sandbox scripts, the
// session and late-creator records, the shared state object, and the strict
// readers of primitive results. Shared by the runtime's sources and tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "quor_skill/loader/contracts.hpp"
#include "support/async_mutex.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/support/task.hpp"
#include "quor_skill/workspace/runtime.hpp"

namespace spdlog {
class logger;
}

namespace quor_skill::workspace::detail {

// ---------------------------------------------------------------------------
// Constants

inline constexpr long long READ_LIMIT_BYTES = 100000;
inline constexpr std::size_t LISTING_FILE_LIMIT = 500;
inline constexpr char32_t FIRST_PRINTABLE_CODE_POINT = 32;
inline constexpr char32_t DEL_CODE_POINT = 127;
inline constexpr std::string_view FORBIDDEN_RESOURCE_CHARACTERS = ":%";
inline constexpr std::string_view DEFAULT_WORKSPACE_ID = "workspace";
inline constexpr std::string_view PYTHON_COMMAND = "python3";

// The sandbox scripts, run as {"python3", "-c", script, args...}.
// Prints the lowercase hexadecimal SHA-256 of one file and a newline.
inline constexpr std::string_view HASH_SCRIPT =
    "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())";
// Prints the size of one file in decimal and a newline.
inline constexpr std::string_view STAT_SCRIPT = "import os,sys; print(os.path.getsize(sys.argv[1]))";
// Writes the first N bytes of one file to standard output.
inline constexpr std::string_view READ_SCRIPT =
    "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read(int(sys.argv[2])))";
// Prints "size base64(raw relative path)" for every regular file under a
// root (a link to a regular file counts with its target's size). The walk
// moves its working directory down and up one real directory at a time, so
// no path it opens is longer than one name: depth does not hide a file. A
// root that does not exist or is not a directory lists nothing; any other
// failure (a directory it cannot open or read) ends the output with an
// unterminated line, which the parser reports as incomplete metadata.
inline constexpr std::string_view LIST_SCRIPT =
    "import base64,os,stat,sys\n"
    "def ls(parts):\n"
    " subdirectories=[]\n"
    " for n in os.listdir('.'):\n"
    "  s=os.lstat(n)\n"
    "  if stat.S_ISDIR(s.st_mode):\n"
    "   subdirectories.append(n);continue\n"
    "  if stat.S_ISLNK(s.st_mode):\n"
    "   try:s=os.stat(n)\n"
    "   except OSError:continue\n"
    "  if stat.S_ISREG(s.st_mode):print(s.st_size,base64.b64encode(os.fsencode('/'.join(parts+[n]))).decode('ascii'))\n"
    " return subdirectories\n"
    "root=sys.argv[1]\n"
    "try:os.chdir(root)\n"
    "except (FileNotFoundError,NotADirectoryError):sys.exit()\n"
    "except OSError:print(end='incomplete');sys.exit()\n"
    "parts=[] if root=='.' else [root]\n"
    "try:\n"
    " levels=[ls(parts)]\n"
    " while levels:\n"
    "  if levels[-1]:\n"
    "   n=levels[-1].pop();d=os.open(n,os.O_RDONLY|os.O_DIRECTORY|os.O_NOFOLLOW);os.fchdir(d);os.close(d)\n"
    "   parts.append(n);levels.append(ls(parts))\n"
    "  else:\n"
    "   levels.pop()\n"
    "   if levels:os.chdir('..');parts.pop()\n"
    "except OSError:print(end='incomplete')\n";

// The workspace runtime's logger, "quor_skill.workspace.runtime".
const std::shared_ptr<spdlog::logger>& runtime_logger();

// ---------------------------------------------------------------------------
// Records

// The pair (run owner, request id) that identifies a run. The owner is held,
// so its address cannot be reused while a key stands; keys compare owners by
// address.
struct RunKey {
  RunOwner owner;
  std::string request_id;

  bool operator<(const RunKey& other) const noexcept {
    if (owner.get() != other.owner.get()) return std::less<const void*>()(owner.get(), other.owner.get());
    return request_id < other.request_id;
  }
  bool operator==(const RunKey& other) const noexcept {
    return owner.get() == other.owner.get() && request_id == other.request_id;
  }
};

// A run key and the generation of one creation.
struct LateKey {
  RunKey run_key;
  long long generation = 0;

  bool operator<(const LateKey& other) const noexcept {
    if (run_key < other.run_key) return true;
    if (other.run_key < run_key) return false;
    return generation < other.generation;
  }
};

// The one prepared sandbox session of a runtime; compared by address.
struct Session {
  std::string request_id{};
  RunOwner owner{};
  Transport transport{};
  std::shared_ptr<const loader::SkillDocumentData> skill{};
  WorkspacePolicy policy{};
  bool staged = false;
  // Quota ledger: raw relative path bytes to size.
  std::optional<std::map<std::string, long long>> file_sizes{};
  std::shared_ptr<Task<void>> termination_task{};

  RunKey run_key() const { return RunKey{owner, request_id}; }
};

// One abandoned backend creation whose sandbox still has to be terminated;
// compared by address.
struct LateCreate {
  long long generation = 0;
  // The creation task, held weakly: its done callback holds this record, and
  // a strong link back would keep both alive forever if the event loop were
  // destroyed before the creation ended. While it runs, its own frame holds
  // it; a finaliser holds it until it has read the outcome.
  std::weak_ptr<Task<Transport>> task;
  std::shared_ptr<SandboxBackend> backend;
  RunKey run_key;
  // No executor is kept here: the record may outlive the event loop, and a
  // strand kept after its io_context is gone cannot even be destroyed.
  // Finalisers run on the creation's executor, or on the drainer's.
  std::shared_ptr<Task<void>> finalizer{};
  // Unset until the creation's outcome was read; then the delivered
  // transport, or null when the creation failed or ended cancelled.
  std::optional<Transport> transport{};
  std::exception_ptr failure{};

  // Whether the creation task has ended.
  bool creation_finished() const {
    const auto creation = task.lock();
    return !creation || creation->done();
  }
};

inline constexpr std::string_view OPERATION_FAILED = "workspace_operation_failed";
inline constexpr std::string_view COMMAND_TIMEOUT = "workspace_command_timeout";

// The cancellation error the workspace raises when it loses a race to the
// caller's token, as the host's own cancellation would. Its own type lets
// the operations tell it from an ordinary `operation_aborted` failure, which
// the awaiting coroutine's cancellation state does not mark.
class RaceCancelled : public asio::system_error {
 public:
  RaceCancelled() : asio::system_error(asio::error::operation_aborted) {}
};
[[noreturn]] void throw_cancelled();

// How a guarded operation treats a failure, tested in this order.
enum class FailureKind { CANCELLATION, TIMEOUT, WORKSPACE, OTHER };
// The error decides: a race below may have reset the coroutine's cancellation
// state before it rethrew the caller's cancellation.
FailureKind classify_failure(const std::exception& error,
                             asio::cancellation_type cancelled = asio::cancellation_type::none) noexcept;

// Whether `error` is a cancellation as it reaches the workspace's callers:
// the runtime's own race cancellation or the host's, rethrown unchanged. An
// inner race resets the coroutine's cancellation state before it rethrows,
// so the error, not that state, decides; the races turn an `operation_aborted`
// of a backend or primitive of a call that was not cancelled into an ordinary
// error.
bool is_cancelled_error(const std::exception& error) noexcept;

// ---------------------------------------------------------------------------
// Shared state

// Everything mutable of one runtime. Every task the runtime starts holds it,
// so terminations, finalisers and detached wrappers may outlive the runtime
// object. Operations that take the lock say so; the others never suspend
// while they test and change a session.
struct RuntimeState : std::enable_shared_from_this<RuntimeState> {
  SandboxedWorkspaceRuntime::BackendFactory backend_factory;
  std::shared_ptr<SandboxBackend> backend;
  std::optional<WorkspacePolicy> composition_policy;
  WritePrimitive write_primitive;
  CommandPrimitive command_primitive;
  SandboxedWorkspaceRuntime::PrimitiveFactory primitive_factory;
  std::shared_ptr<Session> session;
  std::map<RunKey, std::string> invalidated_runs;  // tombstones
  std::map<LateKey, std::vector<std::shared_ptr<LateCreate>>> late_creates;
  std::set<RunKey> closing_runs;
  long long next_generation = 0;
  AsyncMutex lock;
  RunOwner direct_owner = std::make_shared<char>();

  RunOwner owner(RunOwner given) const { return given ? std::move(given) : direct_owner; }
  PrimitivePair primitives();
  std::shared_ptr<Session> require_session() const;

  // --- Backend creation and late creators (the caller holds `lock`) ---

  // Runs the backend's `create` as a task raced against the scope's token
  // and budget; returns the transport only when the creation won in time.
  // Throws the cancellation error (token set, token fired, caller
  // cancelled), `TimeoutError` (budget elapsed, or no time left when it
  // finished), "workspace_command_timeout" from the budget before anything
  // starts, or the creation's own error. A lost race tombstones the run and
  // leaves the creation to a late finaliser.
  asio::awaitable<Transport> create_backend(std::shared_ptr<SandboxBackend> backend, std::string request_id,
                                            RunOwner owner, long long generation, CallScope scope);
  // Tombstones the run with `code`, registers the creation as a late creator
  // and cancels it when still running. Never suspends.
  void abandon_create(const std::shared_ptr<Task<Transport>>& task, std::shared_ptr<SandboxBackend> backend,
                      RunOwner owner, const std::string& request_id, long long generation, const std::string& code);
  // Starts the record's finaliser unless one stands.
  void start_late_finalizer(const std::shared_ptr<LateCreate>& record, const asio::any_io_executor& executor);
  // Waits, without holding `lock`, until no late creator of the run is left;
  // raises a termination failure that is not retried.
  asio::awaitable<void> drain_late_creates(RunKey run_key);

  // --- Primitives (never take `lock`) ---

  // The write primitive raced by await_primitive under the step budget.
  asio::awaitable<Json> write(std::shared_ptr<Session> session, CallScope scope, WriteArgs args);
  // The command primitive; `timeout`, `max_output_bytes` and
  // `env_allowlist` default to the budget and the scope policy's values.
  asio::awaitable<Json> command(std::shared_ptr<Session> session, CallScope scope, std::vector<std::string> argv,
                                CommandArgs args = {});
  // Races a pending primitive call against the token and `timeout`. A
  // started primitive that loses owns its sandbox's teardown and the session
  // is only forgotten; otherwise the runtime terminates the session.
  asio::awaitable<Json> await_primitive(asio::awaitable<Json> operation, double timeout, CallScope scope,
                                        std::shared_ptr<Session> session);
  // The wrapper task of one primitive call: sets `started` as its first
  // action, then runs the call.
  static std::shared_ptr<Task<Json>> start_primitive(const asio::any_io_executor& executor,
                                                     std::shared_ptr<bool> started, asio::awaitable<Json> operation);
  // A lost race: cancels the wrapper; a started primitive owns its sandbox's
  // teardown and the session is only forgotten, otherwise the runtime
  // terminates the session; then one pass for the wrapper to end, after
  // which it is left detached.
  asio::awaitable<void> abort_primitive(std::shared_ptr<Task<Json>> task, std::shared_ptr<bool> started,
                                        std::shared_ptr<Session> session, std::string code);

  // --- Closing ---

  // Forgets a current session whose sandbox a cancelled primitive tears down,
  // and tombstones its run. Never suspends.
  void discard_primitive_owned(const std::shared_ptr<Session>& session,
                               std::string_view code = OPERATION_FAILED);
  // Tombstones and marks closing the run of a current session, then closes it.
  asio::awaitable<void> terminate_runtime_owned(std::shared_ptr<Session> session, std::string code);
  // Closes a current session through its one termination task.
  asio::awaitable<void> close_locked(std::shared_ptr<Session> session);
  // Takes `lock`, tombstones the session's run with `code` and closes it.
  asio::awaitable<void> invalidate_session(std::shared_ptr<Session> session, std::string code = std::string(OPERATION_FAILED));
  // Closes the run's session, drops its tombstone, drains its late creators
  // and frees its identity.
  asio::awaitable<void> cleanup(std::string request_id, RunOwner owner);

  // --- Preparation (staging.cpp) ---

  // The locked part of SandboxedWorkspaceRuntime::prepare, after its two
  // opening checks.
  asio::awaitable<std::shared_ptr<Session>> prepare(std::shared_ptr<const loader::SkillDocumentData> skill,
                                                    std::string request_id, CallScope scope, RunOwner owner);
  // Writes every resource of the session's skill, re-read and verified on
  // the host, then hashes each inside the sandbox. Called with `lock` held.
  asio::awaitable<void> stage_resources(std::shared_ptr<Session> session, CallScope scope);

  // --- File and command operations (never take `lock` but to invalidate) ---

  asio::awaitable<Json> list_files(Json raw_path, CallScope scope);
  asio::awaitable<Json> read_file(Json raw_path, CallScope scope);
  asio::awaitable<Json> write_file(Json raw_path, Json raw_content, CallScope scope);
  asio::awaitable<Json> execute_command(Json arguments, CallScope scope);
  // Lists every file of the workspace, checks the three storage limits and
  // replaces the session's size map; any failure but cancellation and the
  // budget's timeout invalidates the session.
  asio::awaitable<void> refresh_file_sizes(std::shared_ptr<Session> session, CallScope scope);
};

// The runtime's shared state, for the workspace's own components and tests.
struct RuntimeAccess {
  static const std::shared_ptr<RuntimeState>& state(const SandboxedWorkspaceRuntime& runtime) noexcept {
    return runtime.state_;
  }
};

// ---------------------------------------------------------------------------
// Primitive results

// The result as a mapping: the object itself; anything else throws
// "workspace_operation_failed" "The workspace primitive returned an invalid
// result.".
const Json& result_mapping(const Json& result);

// "error" is "", "timed_out" is false itself and "exit_code" equals 0
// (0, 0.0 and false pass).
bool is_success(const Json& result);

// The string under `key`, else "".
std::string result_text(const Json& result, std::string_view key);

// The number under `key` as a double (never a boolean), else none.
std::optional<double> result_number(const Json& result, std::string_view key);

// The stream's text when its metadata proves it complete and exact; throws
// "workspace_operation_failed" with "Workspace filesystem metadata was
// incomplete.", "... was invalid." (not valid UTF-8) or "... was ambiguous."
// (byte length differs from the captured count).
std::string complete_text(const Json& result, std::string_view stream);

// Whether the stream's byte counts show it incomplete (never throws).
bool incomplete_stream(const Json& mapping, std::string_view stream);

// ---------------------------------------------------------------------------
// Parsers of script output

// One listed file: its size and its raw path bytes relative to the root.
struct SizeRecord {
  long long size = 0;
  std::string path;

  bool operator==(const SizeRecord&) const = default;
};

// The listing script's records in line order. Output without a final line
// feed is "Workspace filesystem metadata was incomplete."; any malformed
// line is "... was ambiguous." (a decoding failure kept as the cause).
std::vector<SizeRecord> parse_size_records(std::string_view stdout_text);

// The size script's one number: white space stripped, an optional sign and
// ASCII digits, not negative; else "Invalid file size metadata.".
long long parse_byte_count(std::string_view stdout_text);

// The text cut to at most `limit` bytes at a character boundary, and whether
// it was cut; text that is not UTF-8 is "Workspace command output was
// invalid.".
std::pair<std::string, bool> truncate_utf8(std::string_view text, long long limit);

// ---------------------------------------------------------------------------
// Paths

// The path gate (see SandboxedWorkspaceRuntime::normalize_relative_path).
std::string normalize_relative_path(const Json& raw_path, bool allow_missing);

// Percent-encodes raw path bytes: ASCII letters, digits, "_", ".", "-", "~",
// "/" and the space stay; every other byte becomes "%XX" (upper-case hex).
std::string encoded_path(std::string_view raw_path);

}  // namespace quor_skill::workspace::detail
