#include "quor_skill/support/task.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quor_skill/support/clock.hpp"

namespace quor_skill {

namespace {

constexpr const char* kNotDone = "the task has not ended";
constexpr const char* kNoTasks = "wait_first needs at least one task";

std::exception_ptr aborted() { return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)); }

bool is_aborted(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace detail {

struct TaskAccess {
  // The task's own coroutine. It holds the task, so a task nobody holds
  // keeps running. The first `post` makes the body start on a later loop
  // turn even when co_spawn was called on the loop's thread (asio then runs
  // the new coroutine inline up to its first suspension).
  static asio::awaitable<void> run(std::shared_ptr<TaskBase> task, asio::awaitable<void> body) {
    co_await asio::post(task->executor_, asio::use_awaitable);
    if (task->cancel_requested_) {
      task->finish(aborted());
      co_return;
    }
    task->started_ = true;
    std::exception_ptr error;
    try {
      co_await std::move(body);
    } catch (...) {
      // Any outcome, cancellation included, belongs to the task's result.
      error = std::current_exception();
    }
    task->finish(std::move(error));
  }

  static void start(std::shared_ptr<TaskBase> task, asio::awaitable<void> body) {
    asio::cancellation_slot slot = task->signal_.slot();
    asio::any_io_executor executor = task->executor_;
    // The completion handler keeps the task (and so the signal the coroutine
    // is bound to) alive until asio has let go of the coroutine.
    auto keep = [task](std::exception_ptr) {};
    asio::co_spawn(executor, run(std::move(task), std::move(body)), asio::bind_cancellation_slot(slot, std::move(keep)));
  }

  static std::uint64_t add(TaskBase& task, TaskBase::DoneCallback fn) { return task.add_callback(std::move(fn)); }
  static void remove(TaskBase& task, std::uint64_t id) noexcept { task.remove_callback(id); }
};

void start_task(std::shared_ptr<TaskBase> task, asio::awaitable<void> body) {
  TaskAccess::start(std::move(task), std::move(body));
}

}  // namespace detail

TaskBase::TaskBase(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskBase::~TaskBase() = default;

bool TaskBase::cancel() {
  if (done_) return false;
  cancel_requested_ = true;
  // Before the first step there is nothing to deliver to: the runner reads
  // the flag instead, and the body is never entered.
  if (started_) signal_.emit(asio::cancellation_type::terminal);
  return true;
}

void TaskBase::add_done_callback(DoneCallback fn) { add_callback(std::move(fn)); }

std::uint64_t TaskBase::add_callback(DoneCallback fn) {
  const std::uint64_t id = next_callback_id_++;
  if (done_) {
    auto self = shared_from_this();
    asio::post(executor_, [self = std::move(self), fn = std::move(fn)] { fn(self); });
  } else {
    callbacks_.emplace_back(id, std::move(fn));
  }
  return id;
}

void TaskBase::remove_callback(std::uint64_t id) noexcept {
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [id](const auto& entry) { return entry.first == id; });
  if (it != callbacks_.end()) callbacks_.erase(it);
}

asio::awaitable<void> TaskBase::wait() {
  if (done_) co_return;
  // The event is a member: hold the task while waiting on it.
  auto self = shared_from_this();
  co_await self->ended_.wait();
}

void TaskBase::rethrow_outcome() const {
  if (!done_) throw std::logic_error(kNotDone);
  if (error_) std::rethrow_exception(error_);
}

void TaskBase::finish(std::exception_ptr error) noexcept {
  cancelled_ = cancel_requested_ && is_aborted(error);
  error_ = std::move(error);
  done_ = true;
  ended_.set();
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  if (callbacks.empty()) return;
  auto self = shared_from_this();
  for (auto& entry : callbacks) {
    asio::post(executor_, [self, fn = std::move(entry.second)] { fn(self); });
  }
}

asio::awaitable<std::vector<std::shared_ptr<TaskBase>>> wait_first(std::vector<std::shared_ptr<TaskBase>> tasks,
                                                                   std::optional<double> seconds) {
  if (tasks.empty()) throw std::invalid_argument(kNoTasks);
  auto collect = [&tasks] {
    std::vector<std::shared_ptr<TaskBase>> ended;
    for (const auto& task : tasks) {
      if (task->done()) ended.push_back(task);
    }
    return ended;
  };

  const bool any_done = std::any_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->done(); });
  if (any_done || (seconds && !(*seconds > 0.0))) {
    co_await yield_once();
    co_return collect();
  }

  // One timer wakes the waiter: at the deadline, or cancelled by the first
  // task's done callback. The callbacks own the timer, since they may run
  // after this frame is gone.
  struct Race {
    explicit Race(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool woken = false;
  };
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  race->timer.expires_at(seconds ? steady_deadline_after(*seconds) : asio::steady_timer::time_point::max());

  std::vector<std::uint64_t> ids;
  ids.reserve(tasks.size());
  for (const auto& task : tasks) {
    ids.push_back(detail::TaskAccess::add(*task, [race](const std::shared_ptr<TaskBase>&) {
      race->woken = true;
      race->timer.cancel();
    }));
  }
  struct Unregister {
    std::vector<std::shared_ptr<TaskBase>>& tasks;
    std::vector<std::uint64_t>& ids;
    ~Unregister() {
      for (std::size_t i = 0; i < ids.size(); ++i) detail::TaskAccess::remove(*tasks[i], ids[i]);
    }
  } unregister{tasks, ids};

  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await race->timer.async_wait(token);
  // Without a wake-up, an aborted wait means the waiter itself was cancelled.
  if (ec && !race->woken) throw asio::system_error(ec);
  co_return collect();
}

asio::awaitable<void> wait_all_settled(std::vector<std::shared_ptr<TaskBase>> tasks) {
  for (const auto& task : tasks) co_await task->wait();
}

asio::awaitable<void> yield_once() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace quor_skill
