// The volume seam: what the operating system says about the drives that hold folders. The store's drive checks,
// the folder choice and the engine host's wait for a lost drive ask through it, so that a test can present a
// network drive, a FAT32 volume, or a read-only, full or vanished one without mounting anything.
//
// Threads: an IVolumes has no state of its own and may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/file_system.h"

namespace vx::core::store {

// The file-system families the drive rules tell apart.
enum class FsClass : std::uint8_t {
  journaling,  // local journaling file systems and tmpfs: can hold any release file
  fat,         // FAT32 / FAT
  exfat,
  network,  // network file systems, also those served through FUSE (sshfs)
  other,    // anything else (read-only images, pseudo file systems, ...)
};

struct VolumeFacts {
  // Where the volume is mounted, as the system's disk tools show it ("/", "/mnt/games"); empty when unknown.
  // The player's texts name the drive by it.
  std::filesystem::path mount_point;
  std::uint64_t device = 0;  // the volume's device number: with the mount point, the drive's identity
  std::string fs_type;       // the file system's name ("ext4", "fuse.sshfs")
  FsClass fs_class = FsClass::other;
  bool read_only = false;
  std::uint64_t free_bytes = 0;  // bytes available to this user
};

class IVolumes {
 public:
  virtual ~IVolumes() = default;

  // Facts about the volume that holds `existing_path`, which must exist. A missing path fails with
  // k_error_file_not_found or k_error_path_not_found; a drive that is gone with k_error_device_not_connected.
  virtual IoResult<VolumeFacts> facts(const std::filesystem::path& existing_path) = 0;

  // Whether the drive that was mounted at `mount_point` is there again and its file system answers. Called by
  // the engine host while it waits for a lost install drive.
  virtual bool answers(const std::filesystem::path& mount_point) = 0;

  // The identity of the folder that `existing_path` leads to, symbolic links followed: two spellings of one
  // folder (through a link, or in another letter case on a case-folding file system) have equal identities.
  virtual IoResult<FileId> folder_identity(const std::filesystem::path& existing_path) = 0;

  // True when `folder` is one of the operating system's own folders, which may not hold the game, or lies
  // inside one.
  [[nodiscard]] virtual bool is_system_folder(const std::filesystem::path& folder) const = 0;

  // The write probe: creates each missing folder between `existing` and `folder` from the top down, creates and
  // removes a probe file ".vxprobe-<process id>-<tick count>.tmp" in `folder`, then removes the folders it made,
  // deepest first. Returns 0 or the first error code.
  virtual std::uint32_t probe_folder(const std::filesystem::path& folder, const std::filesystem::path& existing) = 0;
};

}  // namespace vx::core::store
