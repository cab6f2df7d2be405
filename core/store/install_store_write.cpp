// Writing decoded blobs into files: class-A files through their part writers, class-B files in one piece.
#include <utility>

#include "core/store/install_store.h"
#include "core/store/store_failures.h"

namespace vx::core::store {
namespace {

// Returned when no plan is active or the journal is not open.
format::Failure no_plan() { return format::make_failure("VX-APP-099", "No download plan is active."); }

format::Failure invalid_release() {
  return format::make_failure("VX-UPD-004", "Update information is invalid. Please try again later.");
}

}  // namespace

// The blob must have exactly the raw size of the item's blob, and a paused store resumes before
// anything is written. The bytes then go to every target of the item, skipping extents already
// written. Class-B targets receive the whole blob through write_class_b, and class-A targets
// receive their slice through put_extent. Written and duplicate outcomes both count as written.
format::Result<WriteCounts> InstallStore::write_position(std::uint32_t item, std::span<const std::uint8_t> bytes) {
  VX_TRY(check_drive());
  if (!plan_active_ || !journal_.is_open()) return no_plan();
  if (item >= index_.item_count()) return format::make_failure("VX-APP-099", "A fetch position is out of range.");
  if (bytes.size() != manifest_->blobs[index_.item_blobs[item]].raw) {
    return format::make_failure("VX-APP-099", "A blob has the wrong size.");
  }
  if (paused_.load()) VX_TRY(resume_writes());

  WriteCounts counts;
  for (const plan::ItemTarget& target : index_.item_targets(item)) {
    if (extent_written(target.file, target.extent)) continue;
    const format::FileEntry& entry = manifest_->files[target.file];
    if (plan::is_class_b(entry, settings_.class_b_limit_bytes)) {
      VX_TRY(write_class_b(target.file, bytes));
      ++counts.written;
      continue;
    }
    const format::Extent& extent = entry.extents[target.extent];
    VX_TRY_ASSIGN(PutOutcome outcome,
                  put_extent(target.file, target.extent, bytes.subspan(extent.offset, extent.length)));
    switch (outcome) {
      case PutOutcome::written:
      case PutOutcome::duplicate:
        ++counts.written;
        break;
      case PutOutcome::held:
        ++counts.held;
        break;
      case PutOutcome::refused:
        ++counts.refused;
        break;
    }
  }
  // Parts are numbered from 1 while part_done_ is indexed from 0. Example: an item in part index 0
  // reports part 1 and sets part_done_[0].
  const auto part = static_cast<std::uint32_t>(index_.part_of_item(item) + 1);
  if (!part_done_[part - 1] && part_complete(part)) {
    // "Part k complete" is only ever reported once a durable record says so.
    VX_TRY(commit(false));
    // If the commit failed, this bit stays false, so the next write to the part tries again.
    part_done_[part - 1] = true;
    counts.part_completed = part;
  }
  return counts;
}

// try_emplace under the mutex finds or creates the file's entry, and fresh records which one
// happened. A fresh entry opens its writer with a new record. If that open fails, the fresh entry
// is erased, so no empty record stays in active_.
format::Result<PutOutcome> InstallStore::put_extent(std::uint32_t file, std::uint32_t extent,
                                                    std::span<const std::uint8_t> bytes) {
  ActiveFile* active = nullptr;
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = active_.try_emplace(file);
    active = &it->second;
    fresh = inserted;
  }
  if (!active->writer) {
    if (stopping_.load()) return drive_gone_failure();
    PartWriter::Target target{root_, file_path(file), &manifest_->files[file]};
    auto writer = PartWriter::open(services_.fs, folders_, target, active->progress,
                                   fresh ? PartWriter::NewRecord::yes : PartWriter::NewRecord::no, held_, &staging_);
    if (!writer.ok()) {
      if (fresh) {
        std::lock_guard lock(mutex_);
        active_.erase(file);
      }
      return writer.failure();
    }
    active->writer = std::move(writer).value();
  }
  const std::uint64_t before = active->writer->written();
  VX_TRY_ASSIGN(PutOutcome outcome, active->writer->put(extent, bytes));
  // Only growth updates the progress. It sets has_state and marks the state not durable until a
  // later commit. Example: written goes from 100 to 150, so 50 bytes are added to both counters
  // and reported to flush-ahead.
  const std::uint64_t grown = active->writer->written() - before;
  if (grown > 0) {
    std::lock_guard lock(mutex_);
    active->progress.written = active->writer->written();
    active->progress.frontier = active->writer->frontier();
    active->progress.hasher = active->writer->hasher();
    active->has_state = true;
    active->durable = false;
  }
  bytes_since_commit_.fetch_add(grown);
  total_written_.fetch_add(grown);
  if (flush_ahead_ && grown > 0) flush_ahead_->written(grown);
  // Once the writer reports the file complete, the file is verified and renamed.
  if (active->writer->complete()) VX_TRY(complete_class_a(file, *active));
  return outcome;
}

// On a hash mismatch, the part is flushed and rescanned, and the writer is cut back to the good
// prefix so the rest is fetched again. The release counts as invalid when every extent checks out
// anyway, or on the third mismatch: retries goes 0 to 1, 1 to 2, and fails at 3.
format::Result<void> InstallStore::complete_class_a(std::uint32_t file, ActiveFile& active) {
  const format::FileEntry& entry = manifest_->files[file];
  if (active.writer->hasher().finalize() != entry.hash) {
    // Every blob was checked against its key, so a mismatch means the part file was damaged on disk, or the
    // release describes a file its blobs do not make. Keep the prefix that still checks out and fetch the rest.
    VX_TRY(active.writer->flush());
    VX_TRY_ASSIGN(GoodPrefix prefix,
                  checker_->good_prefix(active.writer->part_path(), entry, manifest_->blobs, 0, 0, format::Hasher{}));
    if (prefix.extents == entry.extents.size() || ++active.retries >= 3) return invalid_release();
    PartProgress progress;
    progress.written = prefix.bytes;
    progress.frontier = prefix.extents;
    progress.hasher = prefix.hasher;
    VX_TRY(active.writer->cut_back(progress));
    std::lock_guard lock(mutex_);
    active.progress = std::move(progress);
    active.durable = false;
    return {};
  }
  VX_TRY(active.writer->flush());
  // closing is destroyed when the function returns, after the lock below has been released.
  std::unique_ptr<PartWriter> closing;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    closing = std::move(active.writer);
    // State 1 with a durable record is what reconcile_file later treats as written and waiting for
    // its rename. The commit therefore precedes the rename.
    active.state = 1;
    active.durable = true;
  }
  VX_TRY(commit(false));
  bool kept = false;
  VX_TRY(rename_into_place(class_a_part_path(file_path(file)), file, kept));
  {
    std::lock_guard lock(mutex_);
    active_.erase(file);
  }
  mark_done(file, !kept);
  return {};
}

// A file with an extent needs the whole blob at its raw size and writes that extent's slice. A
// file without extents writes empty content.
format::Result<void> InstallStore::write_class_b(std::uint32_t file, std::span<const std::uint8_t> bytes) {
  VX_TRY(check_drive());
  const format::Failure not_class_b = format::make_failure("VX-APP-099", "Not a class-B file of the plan.");
  if (!plan_active_ || file >= manifest_->files.size()) return not_class_b;
  const format::FileEntry& entry = manifest_->files[file];
  if (!plan::is_class_b(entry, settings_.class_b_limit_bytes) || !index_.writes(file)) return not_class_b;
  std::span<const std::uint8_t> content;
  if (!entry.extents.empty()) {
    const format::Extent& extent = entry.extents.front();
    if (bytes.size() != manifest_->blobs[extent.blob].raw) {
      return format::make_failure("VX-APP-099", "A blob has the wrong size.");
    }
    content = bytes.subspan(extent.offset, extent.length);
    // A slice of a blob was never checked on its own: the whole-file hash is its only proof.
    if ((extent.offset != 0 || extent.length != bytes.size()) && format::blake3(content) != entry.hash) {
      return invalid_release();
    }
  }
  {
    std::lock_guard lock(mutex_);
    // A file already done, or already being written by another call, returns success without
    // writing, so the file is written at most once.
    if (done_locked(file) || being_written_.contains(file)) return {};
    if (paused_.load()) {
      return format::make_failure("VX-APP-099", "resume_writes() must run before class-B writes after a pause.");
    }
    // The file joins being_written_ only after the pause check, and leaves it on both failure and
    // success.
    being_written_.insert(file);
  }
  const ClassBTarget target = class_b_target(file);
  auto written = write_class_b_file(services_.fs, folders_, services_.clock, target, content);
  volume_sync_needed_.store(true);
  if (!written.ok()) {
    make_sticky(written.failure());
    std::lock_guard lock(mutex_);
    being_written_.erase(file);
    return written.failure();
  }
  bytes_since_commit_.fetch_add(content.size());
  total_written_.fetch_add(content.size());
  if (flush_ahead_) flush_ahead_->written(content.size());
  // The file counts as recent only when the write did not end in the kept outcome.
  mark_done(file, written.value() != ClassBOutcome::kept);
  std::lock_guard lock(mutex_);
  being_written_.erase(file);
  return {};
}

// An open PartFile for the blob is shared from blob_parts_. Otherwise the part is opened outside
// the lock, from its committed length or 0. If another call stored one in the meantime,
// try_emplace returns that one, so every caller shares the same object.
format::Result<std::shared_ptr<PartFile>> InstallStore::blob_part(std::uint32_t blob) {
  VX_TRY(check_drive());
  if (!manifest_ || blob >= manifest_->blobs.size()) {
    return format::make_failure("VX-APP-099", "A fetch position is out of range.");
  }
  const format::BlobEntry& entry = manifest_->blobs[blob];
  std::uint64_t committed = 0;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = blob_parts_.find(blob); it != blob_parts_.end()) return it->second;
    if (const auto it = committed_partials_.find(entry.key); it != committed_partials_.end()) committed = it->second;
  }
  VX_TRY_ASSIGN(std::shared_ptr<PartFile> part,
                open_part_file(services_.fs, folders_, root_, blob, entry.key, entry.stored, committed));
  std::lock_guard lock(mutex_);
  return blob_parts_.try_emplace(blob, std::move(part)).first->second;
}

}  // namespace vx::core::store
