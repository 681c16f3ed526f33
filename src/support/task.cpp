#include "quor_skill/support/task.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/clock.hpp"

namespace quor_skill {

namespace {

constexpr const char* NOT_DONE = "the task has not ended";
constexpr const char* NO_TASKS = "wait_first needs at least one task";

std::exception_ptr aborted() { return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)); }

}  // namespace

namespace detail {

// The live tasks of one execution context, linked through the tasks. A task
// that outlives its context must let go of the context's executor (a strand
// dropped after its io_context touches the freed strand service) and of its
// done callbacks, and must no longer emit its cancellation signal: the
// handlers bound to it belong to frames that the context destroyed.
struct TaskRegistry {
  std::mutex mutex;
  TaskBase* head = nullptr;
  bool shut_down = false;
};

namespace {

// Keeps the registry of its execution context. asio shuts every service
// down before it destroys its services; the frames of pending coroutines are
// destroyed during that shutdown.
class TaskRegistryService final : public asio::execution_context::service {
 public:
  using key_type = TaskRegistryService;
  static inline asio::execution_context::id id;

  explicit TaskRegistryService(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<TaskRegistry>()) {}
  // A task registered after the shutdown is released here at the latest.
  ~TaskRegistryService() override { shutdown(); }

  const std::shared_ptr<TaskRegistry> registry;

 private:
  void shutdown() override;
};

}  // namespace

struct TaskAccess {
  // The task's own coroutine. It holds the task, so a task nobody holds
  // keeps running. The first `post` makes the body start on a later loop
  // turn even when co_spawn was called on the loop's thread (asio then runs
  // the new coroutine inline up to its first suspension).
  static asio::awaitable<void> run(std::shared_ptr<TaskBase> task, asio::awaitable<void> body) {
    // Destroyed unresumed (with its context): whatever shuts down first, the
    // signal's handlers are gone with this frame.
    struct Abandoned {
      TaskBase& task;
      ~Abandoned() {
        if (!task.done_) task.context_gone_ = true;
      }
    } abandoned{*task};
    co_await asio::post(task->executor_, asio::use_awaitable);
    if (task->cancel_requested_) {
      task->store_failure(aborted(), true);
      task->finish();
      co_return;
    }
    task->started_ = true;
    // The body's frame (run_task_body) stores its own outcome and never throws.
    co_await std::move(body);
    task->finish();
  }

  static void start(std::shared_ptr<TaskBase> task, asio::awaitable<void> body) {
    if (!enrol(*task)) {
      // Its context is shutting down: the body would never run.
      task->release_context();
      return;
    }
    asio::cancellation_slot slot = task->signal_.slot();
    asio::any_io_executor executor = task->executor_;
    // The completion handler keeps the task (and so the signal the coroutine
    // is bound to) alive until asio has let go of the coroutine.
    auto keep = [task](std::exception_ptr) {};
    asio::co_spawn(executor, run(std::move(task), std::move(body)), asio::bind_cancellation_slot(slot, std::move(keep)));
  }

  // Links `task` into its context's registry; false once that has shut down.
  static bool enrol(TaskBase& task) {
    asio::execution_context& context = asio::query(task.executor_, asio::execution::context);
    std::shared_ptr<TaskRegistry> registry = asio::use_service<TaskRegistryService>(context).registry;
    std::lock_guard lock(registry->mutex);
    task.registry_ = registry;
    if (registry->shut_down) return false;
    task.next_ = registry->head;
    if (registry->head) registry->head->prev_ = &task;
    registry->head = &task;
    return true;
  }

  // Under the registry's lock.
  static void unlink(TaskRegistry& registry, TaskBase& task) noexcept {
    if (registry.head != &task && task.prev_ == nullptr) return;  // not linked
    if (task.prev_) task.prev_->next_ = task.next_;
    if (task.next_) task.next_->prev_ = task.prev_;
    if (registry.head == &task) registry.head = task.next_;
    task.prev_ = task.next_ = nullptr;
  }

  static void leave(TaskBase& task) noexcept {
    if (!task.registry_) return;
    std::lock_guard lock(task.registry_->mutex);
    unlink(*task.registry_, task);
  }

  // Releases every task of a context that shuts down, one at a time and
  // outside the lock: what a task lets go of may end other tasks, which
  // leave the registry themselves. A task found already dying (its last
  // reference dropped on another thread) is only unlinked.
  static void release_all(TaskRegistry& registry) noexcept {
    for (;;) {
      std::shared_ptr<TaskBase> task;
      {
        std::lock_guard lock(registry.mutex);
        TaskBase* first = registry.head;
        if (first == nullptr) {
          registry.shut_down = true;
          return;
        }
        unlink(registry, *first);
        task = first->weak_from_this().lock();
      }
      if (task) task->release_context();
    }
  }

  static void add_waker(TaskBase& task, TaskWaker* waker) { task.wakers_.push_back(waker); }
  static void remove_waker(TaskBase& task, TaskWaker* waker) noexcept {
    auto& wakers = task.wakers_;
    wakers.erase(std::remove(wakers.begin(), wakers.end(), waker), wakers.end());
  }
};

void TaskRegistryService::shutdown() { TaskAccess::release_all(*registry); }

void start_task(std::shared_ptr<TaskBase> task, asio::awaitable<void> body) {
  TaskAccess::start(std::move(task), std::move(body));
}

}  // namespace detail

TaskBase::TaskBase(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskBase::~TaskBase() { detail::TaskAccess::leave(*this); }

void TaskBase::release_context() noexcept {
  context_gone_ = true;
  // Both are destroyed when this returns, while the context's services
  // still exist.
  asio::any_io_executor executor = std::move(executor_);
  executor_ = asio::any_io_executor();
  std::vector<DoneCallback> callbacks = std::move(callbacks_);
  callbacks_.clear();
}

bool TaskBase::cancel() {
  if (done_ || context_gone_) return false;
  cancel_requested_ = true;
  // Before the first step there is nothing to deliver to: the runner reads
  // the flag instead, and the body is never entered.
  if (started_) signal_.emit(asio::cancellation_type::terminal);
  return true;
}

void TaskBase::add_done_callback(DoneCallback fn) {
  if (context_gone_) return;
  if (done_) {
    auto self = shared_from_this();
    asio::post(executor_, [self = std::move(self), fn = std::move(fn)] { fn(self); });
  } else {
    callbacks_.push_back(std::move(fn));
  }
}

asio::awaitable<void> TaskBase::wait() { return wait_for(shared_from_this()); }

asio::awaitable<void> TaskBase::wait_for(std::shared_ptr<TaskBase> task) {
  if (task->done_) co_return;
  auto ended = task->ended_.wait();
  co_await std::move(ended);
}

void TaskBase::rethrow_outcome() const {
  if (!done_) throw std::logic_error(NOT_DONE);
  if (error_) std::rethrow_exception(error_);
}

void TaskBase::finish() noexcept {
  cancelled_ = cancel_requested_ && aborted_;
  done_ = true;
  ended_.set();
  // Wakers only cancel a timer, which queues the waiter's resumption.
  for (detail::TaskWaker* waker : wakers_) waker->wake();
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  if (callbacks.empty()) return;
  auto self = shared_from_this();
  for (auto& fn : callbacks) {
    asio::post(executor_, [self, fn = std::move(fn)] { fn(self); });
  }
}

asio::awaitable<std::vector<std::shared_ptr<TaskBase>>> wait_first(std::vector<std::shared_ptr<TaskBase>> tasks,
                                                                   std::optional<double> seconds) {
  if (tasks.empty()) throw std::invalid_argument(NO_TASKS);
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
  // task that ends.
  struct Race final : detail::TaskWaker {
    explicit Race(const asio::any_io_executor& executor) : timer(executor) {}
    void wake() noexcept override {
      woken = true;
      timer.cancel();
    }
    asio::steady_timer timer;
    bool woken = false;
  } race(co_await asio::this_coro::executor);
  race.timer.expires_at(seconds ? steady_deadline_after(*seconds) : asio::steady_timer::time_point::max());

  // Every exit, the destruction of this frame with its event loop included,
  // takes the waker out of the tasks before it goes.
  struct Unregister {
    std::vector<std::shared_ptr<TaskBase>>& tasks;
    Race& race;
    std::size_t added = 0;
    ~Unregister() {
      for (std::size_t i = 0; i < added; ++i) detail::TaskAccess::remove_waker(*tasks[i], &race);
    }
  } unregister{tasks, race};
  for (const auto& task : tasks) {
    detail::TaskAccess::add_waker(*task, &race);
    ++unregister.added;
  }

  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await race.timer.async_wait(token);
  // Without a wake-up, an aborted wait means the waiter itself was cancelled.
  if (ec && !race.woken) throw asio::system_error(ec);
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
