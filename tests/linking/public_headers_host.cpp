// A host program that includes the library's package headers with nothing
// but the include path and language level its CMake target hands on, and
// hands every kind of public awaitable to asio's standard completion tokens.
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quor_skill/adapters.hpp"
#include "quor_skill/api.hpp"
#include "quor_skill/executor.hpp"
#include "quor_skill/inference.hpp"
#include "quor_skill/loader.hpp"
#include "quor_skill/metadata.hpp"
#include "quor_skill/quor_skill.hpp"
#include "quor_skill/workspace.hpp"

#if __has_include("loader/local/fs_backend.hpp") || __has_include("support/worker_internal.hpp")
#error "a header from the library's src/ is visible to the host"
#endif

static_assert(__cplusplus >= 202002L, "the library's target requires C++20 of its host");

namespace {

// Spawns what `make` returns with use_future, a callback and detached: asio
// builds a value of the result type beside a failure, so each result type
// must be default-constructible for this to compile.
template <class Make>
void spawn_with_every_token(asio::io_context& io, Make make) {
  using T = typename decltype(make())::value_type;
  std::future<T> future = asio::co_spawn(io, make(), asio::use_future);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [](std::exception_ptr) {});
  } else {
    asio::co_spawn(io, make(), [](std::exception_ptr, T) {});
  }
  asio::co_spawn(io, make(), asio::detached);
}

}  // namespace

// Compiled, never called: one public awaitable of each result type.
void spawn_the_public_awaitables(asio::io_context& io, quor_skill::LocalSkillProvider& provider,
                                 quor_skill::executor::RunStream& stream,
                                 quor_skill::executor::contracts::ModelRuntimeProtocol& model,
                                 quor_skill::executor::contracts::ToolRuntimeProtocol& tools,
                                 quor_skill::workspace::SandboxBackend& backend,
                                 quor_skill::inference::BaseLMInvoker& invoker, quor_skill::AsyncEvent& event) {
  namespace contracts = quor_skill::executor::contracts;
  const quor_skill::SkillLocatorData locator{.source = "file:///srv/skills", .ref = "demo"};
  spawn_with_every_token(io, [&] { return quor_skill::load_skill_result(provider, locator); });
  spawn_with_every_token(io, [&] { return provider.load_result(locator); });
  spawn_with_every_token(io, [&] { return provider.load(locator); });
  spawn_with_every_token(io, [&] { return stream.next(); });
  spawn_with_every_token(io, [&] { return stream.close(); });
  spawn_with_every_token(io, [&] { return model.complete({}, "a/b", 1.0, std::nullopt, nullptr); });
  spawn_with_every_token(io, [&] {
    return tools.execute(contracts::ToolCallData{}, contracts::ToolContext("r", quor_skill::Json::object(), 1.0));
  });
  spawn_with_every_token(io, [&] { return backend.create("r", quor_skill::workspace::WorkspacePolicy()); });
  spawn_with_every_token(io, [&] { return invoker.invoke({}, 1); });
  spawn_with_every_token(io, [&] { return event.wait(); });
}

int main() { return 0; }
