// The volume seam on Linux, and the pieces of it that tests check on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/volumes.h"

namespace vx::platform {

// The class of a file system by its name as the mount table gives it ("ext4", "fuse.sshfs").
core::store::FsClass classify_fs_type(std::string_view fs_type);

// The class of a file system by the magic number statfs reports, and a name for it. FUSE file systems all share
// one magic number and come out as "fuse" of class `other`, and ext2, ext3 and ext4 as "ext4": only the mount
// table tells them apart.
struct FsMagic {
  std::string name;
  core::store::FsClass fs_class = core::store::FsClass::other;
};
FsMagic classify_fs_magic(std::uint64_t magic);

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;  // what is mounted ("/dev/nvme0n1p2", "server:/export", "tmpfs")
};

// The entry of the mount table `mountinfo` (the text of /proc/self/mountinfo) that holds `real_path`, an absolute
// path without links: of the mounts at or above it, the last one made (it is on top of the earlier ones, or
// hides them by covering one of their parents). Nothing when the table has no such entry, as in a chroot or
// without /proc.
std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& real_path);

// The bus named by a storage device's folder below the sysfs root, given relative to that root
// ("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb"): a USB port on the
// way wins (a USB enclosure holds a SATA or NVMe disk), then NVMe, ATA (told as SATA), SAS, Fibre Channel, a
// hypervisor's disk (virtio, Xen), an SD/MMC host and SCSI. Nothing when the path names none of them.
std::optional<core::store::BusType> bus_from_device_path(std::string_view device_path);

// Fills the device facts of `facts` (drive type, removable, bus, seek penalty, sector size) for the block device
// `major`:`minor` from the sysfs tree at `sysfs_root`: dev/block/<major>:<minor> leads to the device's folder,
// whose path names the bus; a partition's attributes are those of its disk (queue/logical_block_size,
// queue/rotational, removable); software RAID (md) is a RAID bus, a loop device a file-backed one, and a
// device-mapper volume (LVM, dm-crypt) has the bus of the devices below it (slaves/) when they all agree.
// Facts that cannot be read stay as they were (unknown).
void describe_block_device(const std::filesystem::path& sysfs_root, std::uint32_t major, std::uint32_t minor,
                           core::store::VolumeFacts& facts);

struct VolumeOptions {
  std::filesystem::path sysfs_root = "/sys";
  // Every volume reports an internal NVMe SSD (core::store::make_trusted_ssd), whatever its device says.
  bool force_trusted_ssd = false;
};

// The test switch of system_volumes(): with VX_TEST_VOLUME=trusted-ssd in the environment of the process, every
// volume reports an internal NVMe SSD, so that a test on a small virtual machine still runs the store's worker
// pools at their full size. Other values are ignored.
inline constexpr const char* k_test_volume_variable = "VX_TEST_VOLUME";
VolumeOptions volume_options_from_test_switch(const char* value);

// A volume seam of its own, for tests that present a sysfs tree or force the device facts.
std::unique_ptr<core::store::IVolumes> make_linux_volumes(VolumeOptions options);

}  // namespace vx::platform
