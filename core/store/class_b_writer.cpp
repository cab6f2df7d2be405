#include "core/store/class_b_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/error_codes.h"
#include "core/store/part_writer.h"

namespace vx::core::store {
namespace {

constexpr std::size_t k_page_bytes = 4096;
constexpr std::uint64_t k_min_sector_bytes = 512;

format::Result<void> io(const IoResult<void>& result) {
  if (!result.ok()) return to_failure(result.failure());
  return {};
}

}  // namespace

void WriteBufferPool::FreeDeleter::operator()(std::uint8_t* buffer) const { std::free(buffer); }

WriteBufferPool::Lease::~Lease() {
  if (buffer_ != nullptr) pool_->give_back(buffer_);
}

WriteBufferPool::~WriteBufferPool() = default;

format::Result<WriteBufferPool::Lease> WriteBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty() && owned_.size() < k_max_buffers) {
    auto* buffer = static_cast<std::uint8_t*>(std::aligned_alloc(k_page_bytes, k_buffer_bytes));
    if (buffer != nullptr) {
      owned_.emplace_back(buffer);
      free_.push_back(buffer);
    }
  }
  if (free_.empty()) return format::make_failure("VX-APP-099", "Out of memory for the write buffer.");
  std::uint8_t* buffer = free_.back();
  free_.pop_back();
  return Lease(*this, buffer);
}

void WriteBufferPool::give_back(std::uint8_t* buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(buffer);
}

format::Result<ClassBOutcome> write_class_b_file(IFileSystem& fs, VerifiedFolders& folders, IClock& clock,
                                                 const ClassBTarget& target, std::span<const std::uint8_t> content,
                                                 WriteBufferPool& buffers) {
  const bool staged = target.mode == ClassBMode::staged;
  const std::filesystem::path written_path = staged ? class_a_part_path(target.file_path) : target.file_path;
  VX_TRY(prepare_parent(fs, folders, target.install_folder, written_path));
  VX_TRY_ASSIGN(WriteBufferPool::Lease lease, buffers.take());
  {
    OpenOptions options;
    options.disposition = Disposition::create_always;
    options.write = true;
    options.unbuffered = false;
    auto opened = fs.open(written_path, options);
    if (!opened.ok()) return to_failure(opened.failure());
    IFile& file = *opened.value();

    const std::uint64_t sector = std::max<std::uint64_t>(k_min_sector_bytes, file.alignment());
    const std::span<std::uint8_t> buffer = lease.bytes();
    const std::uint64_t chunk = buffer.size() / sector * sector;
    for (std::uint64_t offset = 0; offset < content.size(); offset += chunk) {
      const std::uint64_t length = std::min<std::uint64_t>(chunk, content.size() - offset);
      std::memcpy(buffer.data(), content.data() + offset, length);
      // The last chunk is padded to whole sectors; the size is set exactly afterwards.
      const std::uint64_t padded = (length + sector - 1) / sector * sector;
      std::memset(buffer.data() + length, 0, padded - length);
      VX_TRY(io(file.write_at(offset, buffer.first(padded))));
    }
    VX_TRY(io(file.set_size(content.size())));
    if (staged || target.flush) VX_TRY(io(file.flush()));
  }
  if (!staged) return ClassBOutcome::written;

  const Replace replace = target.keep ? Replace::no : Replace::yes;
  VX_TRY(check_no_links(fs, folders, target.install_folder, target.file_path));
  auto renamed =
      rename_with_retry(fs, clock, written_path, target.file_path, replace, WriteThrough::no, target.rename_retry);
  if (renamed.ok()) return ClassBOutcome::written;
  if (target.keep && renamed.failure().win32_code == k_error_already_exists) {
    VX_TRY(io(fs.remove_file(written_path)));
    return ClassBOutcome::kept;
  }
  return to_failure(renamed.failure());
}

}  // namespace vx::core::store
