// The part writer of a class-A file: the file is assembled in "<path>.vxpart" by appending its extents strictly
// in file order, and hashed as it is written, so that a file is written once and read never. Extents that arrive
// before their turn are held in memory up to a budget shared by every writer of the store; beyond it they are
// refused and the caller fetches them again later.
//
// Owner and threads: the store owns each writer and calls it on its command thread only; the shared held-bytes
// budget is an atomic so that the store may read it from any thread. A writer is never shared between threads.
//
// What a failure leaves behind: a failed append cuts the part file back to the bytes written before it, so the
// writer's `written`, `frontier` and hasher always describe exactly the bytes in the file.
#pragma once

#include <atomic>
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

// Where a resumed file stands: `written` bytes of the first `frontier` extents, and the hash of exactly those
// bytes.
struct PartProgress {
  std::uint64_t written = 0;
  std::uint32_t frontier = 0;
  format::Hasher hasher;
};

enum class PutOutcome : std::uint8_t { written = 0, held = 1, duplicate = 2, refused = 3 };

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
  // that cannot reserve is not a failure (the seam reports that as success), a full disk is.
  [[nodiscard]] static format::Result<std::unique_ptr<PartWriter>> open(IFileSystem& fs, VerifiedFolders& folders,
                                                                        const Target& target, PartProgress progress,
                                                                        NewRecord new_record, HeldBudget& budget);

  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter();  // closes the file and gives the held extents' bytes back to the budget

  // Hands the writer extent `extent` of the file. Its length must be the extent's length, else "VX-APP-099",
  // "An extent does not match the manifest." and nothing changes. An extent below the frontier or already held is
  // a duplicate; one beyond it is held (or refused when the budget is spent); the frontier extent is appended,
  // followed by every held extent that continues it. A failed append returns its converted failure (the file is
  // cut back first) and leaves the held extents in place.
  [[nodiscard]] format::Result<PutOutcome> put(std::uint32_t extent, std::span<const std::uint8_t> bytes);

  // Cuts the file back to `progress` (a good prefix found after a hash mismatch) and drops every held extent.
  [[nodiscard]] format::Result<void> cut_back(PartProgress progress);

  [[nodiscard]] format::Result<void> flush();

  [[nodiscard]] std::uint64_t written() const { return progress_.written; }
  [[nodiscard]] std::uint32_t frontier() const { return progress_.frontier; }
  [[nodiscard]] const format::Hasher& hasher() const { return progress_.hasher; }
  [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }
  [[nodiscard]] bool complete() const { return progress_.written == target_.file->size; }
  [[nodiscard]] const std::filesystem::path& part_path() const { return part_path_; }

 private:
  PartWriter(std::unique_ptr<IFile> file, Target target, PartProgress progress, HeldBudget& budget);

  format::Result<void> append(std::span<const std::uint8_t> bytes);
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
};

}  // namespace vx::core::store
