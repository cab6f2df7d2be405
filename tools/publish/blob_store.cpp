/*
 * Turns game files into deduplicated, zstd-compressed blob objects. store_files reads each source
 * once, sending small files through a Packer and larger ones through store_own_blobs; both hand
 * raw bytes to BlobStore::add, which numbers each distinct content on the caller's thread and
 * queues it for worker threads. Each worker reuses an existing object that decodes to the same
 * bytes, or else compresses with its own Compressor and writes through write_object. finish() must
 * run before blobs() and stored_bytes() are read.
 */
#include "tools/publish/blob_store.h"

#include <zstd.h>

#include <algorithm>
#include <bit>

#include "format/zstd_frame.h"
#include "tools/publish/chunker.h"
#include "tools/publish/failures.h"

namespace vx::publish {
namespace {

using format::ContentKey;
using format::Extent;
using format::Result;
using OutBlob = format::BlobEntry;
using OutFile = format::FileEntry;

// Launchers refuse frames that need a larger window.
constexpr int k_max_window_log = std::bit_width(format::k_max_frame_window_size) - 1;

}  // namespace

Result<void> write_object(core::store::IFileSystem& fs, const std::filesystem::path& path,
                          std::span<const std::uint8_t> bytes) {
  if (auto made = core::store::create_folders(fs, path.root_path(), path.parent_path()); !made) {
    return from_io(made.failure());
  }
  if (auto written = core::store::write_file_atomically(fs, path, bytes); !written) {
    (void)fs.remove_file(path.string() + ".tmp");  // the failure above is the one to report
    return from_io(written.failure());
  }
  return {};
}

Compressor::~Compressor() { ZSTD_freeCCtx(cctx_); }

Result<std::vector<std::uint8_t>> Compressor::compress(std::span<const std::uint8_t> raw) {
  if (cctx_ == nullptr) cctx_ = ZSTD_createCCtx();
  if (cctx_ == nullptr) return fail("Out of memory creating the zstd compressor.");
  // Resetting the session and parameters on each call keeps a frame from depending on settings
  // left by the previous call.
  ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_);
  // The window log is the floor of log2 of the largest allowed frame window; a 2^23-byte limit,
  // for example, gives 23.
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, k_max_window_log);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
  // compressBound is the worst-case frame size, so ZSTD_compress2 cannot run out of room; out is
  // then shrunk to the frame.
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(cctx_, out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n) != 0U) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

BlobStore::BlobStore(core::store::IFileSystem& fs, std::filesystem::path root, int level, unsigned threads)
    : fs_(fs), root_(std::move(root)), level_(level) {
  // A threads value of 0 counts as 1; with 4 workers, at most 8 jobs wait.
  max_waiting_ = 2 * std::max(threads, 1U);
  for (unsigned i = 0; i < std::max(threads, 1U); ++i) workers_.emplace_back([this] { work(); });
}

BlobStore::~BlobStore() { (void)finish(); }

Result<std::uint32_t> BlobStore::add(std::span<const std::uint8_t> raw) {
  const ContentKey key = format::blake3(raw);
  // Duplicate content returns the existing number without queuing work.
  if (const auto it = index_.find(key); it != index_.end()) return it->second;
  // Numbers are consecutive in call order. The entry is pushed with stored 0, and a worker later
  // fills in stored by index.
  const auto index = static_cast<std::uint32_t>(blobs_.size());
  index_.emplace(key, index);
  const std::filesystem::path path = root_ / format::blob_object_path(key);
  std::unique_lock lock(mutex_);
  blobs_.push_back(OutBlob{key, static_cast<std::uint32_t>(raw.size()), 0});
  // Blocks while max_waiting_ jobs are queued. A worker failure also wakes this wait, so add stops
  // feeding work.
  space_.wait(lock, [&] { return jobs_.size() < max_waiting_ || error_; });
  if (error_) return *error_;
  // The job owns a copy of the bytes because a worker compresses them after add returns.
  jobs_.push_back(Job{index, path, std::vector<std::uint8_t>(raw.begin(), raw.end())});
  ready_.notify_one();
  return index;
}

Result<void> BlobStore::finish() {
  {
    std::lock_guard lock(mutex_);
    // Workers return only once done_ is set and the queue is empty, so queued jobs still finish
    // before the joins return.
    done_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mutex_);
  if (error_) return *error_;
  return {};
}

std::uint64_t BlobStore::stored_bytes() const {
  std::uint64_t total = 0;
  for (const OutBlob& b : blobs_) total += b.stored;
  return total;
}

void BlobStore::work() {
  Compressor compressor(level_);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !jobs_.empty() || done_; });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Popping freed a queue slot, so one blocked add() may go on.
    space_.notify_one();
    // A blob published before is reused only when it still decodes to exactly these bytes; a damaged one is
    // written again.
    if (const std::optional<std::uint32_t> stored = reusable_size(fs_, job)) {
      std::lock_guard lock(mutex_);
      // A reused object counts in stored_bytes() but not in written().
      blobs_[job.index].stored = *stored;
      continue;
    }
    Result<std::vector<std::uint8_t>> frame = compressor.compress(job.raw);
    Result<void> written = frame ? write_object(fs_, job.path, *frame) : Result<void>(frame.failure());
    std::lock_guard lock(mutex_);
    if (!written) {
      // Only the first failure is kept. notify_all wakes any add() waiting for space so that it
      // returns the failure, and the loop keeps draining jobs.
      if (!error_) error_ = written.failure();
      space_.notify_all();
      continue;
    }
    blobs_[job.index].stored = static_cast<std::uint32_t>(frame->size());
    ++written_;
  }
}

std::optional<std::uint32_t> BlobStore::reusable_size(core::store::IFileSystem& fs, const Job& job) {
  const std::uint64_t bound = ZSTD_compressBound(job.raw.size());
  // At most the compress bound of the raw size is read; an unreadable or empty object is written
  // again.
  auto bytes = core::store::read_whole_file(fs, job.path, bound);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The frame must decode to exactly job.raw.size() bytes equal to the raw bytes; any mismatch
  // means a rewrite.
  auto decoded = format::decode_frame(*bytes, job.raw.size());
  if (!decoded || *decoded != job.raw) return std::nullopt;
  return static_cast<std::uint32_t>(bytes->size());
}

namespace {

// Small files of one group share blobs: their bytes are packed in install order into blobs of at most the
// chunker's average size.
class Packer {
 public:
  Packer(BlobStore& store, std::size_t target_bytes) : store_(store), target_bytes_(target_bytes) {}

  // Appends the bytes of `file` (not empty); its one extent names the blob once the pack is stored.
  Result<void> add(OutFile& file, std::span<const std::uint8_t> bytes) {
    // With a 64 KiB target, a 60 KiB pack and an 8 KiB file, the pack is stored first and the file
    // starts a new one at offset 0. A file larger than the target goes alone into a pack that
    // exceeds the target.
    if (pack_.size() + bytes.size() > target_bytes_) VX_TRY(flush());
    // Blob 0 is a placeholder that flush() patches once the pack's number is known.
    file.extents.push_back(
        Extent{0, static_cast<std::uint32_t>(pack_.size()), static_cast<std::uint32_t>(bytes.size())});
    pack_.insert(pack_.end(), bytes.begin(), bytes.end());
    // These point into store_files' entries, which stay in place because that vector is sized
    // before its loop.
    packed_.push_back(&file);
    return {};
  }

  // Stores what is packed as one blob.
  Result<void> flush() {
    if (pack_.empty()) return {};
    VX_TRY_ASSIGN(const std::uint32_t blob, store_.add(pack_));
    for (OutFile* file : packed_) file->extents.front().blob = blob;
    pack_.clear();
    packed_.clear();
    return {};
  }

 private:
  BlobStore& store_;
  std::size_t target_bytes_;
  std::vector<std::uint8_t> pack_;
  std::vector<OutFile*> packed_;  // the files whose one extent lies in pack_
};

// Stores a file above the small-file size as blobs of its own while it is read: the whole file as one blob up to
// 8 MiB, chunks cut by content above. At least one maximal chunk stays ahead of each cut, so that cuts do not
// depend on read sizes.
Result<void> store_own_blobs(GameFile& in, const SourceFile& source, const Chunker& chunker, BlobStore& store,
                             std::vector<std::uint8_t>& buffer, format::Hasher& hasher, OutFile& file) {
  const std::size_t max = chunker.params().max;
  const std::size_t window = 2 * max;
  buffer.resize(window);
  std::size_t filled = 0;
  std::size_t start = 0;
  std::uint64_t remaining = source.size;
  for (;;) {
    // When fewer than max unconsumed bytes remain, they move to the front so the next read can
    // refill the window to 2 * max. Each cut thus sees at least max bytes or the end of the file.
    if (start > 0 && filled - start < max) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
      filled -= start;
      start = 0;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, window - filled));
    if (want > 0) {
      VX_TRY(in.read(std::span(buffer).subspan(filled, want)));
      // The hash covers every byte in read order, giving the whole file's hash without a second
      // pass.
      hasher.update(std::span<const std::uint8_t>(buffer.data() + filled, want));
      filled += want;
      remaining -= want;
    }
    // Reached only when every byte has been read and consumed; a file with no bytes yields no
    // extents.
    if (start == filled) return {};
    const std::span<const std::uint8_t> rest(buffer.data() + start, filled - start);
    // size_class 1 stores everything buffered as one blob; other classes cut by content.
    const std::size_t cut = source.size_class == 1 ? rest.size() : chunker.next_cut(rest);
    VX_TRY_ASSIGN(const std::uint32_t blob, store.add(rest.first(cut)));
    file.extents.push_back(Extent{blob, 0, static_cast<std::uint32_t>(cut)});
    start += cut;
  }
}

}  // namespace

Result<std::vector<OutFile>> store_files(core::store::IFileSystem& fs, const std::vector<SourceFile>& sources,
                                         const PublishOptions& options, BlobStore& store, const ProgressFn& progress) {
  // A progress line follows each further 2^30 bytes, with sizes in decimal MB. For example, 1.2e9
  // of 5e9 bytes reads "Stored 1200 of 5000 MB".
  constexpr std::uint64_t k_report_every_bytes = 1ULL << 30;
  std::vector<OutFile> out(sources.size());
  Packer packer(store, options.chunker.avg);
  const Chunker chunker(options.chunker);
  std::vector<std::uint8_t> buffer;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  for (const SourceFile& s : sources) total_bytes += s.size;
  std::uint64_t next_report = k_report_every_bytes;

  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SourceFile& source = sources[i];
    OutFile& file = out[i];
    file.path = source.path;
    file.size = source.size;
    file.flags = source.flags;
    if (i > 0 && source.group != sources[i - 1].group) VX_TRY(packer.flush());  // a blob serves one group

    VX_TRY_ASSIGN(GameFile in, GameFile::open(fs, source));
    format::Hasher hasher;
    // Class 0 files are read whole into the buffer; an empty one gets a hash but no extent.
    if (source.size_class == 0) {
      buffer.resize(source.size);
      VX_TRY(in.read(buffer));
      hasher.update(buffer);
      if (!buffer.empty()) VX_TRY(packer.add(file, buffer));
    } else {
      // Flushing first means a pack never holds small files from both sides of a larger file.
      VX_TRY(packer.flush());
      VX_TRY(store_own_blobs(in, source, chunker, store, buffer, hasher, file));
    }
    VX_TRY(in.finish());
    file.hash = hasher.finalize();
    done_bytes += source.size;
    if (progress && done_bytes >= next_report) {
      progress("Stored " + std::to_string(done_bytes / 1'000'000) + " of " + std::to_string(total_bytes / 1'000'000) +
               " MB");
      next_report = done_bytes + k_report_every_bytes;
    }
  }
  // Stores the last partial pack.
  VX_TRY(packer.flush());
  return out;
}

}  // namespace vx::publish
