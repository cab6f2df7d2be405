// Writing a class-B file (a small file made of one extent): the whole file is written in one piece from its
// decoded blob, in sector-sized chunks through a reusable aligned buffer so the page cache can be bypassed.
//
// Threads: class-B workers call write_class_b_file at the same time for different files; the buffer pool may be
// shared by all of them. Two calls must never write the same file at once (the store's being-written set sees to
// that).
//
// What a failure leaves behind: a file at the written path whose content is not whole. A `direct` file then sits
// at its own path, and the next reconciliation finds it with the wrong content and deletes it; a `staged` file is
// only ever its ".vxpart", never renamed into place unless it was written and flushed completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/store/link_guard.h"

namespace vx::core::store {

// Page-aligned write buffers, made on demand up to a fixed count and reused.
class WriteBufferPool {
 public:
  static constexpr std::size_t k_buffer_bytes = 262144;
  static constexpr std::size_t k_max_buffers = 8;

  // A buffer on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(WriteBufferPool& pool, std::uint8_t* buffer) : pool_(&pool), buffer_(buffer) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), buffer_(other.buffer_) { other.buffer_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    [[nodiscard]] std::span<std::uint8_t, k_buffer_bytes> bytes() const {
      return std::span<std::uint8_t, k_buffer_bytes>(buffer_, k_buffer_bytes);
    }

   private:
    WriteBufferPool* pool_;
    std::uint8_t* buffer_;
  };

  WriteBufferPool() = default;
  WriteBufferPool(const WriteBufferPool&) = delete;
  WriteBufferPool& operator=(const WriteBufferPool&) = delete;
  ~WriteBufferPool();

  // A free buffer, a new one while fewer than k_max_buffers exist, or "VX-APP-099", "Out of memory for the write
  // buffer." when all are on loan or the allocation fails.
  [[nodiscard]] format::Result<Lease> take();

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* buffer) const;
  };
  void give_back(std::uint8_t* buffer);

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t, FreeDeleter>> owned_;
  std::vector<std::uint8_t*> free_;
};

enum class ClassBMode : std::uint8_t {
  direct,  // write the file's own path, which held nothing when the plan was made
  staged,  // write "<path>.vxpart", then rename it over the path
};

struct ClassBTarget {
  std::filesystem::path install_folder;
  std::filesystem::path file_path;  // the game file's own (absolute) path
  ClassBMode mode = ClassBMode::direct;
  bool keep = false;   // an existing file at the path keeps its content (the part file is deleted)
  bool flush = false;  // flush the file before closing it (volumes that are not trusted, keep-flag files)
  RenameRetry rename_retry;
};

enum class ClassBOutcome : std::uint8_t {
  written,  // the file now holds the content
  kept,     // a keep-flag file already existed and was left as it was
};

// Writes `content` as the whole file. Every path goes through the link guard; the parent folders are made. A
// staged file is flushed before it is renamed over the path, so a power cut can never leave a partly written
// file where a whole one stood. A direct file is not flushed unless `flush` is set: the caller makes the volume
// durable before a record names the file. Failures are the converted file-system failures.
[[nodiscard]] format::Result<ClassBOutcome> write_class_b_file(IFileSystem& fs, VerifiedFolders& folders, IClock& clock,
                                                               const ClassBTarget& target,
                                                               std::span<const std::uint8_t> content,
                                                               WriteBufferPool& buffers);

}  // namespace vx::core::store
