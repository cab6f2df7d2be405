#include "tools/publish/game_folder.h"

#include <algorithm>

#include "format/install_paths.h"
#include "format/manifest.h"
#include "tools/publish/failures.h"

namespace vx::publish {

using core::store::FileId;
using format::Failure;
using format::Result;

std::filesystem::path normal_path(const std::filesystem::path& path) {
  std::filesystem::path out = std::filesystem::absolute(path).lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

Result<std::filesystem::path> deepest_existing(core::store::IFileSystem& fs, std::filesystem::path path) {
  for (;;) {
    VX_TRY_ASSIGN(const core::store::FileInfo info, from_io_result(fs.stat(path)));
    if (info.exists) return path;
    if (path == path.root_path() || !path.has_parent_path()) return path;
    path = path.parent_path();
  }
}

namespace {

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

}  // namespace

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

namespace {

// One game file as the scan found it.
Result<SourceFile> scanned_file(core::store::IFileSystem& fs, const PublishOptions& options, const Locations& locations,
                                const std::filesystem::path& full, std::string relative,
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
    if (entries.empty()) {
      // A folder that is gone lists as empty too; only one that is still there is empty. The game folder itself
      // included: an empty release deletes every installed file.
      VX_TRY_ASSIGN(const core::store::FileInfo info, from_io_result(fs.stat(full_folder)));
      if (!info.exists || !info.is_directory || info.is_reparse_point) {
        return fail("\"" + (folder.empty() ? core::store::message_path(options.game_dir) : folder) +
                    "\" changed while the game folder was scanned.");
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

}  // namespace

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

Result<GameFile> GameFile::open(core::store::IFileSystem& fs, const SourceFile& source) {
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

Result<void> GameFile::read(std::span<std::uint8_t> buffer) {
  VX_TRY_ASSIGN(const std::uint64_t read, from_io_result(file_->read_at(offset_, buffer)));
  if (read != buffer.size()) return changed();
  offset_ += read;
  return {};
}

Result<void> GameFile::finish() {
  std::uint8_t past_end = 0;
  VX_TRY_ASSIGN(const std::uint64_t more, from_io_result(file_->read_at(offset_, std::span(&past_end, 1))));
  if (offset_ != source_->size || more != 0) return changed();
  return expect_unchanged("changed while it was published.");
}

Result<void> GameFile::expect_unchanged(const std::string& what) {
  VX_TRY_ASSIGN(const std::uint64_t size, from_io_result(file_->size()));
  VX_TRY_ASSIGN(const core::store::FileTime last_write, from_io_result(file_->last_write()));
  if (size != source_->size || last_write != source_->last_write) return fail("\"" + source_->path + "\" " + what);
  return {};
}

Failure GameFile::changed() const { return fail("\"" + source_->path + "\" changed while it was published."); }

}  // namespace vx::publish
