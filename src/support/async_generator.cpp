#include "quor_skill/support/async_generator.hpp"

#include <stdexcept>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quor_skill::detail {

namespace {

constexpr const char* ALREADY_RUNNING = "asynchronous generator is already running";
constexpr const char* IGNORED_CLOSE = "async generator ignored GeneratorExit";

// fresh: the body was never started. running: the body is executing on
// behalf of a pending call. suspended: the body waits at a yield, its item in
// the slot. finished: the body has ended (or was closed before it started).
enum class Phase { FRESH, RUNNING, SUSPENDED, FINISHED };
enum class Command { NONE, NEXT, CLOSE };

bool is_stream_closed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StreamClosed&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Both sides park on a timer that never expires; the other side wakes it by
// cancelling it, which resumes the parked coroutine through its executor.
struct GeneratorCore::Impl {
  Phase phase = Phase::FRESH;
  Command command = Command::NONE;
  bool call_pending = false;
  bool draining = false;      // the pending call's consumer was cancelled
  bool handle_alive = true;
  bool finalising = false;    // a detached close has been launched
  std::exception_ptr body_error;
  asio::steady_timer* consumer = nullptr;
  asio::steady_timer* body = nullptr;
  asio::cancellation_signal signal;

  void wake_consumer() {
    if (consumer) consumer->cancel();
  }
  void resume_body(Command what) {
    command = what;
    phase = Phase::RUNNING;
    if (body) body->cancel();
  }
};

GeneratorCore::GeneratorCore() : impl_(std::make_unique<Impl>()) {}

GeneratorCore::~GeneratorCore() = default;

asio::awaitable<void> GeneratorCore::run(std::shared_ptr<GeneratorCore> core) {
  // Destroyed unresumed with its event loop: the body is gone, so the stream
  // has finished and nothing may be posted for it any more.
  struct Lost {
    Impl& s;
    ~Lost() { s.phase = Phase::FINISHED; }
  } lost{*core->impl_};
  std::exception_ptr error;
  try {
    auto body = core->start_body();
    co_await std::move(body);
  } catch (...) {
    // Whatever ends the body is its outcome, handed to the pending call.
    error = std::current_exception();
  }
  Impl& s = *core->impl_;
  s.phase = Phase::FINISHED;
  s.body_error = std::move(error);
  s.wake_consumer();
}

asio::awaitable<bool> GeneratorCore::drive(std::shared_ptr<GeneratorCore> core, bool closing) {
  Impl& s = *core->impl_;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  s.call_pending = true;
  s.draining = false;
  s.consumer = &timer;
  struct EndCall {
    const std::shared_ptr<GeneratorCore>& core;
    ~EndCall() { GeneratorCore::end_call(core); }
  } end_call{core};

  if (s.phase == Phase::FRESH) {
    s.phase = Phase::RUNNING;
    auto keep = [core](std::exception_ptr) {};
    asio::co_spawn(executor, run(core), asio::bind_cancellation_slot(s.signal.slot(), std::move(keep)));
  } else {
    s.resume_body(closing ? Command::CLOSE : Command::NEXT);
  }

  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  bool throw_if_cancelled = true;
  for (;;) {
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (!s.draining && cancellation.cancelled() != asio::cancellation_type::none) {
      // Pass the cancellation on and wait for the body's exit handling. The
      // consumer stays marked cancelled, so that its own handlers recognise
      // the cancellation; only asio's throwing at every co_await is switched
      // off meanwhile.
      throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      s.draining = true;
      if (s.phase == Phase::SUSPENDED) {
        // It yielded in the same pass: that item is not delivered.
        core->drop_item();
        s.resume_body(Command::CLOSE);
      } else if (s.phase == Phase::RUNNING) {
        s.signal.emit(asio::cancellation_type::terminal);
      }
    }
    if (s.phase == Phase::FINISHED) break;
    if (s.phase == Phase::SUSPENDED && !s.draining) break;
    co_await timer.async_wait(token);
  }
  if (s.draining) {
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    s.body_error = nullptr;
    throw asio::system_error(asio::error::operation_aborted);
  }
  co_return s.phase == Phase::SUSPENDED;
}

void GeneratorCore::end_call(const std::shared_ptr<GeneratorCore>& core) noexcept {
  Impl& s = *core->impl_;
  s.call_pending = false;
  s.draining = false;
  s.consumer = nullptr;
  if (!s.handle_alive) launch_close(core);
}

asio::awaitable<bool> GeneratorCore::next(std::shared_ptr<GeneratorCore> core) {
  Impl& s = *core->impl_;
  if (s.call_pending) throw std::runtime_error(ALREADY_RUNNING);
  if (s.phase == Phase::FINISHED) co_return false;
  auto step = drive(core, false);
  if (co_await std::move(step)) co_return true;
  if (s.body_error) std::rethrow_exception(std::exchange(s.body_error, nullptr));
  co_return false;
}

asio::awaitable<void> GeneratorCore::close(std::shared_ptr<GeneratorCore> core) {
  Impl& s = *core->impl_;
  if (s.call_pending) throw std::runtime_error(ALREADY_RUNNING);
  if (s.phase == Phase::FRESH) s.phase = Phase::FINISHED;
  if (s.phase == Phase::FINISHED) co_return;
  auto step = drive(core, true);
  if (co_await std::move(step)) {
    // The body caught StreamClosed and yielded again; it stays there.
    core->drop_item();
    throw std::runtime_error(IGNORED_CLOSE);
  }
  std::exception_ptr error = std::exchange(s.body_error, nullptr);
  if (error && !is_stream_closed(error)) std::rethrow_exception(error);
}

asio::awaitable<void> GeneratorCore::yield(std::shared_ptr<GeneratorCore> core) {
  Impl& s = *core->impl_;
  if (s.draining) {
    // The consumer is gone by cancellation: no item is delivered any more.
    core->drop_item();
    throw StreamClosed{};
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  s.body = &timer;
  s.command = Command::NONE;
  s.phase = Phase::SUSPENDED;
  struct Unpark {
    Impl& s;
    ~Unpark() { s.body = nullptr; }
  } unpark{s};
  s.wake_consumer();

  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (s.command == Command::NONE) {
    co_await timer.async_wait(token);
    if (s.command != Command::NONE) break;
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      core->drop_item();
      s.phase = Phase::RUNNING;
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
  if (std::exchange(s.command, Command::NONE) == Command::CLOSE) throw StreamClosed{};
}

asio::awaitable<void> GeneratorCore::detached_close(std::shared_ptr<GeneratorCore> core) {
  try {
    auto step = close(core);
    co_await std::move(step);
  } catch (...) {
    // Nobody waits for a dropped stream's cleanup; its failure is dropped.
  }
}

void GeneratorCore::launch_close(const std::shared_ptr<GeneratorCore>& core) noexcept {
  Impl& s = *core->impl_;
  // The body parks at its yield on a timer of its executor; the stream keeps
  // no executor of its own, so that nothing of a destroyed event loop stays
  // behind in a handle that outlives it.
  if (s.finalising || s.call_pending || s.phase != Phase::SUSPENDED || s.body == nullptr) return;
  s.finalising = true;
  try {
    asio::any_io_executor executor = s.body->get_executor();
    asio::post(executor, [core, executor] { asio::co_spawn(executor, detached_close(core), asio::detached); });
  } catch (...) {
    // Without memory for the handler the body stays suspended until its
    // event loop is destroyed, which releases it.
  }
}

void GeneratorCore::abandon(std::shared_ptr<GeneratorCore> core) noexcept {
  core->impl_->handle_alive = false;
  launch_close(core);
}

}  // namespace quor_skill::detail
