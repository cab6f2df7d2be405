/*
 * Keeps partial blob files under the parts folder of the working folder. open_part_file and
 * trim_part_file cut a leftover file back to the smallest of its size, the stored size and the
 * committed count. PartFile guards the writes, reads and size bookkeeping of one open file with a
 * mutex. It keeps the file's reach (size_) apart from the part a commit has recorded (committed_):
 * a commit samples size and generation, and mark_committed applies the sample only if no reset
 * moved the generation in between. Every path is checked against links before it is opened, cut or
 * removed.
 */
#include "core/store/part_file.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/error_codes.h"

namespace vx::core::store {

namespace {

constexpr std::string_view k_parts_folder_name = "parts";

std::filesystem::path parts_folder(const std::filesystem::path& install_folder) {
  return install_folder / format::k_working_folder_name / k_parts_folder_name;
}

format::Failure out_of_order() { return format::make_failure("VX-APP-099", "A checkpoint write is out of order."); }

// Cuts an open part file to `length` when it is longer, and makes the cut durable at once, so that the file on
// disk never holds untrusted bytes behind the prefix again, whenever the power goes.
format::Result<void> cut_durably(IFile& file, std::uint64_t size, std::uint64_t length) {
  // A file no longer than length is left alone, without a flush.
  if (size <= length) return {};
  if (IoResult<void> cut = file.set_size(length); !cut.ok()) return to_failure(cut.failure());
  if (IoResult<void> flushed = file.flush(); !flushed.ok()) return to_failure(flushed.failure());
  return {};
}

}  // namespace

std::filesystem::path blob_part_path(const std::filesystem::path& install_folder, const format::ContentKey& key) {
  // The name comes from the key alone; the blob number plays no part in it.
  return parts_folder(install_folder) / (format::to_hex(key) + ".part");
}

std::filesystem::path class_a_part_path(const std::filesystem::path& file_path) {
  // The suffix is appended to the whole name rather than replacing an extension, so "a.pak" keeps
  // ".pak" before it.
  return std::filesystem::path(file_path.native() + std::string(format::k_part_suffix));
}

std::filesystem::path damaged_file_path(const std::filesystem::path& file_path) {
  return std::filesystem::path(file_path.native() + std::string(format::k_bad_suffix));
}

// committed is clamped so that committed_ never exceeds size_.
PartFile::PartFile(std::unique_ptr<IFile> file, std::uint32_t blob, const format::ContentKey& key,
                   std::uint32_t stored_size, std::uint64_t size, std::uint64_t committed)
    : blob_(blob),
      key_(key),
      stored_size_(stored_size),
      file_(std::move(file)),
      size_(size),
      committed_(std::min(committed, size)) {}

format::Result<void> PartFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!file_) return drive_gone_failure();
  // Written so that no sum can wrap: offset <= size_ <= stored_size_.
  if (offset > size_ || offset > stored_size_ || bytes.size() > stored_size_ - offset) return out_of_order();
  if (bytes.empty()) return {};
  if (IoResult<void> written = file_->write_at(offset, bytes); !written.ok()) return to_failure(written.failure());
  // size_ only grows; rewriting bytes inside the data leaves it as it is.
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
  return {};
}

format::Result<void> PartFile::reset() {
  std::lock_guard lock(mutex_);
  if (!file_) return drive_gone_failure();
  // The generation moves first: a commit that sampled the old contents must not record them once this returns.
  committed_generation_ = generation_.fetch_add(1) + 1;
  // committed_ and the generation change before the cut, so a failed set_size still leaves nothing
  // counted as committed while size_ keeps its old value.
  committed_ = 0;
  if (IoResult<void> cut = file_->set_size(0); !cut.ok()) return to_failure(cut.failure());
  size_ = 0;
  return {};
}

format::Result<std::vector<std::uint8_t>> PartFile::read(std::uint64_t offset, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  if (!file_) return drive_gone_failure();
  // The file never holds more than the stored size, so nothing beyond it is worth a buffer.
  const std::uint64_t limit = offset < stored_size_ ? stored_size_ - offset : 0;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, limit)));
  // An offset at or past the stored size, or a zero length, returns empty without touching the
  // file.
  if (bytes.empty()) return bytes;
  const IoResult<std::uint64_t> got = file_->read_at(offset, bytes);
  if (!got.ok()) return to_failure(got.failure());
  // A short read shrinks the result to the bytes actually read.
  bytes.resize(static_cast<std::size_t>(got.value()));
  return bytes;
}

format::Result<void> PartFile::flush() {
  // The handle is copied under the mutex and flushed outside it, so a slow flush does not hold the
  // mutex against write, read or state.
  std::shared_ptr<IFile> file;
  {
    std::lock_guard lock(mutex_);
    file = file_;
  }
  if (!file) return drive_gone_failure();
  if (IoResult<void> flushed = file->flush(); !flushed.ok()) return to_failure(flushed.failure());
  return {};
}

PartFile::Sample PartFile::sample() const {
  std::lock_guard lock(mutex_);
  // Size and generation are read under one lock, so they describe the same moment.
  return Sample{size_, generation_.load()};
}

void PartFile::mark_committed(const Sample& sampled) {
  std::lock_guard lock(mutex_);
  // A reset since the sample moved the generation, and the sampled size counts bytes that were cut
  // away, so the sample is dropped.
  if (generation_.load() != sampled.generation) return;
  committed_ = sampled.size;
  committed_generation_ = sampled.generation;
}

void PartFile::close() {
  std::shared_ptr<IFile> dropped;
  {
    std::lock_guard lock(mutex_);
    // Every later call finds no handle and fails with drive_gone_failure.
    dropped = std::move(file_);
  }
  // The handle closes here, outside the mutex, unless a flush still holds it.
}

PartFile::State PartFile::state() const {
  std::lock_guard lock(mutex_);
  return State{size_, committed_, generation_.load(), committed_generation_, file_ != nullptr};
}

std::uint64_t surviving_part_bytes(std::uint64_t size_on_disk, std::uint32_t stored_size,
                                   std::uint64_t committed_bytes) {
  // For example, 5000 bytes on disk, a stored size of 4096 and 3000 committed keep 3000.
  return std::min({size_on_disk, std::uint64_t{stored_size}, committed_bytes});
}

format::Result<std::shared_ptr<PartFile>> open_part_file(IFileSystem& fs, VerifiedFolders& folders,
                                                         const std::filesystem::path& install_folder,
                                                         std::uint32_t blob, const format::ContentKey& key,
                                                         std::uint32_t stored_size, std::uint64_t committed_bytes) {
  const std::filesystem::path path = blob_part_path(install_folder, key);
  // Checks for links and creates the parts folder before open_always makes or reopens the file.
  VX_TRY(prepare_parent(fs, folders, install_folder, path));
  OpenOptions options;
  options.disposition = Disposition::open_always;
  options.write = true;
  IoResult<std::unique_ptr<IFile>> file = fs.open(path, options);
  if (!file.ok()) return to_failure(file.failure());
  const IoResult<std::uint64_t> size = file.value()->size();
  if (!size.ok()) return to_failure(size.failure());
  const std::uint64_t kept = surviving_part_bytes(size.value(), stored_size, committed_bytes);
  VX_TRY(cut_durably(*file.value(), size.value(), kept));
  // The new PartFile starts with size and committed both at the kept length.
  return std::make_shared<PartFile>(std::move(file).value(), blob, key, stored_size, kept, kept);
}

format::Result<std::uint64_t> trim_part_file(IFileSystem& fs, VerifiedFolders& folders,
                                             const std::filesystem::path& install_folder, const format::ContentKey& key,
                                             std::uint32_t stored_size, std::uint64_t committed_bytes) {
  const std::filesystem::path path = blob_part_path(install_folder, key);
  // Unlike open_part_file, no folder is created here.
  VX_TRY(check_no_links(fs, folders, install_folder, path));
  const IoResult<FileInfo> info = fs.stat(path);
  if (!info.ok()) return to_failure(info.failure());
  if (!info->exists) return std::uint64_t{0};
  const std::uint64_t kept = surviving_part_bytes(info->size, stored_size, committed_bytes);
  // Nothing survives, so the file is removed instead of being cut to zero.
  if (kept == 0) {
    if (IoResult<void> removed = fs.remove_file(path); !removed.ok()) return to_failure(removed.failure());
    return std::uint64_t{0};
  }
  OpenOptions options;
  options.disposition = Disposition::open_existing;
  options.write = true;
  IoResult<std::unique_ptr<IFile>> file = fs.open(path, options);
  if (!file.ok()) return to_failure(file.failure());
  // The size from the open file: the entry's size may have changed since it was looked at.
  const IoResult<std::uint64_t> size = file.value()->size();
  if (!size.ok()) return to_failure(size.failure());
  // The smaller of the stat-based length and the open file's size is both the cut length and the
  // returned value.
  const std::uint64_t kept_now = std::min(kept, size.value());
  VX_TRY(cut_durably(*file.value(), size.value(), kept_now));
  return kept_now;
}

format::Result<void> remove_part_file(IFileSystem& fs, VerifiedFolders& folders,
                                      const std::filesystem::path& install_folder, const format::ContentKey& key) {
  const std::filesystem::path path = blob_part_path(install_folder, key);
  VX_TRY(check_no_links(fs, folders, install_folder, path));
  if (IoResult<void> removed = fs.remove_file(path); !removed.ok()) return to_failure(removed.failure());
  return {};
}

}  // namespace vx::core::store
