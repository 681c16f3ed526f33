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
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "quor_skill/executor/contracts.hpp"
#include "quor_skill/support/async_event.hpp"
#include "support/clock.hpp"
#include "quor_skill/support/task.hpp"
#include "workspace/runtime_state.hpp"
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
  SUCCEED,          // complete at once
  WAIT_GATE,        // complete once the gate is set
  FAIL,             // throw std::runtime_error
  ABORT,            // throw operation_aborted uncancelled, as a closed socket would
  HANG,             // wait until cancelled, then end cancelled
  SUCCEED_ANYWAY,   // complete once the gate is set, even after being cancelled
};

struct Script {
  Step step = Step::SUCCEED;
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
      case Step::SUCCEED:
        co_return;
      case Step::FAIL:
        throw std::runtime_error("scripted backend failure");
      case Step::ABORT:
        throw asio::system_error(asio::error::operation_aborted);
      case Step::WAIT_GATE:
        co_await script.gate->wait();
        co_return;
      case Step::HANG: {
        AsyncEvent never;
        co_await never.wait();
        co_return;
      }
      case Step::SUCCEED_ANYWAY: {
        // Cancellation is noted and ignored: the step still completes once
        // the gate is set.
        bool cancelled = false;
        try {
          co_await script.gate->wait();
        } catch (const std::exception&) {
          cancelled = true;
        }
        if (cancelled) {
          co_await asio::this_coro::reset_cancellation_state();
          co_await script.gate->wait();
        }
        co_return;
      }
    }
  }
};

// Primitives whose calls follow scripts. A call that is made but destroyed
// before it runs counts in `discarded_unrun`; a started call that is
// cancelled while it waits on its gate counts in `cancelled_after_start` and
// tears its FakeSandbox down, as a real primitive must.
class FakePrimitives : public std::enable_shared_from_this<FakePrimitives> {
 public:
  struct Script {
    Json result = Json::object();
    std::shared_ptr<AsyncEvent> gate{};  // wait on it first when set
    bool fail = false;                   // then throw std::runtime_error
    std::exception_ptr error{};          // or throw this
  };
  struct Call {
    bool is_write = false;
    Transport transport{};
    WriteArgs write{};
    std::vector<std::string> argv{};
    CommandArgs command{};
  };

  std::deque<Script> scripts;
  Script fallback;
  // When set, computes the result of a call that has no script of its own.
  std::function<Json(const Call&)> responder;
  // When set, runs as a pending call is made (before it can start).
  std::function<void()> on_make;

  std::vector<Call> calls;  // started calls, in order
  int made = 0;
  int discarded_unrun = 0;
  int cancelled_after_start = 0;
  int finished = 0;

  PrimitivePair pair() {
    std::weak_ptr<FakePrimitives> weak = weak_from_this();
    WritePrimitive write = [weak](Transport transport, WriteArgs args) {
      return start(weak.lock(), Call{.is_write = true, .transport = std::move(transport), .write = std::move(args)});
    };
    CommandPrimitive command = [weak](Transport transport, std::vector<std::string> argv, CommandArgs args) {
      return start(weak.lock(), Call{.transport = std::move(transport), .argv = std::move(argv), .command = std::move(args)});
    };
    return {std::move(write), std::move(command)};
  }

 private:
  struct Tracker {
    std::shared_ptr<FakePrimitives> owner;
    bool started = false;
    ~Tracker() {
      if (!started) ++owner->discarded_unrun;
    }
  };

  static asio::awaitable<Json> start(std::shared_ptr<FakePrimitives> self, Call call) {
    ++self->made;
    if (self->on_make) self->on_make();
    auto tracker = std::make_shared<Tracker>();
    tracker->owner = self;
    return run(self, std::move(call), std::move(tracker));
  }

  static asio::awaitable<Json> run(std::shared_ptr<FakePrimitives> self, Call call, std::shared_ptr<Tracker> tracker) {
    tracker->started = true;
    self->calls.push_back(call);
    Script script;
    bool scripted = false;
    if (!self->scripts.empty()) {
      script = self->scripts.front();
      self->scripts.pop_front();
      scripted = true;
    } else {
      script = self->fallback;
    }
    if (script.gate) {
      bool cancelled = false;
      try {
        co_await script.gate->wait();
      } catch (const std::exception&) {
        cancelled = true;
      }
      if (cancelled) {
        ++self->cancelled_after_start;
        if (auto sandbox = std::dynamic_pointer_cast<FakeSandbox>(call.transport)) ++sandbox->teardowns;
        throw asio::system_error(asio::error::operation_aborted);
      }
    }
    ++self->finished;
    if (script.error) std::rethrow_exception(script.error);
    if (script.fail) throw std::runtime_error("scripted primitive failure");
    if (!scripted && self->responder) co_return self->responder(call);
    co_return script.result;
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

// Outcomes of finished tasks.

inline bool is_cancelled_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class E>
bool is_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

inline std::string execution_code(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const WorkspaceExecutionError& e) {
    return e.code + ": " + e.message;
  } catch (...) {
    return "";
  }
}

template <class T>
std::exception_ptr failure_of(Task<T>& task) {
  try {
    task.result();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// A runtime over a fake backend and fake primitives with one run owner and
// one token, and a way to install a session without preparation.
struct Harness {
  asio::io_context io;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakePrimitives> primitives = std::make_shared<FakePrimitives>();
  std::unique_ptr<SandboxedWorkspaceRuntime> runtime;
  std::shared_ptr<detail::RuntimeState> state;
  std::shared_ptr<AsyncEvent> token = std::make_shared<AsyncEvent>();
  RunOwner owner = std::make_shared<char>();

  Harness() {
    auto pair = primitives->pair();
    runtime = std::make_unique<SandboxedWorkspaceRuntime>(
        backend, RuntimeOptions{.write_primitive = pair.first, .command_primitive = pair.second});
    state = detail::RuntimeAccess::state(*runtime);
  }

  detail::CallScope scope(bool with_token = true, double policy_timeout = 20.0, double remaining = 60.0) {
    return detail::CallScope{
        .policy = WorkspacePolicy({.command_timeout_seconds = policy_timeout}),
        .started = monotonic_seconds(),
        .remaining_timeout = remaining,
        .cancellation_token =
            with_token ? std::make_shared<executor::contracts::CancellationTokenView>(
                             executor::contracts::as_cancellation_token(token))
                       : nullptr,
    };
  }

  std::shared_ptr<detail::Session> install(const std::string& request_id = "r1", RunOwner run_owner = nullptr,
                                           WorkspacePolicy policy = WorkspacePolicy()) {
    auto sandbox = std::make_shared<FakeSandbox>(100);
    auto session = std::make_shared<detail::Session>(detail::Session{.request_id = request_id,
                                                     .owner = run_owner ? run_owner : owner,
                                                     .transport = sandbox,
                                                     .skill = nullptr,
                                                     .policy = std::move(policy),
                                                     .staged = true,
                                                     .file_sizes = std::map<std::string, long long>{}});
    state->session = session;
    return session;
  }

  template <class T>
  std::shared_ptr<Task<T>> start(asio::awaitable<T> operation) {
    return spawn_task(io.get_executor(), std::move(operation));
  }

  bool run_until(const std::function<bool()>& condition) { return testing::run_until(io, condition); }
  void settle() { testing::run_ready(io); }

  detail::RunKey key(const std::string& request_id = "r1") const { return detail::RunKey{owner, request_id}; }
  std::optional<std::string> tombstone(const std::string& request_id = "r1") const {
    const auto it = state->invalidated_runs.find(key(request_id));
    if (it == state->invalidated_runs.end()) return std::nullopt;
    return it->second;
  }
  std::size_t records() const {
    std::size_t n = 0;
    for (const auto& [k, v] : state->late_creates) n += v.size();
    return n;
  }
};

}  // namespace quor_skill::workspace::testing
