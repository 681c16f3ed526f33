// Scriptable fakes for the workspace runtime's tests: a backend whose
// creations and terminations follow scripted steps, sandboxes that count their
// teardowns, and primitives that return scripted results, wait on gates, fail
// or record their cancellation; plus helpers that drive an io_context until a
// condition holds.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "quor_skill/support/async_event.hpp"
#include "quor_skill/workspace/contracts.hpp"
#include "quor_skill/workspace/sandbox_primitives.hpp"

namespace quor_skill::workspace::testing {

// A sandbox that only counts; the fake primitives never touch it.
class FakeSandbox final : public PrimitiveSandbox {
 public:
  explicit FakeSandbox(int id_) : id(id_) {}
  asio::awaitable<Json> execute_code(std::string, std::optional<double>) override { co_return Json(); }
  asio::awaitable<Json> write_workspace_file(WorkspaceFileWriteRequest) override { co_return Json::object(); }
  asio::awaitable<Json> run_workspace_command(std::vector<std::string>, CommandOptions) override {
    co_return Json::object();
  }
  asio::awaitable<void> teardown() override {
    ++teardowns;
    co_return;
  }

  int id;
  int teardowns = 0;
};

// What one scripted create or terminate does.
enum class Step {
  succeed,          // complete at once
  wait_gate,        // complete once the gate is set
  fail,             // throw std::runtime_error
  hang,             // wait until cancelled, then end cancelled
  succeed_anyway,   // wait on the gate; when cancelled, still complete
};

struct Script {
  Step step = Step::succeed;
  std::shared_ptr<AsyncEvent> gate = std::make_shared<AsyncEvent>();
};

class FakeBackend final : public contracts::SandboxBackend, public std::enable_shared_from_this<FakeBackend> {
 public:
  // Steps for successive calls; the default applies once the queue is empty.
  std::deque<Script> create_scripts;
  Script create_default;
  std::deque<Script> terminate_scripts;
  Script terminate_default;
  std::string name = "fake";

  std::vector<std::pair<std::string, contracts::WorkspacePolicy>> create_calls;
  std::vector<std::shared_ptr<contracts::WorkspaceSandbox>> delivered;
  std::vector<std::shared_ptr<contracts::WorkspaceSandbox>> terminate_calls;
  int terminations_succeeded = 0;

  asio::awaitable<std::shared_ptr<contracts::WorkspaceSandbox>> create(std::string request_id,
                                                                       contracts::WorkspacePolicy policy) override {
    auto self = shared_from_this();
    create_calls.emplace_back(request_id, policy);
    const Script script = next(create_scripts, create_default);
    auto wait = run_step(script);
    co_await std::move(wait);
    auto sandbox = std::make_shared<FakeSandbox>(static_cast<int>(delivered.size()) + 1);
    delivered.push_back(sandbox);
    co_return sandbox;
  }

  asio::awaitable<void> terminate(std::shared_ptr<contracts::WorkspaceSandbox> sandbox) override {
    auto self = shared_from_this();
    terminate_calls.push_back(sandbox);
    const Script script = next(terminate_scripts, terminate_default);
    auto wait = run_step(script);
    co_await std::move(wait);
    ++terminations_succeeded;
  }

  std::string backend_name() const override { return name; }

 private:
  static Script next(std::deque<Script>& queue, const Script& fallback) {
    if (queue.empty()) return fallback;
    Script script = queue.front();
    queue.pop_front();
    return script;
  }

  static asio::awaitable<void> run_step(Script script) {
    switch (script.step) {
      case Step::succeed:
        co_return;
      case Step::fail:
        throw std::runtime_error("scripted backend failure");
      case Step::wait_gate:
        co_await script.gate->wait();
        co_return;
      case Step::hang: {
        AsyncEvent never;
        co_await never.wait();
        co_return;
      }
      case Step::succeed_anyway: {
        bool cancelled = false;
        try {
          co_await script.gate->wait();
        } catch (const std::exception&) {
          cancelled = true;
        }
        if (cancelled) co_await asio::this_coro::reset_cancellation_state();
        co_return;
      }
    }
  }
};

// Runs the io_context's ready handlers until `condition` holds or nothing is
// left to run; returns whether it holds.
inline bool run_until(asio::io_context& io, const std::function<bool()>& condition) {
  io.restart();
  while (!condition()) {
    if (io.run_one() == 0) return condition();
  }
  return true;
}

// Runs every handler that is ready, without waiting for timers.
inline void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace quor_skill::workspace::testing
