#include "support/worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "support/worker_internal.hpp"

namespace quor_skill {

namespace {

std::size_t default_max_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

struct WorkerPool::State {
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> queue;
  std::vector<std::shared_ptr<std::stop_source>> running;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t max_threads = default_max_threads();
  bool stopping = false;
  detail::ThreadStarter start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };

  void worker_loop();
};

void WorkerPool::State::worker_loop() {
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    ready.wait(lock, [this] { return stopping || !queue.empty(); });
    --idle;
    if (stopping) return;
    Job job = std::move(queue.front());
    queue.pop_front();
    std::shared_ptr<std::stop_source> stop = job.stop;
    running.push_back(stop);
    lock.unlock();
    job.run(stop->get_token());
    // The job's captures go here, on the worker, before it takes the next one.
    job = Job{};
    lock.lock();
    running.erase(std::find(running.begin(), running.end(), stop));
  }
}

WorkerPool::WorkerPool(asio::execution_context& context)
    : asio::execution_context::service(context),
      state_(std::make_unique<State>()) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::set_max_threads(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->max_threads = std::max<std::size_t>(1, count);
}

std::size_t WorkerPool::max_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_threads;
}

void WorkerPool::submit(Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) throw asio::system_error(asio::error::operation_aborted);
  // An idle thread that has not woken yet still counts as idle: compare the
  // waiting jobs with the idle threads, or a second job would queue behind
  // the first although the pool has room. The thread starts before the job
  // is queued, so a thread that cannot start leaves nothing behind; it waits
  // for the lock held here.
  if (s.queue.size() + 1 > s.idle && s.threads.size() < s.max_threads) {
    s.threads.push_back(s.start_thread([&s] { s.worker_loop(); }));
    s.queue.push_back(std::move(job));
  } else {
    s.queue.push_back(std::move(job));
    s.ready.notify_one();
  }
}

bool WorkerPool::withdraw(const std::shared_ptr<std::stop_source>& stop) {
  Job withdrawn;
  {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queue;
    auto it = std::find_if(queue.begin(), queue.end(), [&](const Job& job) { return job.stop == stop; });
    if (it == queue.end()) return false;
    withdrawn = std::move(*it);
    queue.erase(it);
  }
  // Destroyed outside the lock: its captures may be arbitrary.
  return true;
}

void WorkerPool::shutdown() {
  State& s = *state_;
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping && s.threads.empty()) return;
    s.stopping = true;
    for (auto& stop : s.running) stop->request_stop();
    dropped.swap(s.queue);
    threads.swap(s.threads);
  }
  s.ready.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // Queued jobs never ran; their state is released here, after the threads.
  dropped.clear();
}

namespace detail {

void WorkerPoolAccess::set_thread_starter(WorkerPool& pool, ThreadStarter starter) {
  std::lock_guard lock(pool.state_->mutex);
  pool.state_->start_thread = std::move(starter);
}

std::size_t WorkerPoolAccess::thread_count(const WorkerPool& pool) {
  std::lock_guard lock(pool.state_->mutex);
  return pool.state_->threads.size();
}

}  // namespace detail

}  // namespace quor_skill
