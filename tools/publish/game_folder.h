// The game folder as the publisher reads it: where it lies compared with the release folder and the signing key,
// the scan of its files, and the reading of one file. Everything goes through the file-system seam, and no link is
// ever followed below the game folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "tools/publish/release_writer.h"

namespace vx::publish {

// The absolute, lexically normal form of a path, without a trailing '/'.
std::filesystem::path normal_path(const std::filesystem::path& path);

// The deepest of `path` (normal) and its parents that exists: where a folder made at `path` would lie.
format::Result<std::filesystem::path> deepest_existing(core::store::IFileSystem& fs, std::filesystem::path path);

struct Locations {
  core::store::FileId game;
  // The path the game folder is listed and read through: "<link>/." when a link names it, since listings follow
  // no link.
  std::filesystem::path game_folder;
  std::optional<core::store::FileId> key;  // the signing key's file, when it came from one
};

// Refuses a release folder (`root`, normal) that is the game folder or lies inside it, where its objects would be
// published as game files, and a signing key inside either folder: in the game folder it would be published, in
// the release folder served. Folders are compared by identity with every link resolved.
format::Result<Locations> check_locations(core::store::IFileSystem& fs, const PublishOptions& options,
                                          const std::filesystem::path& root);

// A game file as the scan saw it.
struct SourceFile {
  std::string path;  // relative, '/'-separated
  std::filesystem::path full;
  // The file that is read later must still be this one.
  core::store::FileId id;
  std::uint64_t size = 0;
  core::store::FileTime last_write = 0;
  std::uint32_t flags = 0;  // format::k_file_flag_keep, format::k_file_flag_version or 0
  std::uint32_t group = 0;
  std::uint32_t size_class = 0;
};

// Every file of the game folder in install order, each opened once and checked as launchers will check its path.
// Any failure ends the scan: launchers delete the files a release does not list, so a folder that cannot be read
// must never pass as an empty or a shorter one. An empty game folder passes only with options.allow_empty. Reads
// and writes nothing else.
format::Result<std::vector<SourceFile>> scan_game_dir(core::store::IFileSystem& fs, const PublishOptions& options,
                                                      const Locations& locations);

// A game file opened for reading: without following a link, and only while it is the file the scan saw. A file
// swapped after the scan (for a link to the signing key, say) or changed while it is read ends the publish
// instead of being published. Used by one thread.
class GameFile {
 public:
  static format::Result<GameFile> open(core::store::IFileSystem& fs, const SourceFile& source);

  // Fills `buffer` with the next bytes of the file.
  format::Result<void> read(std::span<std::uint8_t> buffer);

  // After the last read: the file must end where the scan said and be unchanged, or it would be published cut
  // short or torn.
  format::Result<void> finish();

 private:
  GameFile(std::unique_ptr<core::store::IFile> file, const SourceFile& source)
      : file_(std::move(file)), source_(&source) {}

  format::Result<void> expect_unchanged(const std::string& what);
  [[nodiscard]] format::Failure changed() const;

  std::unique_ptr<core::store::IFile> file_;
  const SourceFile* source_;
  std::uint64_t offset_ = 0;
};

}  // namespace vx::publish
