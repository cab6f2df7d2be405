/*
 * Compares files on disk with manifest entries by hashing their bytes through one buffer that is
 * allocated on first use. open_checked runs the link check and gives an empty pointer for a
 * missing file. feed reads a byte range in chunks into up to two hashers and looks at the stop
 * flag before each chunk. verify_file and good_prefix are built on these two and add what they
 * read to the counters.
 */
#include "core/store/file_check.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/error_codes.h"

namespace vx::core::store {
namespace {

format::Failure stopped() { return format::make_failure("VX-INT-CANCEL", "Stopped: the launcher is closing."); }

format::Failure ended_early() {
  return to_failure(IoError{k_error_io_device, "The file ended early while it was checked"});
}

bool is_missing(const IoError& error) {
  return error.win32_code == k_error_file_not_found || error.win32_code == k_error_path_not_found;
}

bool is_whole_blob(const format::Extent& extent, std::span<const format::BlobEntry> blobs) {
  // An extent is a whole blob when it names a valid blob, starts at its offset 0 and spans its
  // full raw length, so hashing the extent alone can be compared with that blob's key.
  return extent.blob < blobs.size() && extent.offset == 0 && extent.length == blobs[extent.blob].raw;
}

}  // namespace

FileChecker::FileChecker(IFileSystem& fs, VerifiedFolders& verified, std::filesystem::path install_folder,
                         const std::atomic<bool>* stop, std::size_t buffer_bytes)
    : fs_(fs),
      verified_(verified),
      install_folder_(std::move(install_folder)),
      stop_(stop),
      buffer_bytes_(std::max<std::size_t>(1, buffer_bytes)) {}

std::span<std::uint8_t> FileChecker::buffer() {
  // A resize that cannot be satisfied throws here; allocate_buffer catches that, while other
  // callers let it propagate.
  if (buffer_.empty()) buffer_.resize(buffer_bytes_);
  return buffer_;
}

bool FileChecker::allocate_buffer() {
  try {
    (void)buffer();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {  // a size beyond what a vector can hold
    return false;
  }
}

format::Result<std::unique_ptr<IFile>> FileChecker::open_checked(const std::filesystem::path& path,
                                                                 ReadPriority priority) {
  VX_TRY(check_no_links(fs_, verified_, install_folder_, path));
  OpenOptions options;
  options.disposition = Disposition::open_existing;
  options.sequential = true;
  options.low_priority = priority == ReadPriority::low;
  IoResult<std::unique_ptr<IFile>> opened = fs_.open(path, options);
  if (!opened.ok()) {
    if (is_missing(opened.failure())) return std::unique_ptr<IFile>();
    return to_failure(opened.failure());
  }
  return std::move(opened).value();
}

format::Result<bool> FileChecker::feed(IFile& file, std::uint64_t offset, std::uint64_t length, std::size_t piece,
                                       format::Hasher* first, format::Hasher* second) {
  if (length == 0) return true;
  // Chunks are capped by piece and by the buffer size, whichever is smaller.
  const std::span<std::uint8_t> space = buffer().first(std::min(piece, buffer_bytes_));
  for (std::uint64_t done = 0; done < length;) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return stopped();
    const std::span<std::uint8_t> chunk =
        space.first(static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), length - done)));
    const IoResult<std::uint64_t> read = file.read_at(offset + done, chunk);
    if (!read.ok()) return to_failure(read.failure());
    const std::span<const std::uint8_t> got = chunk.first(static_cast<std::size_t>(read.value()));
    if (first != nullptr) first->update(got);
    if (second != nullptr) second->update(got);
    done += got.size();
    // A short read is taken as the end of the file; the bytes that did arrive have already gone to
    // the hashers.
    if (got.size() < chunk.size()) return false;
  }
  return true;
}

format::Result<bool> FileChecker::check_file(const std::filesystem::path& path, const format::FileEntry& file,
                                             std::span<const format::BlobEntry> blobs, ReadPriority priority) {
  VX_TRY_ASSIGN(const FileVerdict verdict, verify_file(path, file, blobs, priority));
  return verdict.good;
}

format::Result<FileVerdict> FileChecker::verify_file(const std::filesystem::path& path, const format::FileEntry& file,
                                                     std::span<const format::BlobEntry> blobs, ReadPriority priority) {
  VX_TRY_ASSIGN(const std::unique_ptr<IFile> opened, open_checked(path, priority));
  // A missing file is a bad verdict with a prefix of 0, not a failure.
  if (!opened) return FileVerdict{};
  const IoResult<std::uint64_t> size = opened->size();
  if (!size.ok()) return to_failure(size.failure());
  if (size.value() != file.size) return FileVerdict{};
  // Counting happens only after the size matches, so missing or wrongly sized files add nothing.
  ++counters_.files;
  counters_.bytes += file.size;

  format::Hasher whole;
  // A single extent would only repeat the whole-file hash, so per-extent checking needs more than
  // one.
  const bool by_extent =
      file.extents.size() > 1 && std::all_of(file.extents.begin(), file.extents.end(),
                                             [&](const format::Extent& e) { return is_whole_blob(e, blobs); });
  if (by_extent) {
    std::uint64_t offset = 0;
    for (const format::Extent& extent : file.extents) {
      format::Hasher part;
      VX_TRY_ASSIGN(const bool complete, feed(*opened, offset, extent.length, buffer_bytes_, &part, &whole));
      if (!complete) return ended_early();
      // The prefix is the offset of the first differing extent; e.g. extents of 100 and 200 bytes
      // with the second wrong give 100.
      if (part.finalize() != blobs[extent.blob].key) return FileVerdict{false, offset};
      offset += extent.length;
    }
  } else {
    VX_TRY_ASSIGN(const bool complete, feed(*opened, 0, file.size, k_check_piece_bytes, &whole, nullptr));
    if (!complete) return ended_early();
  }
  // Even when every extent matched its blob, a whole-file mismatch gives a bad verdict with prefix
  // 0.
  if (whole.finalize() != file.hash) return FileVerdict{};
  return FileVerdict{true, file.size};
}

format::Result<GoodPrefix> FileChecker::good_prefix(const std::filesystem::path& path, const format::FileEntry& file,
                                                    std::span<const format::BlobEntry> blobs,
                                                    std::uint32_t start_extent, std::uint64_t start_bytes,
                                                    const format::Hasher& hasher, ReadPriority priority) {
  // Starts from the caller's state, which a missing file returns unchanged.
  GoodPrefix result{start_extent, start_bytes, hasher};
  VX_TRY_ASSIGN(const std::unique_ptr<IFile> opened, open_checked(path, priority));
  if (!opened) return result;
  const IoResult<std::uint64_t> size = opened->size();
  if (!size.ok()) return to_failure(size.failure());
  const std::uint64_t length = size.value();
  ++counters_.files;

  for (std::size_t j = start_extent; j < file.extents.size(); ++j) {
    const format::Extent& extent = file.extents[j];
    // The two length tests keep result.bytes + extent.length within the file length without
    // overflow; a non-whole-blob extent also ends the prefix.
    if (!is_whole_blob(extent, blobs) || extent.length > length || result.bytes > length - extent.length) break;
    // The file hasher takes the extent only once it has matched: a tentative copy is fed alongside.
    format::Hasher part;
    format::Hasher tentative = result.hasher;
    VX_TRY_ASSIGN(const bool complete, feed(*opened, result.bytes, extent.length, buffer_bytes_, &part, &tentative));
    // These bytes count as hashed even when the extent then fails to match.
    counters_.bytes += extent.length;
    if (!complete || part.finalize() != blobs[extent.blob].key) break;
    // The copy is adopted only on a match, so the caller's hasher never holds bytes of a bad or
    // short extent.
    result.hasher = tentative;
    result.bytes += extent.length;
    ++result.extents;
  }
  return result;
}

}  // namespace vx::core::store
