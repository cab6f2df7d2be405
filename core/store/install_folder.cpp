/*
 * Decides whether a folder the player picks may hold the game, where the game then goes inside it
 * and whether its volume has room, and creates the working folders of an install folder. Every
 * check starts from plain_folder_path. nearest_existing_folder then walks up from that form to a
 * folder that can be stat'd, because the volume facts and the probe need a real folder. Path
 * length is counted in UTF-16 units against k_max_install_path_units, both for a choice and for
 * the resolved install folder. ensure_working_folders checks each folder for links before creating
 * it.
 */
#include "core/store/install_folder.h"

#include <initializer_list>
#include <system_error>

#include "base/error_codes.h"
#include "core/store/link_guard.h"
#include "core/text/messages.h"
#include "format/install_paths.h"
#include "format/manifest.h"

namespace vx::core::store {
namespace {

// UTF-16 units of UTF-8 text: one per sequence, two for a four-byte sequence.
std::size_t utf16_units(const std::string& text) {
  // The count adds one for every byte that is not a continuation byte (10xxxxxx), and two for lead
  // bytes 0xF0 and above. For example, "ab" gives 2, the two bytes C3 A9 give 1, and a four-byte
  // sequence starting with F0 gives 2.
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A stat that fails counts the same as a path that is not there.
bool exists(IFileSystem& fs, const std::filesystem::path& path) {
  const IoResult<FileInfo> info = fs.stat(path);
  return info && info->exists;
}

EngineError refusal(const char* code) { return make_engine_error(code); }

}  // namespace

std::filesystem::path plain_folder_path(const std::filesystem::path& path) {
  std::error_code ec;
  // If absolute() fails, the given path is kept as it is, so a relative path stays relative.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // lexically_normal turns "/a/b/../c/" into "/a/c/", and the loop below then trims it to "/a/c".
  // It stops at one character, so "/" stays "/".
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::filesystem::path nearest_existing_folder(IFileSystem& fs, const std::filesystem::path& path) {
  std::filesystem::path p = plain_folder_path(path);
  for (;;) {
    // A folder that cannot be looked at (no permission to enter its parent) counts as not there: the walk goes
    // on to one that can, and the folder checks then say why the chosen folder cannot be used.
    const IoResult<FileInfo> info = fs.stat(p);
    if (info && info->exists) return p;
    // At the root there is no parent left to try, so a missing or unreadable root yields an empty
    // path, which callers treat as refusal or as nothing to check.
    if (!p.has_relative_path()) return {};
    p = p.parent_path();
  }
}

bool same_folder(const Services& services, const std::filesystem::path& a, const std::filesystem::path& b) {
  // The deepest folder on each path that can be identified (links followed), and the part below it that does
  // not exist yet.
  struct Anchor {
    FileId id;
    std::string missing;
  };
  // The anchor walks up until folder_identity succeeds. For example, "/mnt/x/new/a" anchored at
  // "/mnt/x" gives the missing part "new/a", and a path that is itself identified gives ".".
  const auto anchor = [&services](const std::filesystem::path& plain) -> std::optional<Anchor> {
    for (std::filesystem::path p = plain;; p = p.parent_path()) {
      if (const IoResult<FileId> id = services.volumes.folder_identity(p)) {
        return Anchor{*id, plain.lexically_relative(p).string()};
      }
      if (!p.has_relative_path()) return std::nullopt;
    }
  };
  const std::filesystem::path plain_a = plain_folder_path(a);
  const std::filesystem::path plain_b = plain_folder_path(b);
  const std::optional<Anchor> anchor_a = anchor(plain_a);
  const std::optional<Anchor> anchor_b = anchor(plain_b);
  if (anchor_a && anchor_b) {
    // The missing parts are compared as the rule of names compares them.
    return anchor_a->id == anchor_b->id && format::fold_case(anchor_a->missing) == format::fold_case(anchor_b->missing);
  }
  // This is reached when either path has no identifiable ancestor, so the two spellings alone
  // decide.
  return format::fold_case(plain_a.string()) == format::fold_case(plain_b.string());
}

bool has_install(IFileSystem& fs, const std::filesystem::path& folder) {
  return exists(fs, folder / format::k_working_folder_name / "installed.json");
}

bool has_install_or_progress(IFileSystem& fs, const std::filesystem::path& folder) {
  return has_install(fs, folder) || exists(fs, folder / format::k_working_folder_name / "journal.bin");
}

std::optional<EngineError> check_folder_choice(const Services& services, const std::filesystem::path& folder) {
  // No folder at all (no home folder is known) is never the folder the program was started in.
  if (folder.empty()) return refusal("VX-FILE-003");
  const std::filesystem::path plain = plain_folder_path(folder);
  // The length is measured on the plain form before any file system call, so a long path is
  // refused without touching the disk.
  if (utf16_units(plain.string()) > k_max_install_path_units) return refusal("VX-FILE-004");

  const std::filesystem::path existing = nearest_existing_folder(services.fs, plain);
  if (existing.empty()) return refusal("VX-DISK-005");
  const IoResult<FileInfo> info = services.fs.stat(existing);
  // The walk must end at a directory; a regular file found on the way is refused with
  // "VX-FILE-003".
  if (!info || !info->is_directory) return refusal("VX-FILE-003");

  const IoResult<VolumeFacts> facts = services.volumes.facts(existing);
  if (!facts) return refusal("VX-DISK-005");
  // Only journaling, FAT and exFAT volumes go on. The switch names every class and has no default,
  // so a new FsClass value falls through to the checks below.
  switch (facts->fs_class) {
    case FsClass::network:
      return refusal("VX-DISK-007");
    case FsClass::other:
      return refusal("VX-FILE-003");
    case FsClass::journaling:
    case FsClass::fat:
    case FsClass::exfat:
      break;
  }
  if (facts->read_only) return refusal("VX-FILE-003");
  // The system-folder test uses the chosen path itself, not the existing ancestor the volume facts
  // came from.
  if (services.volumes.is_system_folder(plain)) return refusal("VX-FILE-003");

  // The probe works at the chosen path, starting from its existing ancestor. 0 accepts the folder;
  // the two not-ready codes map to "VX-DISK-005", a too-long name to "VX-FILE-004", and every
  // other code to "VX-FILE-003".
  switch (services.volumes.probe_folder(plain, existing)) {
    case 0:
      return std::nullopt;
    case k_error_not_ready:
    case k_error_device_not_connected:
      return refusal("VX-DISK-005");
    case k_error_filename_too_long:
      return refusal("VX-FILE-004");
    default:
      return refusal("VX-FILE-003");
  }
}

format::Result<std::filesystem::path> resolve_install_folder(const std::filesystem::path& folder) {
  VX_TRY_ASSIGN(std::filesystem::path root, format::resolve_root(folder));
  // The limit is applied to the resolved root, which can be longer than the plain form that
  // check_folder_choice measured.
  if (utf16_units(root.string()) > k_max_install_path_units) {
    return format::make_failure("VX-FILE-004",
                                "The install folder path is too long. Choose a folder with a shorter path.");
  }
  return root;
}

format::Result<void> ensure_working_folders(IFileSystem& fs, const std::filesystem::path& install_folder) {
  // The trailing '/' is trimmed so the root given to the link check and to create_folders matches
  // the form plain_folder_path produces.
  std::string root = install_folder.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::filesystem::path work = std::filesystem::path(root) / format::k_working_folder_name;
  VerifiedFolders verified;
  // The order matters: the working folder is checked and created before its sub-folders, so none
  // of them is ever created through a link at the working folder.
  for (const std::filesystem::path& folder : {work, work / "manifests", work / "parts", work / "logs"}) {
    // Whatever is written below the working folder must land in the install folder: a link on the way could
    // send the journal or a part file anywhere on the machine.
    VX_TRY(check_no_links(fs, verified, root, folder));
    const IoResult<void> created = create_folders(fs, root, folder);
    if (!created) return to_failure(created.failure());
  }
  return {};
}

std::filesystem::path install_target_for_choice(const Services& services, const std::filesystem::path& folder) {
  const std::filesystem::path plain = plain_folder_path(folder);
  const std::filesystem::path sub_folder = plain / "Vexaworks";
  // A path with no relative part ("/") always gets the sub-folder.
  if (!plain.has_relative_path()) return sub_folder;
  if (const IoResult<VolumeFacts> facts = services.volumes.facts(plain); facts && facts->mount_point == plain) {
    return sub_folder;
  }
  // An existing install, one in progress, or the named file means the player picked the game's own
  // folder.
  if (has_install_or_progress(services.fs, plain) || exists(services.fs, plain / "ironvale.exe")) return plain;
  if (format::fold_case(plain.filename().string()) == format::fold_case("Vexaworks")) return plain;
  const IoResult<FileInfo> info = services.fs.stat(plain);
  // Only an existing, real, empty directory is used as it is. A stat or listing that fails falls
  // through to the sub-folder.
  if (info && info->exists && info->is_directory && !info->is_reparse_point) {
    const IoResult<std::vector<DirEntry>> entries = services.fs.list(plain);
    if (entries && entries->empty()) return plain;
  }
  return sub_folder;
}

std::optional<EngineError> check_space_for_choice(const Services& services, const std::filesystem::path& folder,
                                                  std::uint64_t required_bytes) {
  const std::filesystem::path plain = plain_folder_path(folder);
  // A folder that already holds an install or one in progress is not checked for space.
  if (has_install_or_progress(services.fs, plain)) return std::nullopt;
  const std::filesystem::path existing = nearest_existing_folder(services.fs, plain);
  if (existing.empty()) return std::nullopt;
  const IoResult<VolumeFacts> facts = services.volumes.facts(existing);
  if (!facts || facts->free_bytes >= required_bytes) return std::nullopt;
  ErrorParams params;
  // The shortfall is the required size minus the free bytes: with 10000 required and 7500 free,
  // bytes is 2500.
  params.bytes = required_bytes - facts->free_bytes;
  params.drive = facts->mount_point.string();
  return make_engine_error("VX-DISK-001", params);
}

}  // namespace vx::core::store
