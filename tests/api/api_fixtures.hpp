// Shared fixtures of the client API tests: running a coroutine to its end on
// a fresh io_context, and small caller tool specifications.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quor_skill/api/caller_tools.hpp"
#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::api::testing {

// Runs `make()`'s awaitable on a new io_context until everything on it has
// finished, and returns its value or rethrows its exception.
template <class Make>
auto run_async(Make make) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

inline Json object_schema() { return Json::parse(R"({"type": "object"})"); }

inline Json read_only_effects() {
  return Json::parse(R"({"side_effect": "none", "idempotency": "intrinsic", "retry": "safe",
                         "cancellation": "cooperative", "sandbox": "not_applicable", "network_access": false})");
}

// A caller tool "<name>" with id "caller.<name>@1" and object schemas.
inline CallerToolSpec caller_spec(const std::string& name, CallerHandler handler = {}) {
  return CallerToolSpec("caller." + name + "@1", name, "A test tool.", object_schema(), object_schema(),
                        read_only_effects(), std::move(handler));
}

inline executor::contracts::ToolContext tool_context(std::string request_id = "run-1") {
  return executor::contracts::ToolContext(std::move(request_id), Json::object(), 10.0);
}

inline executor::contracts::ToolCallData tool_call(const std::string& capability_id, const std::string& name,
                                                   Json arguments = Json::object()) {
  return executor::contracts::ToolCallData{
      .call_id = "call-1", .capability_id = capability_id, .name = name, .arguments = std::move(arguments)};
}

}  // namespace quor_skill::api::testing
