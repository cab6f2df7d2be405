#include "core/store/part_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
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

namespace {

// The alignment that every stage buffer's memory gets: at least any file system's alignment for unbuffered I/O.
constexpr std::size_t k_stage_memory_alignment = 4096;

std::uint64_t align_down(std::uint64_t offset, std::uint32_t alignment) { return offset - offset % alignment; }

}  // namespace

// The thread that writes a staged writer's full buffers, one at a time, while the writer fills the next. The writer
// touches the file only while no write is on its way.
class WriteBehind {
 public:
  explicit WriteBehind(IFile& file) : file_(file), thread_([this] { run(); }) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Starts writing `bytes` at `offset`; the memory must stay untouched until wait() returns.
  void start(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(mutex_);
      offset_ = offset;
      bytes_ = bytes;
      result_.reset();
    }
    wake_.notify_all();
  }

  // The started write's outcome, once it ended.
  IoResult<void> wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return result_.has_value(); });
    IoResult<void> result = std::move(*result_);
    result_.reset();
    return result;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !bytes_.empty(); });
      if (bytes_.empty()) return;
      const std::uint64_t offset = offset_;
      const std::span<const std::uint8_t> bytes = bytes_;
      bytes_ = {};
      lock.unlock();
      IoResult<void> wrote = file_.write_at(offset, bytes);
      lock.lock();
      result_ = std::move(wrote);
      wake_.notify_all();
    }
  }

  IFile& file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t offset_ = 0;
  std::span<const std::uint8_t> bytes_;   // the write to start; empty: none
  std::optional<IoResult<void>> result_;  // the last write's outcome, until wait() takes it
  bool stop_ = false;
  std::thread thread_;  // last: it runs on the members above
};

void PartWriter::StageFree::operator()(std::uint8_t* buffer) const {
  ::operator delete[](buffer, std::align_val_t{k_stage_memory_alignment});
}

format::Result<std::unique_ptr<PartWriter>> PartWriter::open(IFileSystem& fs, VerifiedFolders& folders,
                                                             const Target& target, PartProgress progress,
                                                             NewRecord new_record, HeldBudget& budget,
                                                             Staging* staging) {
  const std::filesystem::path part_path = class_a_part_path(target.file_path);
  VX_TRY(prepare_parent(fs, folders, target.install_folder, part_path));
  if (staging != nullptr && (staging->buffer_bytes == 0 || target.file->size < staging->min_file_bytes ||
                             !staging->budget.take(2 * std::uint64_t{staging->buffer_bytes}))) {
    staging = nullptr;
  }
  // From here on the writer (or this guard, until there is one) owns the buffers' share of the budget.
  std::unique_ptr<Staging, void (*)(Staging*)> stage_share(staging, [](Staging* owner) {
    if (owner != nullptr) owner->budget.give_back(2 * std::uint64_t{owner->buffer_bytes});
  });
  OpenOptions options;
  options.disposition = Disposition::open_always;
  options.write = true;
  options.unbuffered = staging != nullptr;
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
  std::unique_ptr<PartWriter> writer(
      new PartWriter(std::move(file).value(), target, std::move(progress), budget, stage_share.release()));
  if (writer->staged()) VX_TRY(writer->load_stage());
  return writer;
}

PartWriter::PartWriter(std::unique_ptr<IFile> file, Target target, PartProgress progress, HeldBudget& budget,
                       Staging* staging)
    : file_(std::move(file)),
      target_(std::move(target)),
      part_path_(class_a_part_path(target_.file_path)),
      progress_(std::move(progress)),
      budget_(budget),
      writeback_from_(progress_.written),
      staging_(staging),
      on_disk_(progress_.written) {
  if (staging_ != nullptr) {
    const auto buffer = [this] {
      return static_cast<std::uint8_t*>(
          ::operator new[](staging_->buffer_bytes, std::align_val_t{k_stage_memory_alignment}));
    };
    stage_.reset(buffer());
    spare_.reset(buffer());
  }
}

PartWriter::~PartWriter() {
  drop_held();
  if (staging_ != nullptr) {
    // Bytes the writer counts must be in the file when it closes, as they would be after a buffered write: the
    // store reopens part files at the length it last saw. A failure here surfaces at that reopen.
    (void)write_out_stage();
    write_behind_.reset();
    stage_.reset();
    spare_.reset();
    staging_->budget.give_back(2 * std::uint64_t{staging_->buffer_bytes});
  }
}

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
  if (broken_) return drive_gone_failure();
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
  if (staged()) return append_staged(bytes);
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

format::Result<void> PartWriter::append_staged(std::span<const std::uint8_t> bytes) {
  const std::size_t capacity = staging_->buffer_bytes;
  const std::uint64_t fills = (progress_.written - stage_from_ + bytes.size()) / capacity;
  // The buffer this append fills last goes to the writing thread, and the spare must be free to take its place.
  if (fills > 0) VX_TRY(settle());
  if (!pending_) {
    auto size = file_->size();
    if (!size.ok()) return to_failure(size.failure());
    if (size.value() != on_disk_) return drive_gone_failure();
  }
  const std::uint64_t written_before = progress_.written;
  const std::uint64_t on_disk_before = on_disk_;
  std::uint64_t end = progress_.written;
  std::uint64_t filled = 0;
  for (std::span<const std::uint8_t> rest = bytes; !rest.empty();) {
    const std::size_t used = static_cast<std::size_t>(end - stage_from_);
    const std::size_t take = std::min(capacity - used, rest.size());
    std::memcpy(stage_.get() + used, rest.data(), take);
    rest = rest.subspan(take);
    end += take;
    if (end - stage_from_ < capacity) continue;
    if (++filled == fills) {
      // Nothing after this can fail: the rest of the append only fills the spare.
      if (!write_behind_) write_behind_ = std::make_unique<WriteBehind>(*file_);
      write_behind_->start(stage_from_, {stage_.get(), capacity});
      pending_ = true;
      in_flight_ = true;
      pending_from_ = stage_from_;
      stage_from_ += capacity;
      std::swap(stage_, spare_);
      continue;
    }
    // An append of more than a buffer writes the buffers before its last one here.
    if (auto wrote = file_->write_at(stage_from_, {stage_.get(), capacity}); !wrote.ok()) {
      if (on_disk_ >= written_before) {
        // The file holds every byte staged before this append (an earlier buffer of it went out, or a flush
        // wrote them): it is the place to refill the stage from once it is cut back.
        (void)file_->set_size(written_before);
        if (!load_stage().ok()) broken_ = true;
      } else {
        // The stage still begins with the bytes staged before this append.
        (void)file_->set_size(on_disk_before);
      }
      return to_failure(wrote.failure());
    }
    on_disk_ = stage_from_ + capacity;
    stage_from_ = on_disk_;
  }
  progress_.hasher.update(bytes);
  progress_.written = end;
  ++progress_.frontier;
  return {};
}

format::Result<void> PartWriter::settle() {
  if (!pending_) return {};
  const std::span<const std::uint8_t> buffer{spare_.get(), staging_->buffer_bytes};
  bool written = false;
  if (in_flight_) {
    in_flight_ = false;
    written = write_behind_->wait().ok();
  }
  // A failed write's bytes are still in the spare: the buffer is written again here, and until that succeeds the
  // writer stays as it is.
  if (!written) VX_TRY(write_or_cut(pending_from_, buffer));
  on_disk_ = pending_from_ + buffer.size();
  pending_ = false;
  return {};
}

format::Result<void> PartWriter::write_or_cut(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto wrote = file_->write_at(offset, bytes); !wrote.ok()) {
    (void)file_->set_size(on_disk_);
    return to_failure(wrote.failure());
  }
  return {};
}

format::Result<void> PartWriter::write_out_stage() {
  if (broken_) return drive_gone_failure();
  VX_TRY(settle());
  if (on_disk_ == progress_.written) return {};
  const std::uint64_t whole_end = align_down(progress_.written, file_->alignment());
  const std::size_t kept = static_cast<std::size_t>(whole_end - stage_from_);
  if (whole_end > on_disk_) {
    VX_TRY(write_or_cut(stage_from_, {stage_.get(), kept}));
    on_disk_ = whole_end;
  }
  const std::span<const std::uint8_t> tail{stage_.get() + kept,
                                           static_cast<std::size_t>(progress_.written - whole_end)};
  VX_TRY(write_or_cut(whole_end, tail));
  on_disk_ = progress_.written;
  if (kept > 0) std::memmove(stage_.get(), stage_.get() + kept, tail.size());
  stage_from_ = whole_end;
  return {};
}

format::Result<void> PartWriter::load_stage() {
  on_disk_ = progress_.written;
  stage_from_ = align_down(progress_.written, file_->alignment());
  const std::span<std::uint8_t> tail{stage_.get(), static_cast<std::size_t>(progress_.written - stage_from_)};
  auto got = file_->read_at(stage_from_, tail);
  if (!got.ok()) return to_failure(got.failure());
  if (got.value() != tail.size()) return drive_gone_failure();
  return {};
}

format::Result<void> PartWriter::cut_back(PartProgress progress) {
  drop_held();
  if (staged()) VX_TRY(progress.written > on_disk_ ? write_out_stage() : settle());
  if (auto cut = file_->set_size(progress.written); !cut.ok()) return to_failure(cut.failure());
  progress_ = std::move(progress);
  if (staged()) {
    auto loaded = load_stage();
    broken_ = !loaded.ok();
    return loaded;
  }
  return {};
}

format::Result<void> PartWriter::flush() {
  if (staged()) VX_TRY(write_out_stage());
  if (auto flushed = file_->flush(); !flushed.ok()) return to_failure(flushed.failure());
  return {};
}

}  // namespace vx::core::store
