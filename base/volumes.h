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

// The kind of drive a volume lives on, numbered as the drive rules number them.
enum class DriveType : std::uint32_t {
  unknown = 0,    // no storage device could be found (an overlay, a FUSE file system that is not remote, ...)
  removable = 2,  // the device reports removable media (card readers, most USB sticks)
  fixed = 3,      // a block device that is none of the others
  remote = 4,     // a network file system
  cdrom = 5,      // an optical drive or an optical disc image
  ram_disk = 6,   // memory: tmpfs, ramfs, zram, brd
};

// The bus a storage device is attached through, numbered as the drive rules number them.
enum class BusType : std::uint32_t {
  unknown = 0,
  scsi = 1,
  fibre = 6,
  usb = 7,
  raid = 8,  // software RAID (md)
  sas = 10,
  sata = 11,
  sd = 12,
  mmc = 13,
  virtual_disk = 14,  // a disk presented by a hypervisor (virtio, Xen)
  file_backed = 15,   // a loop device over an image file
  nvme = 17,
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
  std::uint32_t serial = 0;      // the file system's identity number (its fsid folded to 32 bits)

  // The allocation unit of the file system and the logical sector of its device, as far as they are known.
  std::uint32_t cluster_size = 4096;
  std::uint32_t sector_size = 512;

  // What the storage device under the volume says about itself. A fact the device does not tell is unknown:
  // `bus_known` / `seek_known` false, and the drive rules then assume the worst (an untrusted, rotating disk).
  DriveType drive_type = DriveType::unknown;
  bool removable = false;
  BusType bus_type = BusType::unknown;
  bool bus_known = false;
  bool seek_penalty = true;  // the device is rotational: scattered writes are slow
  bool seek_known = false;
};

// Makes `facts` describe an internal NVMe SSD, leaving the file system as it is: on a local journaling file
// system the drive rules then call the volume trusted and not a rotating disk. Tests force this to run the
// store's worker pools at their full size on machines whose own disk is neither.
inline void make_trusted_ssd(VolumeFacts& facts) {
  facts.drive_type = DriveType::fixed;
  facts.removable = false;
  facts.bus_type = BusType::nvme;
  facts.bus_known = true;
  facts.seek_penalty = false;
  facts.seek_known = true;
}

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
