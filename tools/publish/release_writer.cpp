#include "tools/publish/release_writer.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/file_system.h"
#include "format/install_paths.h"
#include "format/manifest.h"
#include "format/part_cuts.h"
#include "format/pointer.h"
#include "format/zstd_frame.h"
#include "base/error_codes.h"

namespace vx::publish {
namespace {

using core::store::FileId;
using format::ContentKey;
using format::Failure;
using format::Result;

// Launchers refuse frames that need a larger window.
constexpr int k_max_window_log = std::bit_width(format::k_max_frame_window_size) - 1;
// The largest sequence number a later pointer can still follow.
constexpr std::uint64_t k_last_followed_seq = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::string_view k_lock_file_name = ".publish.lock";

Failure fail(std::string detail) { return format::make_failure("VX-APP-099", std::move(detail)); }

Failure from_io(const core::store::IoError& error) { return core::store::to_failure(error); }

template <class T>
Result<T> from_io_result(core::store::IoResult<T> result) {
  if (!result) return from_io(result.failure());
  return std::move(result).value();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct SourceFile {
  std::string path;  // relative, '/'-separated
  std::filesystem::path full;
  // What the scan saw: the file that is read must still be this one.
  FileId id;
  std::uint64_t size = 0;
  core::store::FileTime last_write = 0;
  std::uint32_t flags = 0;
  std::uint32_t group = 0;
  std::uint32_t size_class = 0;
};

using OutFile = format::FileEntry;
using OutBlob = format::BlobEntry;
using format::Extent;

// Writes a whole object crash-safely: a temporary sibling, flushed, renamed into place, folder flushed.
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

// One zstd frame with its content size and checksum, its window at most 8 MiB. Deterministic for a given level.
class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  ~Compressor() { ZSTD_freeCCtx(cctx_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> raw) {
    if (cctx_ == nullptr) cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return fail("Out of memory creating the zstd compressor.");
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, k_max_window_log);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress2(cctx_, out.data(), out.size(), raw.data(), raw.size());
    if (ZSTD_isError(n) != 0U) return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
  }

 private:
  int level_;
  ZSTD_CCtx* cctx_ = nullptr;
};

// Blobs of this release: each distinct content once, written to the release root unless it is there already.
// Blob numbers are given out in the caller's order, so the manifest never depends on timing; compressing and
// writing new blobs runs on worker threads, with a bounded number of blobs waiting.
class BlobStore {
 public:
  BlobStore(core::store::IFileSystem& fs, std::filesystem::path root, int level, unsigned threads)
      : fs_(fs), root_(std::move(root)), level_(level) {
    max_waiting_ = 2 * std::max(threads, 1U);
    for (unsigned i = 0; i < std::max(threads, 1U); ++i) workers_.emplace_back([this] { work(); });
  }
  ~BlobStore() { (void)finish(); }
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  Result<std::uint32_t> add(std::span<const std::uint8_t> raw) {
    const ContentKey key = format::blake3(raw);
    if (const auto it = index_.find(key); it != index_.end()) return it->second;
    const auto index = static_cast<std::uint32_t>(blobs_.size());
    index_.emplace(key, index);
    const std::filesystem::path path = root_ / format::blob_object_path(key);
    std::unique_lock lock(mutex_);
    blobs_.push_back(OutBlob{key, static_cast<std::uint32_t>(raw.size()), 0});
    space_.wait(lock, [&] { return jobs_.size() < max_waiting_ || error_; });
    if (error_) return *error_;
    jobs_.push_back(Job{index, path, std::vector<std::uint8_t>(raw.begin(), raw.end())});
    ready_.notify_one();
    return index;
  }

  // Waits for every blob to be written; the first failure, if any.
  Result<void> finish() {
    {
      std::lock_guard lock(mutex_);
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

  // Valid after finish().
  [[nodiscard]] const std::vector<OutBlob>& blobs() const { return blobs_; }
  [[nodiscard]] std::size_t written() const { return written_; }
  [[nodiscard]] std::uint64_t stored_bytes() const {
    std::uint64_t total = 0;
    for (const OutBlob& b : blobs_) total += b.stored;
    return total;
  }

 private:
  struct Job {
    std::uint32_t index;
    std::filesystem::path path;
    std::vector<std::uint8_t> raw;
  };

  void work() {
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
      space_.notify_one();
      // A blob published before is reused only when it still decodes to exactly these bytes; a damaged one is
      // written again.
      if (const std::optional<std::uint32_t> stored = reusable_size(fs_, job)) {
        std::lock_guard lock(mutex_);
        blobs_[job.index].stored = *stored;
        continue;
      }
      Result<std::vector<std::uint8_t>> frame = compressor.compress(job.raw);
      Result<void> written = frame ? write_object(fs_, job.path, *frame) : Result<void>(frame.failure());
      std::lock_guard lock(mutex_);
      if (!written) {
        if (!error_) error_ = written.failure();
        space_.notify_all();
        continue;
      }
      blobs_[job.index].stored = static_cast<std::uint32_t>(frame->size());
      ++written_;
    }
  }

  static std::optional<std::uint32_t> reusable_size(core::store::IFileSystem& fs, const Job& job) {
    const std::uint64_t bound = ZSTD_compressBound(job.raw.size());
    auto bytes = core::store::read_whole_file(fs, job.path, bound);
    if (!bytes || bytes->empty()) return std::nullopt;
    auto decoded = format::decode_frame(*bytes, job.raw.size());
    if (!decoded || *decoded != job.raw) return std::nullopt;
    return static_cast<std::uint32_t>(bytes->size());
  }

  core::store::IFileSystem& fs_;
  std::filesystem::path root_;
  int level_;
  std::unordered_map<ContentKey, std::uint32_t> index_;  // caller's thread only

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Job> jobs_;
  std::size_t max_waiting_ = 2;
  bool done_ = false;
  std::optional<Failure> error_;
  std::vector<OutBlob> blobs_;
  std::size_t written_ = 0;
  std::vector<std::thread> workers_;
};

std::filesystem::path normal_path(const std::filesystem::path& path) {
  std::filesystem::path out = std::filesystem::absolute(path).lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Whether `folder` is the folder `target` or lies below it. Identities are compared on "<folder>/.",
// "<folder>/..", "<folder>/../.." and so on up to the root of the file system: the system resolves every link on
// such a path before it names the folder, so a link cannot hide where a folder really is.
Result<bool> is_at_or_below(core::store::IFileSystem& fs, const std::filesystem::path& folder, const FileId& target) {
  constexpr int k_max_depth = 1024;
  std::filesystem::path level = folder / ".";
  std::optional<FileId> below;
  for (int depth = 0; depth < k_max_depth; ++depth) {
    VX_TRY_ASSIGN(const FileId id, from_io_result(fs.file_id(level)));
    if (id == target) return true;
    if (below && id == *below) return false;  // the root is its own parent
    below = id;
    level /= "..";
  }
  return fail("\"" + core::store::message_path(folder) + "\" lies too deep to be checked.");
}

// The deepest folder of `path` and its parents that exists: where a release folder made there would lie.
Result<std::filesystem::path> deepest_existing(core::store::IFileSystem& fs, std::filesystem::path path) {
  for (;;) {
    VX_TRY_ASSIGN(const core::store::FileInfo info, from_io_result(fs.stat(path)));
    if (info.exists) return path;
    if (path == path.root_path() || !path.has_parent_path()) return path;
    path = path.parent_path();
  }
}

struct Locations {
  FileId game;
  // The path the game folder is listed and read through: through "<link>/." when a link names it, since the
  // listing follows no link.
  std::filesystem::path game_folder;
  std::optional<FileId> key;  // the signing key's file, when it came from one
};

// The release folder may not lie inside the game folder, where its objects would be published as game files, and
// the signing key may lie in neither: in the game folder it would be published, in the release folder served.
Result<Locations> check_locations(core::store::IFileSystem& fs, const PublishOptions& options,
                                  const std::filesystem::path& root) {
  const std::filesystem::path game = normal_path(options.game_dir);
  VX_TRY_ASSIGN(const core::store::FileInfo game_info, from_io_result(fs.stat(game)));
  if (!game_info.exists || !(game_info.is_directory || game_info.is_reparse_point)) {
    return fail("\"" + core::store::message_path(options.game_dir) + "\" is not a folder.");
  }
  Locations locations;
  VX_TRY_ASSIGN(locations.game, from_io_result(fs.file_id(game / ".")));
  locations.game_folder = game_info.is_reparse_point ? game / "." : game;
  VX_TRY_ASSIGN(const std::filesystem::path root_anchor, deepest_existing(fs, root));
  VX_TRY_ASSIGN(const bool root_in_game, is_at_or_below(fs, root_anchor, locations.game));
  if (root_in_game) return fail("The release folder must not be the game folder or lie inside it.");
  if (options.key_file.empty()) return locations;

  const std::filesystem::path key = normal_path(options.key_file);
  VX_TRY_ASSIGN(locations.key, from_io_result(fs.file_id(key)));
  VX_TRY_ASSIGN(const bool key_in_game, is_at_or_below(fs, key.parent_path(), locations.game));
  if (key_in_game) {
    return fail("The signing key lies inside the game folder and would be published; move it elsewhere.");
  }
  if (root_anchor == root) {
    VX_TRY_ASSIGN(const FileId root_id, from_io_result(fs.file_id(root / ".")));
    VX_TRY_ASSIGN(const bool key_in_root, is_at_or_below(fs, key.parent_path(), root_id));
    if (key_in_root) {
      return fail("The signing key lies inside the release folder and would be served; move it elsewhere.");
    }
  }
  return locations;
}

// One game file as the scan found it.
Result<SourceFile> scanned_file(core::store::IFileSystem& fs, const PublishOptions& options,
                                const Locations& locations, const std::filesystem::path& full, std::string relative,
                                const core::store::DirEntry& entry) {
  if (entry.is_reparse_point) {
    return fail("\"" + relative + "\" is not a regular file; links and special files are not published.");
  }
  VX_TRY(format::check_relative_path(relative));
  // The launcher keeps its own state under these names in the install folder, in any letter case since players'
  // file systems fold it; a game file there would be overwritten by it, or overwrite it.
  if (format::is_reserved_release_path(relative)) {
    return fail("\"" + relative + "\" is a name the launcher keeps for its own files; it cannot be published.");
  }
  SourceFile file;
  {
    // Opened once here, without following a link or waiting on a pipe, so that a file that cannot be read ends
    // the publish before the release folder is touched.
    core::store::OpenOptions read_only;
    read_only.disposition = core::store::Disposition::open_existing;
    VX_TRY_ASSIGN(const std::unique_ptr<core::store::IFile> opened, from_io_result(fs.open(full, read_only)));
    VX_TRY_ASSIGN(file.id, from_io_result(opened->file_id()));
    VX_TRY_ASSIGN(file.size, from_io_result(opened->size()));
    VX_TRY_ASSIGN(file.last_write, from_io_result(opened->last_write()));
  }
  // Compared by identity, so that a hard link cannot publish the key under another name.
  if (locations.key && file.id == *locations.key) {
    return fail("\"" + relative + "\" is the signing key's file under another name; it would be published.");
  }
  file.path = std::move(relative);
  file.full = full;
  file.group = format::file_group(file.path, file.size);
  file.size_class = format::file_size_class(file.size);
  if (options.keep_files.count(file.path) != 0) file.flags = format::k_file_flag_keep;
  if (options.version_files.count(file.path) != 0) file.flags = format::k_file_flag_version;
  return file;
}

// Every file below the game folder, listed one folder at a time. Any failure ends the scan: launchers delete the
// files a release does not list, so a folder that cannot be read must never pass as an empty or a shorter one.
Result<std::vector<SourceFile>> list_game_files(core::store::IFileSystem& fs, const PublishOptions& options,
                                                const Locations& locations) {
  std::vector<SourceFile> files;
  std::vector<std::string> folders = {""};  // relative paths still to list
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const std::filesystem::path full_folder = folder.empty() ? locations.game_folder : locations.game_folder / folder;
    VX_TRY_ASSIGN(const std::vector<core::store::DirEntry> entries, from_io_result(fs.list(full_folder)));
    if (entries.empty() && !folder.empty()) {
      // A folder that is gone lists as empty too; only one that is still there is empty.
      VX_TRY_ASSIGN(const core::store::FileInfo info, from_io_result(fs.stat(full_folder)));
      if (!info.exists || !info.is_directory || info.is_reparse_point) {
        return fail("\"" + folder + "\" changed while the game folder was scanned.");
      }
    }
    for (const core::store::DirEntry& entry : entries) {
      std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
      if (entry.is_directory && !entry.is_reparse_point) {
        folders.push_back(std::move(relative));
        continue;
      }
      VX_TRY_ASSIGN(SourceFile file,
                    scanned_file(fs, options, locations, full_folder / entry.name, std::move(relative), entry));
      files.push_back(std::move(file));
    }
  }
  return files;
}

// The files of the game folder in install order, each checked as launchers will check it.
Result<std::vector<SourceFile>> scan_game_dir(core::store::IFileSystem& fs, const PublishOptions& options,
                                              const Locations& locations) {
  VX_TRY_ASSIGN(std::vector<SourceFile> files, list_game_files(fs, options, locations));
  if (files.empty() && !options.allow_empty) {
    return fail("The game folder \"" + core::store::message_path(options.game_dir) +
                "\" holds no files; launchers would delete every installed file. Publish an empty release only "
                "with --allow-empty.");
  }
  for (const auto* named : {&options.keep_files, &options.version_files}) {
    for (const std::string& path : *named) {
      const bool found = std::any_of(files.begin(), files.end(), [&](const SourceFile& f) { return f.path == path; });
      if (!found) return fail("\"" + path + "\" is flagged but is not a file of the game folder.");
    }
  }
  {
    // Sorted through the manifest's own order on lightweight keys, then the files follow their keys.
    std::vector<format::FileEntry> keys(files.size());
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      keys[i].path = files[i].path;
      keys[i].size = files[i].size;
      order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return format::install_order_less(keys[a], keys[b]); });
    std::vector<SourceFile> sorted;
    sorted.reserve(files.size());
    for (std::size_t i : order) sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
  }
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const SourceFile& f : files) paths.push_back(f.path);
  if (const auto clash = format::find_collision(paths)) {
    return fail("\"" + files[clash->second].path + "\" and \"" + files[clash->first].path +
                "\" differ only in letter case; launchers on case-insensitive file systems cannot install both.");
  }
  return files;
}

// A game file opened for reading: without following a link, and only while it is the file the scan saw. Launchers
// install what the manifest lists, so a file swapped after the scan (for a link to the signing key, say) or
// changed while it is read must end the publish instead of being published.
class GameFile {
 public:
  static Result<GameFile> open(core::store::IFileSystem& fs, const SourceFile& source) {
    core::store::OpenOptions options;
    options.disposition = core::store::Disposition::open_existing;
    options.sequential = true;
    VX_TRY_ASSIGN(std::unique_ptr<core::store::IFile> file, from_io_result(fs.open(source.full, options)));
    GameFile game_file(std::move(file), source);
    VX_TRY_ASSIGN(const FileId id, from_io_result(game_file.file_->file_id()));
    if (id != source.id) {
      return fail("\"" + source.path + "\" was replaced after the game folder was scanned.");
    }
    VX_TRY(game_file.expect_unchanged("changed after the game folder was scanned."));
    return game_file;
  }

  // Fills `buffer` with the next bytes of the file.
  Result<void> read(std::span<std::uint8_t> buffer) {
    VX_TRY_ASSIGN(const std::uint64_t read, from_io_result(file_->read_at(offset_, buffer)));
    if (read != buffer.size()) return changed();
    offset_ += read;
    return {};
  }

  // After the last read: the file must end where the scan said and be unchanged, or it would be published cut
  // short or torn.
  Result<void> finish() {
    std::uint8_t past_end = 0;
    VX_TRY_ASSIGN(const std::uint64_t more, from_io_result(file_->read_at(offset_, std::span(&past_end, 1))));
    if (offset_ != source_->size || more != 0) return changed();
    return expect_unchanged("changed while it was published.");
  }

 private:
  GameFile(std::unique_ptr<core::store::IFile> file, const SourceFile& source)
      : file_(std::move(file)), source_(&source) {}

  Result<void> expect_unchanged(const std::string& what) {
    VX_TRY_ASSIGN(const std::uint64_t size, from_io_result(file_->size()));
    VX_TRY_ASSIGN(const core::store::FileTime last_write, from_io_result(file_->last_write()));
    if (size != source_->size || last_write != source_->last_write) return fail("\"" + source_->path + "\" " + what);
    return {};
  }

  Failure changed() const { return fail("\"" + source_->path + "\" changed while it was published."); }

  std::unique_ptr<core::store::IFile> file_;
  const SourceFile* source_;
  std::uint64_t offset_ = 0;
};

// Reads each file once: small files are packed into shared blobs, files up to 8 MiB become one blob, larger
// files are cut by content.
Result<std::vector<OutFile>> store_files(core::store::IFileSystem& fs, const std::vector<SourceFile>& sources,
                                         const PublishOptions& options, BlobStore& store,
                                         const ProgressFn& progress) {
  std::vector<OutFile> out(sources.size());
  std::vector<std::uint8_t> pack;
  std::vector<std::size_t> packed;  // files whose single extent lies in `pack`
  const auto flush_pack = [&]() -> Result<void> {
    if (pack.empty()) return {};
    VX_TRY_ASSIGN(const std::uint32_t blob, store.add(pack));
    for (std::size_t i : packed) out[i].extents.front().blob = blob;
    pack.clear();
    packed.clear();
    return {};
  };

  const Chunker chunker(options.chunker);
  std::vector<std::uint8_t> buffer;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  for (const SourceFile& s : sources) total_bytes += s.size;
  std::uint64_t next_report = 1ULL << 30;

  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SourceFile& src = sources[i];
    OutFile& file = out[i];
    file.path = src.path;
    file.size = src.size;
    file.flags = src.flags;
    if (i > 0 && src.group != sources[i - 1].group) VX_TRY(flush_pack());

    VX_TRY_ASSIGN(GameFile in, GameFile::open(fs, src));
    format::Hasher hasher;
    if (src.size_class == 0) {
      buffer.resize(src.size);
      VX_TRY(in.read(buffer));
      hasher.update(buffer);
      if (src.size > 0) {
        if (pack.size() + src.size > options.chunker.avg) VX_TRY(flush_pack());
        file.extents.push_back(Extent{0, static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(src.size)});
        pack.insert(pack.end(), buffer.begin(), buffer.end());
        packed.push_back(i);
      }
    } else {
      VX_TRY(flush_pack());
      // Keep at least one maximal chunk ahead of the cut, so that cuts do not depend on read sizes.
      const std::size_t window = 2 * options.chunker.max;
      buffer.resize(window);
      std::size_t filled = 0;
      std::size_t start = 0;
      std::uint64_t remaining = src.size;
      for (;;) {
        if (start > 0 && filled - start < options.chunker.max) {
          std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
          filled -= start;
          start = 0;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, window - filled));
        if (want > 0) {
          VX_TRY(in.read(std::span(buffer).subspan(filled, want)));
          hasher.update(std::span<const std::uint8_t>(buffer.data() + filled, want));
          filled += want;
          remaining -= want;
        }
        if (start == filled) break;
        const std::span<const std::uint8_t> rest(buffer.data() + start, filled - start);
        // A file of at most 8 MiB is one blob; larger files are cut by their content.
        const std::size_t cut = src.size_class == 1 ? rest.size() : chunker.next_cut(rest);
        VX_TRY_ASSIGN(const std::uint32_t blob, store.add(rest.first(cut)));
        file.extents.push_back(Extent{blob, 0, static_cast<std::uint32_t>(cut)});
        start += cut;
      }
    }
    VX_TRY(in.finish());
    file.hash = hasher.finalize();
    done_bytes += src.size;
    if (progress && done_bytes >= next_report) {
      progress("Stored " + std::to_string(done_bytes / 1'000'000) + " of " + std::to_string(total_bytes / 1'000'000) +
               " MB");
      next_report = done_bytes + (1ULL << 30);
    }
  }
  VX_TRY(flush_pack());
  return out;
}

// What the channel's current pointer says, read without checking its signature (the key that signed it may
// have been replaced); only its sequence number and manifest are used.
struct CurrentPointer {
  std::uint64_t seq = 0;
  std::uint32_t version = 0;
  std::uint64_t manifest_size = 0;
  ContentKey manifest_b3;
};

// Nothing when the channel has no pointer yet; a failure when one is there but cannot be read, since
// guessing its sequence number could publish one that launchers refuse.
Result<std::optional<CurrentPointer>> read_current_pointer(core::store::IFileSystem& fs,
                                                           const std::filesystem::path& path) {
  auto bytes = core::store::read_whole_file(fs, path, format::k_max_pointer_bytes);
  if (!bytes) {
    if (bytes.failure().win32_code == core::store::k_error_file_not_found) return std::optional<CurrentPointer>();
    return core::store::to_failure(bytes.failure());
  }
  const auto unreadable = [&] {
    return fail("The published pointer \"" + path.string() +
                "\" cannot be read; repair it or name the next sequence number with --seq.");
  };
  const auto envelope = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string()) return unreadable();
  const std::optional<std::vector<std::uint8_t>> payload_bytes = base64_decode(envelope["payload"].get<std::string>());
  if (!payload_bytes) return unreadable();
  auto payload = format::read_pointer_payload(*payload_bytes);
  if (!payload) return unreadable();
  CurrentPointer current;
  current.seq = payload->seq;
  current.version = payload->version;
  current.manifest_size = payload->manifest_size;
  current.manifest_b3 = payload->manifest_b3;
  return std::optional<CurrentPointer>(current);
}

// The predecessor named by the manifest of the current pointer, when it is there and launchers would read it.
std::optional<ContentKey> prev_of_published(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                            const CurrentPointer& current) {
  // The object path is derived here, never taken from the pointer: it must stay inside the release root.
  const std::filesystem::path path = root / format::manifest_key(current.version, current.manifest_b3);
  auto bytes = core::store::read_whole_file(fs, path, format::k_max_manifest_object_bytes);
  if (!bytes) return std::nullopt;
  auto manifest = format::open_manifest(*bytes, current.manifest_size, current.manifest_b3);
  if (!manifest) return std::nullopt;
  return manifest->prev;
}

// The record launchers will read: the files in install order with their groups, the blobs, the fetch sequence's
// length and hash, and the parts cut over the sequence, weighted by what each blob stores and snapped to file
// starts.
format::Manifest build_manifest(const PublishOptions& options, const std::vector<SourceFile>& sources,
                                std::vector<OutFile> files, const std::vector<OutBlob>& blobs,
                                const std::optional<ContentKey>& prev) {
  format::Manifest record;
  record.version = options.version;
  record.prev = prev;
  record.chunker_min = options.chunker.min;
  record.chunker_avg = options.chunker.avg;
  record.chunker_max = options.chunker.max;
  record.stage_target = options.stage_target;
  record.snap = options.snap;
  record.band_pct = options.band_pct;
  std::array<std::uint32_t, format::k_group_ids.size() + 1> group_ends{};
  for (const SourceFile& f : sources) group_ends[f.group + 1]++;
  for (std::size_t g = 1; g < group_ends.size(); ++g) group_ends[g] += group_ends[g - 1];
  for (std::size_t g = 0; g < format::k_group_ids.size(); ++g) {
    record.groups.push_back({std::string(format::k_group_ids[g]), {group_ends[g], group_ends[g + 1]}});
  }
  record.files = std::move(files);
  record.blobs = blobs;

  const format::FetchSequence sequence = format::build_fetch_sequence(record);
  record.seq_count = sequence.positions.size();
  record.seq_b3 = format::sequence_hash(sequence.positions);
  std::vector<std::uint32_t> weights;
  weights.reserve(sequence.positions.size());
  for (std::uint32_t p : sequence.positions) weights.push_back(std::max<std::uint32_t>(blobs[p].stored, 1));
  const format::PlanLayout layout{options.stage_target, options.snap, options.band_pct};
  const std::vector<format::U32Range> parts =
      format::cut_parts(weights, sequence.file_start_positions, sequence.core_end, layout).parts;
  const std::vector<format::U32Range> part_files = format::stage_file_ranges(sequence.file_ranges, parts);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    format::StageEntry stage;
    stage.n = static_cast<std::uint32_t>(k + 1);
    stage.name = "Part " + std::to_string(k + 1);
    stage.seq_range = parts[k];
    for (std::uint32_t p = parts[k].first; p < parts[k].end; ++p) {
      stage.z += blobs[sequence.positions[p]].stored;
      stage.raw += blobs[sequence.positions[p]].raw;
    }
    stage.file_range = part_files[k];
    record.stages.push_back(std::move(stage));
  }
  return record;
}

Result<void> check_options(const PublishOptions& options) {
  VX_TRY(format::pointer_path(options.channel));
  for (const std::string& mirror : options.mirrors) {
    if (!format::is_valid_mirror_url(mirror)) {
      return fail("Mirror \"" + mirror + "\" is not a printable https:// URL of " +
                  std::to_string(format::k_min_mirror_url_bytes) + " to " +
                  std::to_string(format::k_max_mirror_url_bytes) + " bytes.");
    }
  }
  if (options.mirrors.size() > format::k_max_pointer_mirrors) {
    return fail("At most " + std::to_string(format::k_max_pointer_mirrors) + " mirrors can be named.");
  }
  if (options.conns > format::k_max_net_conns || options.streams > format::k_max_net_streams ||
      options.max_inflight > format::k_max_net_inflight) {
    return fail("Network settings are out of range (connections 0-" + std::to_string(format::k_max_net_conns) +
                ", streams 0-" + std::to_string(format::k_max_net_streams) + ", requests in flight 0-" +
                std::to_string(format::k_max_net_inflight) + ").");
  }
  if (options.snap > options.stage_target || options.stage_target < format::k_min_stage_target_bytes ||
      options.stage_target > format::k_max_stage_target_bytes || options.band_pct < 1 ||
      options.band_pct > format::k_max_band_pct) {
    return fail("Part settings are out of range.");
  }
  if (options.chunker.max > format::k_max_blob_raw_bytes) {
    return fail("Chunks may be at most " + std::to_string(format::k_max_blob_raw_bytes) + " bytes, a blob's limit.");
  }
  if (options.seq && *options.seq > k_last_followed_seq) {
    return fail("Sequence number " + std::to_string(*options.seq) +
                " is the largest there is: no later pointer could follow it.");
  }
  return {};
}

// The sequence number of the new pointer. Launchers remember the highest number they accepted and refuse a lower
// one, so numbers only grow and never wrap.
Result<std::uint64_t> choose_seq(const std::optional<std::uint64_t>& requested,
                                 const std::optional<CurrentPointer>& current) {
  if (!current) return requested.value_or(1);
  const std::string published = std::to_string(current->seq);
  if (!requested) {
    if (current->seq >= k_last_followed_seq) {
      return fail("The published sequence number " + published +
                  " leaves no number that a later pointer could follow; publish on a new channel.");
    }
    return current->seq + 1;
  }
  const std::string number = std::to_string(*requested);
  if (*requested < current->seq) {
    return fail("Sequence number " + number + " is below the published one (" + published +
                "): launchers that accepted the published pointer refuse a lower number.");
  }
  if (*requested == current->seq) {
    return fail("Sequence number " + number +
                " equals the published one. Launchers accept an equal number, so they could not tell the new "
                "pointer from the one it replaces: a mirror or cache still serving that one could move players "
                "back to it. Use a higher number.");
  }
  return *requested;
}

// Removes `folder` and everything in it. Links are removed, never followed.
core::store::IoResult<void> remove_tree(core::store::IFileSystem& fs, const std::filesystem::path& folder) {
  VX_TRY_ASSIGN(const std::vector<core::store::DirEntry> entries, fs.list(folder));
  for (const core::store::DirEntry& entry : entries) {
    const std::filesystem::path path = folder / entry.name;
    if (entry.is_directory && !entry.is_reparse_point) {
      VX_TRY(remove_tree(fs, path));
    } else {
      VX_TRY(fs.remove_file(path));
    }
  }
  return fs.remove_folder(folder);
}

// The release folder, held by one publish at a time: two would replace each other's objects and pointer.
struct HeldFolder {
  std::unique_ptr<core::store::IFile> lock;
  std::optional<std::filesystem::path> made;  // the highest folder this publish made, when it made the root
};

// Undoes a publish that failed in a release folder it made: everything below the highest folder it made was
// written by it. The lock is held until its file is gone, so that no other publish starts in a folder that is
// being removed.
Failure remove_made_folder(core::store::IFileSystem& fs, HeldFolder& held, Failure failure) {
  if (!held.made) return failure;
  if (auto removed = remove_tree(fs, *held.made); !removed) {
    failure.detail += " The release folder it made could not be removed: " + from_io(removed.failure()).text();
  }
  held.lock.reset();
  return failure;
}

Result<HeldFolder> hold_release_folder(core::store::IFileSystem& fs, const std::filesystem::path& root) {
  HeldFolder held;
  VX_TRY_ASSIGN(const std::filesystem::path existing, deepest_existing(fs, root));
  if (existing != root) held.made = existing / *root.lexically_relative(existing).begin();
  if (auto made = core::store::create_folders(fs, root.root_path(), root); !made) {
    return remove_made_folder(fs, held, from_io(made.failure()));
  }
  core::store::OpenOptions lock_options;
  lock_options.disposition = core::store::Disposition::open_always;
  lock_options.write = true;
  lock_options.exclusive = true;
  auto lock = fs.open(root / k_lock_file_name, lock_options);
  if (!lock) {
    if (lock.failure().win32_code == core::store::k_error_sharing_violation) {
      return fail("Another publish into \"" + core::store::message_path(root) + "\" is running.");
    }
    return remove_made_folder(fs, held, from_io(lock.failure()));
  }
  held.lock = std::move(lock).value();
  return held;
}

Result<PublishReport> publish_into(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                   const PublishOptions& options, const std::vector<SourceFile>& sources,
                                   const SigningKey& key, const ProgressFn& progress) {
  const auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  VX_TRY_ASSIGN(const std::string pointer_object, format::pointer_path(options.channel));
  auto current_read = read_current_pointer(fs, root / pointer_object);
  if (!current_read && !options.seq) return std::move(current_read).failure();
  const std::optional<CurrentPointer> current = current_read ? *current_read : std::nullopt;
  VX_TRY_ASSIGN(const std::uint64_t seq, choose_seq(options.seq, current));

  say("Storing " + std::to_string(sources.size()) + " files");
  BlobStore store(fs, root, options.compression_level, options.threads);
  VX_TRY_ASSIGN(std::vector<OutFile> files, store_files(fs, sources, options, store, progress));
  VX_TRY(store.finish());

  // The version this one replaces; republishing a version keeps the predecessor it named.
  std::optional<ContentKey> prev;
  if (current && current->version == options.version) {
    prev = prev_of_published(fs, root, *current);
  } else if (current) {
    prev = current->manifest_b3;
  }
  const format::Manifest record = build_manifest(options, sources, std::move(files), store.blobs(), prev);
  const std::vector<format::StageEntry>& parts = record.stages;

  const std::string document = format::write_manifest(record);
  if (document.size() > format::k_max_manifest_document_bytes) {
    return fail("The manifest would be larger than " + std::to_string(format::k_max_manifest_document_bytes >> 20) +
                " MiB.");
  }
  Compressor compressor(options.compression_level);
  VX_TRY_ASSIGN(const std::vector<std::uint8_t> manifest_object, compressor.compress(bytes_of(document)));
  const ContentKey manifest_b3 = format::blake3(manifest_object);
  const std::string manifest_object_path = format::manifest_key(options.version, manifest_b3);
  // Read back the way launchers read it: a manifest they would refuse is never published.
  if (auto check = format::open_manifest(manifest_object, manifest_object.size(), manifest_b3); !check) {
    return fail("Launchers would refuse this release: " + check.failure().text());
  }
  VX_TRY(write_object(fs, root / manifest_object_path, manifest_object));
  say("Manifest " + manifest_object_path + ": " + std::to_string(record.files.size()) + " files, " +
      std::to_string(store.blobs().size()) + " blobs (" + std::to_string(store.written()) + " new), " +
      std::to_string(parts.size()) + " parts");

  nlohmann::json payload;
  payload["format"] = 1;
  payload["channel"] = options.channel;
  payload["seq"] = seq;
  payload["version"] = options.version;
  payload["manifest"] = {{"key", manifest_object_path},
                         {"size", manifest_object.size()},
                         {"b3", format::to_hex(manifest_b3)}};
  payload["published_at"] = options.now_unix_s;
  payload["expires_at"] = options.now_unix_s + std::int64_t{options.expires_in_days} * 86'400;
  payload["net"] = {{"conns", options.conns},
                    {"streams", options.streams},
                    {"max_inflight", options.max_inflight},
                    {"mirror_enabled", !options.mirrors.empty()}};
  payload["mirrors"] = options.mirrors;
  const std::string payload_text = payload.dump();
  const std::array<std::uint8_t, 64> signature = key.sign(bytes_of(payload_text));
  const nlohmann::json envelope = {
      {"kid", options.kid}, {"payload", base64_encode(bytes_of(payload_text))}, {"sig", base64_encode(signature)}};
  const std::string envelope_text = envelope.dump() + "\n";
  const std::array<format::TrustedKey, 1> own_key = {format::TrustedKey{options.kid, key.public_key()}};
  if (auto check = format::verify_pointer(envelope_text, own_key, format::PointerFloor{seq, options.now_unix_s, options.channel});
      !check) {
    return fail("Launchers would refuse this pointer: " + check.failure().text());
  }
  VX_TRY(write_object(fs, root / pointer_object, bytes_of(envelope_text)));
  say("Pointer " + pointer_object + ": version " + std::to_string(options.version) + ", seq " + std::to_string(seq));

  PublishReport report;
  report.pointer_path = pointer_object;
  report.manifest_path = manifest_object_path;
  report.seq = seq;
  report.files = record.files.size();
  report.blobs = store.blobs().size();
  report.blobs_written = store.written();
  report.stored_bytes = store.stored_bytes();
  report.stages = parts.size();
  return report;
}

}  // namespace

Result<PublishReport> publish_release(core::store::IFileSystem& fs, const PublishOptions& options,
                                      const SigningKey& key, const ProgressFn& progress) {
  VX_TRY(check_options(options));
  const std::filesystem::path root = normal_path(options.release_dir);
  VX_TRY_ASSIGN(const Locations locations, check_locations(fs, options, root));
  // The game folder is scanned before the release folder is touched, so that a scan that fails leaves it as it was.
  if (progress) progress("Scanning " + options.game_dir.string());
  VX_TRY_ASSIGN(const std::vector<SourceFile> sources, scan_game_dir(fs, options, locations));
  VX_TRY_ASSIGN(HeldFolder held, hold_release_folder(fs, root));
  Result<PublishReport> report = publish_into(fs, root, options, sources, key, progress);
  if (!report) return remove_made_folder(fs, held, std::move(report).failure());
  return report;
}

}  // namespace vx::publish
