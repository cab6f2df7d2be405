/*
 * Checks installed files on a pool of reader threads that take task indices from one shared atomic
 * counter, so each task goes to one reader and its result slot is written once. start resets the
 * counters and posts one read loop per thread. Each loop owns its FileChecker and buffer and
 * reports through finish_task. The pass is finished once readers_running_ falls to 0.
 */
#include "core/session/verify_pass.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/store/store_failures.h"

namespace vx::core::session {

std::uint32_t verify_readers(bool hdd, std::uint32_t decode_workers) {
  // For example, a hard disk gives 1 whatever the worker count; otherwise 0 or 1 workers give 2,
  // and 6 give 6.
  return hdd ? 1 : std::max<std::uint32_t>(decode_workers, 2);
}

VerifyPass::VerifyPass(store::IFileSystem& fs, store::VerifiedFolders& verified, std::filesystem::path install_folder,
                       const format::Manifest& manifest, std::vector<VerifyTask> tasks, std::uint32_t readers,
                       std::size_t buffer_bytes)
    : fs_(fs),
      verified_(verified),
      install_folder_(std::move(install_folder)),
      manifest_(manifest),
      tasks_(std::move(tasks)),
      readers_(std::max<std::uint32_t>(readers, 1)),
      buffer_bytes_(buffer_bytes == 0 ? k_verify_buffer_bytes : buffer_bytes),
      results_(tasks_.size()) {
  // A task whose file index lies outside the manifest adds 0 here, as it later does to
  // bytes_processed.
  for (const VerifyTask& task : tasks_) total_bytes_ += size_of(task);
}

VerifyPass::~VerifyPass() {
  // The flag goes up before the pool is destroyed, so readers stop between files instead of
  // checking every remaining one before the join.
  request_stop();
  pool_.reset();
}

void VerifyPass::start() {
  if (pool_) {
    // The stop flag is not lowered afterwards, so the readers of a restarted, stopped pass take no
    // file.
    if (!finished()) request_stop();
    pool_.reset();
  }
  results_.assign(tasks_.size(), VerifyResult{});
  next_task_.store(0);
  tasks_done_.store(0);
  bytes_processed_.store(0);
  readers_without_buffer_.store(0);
  started_ = true;
  const auto threads = static_cast<std::uint32_t>(std::min<std::size_t>(tasks_.size(), readers_));
  threads_ = threads;
  // Set before any reader is posted, so finished() cannot see 0 while readers are still queued;
  // with 0 threads the pass is finished at once.
  readers_running_.store(threads);
  if (threads == 0) return;
  pool_ = std::make_unique<WorkerPool>(threads);
  for (std::uint32_t i = 0; i < threads; ++i) pool_->post([this] { read(); });
}

void VerifyPass::request_stop() { stop_.store(true); }

bool VerifyPass::wait(std::int64_t timeout_ms) {
  if (pool_) (void)pool_->wait_idle(timeout_ms);
  return finished();
}

// The acquire load pairs with each reader's release decrement, so the results_ that readers wrote
// are visible once this is true.
bool VerifyPass::finished() const { return started_ && readers_running_.load(std::memory_order_acquire) == 0; }

void VerifyPass::read() {
  store::FileChecker checker(fs_, verified_, install_folder_, &stop_, buffer_bytes_);
  if (checker.allocate_buffer()) {
    while (!stop_.load()) {
      const std::size_t index = next_task_.fetch_add(1);
      if (index >= tasks_.size()) break;
      finish_task(index, check(checker, tasks_[index]));
    }
  } else if (readers_without_buffer_.fetch_add(1) + 1 == threads_) {
    // A reader that holds its buffer checks every remaining file before it returns; only when no reader could
    // allocate one are the files left unchecked.
    give_up_remaining();
  }
  // Release: the session reads the results once it sees the last reader gone.
  readers_running_.fetch_sub(1, std::memory_order_release);
}

VerifyResult VerifyPass::check(store::FileChecker& checker, const VerifyTask& task) const {
  if (task.file >= manifest_.files.size()) {
    return {VerifyOutcome::damaged, 0,
            format::make_failure("VX-APP-099", "A file to verify is not in the manifest.").text()};
  }
  const format::FileEntry& file = manifest_.files[task.file];
  try {
    const format::Result<store::FileVerdict> verdict = checker.verify_file(task.path, file, manifest_.blobs);
    if (verdict.ok()) {
      if (verdict->good) return {VerifyOutcome::good, file.size, {}};
      return {VerifyOutcome::damaged, verdict->good_prefix, {}};
    }
    // A cancelled failure counts as not checked only while the stop flag is up; otherwise it is
    // reported damaged with its text.
    if (verdict.failure().code == store::cancelled_failure().code && stop_.load()) return {};
    return {VerifyOutcome::damaged, 0, verdict.failure().text()};
  } catch (const std::bad_alloc&) {
    // Memory ran short for this file, not the file's fault: it stays not checked, and the pass goes on.
    return {};
  }
}

void VerifyPass::give_up_remaining() {
  for (;;) {
    const std::size_t index = next_task_.fetch_add(1);
    if (index >= tasks_.size()) return;
    // Each remaining index is taken through the same counter, so its size still reaches
    // bytes_processed.
    finish_task(index, VerifyResult{});
  }
}

void VerifyPass::finish_task(std::size_t index, VerifyResult result) {
  results_[index] = std::move(result);
  bytes_processed_.fetch_add(size_of(tasks_[index]));
  tasks_done_.fetch_add(1);
}

std::uint64_t VerifyPass::size_of(const VerifyTask& task) const {
  return task.file < manifest_.files.size() ? manifest_.files[task.file].size : 0;
}

}  // namespace vx::core::session
