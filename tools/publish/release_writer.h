// Publishing: turns a folder of game files into a release under a release root that any plain HTTP server can
// serve and that every version shares:
//   c/<2 hex>/<64 hex>.bin        blobs: one zstd frame each, named by the BLAKE3 key of the decoded bytes
//   m/<version>-<16 hex>.json.zst  the manifest of a version
//   ch/<channel>.json             the signed pointer to the channel's current version
// Blobs already in the root are reused. Every object is written crash-safely and the pointer last, so a server
// never offers a pointer to objects that are not there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "format/content_key.h"
#include "tools/publish/chunker.h"
#include "tools/publish/keys.h"

namespace vx::publish {

struct PublishOptions {
  std::filesystem::path game_dir;
  std::filesystem::path release_dir;
  std::filesystem::path key_file;  // where the signing key came from: it must never be published
  std::uint32_t version = 0;
  std::string channel = "live";
  std::uint32_t kid = 1;
  // Default: one more than the pointer already there (1 when none). A number must be above the published one and
  // below the largest there is, which no later number could follow.
  std::optional<std::uint64_t> seq;
  std::uint32_t expires_in_days = 90;
  bool allow_empty = false;             // a game folder without files is published only when asked for
  std::set<std::string> keep_files;     // installed only when absent, never replaced
  std::set<std::string> version_files;  // written last; compared with the release's version after an install
  std::vector<std::string> mirrors;
  std::uint32_t conns = 0;  // network settings handed to launchers; 0 lets them choose
  std::uint32_t streams = 0;
  std::uint32_t max_inflight = 0;
  std::uint64_t stage_target = 1'250'000'000;
  std::uint64_t snap = 67'108'864;
  std::uint32_t band_pct = 10;
  int compression_level = 19;
  unsigned threads = 1;  // compressing and writing blobs
  ChunkerParams chunker;
  std::int64_t now_unix_s = 0;  // the publication time
};

struct PublishReport {
  std::string pointer_path;
  std::string manifest_path;
  std::uint64_t seq = 0;
  std::size_t files = 0;
  std::size_t blobs = 0;
  std::size_t blobs_written = 0;  // the others were in the release root already
  std::uint64_t stored_bytes = 0;
  std::size_t stages = 0;
};

using ProgressFn = std::function<void(const std::string& line)>;

// Publishes `options.game_dir` as a new version, doing everything to disk through `fs`. On failure nothing the
// launcher reads has changed: the pointer is written only after every object it names is in place. A failed
// publish into a release folder it made removes that folder again.
format::Result<PublishReport> publish_release(core::store::IFileSystem& fs, const PublishOptions& options,
                                              const SigningKey& key, const ProgressFn& progress);

}  // namespace vx::publish
