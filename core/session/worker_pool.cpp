/*
 * Runs posted tasks on a fixed set of threads, each looping in run and taking tasks in posting
 * order from one deque under one mutex. running_ counts the tasks in progress, and idle_ is
 * signalled when the deque is empty and none runs. set_background changes a shared flag that each
 * worker applies to itself.
 */
#include "core/session/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vx::core::session {

WorkerPool::WorkerPool(std::size_t threads, PriorityHint priority) : priority_(priority) {
  // A request for 0 threads becomes 1, so posted tasks always have a worker.
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued tasks are dropped here; a task already running finishes before its thread is joined.
    tasks_.clear();
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

void WorkerPool::set_background(bool background) {
  {
    const std::lock_guard lock(mutex_);
    if (background_ == background) return;
    background_ = background;
  }
  work_.notify_all();
}

bool WorkerPool::idle() const {
  const std::lock_guard lock(mutex_);
  return tasks_.empty() && running_ == 0;
}

bool WorkerPool::wait_idle(std::int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // A negative timeout counts as 0, which checks the idle state only once.
  return idle_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0)),
                        [this] { return tasks_.empty() && running_ == 0; });
}

void WorkerPool::run() {
  bool background = false;  // what this thread was last switched to
  const auto apply = [this, &background](bool wanted) {
    if (wanted == background) return;
    if (priority_ != nullptr) priority_(wanted);
    background = wanted;
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this, &background] { return stopping_ || !tasks_.empty() || background_ != background; });
    if (stopping_) {
      apply(false);
      return;
    }
    if (background_ != background) {
      const bool wanted = background_;
      lock.unlock();
      apply(wanted);
      lock.lock();
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Counted under the same lock that popped the task, so wait_idle never sees an empty deque
    // with 0 running in between.
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the pool counts it finished
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace vx::core::session
