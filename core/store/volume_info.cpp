/*
 * Turns what the volume seam reports into the flags the drive rules use, refuses network drives
 * and oversized files on FAT32, and measures free space. Both volume_info and free_space resolve a
 * path through facts_of_nearest, so a folder still to be made is described by its nearest existing
 * ancestor. free_space can also compare the device it finds with an earlier VolumeInfo to notice
 * that the install drive was unmounted.
 */
#include "core/store/volume_info.h"

#include "base/error_codes.h"
#include "core/store/store_failures.h"
#include "core/text/messages.h"

namespace vx::core::store {
namespace {

// Only these two codes let the walk climb to a parent; any other error stops it.
bool is_missing(const IoError& error) {
  return error.win32_code == k_error_file_not_found || error.win32_code == k_error_path_not_found;
}

bool is_internal_bus(BusType bus) {
  switch (bus) {
    case BusType::scsi:
    case BusType::raid:
    case BusType::sas:
    case BusType::sata:
    case BusType::nvme:
      return true;
    default:
      return false;
  }
}

// The facts of the volume that holds `path`, asked of the path and then of each parent while the answer is that
// the path does not exist. The root itself missing, or any other failure, ends the walk with that failure.
IoResult<VolumeFacts> facts_of_nearest(IVolumes& volumes, const std::filesystem::path& path) {
  // Normalizing first removes "." and ".." lexically, so parent_path climbs real components.
  std::filesystem::path level = path.lexically_normal();
  for (;;) {
    IoResult<VolumeFacts> facts = volumes.facts(level);
    // Example: "/mnt/usb/Vexaworks/not/yet" asks "yet", "not" and "Vexaworks" in turn, then stops
    // at "/mnt/usb" once it exists. A root, or an empty parent of a relative path, has no relative
    // path and ends the loop.
    if (facts || !is_missing(facts.failure()) || !level.has_relative_path()) return facts;
    level = level.parent_path();
  }
}

}  // namespace

VolumeInfo describe_volume(const VolumeFacts& facts) {
  VolumeInfo info;
  info.root = facts.mount_point;
  info.device = facts.device;
  info.fs_name = facts.fs_type;
  info.fs_class = facts.fs_class;
  info.drive_type = facts.drive_type;
  info.serial = facts.serial;
  // A zero from the seam means unknown; these defaults match those of VolumeInfo.
  info.cluster_size = facts.cluster_size != 0 ? facts.cluster_size : 4096;
  info.sector_size = facts.sector_size != 0 ? facts.sector_size : 512;
  info.read_only = facts.read_only;
  info.removable = facts.removable || facts.drive_type == DriveType::removable;
  info.bus_type = facts.bus_type;
  info.bus_known = facts.bus_known;
  info.seek_penalty = facts.seek_penalty;
  info.seek_known = facts.seek_known;
  info.is_remote = facts.fs_class == FsClass::network || facts.drive_type == DriveType::remote;
  info.is_fat32 = facts.fs_class == FsClass::fat;
  info.is_exfat = facts.fs_class == FsClass::exfat;
  info.trusted = facts.fs_class == FsClass::journaling && !info.is_remote && facts.drive_type == DriveType::fixed &&
                 !info.removable && facts.bus_known && is_internal_bus(facts.bus_type);
  // Example: known, no seek penalty, NVMe bus gives false; the same facts on a USB bus give true.
  info.hdd = !(facts.seek_known && !facts.seek_penalty && facts.bus_known && facts.bus_type != BusType::usb &&
               facts.bus_type != BusType::unknown);
  info.class_b_workers = info.trusted && !info.hdd ? 4 : 1;
  return info;
}

format::Result<VolumeInfo> volume_info(IVolumes& volumes, const std::filesystem::path& path) {
  IoResult<VolumeFacts> facts = facts_of_nearest(volumes, path);
  if (!facts) return to_failure(facts.failure());
  return describe_volume(*facts);
}

format::Result<void> check_network_drive(const VolumeInfo& volume) {
  if (!volume.is_remote) return {};
  return format::make_failure("VX-DISK-007", "Network drives are not supported. Choose a local drive.");
}

format::Result<void> check_fat32(const VolumeInfo& volume, const format::Manifest& manifest) {
  if (!volume.is_fat32) return {};
  for (const format::FileEntry& file : manifest.files) {
    // Strictly greater, so a file of exactly k_fat32_max_file_bytes passes; the first larger file
    // ends the check.
    if (file.size > k_fat32_max_file_bytes) {
      ErrorParams params;
      params.drive = volume.root.string();
      return format::make_failure("VX-DISK-004", engine_message("VX-DISK-004", params));
    }
  }
  return {};
}

format::Result<std::uint64_t> free_space(IVolumes& volumes, const std::filesystem::path& path,
                                         const VolumeInfo* install_volume) {
  const IoResult<VolumeFacts> facts = facts_of_nearest(volumes, path);
  if (!facts) {
    IoError error = facts.failure();
    error.message = "Cannot read the free space of the install drive";
    return to_failure(error);
  }
  // After an unmount the walk lands on the empty mount folder, whose device is the drive below, so
  // the devices differ.
  if (install_volume != nullptr && facts->device != install_volume->device) return drive_gone_failure();
  return facts->free_bytes;
}

}  // namespace vx::core::store
