#include "core/store/part_file.h"

#include <algorithm>
#include <string>
#include <utility>

#include "format/manifest.h"

namespace vx::core::store {

namespace {

constexpr std::string_view k_parts_folder_name = "parts";

std::filesystem::path parts_folder(const std::filesystem::path& install_folder) {
  return install_folder / format::k_working_folder_name / k_parts_folder_name;
}

format::Failure out_of_order() { return format::make_failure("VX-APP-099", "A checkpoint write is out of order."); }

struct OpenedFile {
  std::unique_ptr<IFile> file;
  std::uint64_t size = 0;
};

// Creates the parts folder and opens the part file of `key` for writing, keeping an existing file.
format::Result<OpenedFile> open_for_writing(IFileSystem& fs, const std::filesystem::path& install_folder,
                                            const format::ContentKey& key) {
  if (IoResult<void> made = create_folders(fs, install_folder, parts_folder(install_folder)); !made.ok()) {
    return to_failure(made.failure());
  }
  OpenOptions options;
  options.disposition = Disposition::open_always;
  options.write = true;
  IoResult<std::unique_ptr<IFile>> file = fs.open(blob_part_path(install_folder, key), options);
  if (!file.ok()) return to_failure(file.failure());
  const IoResult<std::uint64_t> size = file.value()->size();
  if (!size.ok()) return to_failure(size.failure());
  return OpenedFile{std::move(file).value(), size.value()};
}

}  // namespace

std::filesystem::path blob_part_path(const std::filesystem::path& install_folder, const format::ContentKey& key) {
  return parts_folder(install_folder) / (format::to_hex(key) + ".part");
}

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
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
  return {};
}

format::Result<void> PartFile::reset() {
  std::lock_guard lock(mutex_);
  if (!file_) return drive_gone_failure();
  // The generation moves first: a commit that sampled the old contents must not record them once this returns.
  committed_generation_ = generation_.fetch_add(1) + 1;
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
  if (bytes.empty()) return bytes;
  const IoResult<std::uint64_t> got = file_->read_at(offset, bytes);
  if (!got.ok()) return to_failure(got.failure());
  bytes.resize(static_cast<std::size_t>(got.value()));
  return bytes;
}

format::Result<void> PartFile::flush() {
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
  return Sample{size_, generation_.load()};
}

void PartFile::mark_committed(const Sample& sampled) {
  std::lock_guard lock(mutex_);
  if (generation_.load() != sampled.generation) return;
  committed_ = sampled.size;
  committed_generation_ = sampled.generation;
}

void PartFile::close() {
  std::shared_ptr<IFile> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(file_);
  }
  // The handle closes here, outside the mutex, unless a flush still holds it.
}

PartFile::State PartFile::state() const {
  std::lock_guard lock(mutex_);
  return State{size_, committed_, generation_.load(), committed_generation_, file_ != nullptr};
}

format::Result<std::shared_ptr<PartFile>> open_part_file(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                         std::uint32_t blob, const format::ContentKey& key,
                                                         std::uint32_t stored_size) {
  VX_TRY_ASSIGN(OpenedFile opened, open_for_writing(fs, install_folder, key));
  if (opened.size > stored_size) {
    if (IoResult<void> cut = opened.file->set_size(stored_size); !cut.ok()) return to_failure(cut.failure());
    opened.size = stored_size;
  }
  return std::make_shared<PartFile>(std::move(opened.file), blob, key, stored_size, opened.size, 0);
}

std::uint64_t surviving_part_bytes(std::uint64_t size_on_disk, std::uint32_t stored_size,
                                   std::uint64_t journal_bytes) {
  return std::min({size_on_disk, std::uint64_t{stored_size}, journal_bytes});
}

format::Result<std::shared_ptr<PartFile>> resume_part_file(IFileSystem& fs,
                                                           const std::filesystem::path& install_folder,
                                                           std::uint32_t blob, const format::ContentKey& key,
                                                           std::uint32_t stored_size, std::uint64_t journal_bytes) {
  VX_TRY_ASSIGN(OpenedFile opened, open_for_writing(fs, install_folder, key));
  const std::uint64_t surviving = surviving_part_bytes(opened.size, stored_size, journal_bytes);
  if (opened.size > surviving) {
    // Bytes past the counted prefix were never vouched for by a durable record (a crash may have left them
    // half written); the cut must be durable before new bytes are written behind the prefix.
    if (IoResult<void> cut = opened.file->set_size(surviving); !cut.ok()) return to_failure(cut.failure());
    if (IoResult<void> flushed = opened.file->flush(); !flushed.ok()) return to_failure(flushed.failure());
  }
  return std::make_shared<PartFile>(std::move(opened.file), blob, key, stored_size, surviving, surviving);
}

}  // namespace vx::core::store
