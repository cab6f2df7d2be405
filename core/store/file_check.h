// Checking files on disk against the manifest: whether a file holds exactly a release file's content, and how
// much of a partly written file (a "<path>.vxpart" part file, or a damaged file) is still right, so that only the
// rest is downloaded.
//
// A FileChecker reads through the file-system seam with one reusable buffer (8 MiB unless told otherwise,
// allocated on first use), refuses links on the way to every file it opens (core/store/link_guard.h), counts the
// files and bytes it hashes, and gives up a long read when its stop flag is raised.
//
// Threads: one thread at a time; the stop flag may be raised from any thread. Nothing is written: a failure
// leaves the disk as it was.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "core/store/link_guard.h"
#include "format/content_key.h"
#include "format/manifest.h"

namespace vx::core::store {

// The read buffer of a checker.
inline constexpr std::size_t k_check_buffer_bytes = 8388608;
// Files that are hashed whole are read in pieces of at most this size.
inline constexpr std::size_t k_check_piece_bytes = 4194304;

// The outcome of one file's content check.
struct FileVerdict {
  bool good = false;
  // Bytes at the start of the file that are known right: the size when good; when the file is damaged and every
  // extent of it is a whole blob, the extents before the first one that differs; else 0.
  std::uint64_t good_prefix = 0;

  friend bool operator==(const FileVerdict&, const FileVerdict&) = default;
};

// The good prefix of a partly written file: its first `extents` extents (`bytes` bytes) match their blobs, and
// `hasher` has been fed exactly those bytes.
struct GoodPrefix {
  std::uint32_t extents = 0;
  std::uint64_t bytes = 0;
  format::Hasher hasher;
};

// Files and bytes hashed by one checker.
struct HashCounters {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const HashCounters&, const HashCounters&) = default;
};

enum class ReadPriority : std::uint8_t { normal, low };

class FileChecker {
 public:
  // `fs`, `verified` and `stop` must outlive the checker; `install_folder` is in normal form and every path given
  // to the checker lies strictly below it. Without a stop flag a check always runs to its end.
  FileChecker(IFileSystem& fs, VerifiedFolders& verified, std::filesystem::path install_folder,
              const std::atomic<bool>* stop = nullptr, std::size_t buffer_bytes = k_check_buffer_bytes);

  // Whether the file at `path` holds exactly the content of `file` (whose extents index `blobs`).
  //   - a link on the way or at `path`: check_no_links's failure ("VX-FILE-003");
  //   - missing file or folder: false, not a failure; a size other than the manifest's: false;
  //   - more than one extent, each a whole blob: each extent is hashed and compared with its blob's key, the first
  //     that differs ends the check, and the whole-file hash must match too; otherwise the file is hashed whole,
  //     in pieces of at most 4 MiB;
  //   - a file that ends before its size while it is read: code 1117, "The file ended early while it was
  //     checked", converted ("VX-DISK-006"); any other open, size or read failure converted;
  //   - the stop flag, looked at before every piece: "VX-INT-CANCEL", "Stopped: the launcher is closing."
  // A file whose open and size pass counts as one file and its size in bytes hashed.
  [[nodiscard]] format::Result<bool> check_file(const std::filesystem::path& path, const format::FileEntry& file,
                                                std::span<const format::BlobEntry> blobs,
                                                ReadPriority priority = ReadPriority::normal);

  // The same check, telling also the good prefix of a damaged file (FileVerdict).
  [[nodiscard]] format::Result<FileVerdict> verify_file(const std::filesystem::path& path,
                                                        const format::FileEntry& file,
                                                        std::span<const format::BlobEntry> blobs,
                                                        ReadPriority priority = ReadPriority::normal);

  // The good prefix of the file at `path` (a part file, or a file being reused), continuing from extent
  // `start_extent` at byte `start_bytes` with `hasher` holding the state of those first bytes: each following
  // extent that is a whole blob, lies within the file's length and hashes to its blob's key is fed to the hasher
  // and counted; the first that is not ends the prefix. A missing file or folder gives the starting point back.
  // Bytes beyond the file's size are never looked at. A link: check_no_links's failure; an open, size or read
  // failure: converted; the stop flag: "VX-INT-CANCEL". Counts one file and the bytes it reads as hashed.
  [[nodiscard]] format::Result<GoodPrefix> good_prefix(const std::filesystem::path& path, const format::FileEntry& file,
                                                       std::span<const format::BlobEntry> blobs,
                                                       std::uint32_t start_extent, std::uint64_t start_bytes,
                                                       const format::Hasher& hasher,
                                                       ReadPriority priority = ReadPriority::normal);

  [[nodiscard]] const HashCounters& counters() const { return counters_; }
  void reset_counters() { counters_ = {}; }
  // Whether the read buffer has been allocated (it is, by the first file that is read).
  [[nodiscard]] bool holds_buffer() const { return !buffer_.empty(); }
  // Allocates the read buffer now, unless it is held already, so that a reader learns up front whether memory
  // allows it. False when it does not: the checker stays without a buffer.
  [[nodiscard]] bool allocate_buffer();

 private:
  // Opens `path` for a sequential read after the link check; nothing (and no failure) when it is missing.
  format::Result<std::unique_ptr<IFile>> open_checked(const std::filesystem::path& path, ReadPriority priority);
  // Feeds `length` bytes from `offset` to `first` and `second` (either may be null) in buffer-sized pieces of
  // at most `piece` bytes. False when the file ended first.
  format::Result<bool> feed(IFile& file, std::uint64_t offset, std::uint64_t length, std::size_t piece,
                            format::Hasher* first, format::Hasher* second);
  std::span<std::uint8_t> buffer();

  IFileSystem& fs_;
  VerifiedFolders& verified_;
  std::filesystem::path install_folder_;
  const std::atomic<bool>* stop_;
  std::size_t buffer_bytes_;
  std::vector<std::uint8_t> buffer_;
  HashCounters counters_;
};

}  // namespace vx::core::store
