// quor_skill/workspace/sandbox_primitives.hpp
//
// The sandbox library's two public primitives, as the workspace calls them:
// write one file into a sandbox, run one command in it. A sandbox that offers
// them is a `PrimitiveSandbox`; the project's Linux sandbox implements it, and
// a caller may supply its own pair of primitives instead.
//
//   auto [write, run] = public_quor_sandbox_primitives();
//   // Each operation is named before its co_await (GCC 12 destroys braced
//   // temporaries inside one twice).
//   auto writing = write(sandbox, WriteArgs{.relative_path = "a.txt", .data = "hi",
//                                           .overwrite = true, .max_bytes = 1000});
//   Json written = co_await std::move(writing);
//   auto running = run(sandbox, {"python3", "-c", "print(1)"}, CommandOptions{.timeout = 5.0});
//   Json result = co_await std::move(running);
//
// Results. A primitive returns one JSON object (anything else is an invalid
// result to the workspace). Fields a command result carries:
//   "error"        text; "" when the command ran (any other text: it could not)
//   "exit_code"    integer, or null when there is none (it timed out, it could not run)
//   "timed_out"    boolean
//   "duration_ms"  number of milliseconds
//   "stdout", "stderr"  the captured text of each stream; bytes that are not
//                  UTF-8 are delivered as U+FFFD, and the counters describe the
//                  delivered text
//   for each stream S: "S_byte_count" (bytes the stream produced in all),
//   "S_captured_byte_count" (bytes of the UTF-8 text the result holds),
//   "S_byte_count_complete" (true when the total is exact),
//   "S_truncated" (true when the captured text was cut at the output bound)
// A write result carries "bytes_written", the number of bytes written.
// Failures to reach the sandbox are thrown as ordinary errors.
//
// Per-operation cancellation. A primitive honours terminal cancellation. A
// primitive that is cancelled after it has started tears down the sandbox it
// was given (`teardown()`): the workspace then only forgets the sandbox and
// never terminates it through the backend. A pending call that was never
// awaited did nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quor_skill/support/json.hpp"
#include "quor_skill/workspace/contracts.hpp"

namespace quor_skill::workspace {

// The upper bound of any one staged or written file, whatever the caller asks.
inline constexpr long long MAX_STAGED_FILE_BYTES = 16777216;

// One file to write into the sandbox, relative to its workspace root.
struct WorkspaceFileWriteRequest {
  std::string relative_path{};
  std::string data{};  // the bytes to write
  long long max_bytes = 0;  // refuse data larger than this
  bool overwrite = false;   // replace an existing file

  bool operator==(const WorkspaceFileWriteRequest&) const = default;
};

// The named arguments of a command. Absent values leave the sandbox's own
// defaults; the workspace always passes the first three.
struct CommandOptions {
  std::optional<double> timeout{};               // seconds
  std::optional<long long> max_output_bytes{};   // bound of each captured stream
  std::optional<std::vector<std::string>> env_allowlist{};  // host variables passed through
  std::optional<std::vector<std::string>> cwd_components{};  // working directory below the root

  bool operator==(const CommandOptions&) const = default;
};

// A sandbox on which the two primitives run.
class PrimitiveSandbox : public contracts::WorkspaceSandbox {
 public:
  // Writes one file; the result carries "bytes_written".
  virtual asio::awaitable<Json> write_workspace_file(WorkspaceFileWriteRequest request) = 0;

  // Runs `argv` in the sandbox; the result carries the command fields above.
  virtual asio::awaitable<Json> run_workspace_command(std::vector<std::string> argv, CommandOptions options) = 0;

  // Tears the sandbox down; a second call does nothing. A primitive that is
  // cancelled after it started calls it.
  virtual asio::awaitable<void> teardown() = 0;
};

// The session's sandbox object, as `SandboxBackend::create` returned it.
using Transport = std::shared_ptr<contracts::WorkspaceSandbox>;

// The keyword arguments of the write primitive.
struct WriteArgs {
  std::string relative_path{};
  std::string data{};
  bool overwrite = false;
  long long max_bytes = 0;

  bool operator==(const WriteArgs&) const = default;
};

// The named arguments of the command primitive.
using CommandArgs = CommandOptions;

// The primitives as the workspace calls them. A call returns the un-started
// operation: destroying it unawaited discards the call unrun.
using WritePrimitive = std::function<asio::awaitable<Json>(Transport, WriteArgs)>;
using CommandPrimitive = std::function<asio::awaitable<Json>(Transport, std::vector<std::string>, CommandArgs)>;
using PrimitivePair = std::pair<WritePrimitive, CommandPrimitive>;

// The default primitive pair: adapters that forward to the transport's
// `PrimitiveSandbox` operations. The write adapter lowers `max_bytes` to at
// most MAX_STAGED_FILE_BYTES and passes the rest unchanged; the command
// adapter passes everything unchanged. A transport that is not a
// `PrimitiveSandbox` fails, when awaited, with `quor_skill::TypeError`.
// Loads nothing and cannot fail.
PrimitivePair public_quor_sandbox_primitives();

}  // namespace quor_skill::workspace
