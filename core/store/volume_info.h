// The install volume as the drive rules see it: what the volume seam reports, the flags derived from it (whether
// the volume can be trusted to keep what was flushed, whether it is a rotating disk, how many small-file writers
// it takes), the rules that refuse a drive, and its free space.
//
// Pure functions over the seam; any thread may call them. Nothing here writes to a drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/volumes.h"
#include "format/manifest.h"

namespace vx::core::store {

struct VolumeInfo {
  std::filesystem::path root;  // the volume's mount point ("/", "/mnt/games"); empty when unknown
  std::uint64_t device = 0;    // with `root`, the drive's identity
  std::string fs_name;         // "ext4", "vfat", "fuse.sshfs"
  FsClass fs_class = FsClass::other;
  DriveType drive_type = DriveType::unknown;
  std::uint32_t serial = 0;
  std::uint32_t cluster_size = 4096;  // the allocation unit; 4096 when unknown
  std::uint32_t sector_size = 512;    // bytes per logical sector; 512 when unknown
  bool read_only = false;
  bool removable = false;  // a removable drive, or a device with removable media
  BusType bus_type = BusType::unknown;
  bool bus_known = false;
  bool seek_penalty = true;
  bool seek_known = false;
  bool is_remote = false;  // a network file system
  bool is_fat32 = false;   // FAT32 or FAT
  bool is_exfat = false;
  // A local journaling file system on a fixed, non-removable device of a known internal bus (SCSI, RAID, SAS,
  // SATA, NVMe): what was flushed there survives a power cut, so an unclean stop need not re-verify every file.
  bool trusted = false;
  // Assumed a rotating disk unless the device says it has no seek penalty and sits on a known bus other than
  // USB (USB bridges misreport it).
  bool hdd = true;
  // Parallel small-file writers the store may use: 4 on a trusted solid-state volume, else 1.
  std::uint32_t class_b_workers = 1;
};

// The drive rules' view of the facts the volume seam reported.
VolumeInfo describe_volume(const VolumeFacts& facts);

// The volume that holds `path`. A path that does not exist yet is described by its nearest existing ancestor.
// Failure: the seam's error converted (to_failure), with the message "Cannot find the drive of \"<path>\"".
format::Result<VolumeInfo> volume_info(IVolumes& volumes, const std::filesystem::path& path);

// "VX-DISK-007", "Network drives are not supported. Choose a local drive." for a remote volume.
format::Result<void> check_network_drive(const VolumeInfo& volume);

// Largest file a FAT32 volume can hold.
inline constexpr std::uint64_t k_fat32_max_file_bytes = 4294967295ULL;

// On a FAT32 or FAT volume, a release with a file above 4294967295 bytes fails with "VX-DISK-004" and its
// message, the drive named by the volume's mount point ("the install drive" when none is known).
format::Result<void> check_fat32(const VolumeInfo& volume, const format::Manifest& manifest);

// Bytes available to this user on the volume that holds `path`. A path that does not exist yet is measured at
// its nearest existing ancestor. Given `install_volume`, a path that leads to another device than that volume
// fails with drive_gone_failure(): an unmounted drive leaves its empty mount folder behind on the drive below,
// whose free space says nothing about the install drive. Other failures: "Cannot read the free space of the
// install drive" with the seam's error, converted (a vanished device gives "VX-DISK-005").
format::Result<std::uint64_t> free_space(IVolumes& volumes, const std::filesystem::path& path,
                                         const VolumeInfo* install_volume = nullptr);

}  // namespace vx::core::store
