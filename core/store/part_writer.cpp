#include "core/store/part_writer.h"

#include <utility>

#include "core/store/store_failures.h"

namespace vx::core::store {

bool HeldBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_bytes_ || held > limit_bytes_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void HeldBudget::give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

format::Result<std::unique_ptr<PartWriter>> PartWriter::open(IFileSystem& fs, VerifiedFolders& folders,
                                                             const Target& target, PartProgress progress,
                                                             NewRecord new_record, HeldBudget& budget) {
  const std::filesystem::path part_path = class_a_part_path(target.file_path);
  VX_TRY(prepare_parent(fs, folders, target.install_folder, part_path));
  OpenOptions options;
  options.disposition = Disposition::open_always;
  options.write = true;
  auto file = fs.open(part_path, options);
  if (!file.ok()) return to_failure(file.failure());

  auto size = file.value()->size();
  if (!size.ok()) return to_failure(size.failure());
  if (size.value() < progress.written) return drive_gone_failure();
  if (size.value() > progress.written) {
    if (auto cut = file.value()->set_size(progress.written); !cut.ok()) return to_failure(cut.failure());
  }
  if (new_record == NewRecord::yes) {
    if (auto reserved = reserve_space(*file.value(), target.file->size); !reserved.ok()) {
      return to_failure(reserved.failure());
    }
  }
  return std::unique_ptr<PartWriter>(new PartWriter(std::move(file).value(), target, std::move(progress), budget));
}

PartWriter::PartWriter(std::unique_ptr<IFile> file, Target target, PartProgress progress, HeldBudget& budget)
    : file_(std::move(file)),
      target_(std::move(target)),
      part_path_(class_a_part_path(target_.file_path)),
      progress_(std::move(progress)),
      budget_(budget),
      writeback_from_(progress_.written) {}

PartWriter::~PartWriter() { drop_held(); }

void PartWriter::drop_held() {
  budget_.give_back(held_bytes_);
  held_bytes_ = 0;
  held_.clear();
}

format::Result<PutOutcome> PartWriter::put(std::uint32_t extent, std::span<const std::uint8_t> bytes) {
  const std::vector<format::Extent>& extents = target_.file->extents;
  if (extent >= extents.size() || bytes.size() != extents[extent].length) {
    return format::make_failure("VX-APP-099", "An extent does not match the manifest.");
  }
  if (extent < progress_.frontier || held_.contains(extent)) return PutOutcome::duplicate;
  if (extent > progress_.frontier) {
    if (!budget_.take(bytes.size())) return PutOutcome::refused;
    held_.emplace(extent, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    held_bytes_ += bytes.size();
    return PutOutcome::held;
  }
  VX_TRY(append(bytes));
  // Held extents that now continue the frontier go out in the same pass, so the file grows strictly in order.
  for (auto next = held_.find(progress_.frontier); next != held_.end(); next = held_.find(progress_.frontier)) {
    VX_TRY(append(next->second));
    const std::uint64_t length = next->second.size();
    held_.erase(next);
    held_bytes_ -= length;
    budget_.give_back(length);
  }
  return PutOutcome::written;
}

format::Result<void> PartWriter::append(std::span<const std::uint8_t> bytes) {
  // The file must hold exactly what the writer believes; anything else means the file was changed or replaced
  // behind the store's back, and appending would build a file whose hash can never match.
  auto size = file_->size();
  if (!size.ok()) return to_failure(size.failure());
  if (size.value() != progress_.written) return drive_gone_failure();
  if (auto wrote = file_->write_at(progress_.written, bytes); !wrote.ok()) {
    // Bytes of a failed write may have landed: cut them off so the file matches `written` again. The write's
    // own failure is what the caller needs to hear, whatever the cut does.
    (void)file_->set_size(progress_.written);
    return to_failure(wrote.failure());
  }
  progress_.hasher.update(bytes);
  progress_.written += bytes.size();
  ++progress_.frontier;
  // Large files are written out while they grow, so that the flush before their rename does not wait for all of
  // their bytes at once.
  if (progress_.written < writeback_from_) writeback_from_ = 0;
  if (progress_.written - writeback_from_ >= k_writeback_step) {
    file_->start_writeback(writeback_from_, progress_.written - writeback_from_);
    writeback_from_ = progress_.written;
  }
  return {};
}

format::Result<void> PartWriter::cut_back(PartProgress progress) {
  drop_held();
  if (auto cut = file_->set_size(progress.written); !cut.ok()) return to_failure(cut.failure());
  progress_ = std::move(progress);
  return {};
}

format::Result<void> PartWriter::flush() {
  if (auto flushed = file_->flush(); !flushed.ok()) return to_failure(flushed.failure());
  return {};
}

}  // namespace vx::core::store
