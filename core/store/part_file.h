// Blob part files: while a blob's compressed body arrives, its bytes are mirrored into
// I/.vxupdate/parts/<64 hex of the blob key>.part, so that a stop does not throw away what already arrived. The
// journal records how many bytes of each part file a durable record counts (`committed`); after a restart exactly
// that prefix is trusted and the download resumes behind it: opening and the sweep cut every byte past it.
//
// Threads: a PartFile is shared by the store, the scheduler and the checkpoint writer. Every operation may be
// called from any thread; each takes the part file's own mutex for its bookkeeping and its file call, except
// flush(), which takes the file handle under the mutex and flushes outside it so that checkpoint writes go on
// meanwhile (an fsync beside positional writes is safe; it makes at least the bytes written before it durable).
// `generation` is atomic: a commit that sampled the file before a reset sees the reset.
//
// A commit uses, in this order: sample() (under the store's own mutex), flush(), the journal write, and once the
// record is durable mark_committed() with the sampled values. A reset between sample() and mark_committed()
// raises the generation, so the commit's stale size is never recorded as committed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "core/store/checkpoint_queue.h"
#include "core/store/link_guard.h"
#include "core/store/store_failures.h"
#include "format/content_key.h"
#include "format/manifest.h"

namespace vx::core::store {

// I/.vxupdate/parts/<64 lowercase hex of key>.part
[[nodiscard]] std::filesystem::path blob_part_path(const std::filesystem::path& install_folder,
                                                   const format::ContentKey& key);

// P + ".vxpart": the class-A part file in which the game file at P is assembled before it is renamed over P.
[[nodiscard]] std::filesystem::path class_a_part_path(const std::filesystem::path& file_path);

// P + ".vxbad": where the game file at P is moved when the background check finds it damaged.
[[nodiscard]] std::filesystem::path damaged_file_path(const std::filesystem::path& file_path);

class PartFile final : public ICheckpointTarget {
 public:
  struct Sample {
    std::uint64_t size = 0;
    std::uint64_t generation = 0;

    friend bool operator==(const Sample&, const Sample&) = default;
  };

  // Every field at one moment, for the store's bookkeeping and for tests.
  struct State {
    std::uint64_t size = 0;
    std::uint64_t committed = 0;
    std::uint64_t generation = 0;
    std::uint64_t committed_generation = 0;
    bool open = false;

    friend bool operator==(const State&, const State&) = default;
  };

  // Takes `file`, which holds `size` bytes (at most `stored_size`) of which `committed` (at most `size`) are
  // counted by a durable journal record. Generation 0. open_part_file() is the usual way to make one.
  PartFile(std::unique_ptr<IFile> file, std::uint32_t blob, const format::ContentKey& key, std::uint32_t stored_size,
           std::uint64_t size, std::uint64_t committed);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Writes `bytes` at `offset`. The write must continue the file: `offset` at most `size`, and the end at most
  // `stored_size`; otherwise "VX-APP-099", "A checkpoint write is out of order." and nothing changes. A write
  // below `size` overwrites (a transfer that restarted at an earlier offset); a gap is never made. A failed write
  // is returned converted and leaves `size` unchanged (bytes past it may have been written).
  [[nodiscard]] format::Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;

  // Empties the file for a transfer that restarts from offset 0: raises the generation, sets `committed` to 0
  // (of the new generation) and cuts the file to 0 bytes. A failed cut is returned converted and leaves `size`
  // as it was; the generation and `committed` have changed regardless.
  [[nodiscard]] format::Result<void> reset() override;

  // Up to `length` bytes at `offset` (the resume data); a shorter file gives fewer. At most `stored_size` minus
  // `offset` bytes are ever allocated. A read failure is returned converted.
  [[nodiscard]] format::Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length);

  // Makes every byte written before the call durable. A failure is returned converted.
  [[nodiscard]] format::Result<void> flush();

  // `size` and `generation` together, for a commit's journal record.
  [[nodiscard]] Sample sample() const;

  // Called once the record built from `sampled` is durable: `committed` becomes the sampled size unless the file
  // was reset since it was sampled (the generation differs), in which case nothing changes.
  void mark_committed(const Sample& sampled);

  // Drops the file handle (a flush already running finishes on it). Every later operation that touches the file
  // fails with drive_gone_failure().
  void close();

  [[nodiscard]] std::uint32_t blob() const { return blob_; }
  [[nodiscard]] const format::ContentKey& key() const { return key_; }
  [[nodiscard]] std::uint32_t stored_size() const { return stored_size_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  [[nodiscard]] State state() const;

 private:
  const std::uint32_t blob_;
  const format::ContentKey key_;
  const std::uint32_t stored_size_;

  mutable std::mutex mutex_;
  // Shared so that a flush can run on the handle outside the mutex while close() drops the part file's hold.
  std::shared_ptr<IFile> file_;
  std::uint64_t size_;
  std::uint64_t committed_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t committed_generation_ = 0;
};

// The bytes of a blob part file that a restart may trust: the smallest of its size on disk, the blob's stored
// size and the size a durable journal record counts for it (0 when no durable record lists the blob).
[[nodiscard]] std::uint64_t surviving_part_bytes(std::uint64_t size_on_disk, std::uint32_t stored_size,
                                                 std::uint64_t committed_bytes);

// Opens (creating when missing) the blob part file of `key`. `committed_bytes` is what a durable journal record
// counts of it: the PARTIAL size of the record the store resumed, or 0 for a blob without a checkpoint. The file
// is cut to surviving_part_bytes() before anything else, and the cut is flushed before this returns, so that
// bytes no durable record counted (a crash may have left them half written) are never continued and never come
// back after a power cut. That length is the part file's `size` and its `committed` (generation 0): the
// download resumes behind it.
//
// I/.vxupdate/parts is created when missing; the folders on the way and the file itself are checked for links
// first (link_guard.h), and a link is refused. Any failure is returned converted; folders made before it remain,
// and a cut that was made stays made.
[[nodiscard]] format::Result<std::shared_ptr<PartFile>> open_part_file(
    IFileSystem& fs, VerifiedFolders& folders, const std::filesystem::path& install_folder, std::uint32_t blob,
    const format::ContentKey& key, std::uint32_t stored_size, std::uint64_t committed_bytes);

// The sweep of one blob part file that is not open (at plan start and on resume): cuts it to
// surviving_part_bytes() and flushes the cut, or deletes it when that is 0. A missing file is 0 and stays
// missing. Returns the length kept. A link in its place, or on the way to it, is refused and left alone. Any
// other failure is returned converted.
[[nodiscard]] format::Result<std::uint64_t> trim_part_file(IFileSystem& fs, VerifiedFolders& folders,
                                                           const std::filesystem::path& install_folder,
                                                           const format::ContentKey& key, std::uint32_t stored_size,
                                                           std::uint64_t committed_bytes);

// Deletes the blob part file of `key` (a file already gone is success), once no unwritten file needs the blob.
// The part file must be closed first. A link in its place, or on the way to it, is refused and left alone.
[[nodiscard]] format::Result<void> remove_part_file(IFileSystem& fs, VerifiedFolders& folders,
                                                    const std::filesystem::path& install_folder,
                                                    const format::ContentKey& key);

}  // namespace vx::core::store
