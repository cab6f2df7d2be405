// The part writer of a class-A file: the file is assembled in "<path>.vxpart" by appending its extents strictly
// in file order, and hashed as it is written, so that a file is written once and read never. Extents that arrive
// before their turn are held in memory up to a budget shared by every writer of the store; beyond it they are
// refused and the caller fetches them again later.
//
// Owner and threads: the store owns each writer and calls it on its command thread only; the shared held-bytes
// budget is an atomic so that the store may read it from any thread. A writer is never shared between threads.
//
// Large files skip the page cache: their bytes gather in a stage buffer that goes to the file unbuffered, one whole
// aligned buffer at a time, which spares the kernel's copy into the cache and its write-back (most of what a
// buffered write of a large file costs). Each staged writer has two buffers: while a thread of its own writes a
// full one, the next fills, so the caller waits for the disk only when it fills a buffer before the previous one
// is written. The buffers come from a budget that the store's writers share; a file that finds it spent is written
// through the cache. flush() writes the staged bytes out first, and so does closing.
//
// What a failure leaves behind: a failed append cuts the part file back to the bytes written before it, so the
// writer's `written`, `frontier` and hasher always describe exactly the bytes in the file followed by the staged
// ones. A buffer whose write fails on the writing thread stays staged: the next call that needs it written (an
// append that fills the other buffer, flush, cut_back) writes it again first and fails with its failure, changing
// nothing else, if that fails too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "core/store/link_guard.h"
#include "core/store/part_file.h"
#include "format/content_key.h"
#include "format/manifest.h"

namespace vx::core::store {

// The memory that every writer of one store may spend on held extents together.
class HeldBudget {
 public:
  explicit HeldBudget(std::uint64_t limit_bytes) : limit_bytes_(limit_bytes) {}

  // Takes `bytes` from the budget; false (and nothing taken) when that would pass the limit.
  [[nodiscard]] bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t held_bytes() const { return held_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t limit_bytes() const { return limit_bytes_; }

 private:
  const std::uint64_t limit_bytes_;
  std::atomic<std::uint64_t> held_{0};
};

// Stage buffers for the large files of one store.
struct Staging {
  Staging(std::uint64_t min_file, std::size_t buffer, std::uint64_t budget_limit)
      : min_file_bytes(min_file), buffer_bytes(buffer), budget(budget_limit) {}

  const std::uint64_t min_file_bytes;  // smaller files are written through the cache
  const std::size_t buffer_bytes;      // one buffer; a multiple of every file system's alignment for unbuffered I/O
  HeldBudget budget;                   // buffers in use, in bytes (two per staged writer)
};

// Where a resumed file stands: `written` bytes of the first `frontier` extents, and the hash of exactly those
// bytes.
struct PartProgress {
  std::uint64_t written = 0;
  std::uint32_t frontier = 0;
  format::Hasher hasher;
};

enum class PutOutcome : std::uint8_t { written = 0, held = 1, duplicate = 2, refused = 3 };

class WriteBehind;

class PartWriter {
 public:
  struct Target {
    std::filesystem::path install_folder;
    std::filesystem::path file_path;  // the game file's own (absolute) path; the writer writes its ".vxpart"
    const format::FileEntry* file = nullptr;
  };
  enum class NewRecord : std::uint8_t { no, yes };

  // Opens or creates the part file through the link guard (its folders are created). The part file must hold at
  // least `progress.written` bytes, else "VX-DISK-005" (the file that the record describes is gone); bytes beyond
  // it are cut off, since no durable record counts them. A new record reserves the file's full size; a file system
  // that cannot reserve is not a failure (the seam reports that as success), a full disk is. A file of at least
  // `staging->min_file_bytes` is staged while `staging->budget` lasts; null: never.
  [[nodiscard]] static format::Result<std::unique_ptr<PartWriter>> open(IFileSystem& fs, VerifiedFolders& folders,
                                                                        const Target& target, PartProgress progress,
                                                                        NewRecord new_record, HeldBudget& budget,
                                                                        Staging* staging = nullptr);

  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  // Writes the staged bytes out (without a flush), closes the file and gives the held extents' bytes and the stage
  // buffers back to their budgets.
  ~PartWriter();

  // Hands the writer extent `extent` of the file. Its length must be the extent's length, else "VX-APP-099",
  // "An extent does not match the manifest." and nothing changes. An extent below the frontier or already held is
  // a duplicate; one beyond it is held (or refused when the budget is spent); the frontier extent is appended,
  // followed by every held extent that continues it. A failed append returns its converted failure (the file is
  // cut back first) and leaves the held extents in place.
  [[nodiscard]] format::Result<PutOutcome> put(std::uint32_t extent, std::span<const std::uint8_t> bytes);

  // Cuts the file back to `progress` (a good prefix found after a hash mismatch) and drops every held extent.
  [[nodiscard]] format::Result<void> cut_back(PartProgress progress);

  // Writes the staged bytes out and makes every byte written durable.
  [[nodiscard]] format::Result<void> flush();

  [[nodiscard]] std::uint64_t written() const { return progress_.written; }
  [[nodiscard]] std::uint32_t frontier() const { return progress_.frontier; }
  [[nodiscard]] const format::Hasher& hasher() const { return progress_.hasher; }
  [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }
  [[nodiscard]] bool complete() const { return progress_.written == target_.file->size; }
  [[nodiscard]] const std::filesystem::path& part_path() const { return part_path_; }
  [[nodiscard]] bool staged() const { return stage_ != nullptr; }

 private:
  struct StageFree {
    void operator()(std::uint8_t* buffer) const;
  };

  PartWriter(std::unique_ptr<IFile> file, Target target, PartProgress progress, HeldBudget& budget, Staging* staging);

  format::Result<void> append(std::span<const std::uint8_t> bytes);
  format::Result<void> append_staged(std::span<const std::uint8_t> bytes);
  // Waits for the full buffer on its way to the file, and writes it again here if that failed.
  format::Result<void> settle();
  // Writes `bytes` at `offset`; when that fails, whatever part of them landed is cut off again at on_disk_.
  format::Result<void> write_or_cut(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Hands the staged bytes that the file lacks to it: whole aligned blocks unbuffered, the last partial block
  // through the cache. The stage keeps that partial block, so that the next buffer written rewrites it whole.
  format::Result<void> write_out_stage();
  // Refills the stage with the file's partial last block after the file was opened or cut to `progress_.written`.
  format::Result<void> load_stage();
  void drop_held();

  std::unique_ptr<IFile> file_;
  Target target_;
  std::filesystem::path part_path_;
  PartProgress progress_;
  HeldBudget& budget_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> held_;
  std::uint64_t held_bytes_ = 0;
  // Bytes from here on have not been handed to the disk's writeback yet.
  static constexpr std::uint64_t k_writeback_step = 8ULL * 1024 * 1024;
  std::uint64_t writeback_from_ = 0;
  // Staging (null stage_: the file is written through the cache). The stage holds the bytes from stage_from_, a
  // multiple of the file's alignment, to `written`; the file holds the first on_disk_ bytes. With no buffer
  // pending, stage_from_ <= on_disk_ <= written. A pending buffer (on the writing thread, or back from it with a
  // failure) holds the bytes from pending_from_ (<= on_disk_) to stage_from_, one whole buffer. A stage that could
  // not be refilled after a failure leaves the writer broken: every later write fails as a lost drive.
  Staging* staging_ = nullptr;
  std::unique_ptr<std::uint8_t[], StageFree> stage_;
  std::unique_ptr<std::uint8_t[], StageFree> spare_;  // the pending buffer, or free
  std::unique_ptr<WriteBehind> write_behind_;
  std::uint64_t stage_from_ = 0;
  std::uint64_t on_disk_ = 0;
  std::uint64_t pending_from_ = 0;
  bool pending_ = false;
  bool in_flight_ = false;  // the pending buffer is on the writing thread
  bool broken_ = false;
};

}  // namespace vx::core::store
