// The verify pass: checks a list of installed files against the manifest with several reader threads, before a
// repair or after an unclean shutdown, and tells for each file whether it is good, damaged (with the bytes at its
// start that are still right) or was not checked because the pass was stopped.
//
// Each reader has its own read buffer and file checker (core/store/file_check.h: the whole-blob extent walk, the
// whole-file hash, the link refusal). Readers share only atomics: the next task index, the tasks done, the bytes
// processed and the stop flag; each result slot is written once, by the reader that took its task.
//
// Owner: the session, one pass at a time. Threads: every member is called from the session's thread; the readers
// run on the pass's own pool. The pass only reads: whatever happens, the disk is left as it was. Destroying the
// pass stops it and waits for its readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "core/session/worker_pool.h"
#include "core/store/file_check.h"
#include "core/store/link_guard.h"
#include "format/manifest.h"

namespace vx::core::session {

// One file to check: its index in the manifest and its full path below the install folder.
struct VerifyTask {
  std::uint32_t file = 0;
  std::filesystem::path path;
};

enum class VerifyOutcome : std::uint8_t { not_checked = 0, good = 1, damaged = 2 };

struct VerifyResult {
  VerifyOutcome outcome = VerifyOutcome::not_checked;
  // Bytes at the start of the file known right: the size when good; for a damaged file whose extents are all
  // whole blobs, the extents before the first one that differs; else 0.
  std::uint64_t good_prefix = 0;
  // The failure that made the file damaged ("<code>: <detail>"), when one did; empty for a missing file, a wrong
  // size or wrong content.
  std::string message;

  friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
};

// The read buffer of each reader when the pass is given 0.
inline constexpr std::size_t k_verify_buffer_bytes = 8388608;

// The readers of a pass: one on a hard disk, so that its reads stay sequential; otherwise the decode workers'
// count, at least 2.
[[nodiscard]] std::uint32_t verify_readers(bool hdd, std::uint32_t decode_workers);

// Outcomes: a missing file or folder, a size other than the manifest's or wrong content is damaged without a
// message; a link on the way, an open, size or read failure is damaged with the failure's text; a file given up
// because of the stop flag, or never taken, is not checked. A task whose file index is outside the manifest is
// damaged ("VX-APP-099") and counts 0 bytes. A reader that cannot allocate its buffer leaves the files to the
// other readers; when none can, every remaining file is not checked and counted as processed.
class VerifyPass {
 public:
  // `fs`, `verified` and `manifest` must outlive the pass; `verified` is shared with the other users of the
  // install folder (it is thread-safe). `install_folder` is in normal form and every task's path lies strictly
  // below it. `readers` is the number of reader threads wanted (0 counts as 1); `buffer_bytes` each reader's
  // buffer (0: k_verify_buffer_bytes).
  VerifyPass(store::IFileSystem& fs, store::VerifiedFolders& verified, std::filesystem::path install_folder,
             const format::Manifest& manifest, std::vector<VerifyTask> tasks, std::uint32_t readers,
             std::size_t buffer_bytes = 0);
  ~VerifyPass();
  VerifyPass(const VerifyPass&) = delete;
  VerifyPass& operator=(const VerifyPass&) = delete;

  // Starts min(tasks, readers) reader threads. A pass without tasks is finished at once. Starting a finished pass
  // runs it again over every file; starting one whose readers still run stops them first (see request_stop) and
  // waits for them.
  void start();
  // Raises the stop flag: a file being read is given up between two pieces of its read and reported not checked,
  // and no reader takes another file. The flag stays raised for the pass's life: a stop requested before start
  // leaves every file not checked. Any thread.
  void request_stop();
  // Waits until the readers are done, at most `timeout_ms` of real time; returns finished().
  bool wait(std::int64_t timeout_ms);

  // Started, and every reader has returned: the results are final.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] std::size_t task_count() const { return tasks_.size(); }
  // Tasks given an outcome so far (a file given up because of the stop flag counts; one never taken does not).
  [[nodiscard]] std::size_t tasks_done() const { return tasks_done_.load(std::memory_order_relaxed); }
  // The manifest sizes of the files taken so far, whatever their outcome: the pass's progress.
  [[nodiscard]] std::uint64_t bytes_processed() const { return bytes_processed_.load(std::memory_order_relaxed); }
  // The manifest sizes of all the tasks' files.
  [[nodiscard]] std::uint64_t total_bytes() const { return total_bytes_; }
  // The reader threads of the running or last pass (0 before start and for a pass without tasks).
  [[nodiscard]] std::size_t reader_threads() const { return pool_ ? pool_->size() : 0; }
  // One result per task, in the order of the tasks. Read only once finished().
  [[nodiscard]] const std::vector<VerifyResult>& results() const { return results_; }

 private:
  // One reader: allocates its buffer, then checks files until none is left or the pass is stopped.
  void read();
  [[nodiscard]] VerifyResult check(store::FileChecker& checker, const VerifyTask& task) const;
  // Takes every task not yet taken and reports it not checked, its size processed.
  void give_up_remaining();
  void finish_task(std::size_t index, VerifyResult result);
  [[nodiscard]] std::uint64_t size_of(const VerifyTask& task) const;

  store::IFileSystem& fs_;
  store::VerifiedFolders& verified_;
  std::filesystem::path install_folder_;
  const format::Manifest& manifest_;
  std::vector<VerifyTask> tasks_;
  std::uint32_t readers_;
  std::size_t buffer_bytes_;
  std::uint64_t total_bytes_ = 0;

  std::vector<VerifyResult> results_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_task_{0};
  std::atomic<std::size_t> tasks_done_{0};
  std::atomic<std::uint64_t> bytes_processed_{0};
  std::atomic<std::uint32_t> readers_running_{0};
  std::atomic<std::uint32_t> readers_without_buffer_{0};
  std::uint32_t threads_ = 0;  // of the running pass
  bool started_ = false;
  std::unique_ptr<WorkerPool> pool_;  // last: its readers use everything above
};

}  // namespace vx::core::session
