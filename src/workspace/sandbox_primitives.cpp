/*
 * Supplies the write and command primitives for transports that themselves implement
 * PrimitiveSandbox. Each adapter casts the transport to that interface, forwards the call and
 * hands the sandbox's Json back unchanged. A transport without the interface, or a null one, ends
 * in TypeError, which surfaces when the call is awaited, since an asio coroutine does not run
 * before that.
 */
#include "quor_skill/workspace/sandbox_primitives.hpp"

#include <algorithm>

#include "quor_skill/support/errors.hpp"

namespace quor_skill::workspace {

namespace {

constexpr const char* NOT_A_PRIMITIVE_SANDBOX = "The workspace transport does not offer the sandbox primitives.";

std::shared_ptr<PrimitiveSandbox> primitive_sandbox(const Transport& transport) {
  auto sandbox = std::dynamic_pointer_cast<PrimitiveSandbox>(transport);
  if (!sandbox) throw TypeError(NOT_A_PRIMITIVE_SANDBOX);
  return sandbox;
}

asio::awaitable<Json> write_adapter(Transport transport, WriteArgs args) {
  const auto sandbox = primitive_sandbox(transport);
  // The smaller limit is sent, so a caller can lower MAX_STAGED_FILE_BYTES for one write but not
  // raise it.
  WorkspaceFileWriteRequest request{
      .relative_path = std::move(args.relative_path),
      .data = std::move(args.data),
      .max_bytes = std::min(args.max_bytes, MAX_STAGED_FILE_BYTES),
      .overwrite = args.overwrite,
  };
  auto operation = sandbox->write_workspace_file(std::move(request));
  co_return co_await std::move(operation);
}

asio::awaitable<Json> command_adapter(Transport transport, std::vector<std::string> argv, CommandArgs args) {
  const auto sandbox = primitive_sandbox(transport);
  auto operation = sandbox->run_workspace_command(std::move(argv), std::move(args));
  co_return co_await std::move(operation);
}

}  // namespace

PrimitivePair public_quor_sandbox_primitives() { return {WritePrimitive(&write_adapter), CommandPrimitive(&command_adapter)}; }

}  // namespace quor_skill::workspace
