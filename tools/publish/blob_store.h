// Blobs: the game files read once, packed and cut into blobs, and each distinct blob compressed into the release
// root unless it is there already.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "format/content_key.h"
#include "format/manifest.h"
#include "tools/publish/game_folder.h"
#include "tools/publish/release_writer.h"

struct ZSTD_CCtx_s;

namespace vx::publish {

// Writes a whole object crash-safely: a temporary sibling, flushed, renamed into place with the folder flushed,
// so that a power cut leaves the old object or the new one. Missing folders are made.
format::Result<void> write_object(core::store::IFileSystem& fs, const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes);

// One zstd frame with its content size and checksum and a window launchers accept. The same bytes and level
// always give the same frame. Used by one thread.
class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  format::Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> raw);

 private:
  int level_;
  ZSTD_CCtx_s* cctx_ = nullptr;
};

// Blobs of this release: each distinct content once, written to the release root unless it is there already and
// still decodes to the same bytes. Blob numbers are given out in the caller's order, so the manifest never depends
// on timing; compressing and writing new blobs runs on worker threads, with a bounded number of blobs waiting.
// add() and finish() are called from one thread.
class BlobStore {
 public:
  BlobStore(core::store::IFileSystem& fs, std::filesystem::path root, int level, unsigned threads);
  ~BlobStore();  // waits for the workers
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // The number of the blob of `raw`; the first failure of a worker, once there is one.
  format::Result<std::uint32_t> add(std::span<const std::uint8_t> raw);

  // Waits for every blob to be written; the first failure, if any.
  format::Result<void> finish();

  // Valid after finish().
  [[nodiscard]] const std::vector<format::BlobEntry>& blobs() const { return blobs_; }
  [[nodiscard]] std::size_t written() const { return written_; }
  [[nodiscard]] std::uint64_t stored_bytes() const;

 private:
  struct Job {
    std::uint32_t index;
    std::filesystem::path path;
    std::vector<std::uint8_t> raw;
  };

  void work();
  static std::optional<std::uint32_t> reusable_size(core::store::IFileSystem& fs, const Job& job);

  core::store::IFileSystem& fs_;
  std::filesystem::path root_;
  int level_;
  std::unordered_map<format::ContentKey, std::uint32_t> index_;  // caller's thread only

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Job> jobs_;
  std::size_t max_waiting_ = 2;
  bool done_ = false;
  std::optional<format::Failure> error_;
  std::vector<format::BlobEntry> blobs_;
  std::size_t written_ = 0;
  std::vector<std::thread> workers_;
};

// Reads each game file once, in install order: small files are packed into shared blobs, files up to 8 MiB become
// one blob, larger files are cut by content. Returns the manifest's file entries; their blobs are in `store`.
format::Result<std::vector<format::FileEntry>> store_files(core::store::IFileSystem& fs,
                                                           const std::vector<SourceFile>& sources,
                                                           const PublishOptions& options, BlobStore& store,
                                                           const ProgressFn& progress);

}  // namespace vx::publish
