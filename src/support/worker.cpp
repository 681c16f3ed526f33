#include "quor_skill/support/worker.hpp"

#include <algorithm>

namespace quor_skill {

namespace {

std::size_t default_max_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

WorkerPool::WorkerPool(asio::execution_context& context)
    : asio::execution_context::service(context), max_threads_(default_max_threads()) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::set_max_threads(std::size_t count) {
  std::lock_guard lock(mutex_);
  max_threads_ = std::max<std::size_t>(1, count);
}

std::size_t WorkerPool::max_threads() const {
  std::lock_guard lock(mutex_);
  return max_threads_;
}

void WorkerPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw asio::system_error(asio::error::operation_aborted);
  queue_.push_back(std::move(job));
  // An idle thread that has not woken yet still counts as idle: compare the
  // waiting jobs with the idle threads, or a second job would queue behind
  // the first although the pool has room.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
  } else {
    ready_.notify_one();
  }
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    std::shared_ptr<std::stop_source> stop = job.stop;
    running_.push_back(stop);
    lock.unlock();
    job.run(stop->get_token());
    // The job's captures go here, on the worker, before it takes the next one.
    job = Job{};
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), stop));
  }
}

void WorkerPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (auto& stop : running_) stop->request_stop();
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // Queued jobs never ran; their state is released here, after the threads.
  dropped.clear();
}

}  // namespace quor_skill
