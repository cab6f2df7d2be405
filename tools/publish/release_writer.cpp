#include "tools/publish/release_writer.h"

#include <limits>
#include <memory>

#include "base/error_codes.h"
#include "format/manifest.h"
#include "format/pointer.h"
#include "tools/publish/blob_store.h"
#include "tools/publish/failures.h"
#include "tools/publish/game_folder.h"
#include "tools/publish/release_objects.h"

namespace vx::publish {
namespace {

using format::ContentKey;
using format::Failure;
using format::Result;

// The largest sequence number a later pointer can still follow.
constexpr std::uint64_t k_last_followed_seq = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::string_view k_lock_file_name = ".publish.lock";

// Refuses, before anything is read, options that launchers or the formats would refuse.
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

// Makes the release folder with its missing parents when needed, and takes its lock.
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

// What the new version follows on its channel: the sequence number of its pointer and the manifest it names as
// its predecessor. Republishing a version keeps the predecessor that version named.
struct Succession {
  std::uint64_t seq = 0;
  std::optional<ContentKey> prev;
};

Result<Succession> follow_current(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                  const std::string& pointer_path, const PublishOptions& options) {
  auto current_read = read_current_pointer(fs, root / pointer_path);
  if (!current_read && !options.seq) return std::move(current_read).failure();
  const std::optional<CurrentPointer> current = current_read ? *current_read : std::nullopt;
  Succession succession;
  VX_TRY_ASSIGN(succession.seq, choose_seq(options.seq, current));
  if (current && current->version == options.version) {
    succession.prev = prev_of_published(fs, root, *current);
  } else if (current) {
    succession.prev = current->manifest_b3;
  }
  return succession;
}

// Everything after the scan, in the held release folder: the blobs first, then the manifest, then the pointer, so
// that a pointer is never written before every object it names is in place.
Result<PublishReport> publish_into(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                   const PublishOptions& options, const std::vector<SourceFile>& sources,
                                   const SigningKey& key, const ProgressFn& say) {
  PublishReport report;
  VX_TRY_ASSIGN(report.pointer_path, format::pointer_path(options.channel));
  VX_TRY_ASSIGN(const Succession succession, follow_current(fs, root, report.pointer_path, options));

  say("Storing " + std::to_string(sources.size()) + " files");
  BlobStore store(fs, root, options.compression_level, options.threads);
  VX_TRY_ASSIGN(std::vector<format::FileEntry> files, store_files(fs, sources, options, store, say));
  VX_TRY(store.finish());

  const format::Manifest record = build_manifest(options, sources, std::move(files), store.blobs(), succession.prev);
  VX_TRY_ASSIGN(const ManifestObject manifest, write_manifest_object(fs, root, record, options.compression_level));
  say("Manifest " + manifest.path + ": " + std::to_string(record.files.size()) + " files, " +
      std::to_string(store.blobs().size()) + " blobs (" + std::to_string(store.written()) + " new), " +
      std::to_string(record.stages.size()) + " parts");

  VX_TRY(write_pointer(fs, root, report.pointer_path, options, succession.seq, manifest, key));
  say("Pointer " + report.pointer_path + ": version " + std::to_string(options.version) + ", seq " +
      std::to_string(succession.seq));

  report.manifest_path = manifest.path;
  report.seq = succession.seq;
  report.files = record.files.size();
  report.blobs = store.blobs().size();
  report.blobs_written = store.written();
  report.stored_bytes = store.stored_bytes();
  report.stages = record.stages.size();
  return report;
}

}  // namespace

Result<PublishReport> publish_release(core::store::IFileSystem& fs, const PublishOptions& options,
                                      const SigningKey& key, const ProgressFn& progress) {
  const ProgressFn say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  VX_TRY(check_options(options));
  const std::filesystem::path root = normal_path(options.release_dir);
  VX_TRY_ASSIGN(const Locations locations, check_locations(fs, options, root));
  // The game folder is scanned before the release folder is touched, so that a scan that fails leaves it as it was.
  say("Scanning " + options.game_dir.string());
  VX_TRY_ASSIGN(const std::vector<SourceFile> sources, scan_game_dir(fs, options, locations));
  VX_TRY_ASSIGN(HeldFolder held, hold_release_folder(fs, root));
  Result<PublishReport> report = publish_into(fs, root, options, sources, key, say);
  if (!report) return remove_made_folder(fs, held, std::move(report).failure());
  return report;
}

}  // namespace vx::publish
