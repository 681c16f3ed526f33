/*
 * Checks the write and command primitives returned by public_quor_sandbox_primitives, which pass
 * their arguments on to a PrimitiveSandbox. A recording sandbox keeps what reaches it, so a test
 * can compare that with what was passed in, and a second transport of another kind must be
 * refused. The coroutines are driven to their end on a local io_context.
 */
#include "quor_skill/workspace/sandbox_primitives.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/support/errors.hpp"

namespace quor_skill::workspace {
namespace {

// Records what the primitives hand it.
class RecordingSandbox final : public PrimitiveSandbox {
 public:
  asio::awaitable<Json> execute_code(std::string, std::optional<double>) override { co_return Json(); }
  asio::awaitable<Json> write_workspace_file(WorkspaceFileWriteRequest request) override {
    // Stored by copy, so the request can still be compared after the call has ended and its
    // arguments are gone.
    writes.push_back(request);
    co_return Json{{"bytes_written", request.data.size()}};
  }
  asio::awaitable<Json> run_workspace_command(std::vector<std::string> argv, CommandOptions options) override {
    commands.emplace_back(std::move(argv), std::move(options));
    co_return Json{{"exit_code", 0}};
  }
  asio::awaitable<void> teardown() override { co_return; }

  // In call order, so back() is the request of the latest write.
  std::vector<WorkspaceFileWriteRequest> writes;
  std::vector<std::pair<std::vector<std::string>, CommandOptions>> commands;
};

// Derives straight from WorkspaceSandbox and not from PrimitiveSandbox: it can execute code but
// has no file write or command to call.
class OtherSandbox final : public contracts::WorkspaceSandbox {
 public:
  asio::awaitable<Json> execute_code(std::string, std::optional<double>) override { co_return Json(); }
};

// Drives one coroutine to its end on this thread; get() returns its value or rethrows its
// exception. An io_context that ran out of work stays stopped, so without restart() a second run()
// would return at once and get() would block.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(SandboxPrimitives, WriteLowersTheByteBoundAndPassesTheRest) {
  asio::io_context io;
  auto sandbox = std::make_shared<RecordingSandbox>();
  auto [write, command] = public_quor_sandbox_primitives();
  // The bound that arrives is the smaller of the given one and MAX_STAGED_FILE_BYTES: 1000 and the
  // maximum itself pass unchanged, and one byte more is brought down to the maximum.
  const struct {
    long long max_bytes;
    long long expected;
  } cases[] = {{1000, 1000}, {MAX_STAGED_FILE_BYTES, MAX_STAGED_FILE_BYTES}, {MAX_STAGED_FILE_BYTES + 1, MAX_STAGED_FILE_BYTES}};
  for (const auto& c : cases) {
    const Json result =
        run(io, write(sandbox, WriteArgs{.relative_path = "a/b.txt", .data = "hi", .overwrite = true, .max_bytes = c.max_bytes}));
    EXPECT_EQ(result["bytes_written"], 2);
    EXPECT_EQ(sandbox->writes.back(), (WorkspaceFileWriteRequest{.relative_path = "a/b.txt", .data = "hi",
                                                                 .max_bytes = c.expected, .overwrite = true}));
  }
}

TEST(SandboxPrimitives, CommandPassesEverythingUnchanged) {
  asio::io_context io;
  auto sandbox = std::make_shared<RecordingSandbox>();
  auto [write, command] = public_quor_sandbox_primitives();
  // The fields get distinct values, so one that is dropped or replaced on the way breaks the
  // comparison at the end.
  const CommandOptions options{.timeout = 2.5, .max_output_bytes = 4096, .env_allowlist = std::vector<std::string>{"HOME"},
                               .cwd_components = std::vector<std::string>{"a", "b"}};
  // The empty last argument must arrive as an argument of its own, which it would not if argv were
  // joined and split again.
  const Json result = run(io, command(sandbox, {"python3", "-c", ""}, options));
  EXPECT_EQ(result["exit_code"], 0);
  ASSERT_EQ(sandbox->commands.size(), 1u);
  EXPECT_EQ(sandbox->commands[0].first, (std::vector<std::string>{"python3", "-c", ""}));
  EXPECT_EQ(sandbox->commands[0].second, options);
}

TEST(SandboxPrimitives, RefuseATransportOfAnotherKindWhenAwaited) {
  asio::io_context io;
  auto other = std::make_shared<OtherSandbox>();
  auto [write, command] = public_quor_sandbox_primitives();
  auto pending = write(other, WriteArgs{});  // making the call does nothing yet
  // The transport's type is checked inside the coroutine body, so the error comes out of the
  // await.
  EXPECT_THROW(run(io, std::move(pending)), TypeError);
  EXPECT_THROW(run(io, command(other, {"true"}, {})), TypeError);
}

}  // namespace
}  // namespace quor_skill::workspace
