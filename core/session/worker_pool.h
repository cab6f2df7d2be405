// A fixed set of worker threads that run posted tasks in order of posting: the decode workers, the class-B
// writers and the readers of a verify pass. Tasks report back on their own (through the engine queue); the pool
// only runs them.
//
// Owner: the session (one pool per purpose). Threads: post, idle and wait_idle from any thread but the pool's
// own. Destruction drops the tasks still queued, lets the running ones finish and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::core::session {

class WorkerPool {
 public:
  // Switches the calling thread's I/O to the background class (true) or back to normal (false).
  using PriorityHint = void (*)(bool background) noexcept;

  // Starts `threads` workers (at least one). `priority` (may be null) is how a worker changes its own I/O
  // priority when set_background asks for another one.
  explicit WorkerPool(std::size_t threads, PriorityHint priority = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  // Nothing queued and nothing running.
  [[nodiscard]] bool idle() const;
  // Waits until idle, at most `timeout_ms` of real time; returns whether the pool is idle.
  bool wait_idle(std::int64_t timeout_ms);
  [[nodiscard]] std::size_t size() const { return threads_.size(); }
  // Background priority for every worker: each one switches itself before its next task (an idle worker
  // switches when it wakes), and switches back before ending so the thread leaves as it came.
  void set_background(bool background);

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  PriorityHint priority_;
  bool background_ = false;
  std::vector<std::thread> threads_;  // last: the workers start once everything above exists
};

}  // namespace vx::core::session
