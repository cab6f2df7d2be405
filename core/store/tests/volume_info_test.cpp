/*
 * Checks how describe_volume turns raw volume facts into trust, hard-disk and worker decisions and
 * fills in unknown sizes, and how volume_info and free_space walk a FakeVolumes seam from a path
 * up to its nearest existing folder. Only a not-found failure is walked past; denied or
 * disconnected drives stop the walk with their own codes. The drive rules refuse network drives
 * and FAT32 volumes holding a file of 4 GiB or more. Passing the install volume to free_space
 * keeps an unmounted drive's empty mount folder from being answered by the drive below.
 */
#include "core/store/volume_info.h"

#include <gtest/gtest.h>

#include "base/error_codes.h"
#include "core/store/store_failures.h"
#include "testing/fake_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FakeVolumes;
using vx::testing::local_volume;

// Defaults describe an internal NVMe SSD on a journaling file system with every device fact known;
// each case below changes one or two fields.
struct Device {
  FsClass fs_class = FsClass::journaling;
  DriveType drive_type = DriveType::fixed;
  bool removable = false;
  BusType bus = BusType::nvme;
  bool bus_known = true;
  bool seek_known = true;
  bool seek_penalty = false;
};

// Starts from local_volume's facts for /mnt/d, device 7, and overwrites only the device fields.
VolumeFacts facts_of(const Device& d) {
  VolumeFacts facts = local_volume("/mnt/d", 7);
  facts.fs_class = d.fs_class;
  facts.drive_type = d.drive_type;
  facts.removable = d.removable;
  facts.bus_type = d.bus;
  facts.bus_known = d.bus_known;
  facts.seek_known = d.seek_known;
  facts.seek_penalty = d.seek_penalty;
  return facts;
}

TEST(VolumeInfo, TrustedHddAndWriters) {
  // Builds a default Device and applies one change to it.
  const auto with = [](auto change) {
    Device d;
    change(d);
    return d;
  };
  // In this table, trusted needs a journaling file system, a fixed non-removable drive and a known
  // bus among NVMe, SATA, SCSI, RAID and SAS. A seek penalty, an unread seek fact, USB or an
  // unknown bus mark a hard disk. Four class-B workers appear only for trusted volumes that are
  // not hard disks, and one otherwise.
  const struct {
    Device device;
    bool trusted;
    bool hdd;
    std::uint32_t workers;
    const char* comment;
  } cases[] = {
      {Device{}, true, false, 4, "an internal NVMe SSD"},
      {with([](Device& d) { d.bus = BusType::sata; }), true, false, 4, "a SATA SSD"},
      {with([](Device& d) { d.bus = BusType::sata, d.seek_penalty = true; }), true, true, 1, "a SATA hard disk"},
      {with([](Device& d) { d.bus = BusType::scsi; }), true, false, 4, "SCSI"},
      {with([](Device& d) { d.bus = BusType::raid; }), true, false, 4, "software RAID"},
      {with([](Device& d) { d.bus = BusType::sas; }), true, false, 4, "SAS"},
      {with([](Device& d) { d.bus = BusType::usb; }), false, true, 1, "a USB SSD: USB bridges misreport"},
      {with([](Device& d) { d.bus = BusType::virtual_disk; }), false, false, 1, "a hypervisor's disk"},
      {with([](Device& d) { d.bus = BusType::file_backed; }), false, false, 1, "a loop device"},
      {with([](Device& d) { d.bus = BusType::unknown; }), false, true, 1, "a bus the device calls unknown"},
      {with([](Device& d) { d.bus_known = false; }), false, true, 1, "a bus that could not be read"},
      {with([](Device& d) { d.seek_known = false; }), true, true, 1, "a seek penalty that could not be read"},
      {with([](Device& d) { d.removable = true; }), false, false, 1, "removable media"},
      {with([](Device& d) { d.drive_type = DriveType::removable; }), false, false, 1, "a removable drive"},
      {with([](Device& d) { d.drive_type = DriveType::ram_disk; }), false, false, 1, "memory"},
      {with([](Device& d) { d.drive_type = DriveType::unknown; }), false, false, 1, "no device found"},
      {with([](Device& d) { d.fs_class = FsClass::fat; }), false, false, 1, "FAT32 keeps no journal"},
      {with([](Device& d) { d.fs_class = FsClass::exfat; }), false, false, 1, "nor does exFAT"},
      {with([](Device& d) { d.fs_class = FsClass::network; }), false, false, 1, "a network drive"},
      {with([](Device& d) { d.drive_type = DriveType::remote; }), false, false, 1, "a remote drive"},
  };
  // The case's comment names the failing row.
  for (const auto& c : cases) {
    const VolumeInfo info = describe_volume(facts_of(c.device));
    EXPECT_EQ(info.trusted, c.trusted) << c.comment;
    EXPECT_EQ(info.hdd, c.hdd) << c.comment;
    EXPECT_EQ(info.class_b_workers, c.workers) << c.comment;
  }
}

TEST(VolumeInfo, PlainFacts) {
  VolumeFacts facts = local_volume("/mnt/usb", 9);
  facts.fs_type = "vfat";
  facts.fs_class = FsClass::fat;
  facts.serial = 0x1234ABCD;
  // Zero sizes are read as unknown: the checks below expect 4096 for the cluster and 512 for the
  // sector.
  facts.cluster_size = 0;
  facts.sector_size = 0;
  facts.read_only = true;
  facts.drive_type = DriveType::removable;
  VolumeInfo info = describe_volume(facts);
  EXPECT_EQ(info.root, "/mnt/usb");
  EXPECT_EQ(info.device, 9U);
  EXPECT_EQ(info.fs_name, "vfat");
  EXPECT_EQ(info.serial, 0x1234ABCDU);
  EXPECT_EQ(info.cluster_size, 4096U) << "unknown";
  EXPECT_EQ(info.sector_size, 512U) << "unknown";
  EXPECT_TRUE(info.read_only);
  // removable is expected from DriveType::removable; facts.removable itself is not set here.
  EXPECT_TRUE(info.removable) << "a removable drive";
  EXPECT_TRUE(info.is_fat32);
  EXPECT_FALSE(info.is_exfat);
  EXPECT_FALSE(info.is_remote);

  // The same facts switched to exFAT with real sizes: the sizes pass through unchanged and only
  // is_exfat is set.
  facts.fs_class = FsClass::exfat;
  facts.cluster_size = 131072;
  facts.sector_size = 4096;
  info = describe_volume(facts);
  EXPECT_TRUE(info.is_exfat);
  EXPECT_FALSE(info.is_fat32);
  EXPECT_EQ(info.cluster_size, 131072U);
  EXPECT_EQ(info.sector_size, 4096U);
  facts.fs_class = FsClass::network;
  EXPECT_TRUE(describe_volume(facts).is_remote);
}

TEST(VolumeInfo, ThroughTheSeam) {
  FakeVolumes volumes;
  volumes.set_volume("/", local_volume("/", 1));
  volumes.set_volume("/mnt/d", local_volume("/mnt/d", 2));
  // The install folder does not exist yet: its nearest existing folder describes the drive.
  volumes.fail_facts("/mnt/d/Games", k_error_path_not_found);
  // Only /mnt/d/Games fails, with not found, so the lookup goes on up to /mnt/d, whose volume
  // answers with one worker.
  const auto info = volume_info(volumes, "/mnt/d/Games/Vexaworks");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->root, "/mnt/d");
  EXPECT_FALSE(info->trusted) << "the fake's device facts are unknown";
  EXPECT_EQ(info->class_b_workers, 1U);

  // With the fake forced to a trusted SSD, the same path gets four workers and no hard-disk flag.
  volumes.force_trusted_ssd();
  const auto forced = volume_info(volumes, "/mnt/d/Games/Vexaworks");
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(forced->trusted);
  EXPECT_FALSE(forced->hdd);
  EXPECT_EQ(forced->class_b_workers, 4U);

  // /mnt/d/Games still fails with not found, so the walk reaches /mnt/d, where denied stops it
  // with VX-FILE-003 naming that folder.
  volumes.fail_facts("/mnt/d", k_error_access_denied);
  const auto denied = volume_info(volumes, "/mnt/d/Games/Vexaworks");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.failure().text(), "VX-FILE-003: Cannot find the drive of \"/mnt/d\": Access is denied. (0x00000005)")
      << "only a missing folder is walked past";
  // A disconnected device stops the walk too, with the disk code VX-DISK-005 instead.
  volumes.fail_facts("/mnt/d", k_error_device_not_connected);
  EXPECT_EQ(volume_info(volumes, "/mnt/d/Games").failure().code, "VX-DISK-005");
}

TEST(VolumeInfo, DriveRules) {
  VolumeInfo local = describe_volume(local_volume("/mnt/d", 2));
  EXPECT_TRUE(check_network_drive(local).ok());
  VolumeFacts remote_facts = local_volume("/mnt/share", 3);
  remote_facts.fs_class = FsClass::network;
  const auto remote = check_network_drive(describe_volume(remote_facts));
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.failure().text(), "VX-DISK-007: Network drives are not supported. Choose a local drive.");

  // Two files, the first 10 bytes long; only the second file's size varies per case.
  const auto manifest_with = [](std::uint64_t size) {
    format::Manifest manifest;
    manifest.files.resize(2);
    manifest.files[0].size = 10;
    manifest.files[1].size = size;
    return manifest;
  };
  const auto volume = [](FsClass fs_class, const char* root) {
    VolumeFacts facts = local_volume(root, 4);
    facts.fs_class = fs_class;
    return describe_volume(facts);
  };
  const std::string refusal =
      "VX-DISK-004: Drive /mnt/usb uses FAT32, which cannot store files of 4 GiB (4.29 GB) or larger. Choose a "
      "drive formatted as NTFS or exFAT.";
  // 4294967295 is 2^32 − 1 and passes, while 2^32 is refused; an empty root is worded as "the
  // install drive"; exFAT and ext4 accept 2^40 bytes.
  const struct {
    VolumeInfo volume;
    std::uint64_t size;
    std::string outcome;
    const char* comment;
  } cases[] = {
      {volume(FsClass::fat, "/mnt/usb"), 4294967295ULL, "", "the largest file FAT32 holds"},
      {volume(FsClass::fat, "/mnt/usb"), 4294967296ULL, refusal, "4 GiB"},
      {volume(FsClass::fat, ""), 1ULL << 40U,
       "VX-DISK-004: Drive the install drive uses FAT32, which cannot store files of 4 GiB (4.29 GB) or larger. "
       "Choose a drive formatted as NTFS or exFAT.",
       "no mount point known"},
      {volume(FsClass::exfat, "/mnt/usb"), 1ULL << 40U, "", "exFAT holds large files"},
      {volume(FsClass::journaling, "/mnt/usb"), 1ULL << 40U, "", "so does ext4"},
  };
  for (const auto& c : cases) {
    const auto checked = check_fat32(c.volume, manifest_with(c.size));
    // An empty outcome means the check passed.
    EXPECT_EQ(checked.ok() ? "" : checked.failure().text(), c.outcome) << c.comment;
  }
}

TEST(VolumeInfo, FreeSpace) {
  const std::string unreadable = "Cannot read the free space of the install drive: ";
  // Each row lists folders whose facts fail with a code, a queried path, and either the free bytes
  // as text or the expected failure text.
  const struct {
    std::vector<std::pair<const char*, std::uint32_t>> failures;
    const char* path;
    std::string outcome;
    const char* comment;
  } cases[] = {
      {{}, "/mnt/d/Games", "500", "an existing folder"},
      {{{"/mnt/d/Games", 3}}, "/mnt/d/Games/Vexaworks", "500", "a folder to be made: its nearest existing ancestor"},
      {{{"/mnt/d/Games", 2}}, "/mnt/d/Games", "500", "not found either"},
      {{{"/mnt/d/Games", 3}}, "/mnt/d/Games/a/b/c/d", "500", "several levels up"},
      {{{"/", 3}},
       "/mnt/d/Games",
       "VX-DISK-006: " + unreadable + "The system cannot find the path specified. (0x00000003)",
       "the walk ends at the root"},
      {{{"/mnt/d", 1167}},
       "/mnt/d/Games",
       "VX-DISK-005: " + unreadable + "The device is not connected. (0x0000048F)",
       "a drive that is gone"},
      {{{"/mnt/d/Games", 5}},
       "/mnt/d/Games/x",
       "VX-FILE-003: " + unreadable + "Access is denied. (0x00000005)",
       "denied: no walk past it"},
  };
  // A fresh seam per row: /mnt/d reports 500 free bytes, so any row that walks up to /mnt/d
  // answers 500. Failing / itself leaves nothing to walk to and gives VX-DISK-006.
  for (const auto& c : cases) {
    FakeVolumes volumes;
    VolumeFacts facts = local_volume("/mnt/d", 2);
    facts.free_bytes = 500;
    volumes.set_volume("/mnt/d", facts);
    volumes.set_volume("/", local_volume("/", 1));
    for (const auto& [path, code] : c.failures) volumes.fail_facts(path, code);
    const auto space = free_space(volumes, c.path);
    EXPECT_EQ(space.ok() ? std::to_string(*space) : space.failure().text(), c.outcome) << c.comment;
  }
}

// An unmounted drive leaves its empty mount folder on the drive below: that drive's free space is not the
// install drive's, and the run must wait for its drive instead.
TEST(VolumeInfo, FreeSpaceOfTheInstallVolumeOnly) {
  FakeVolumes volumes;
  volumes.set_volume("/", local_volume("/", 1));
  volumes.set_volume("/mnt/usb", local_volume("/mnt/usb", 2));
  // Taken while /mnt/usb is mounted, so install names that volume.
  const VolumeInfo install = volume_info(volumes, "/mnt/usb/Vexaworks").value();
  EXPECT_TRUE(free_space(volumes, "/mnt/usb/Vexaworks", &install).ok());

  // Once the drive is unmounted, its mount folder lies on /, so a plain walk finds the free space
  // of /. With the install volume given, that answer from another volume is refused as
  // drive_gone_failure.
  volumes.remove_volume("/mnt/usb");
  volumes.fail_facts("/mnt/usb/Vexaworks", k_error_path_not_found);
  EXPECT_TRUE(free_space(volumes, "/mnt/usb/Vexaworks").ok()) << "without the install volume, any drive answers";
  const auto gone = free_space(volumes, "/mnt/usb/Vexaworks", &install);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.failure(), drive_gone_failure());
  EXPECT_EQ(gone.failure().text(), "VX-DISK-005: The install drive is not available. Reconnect it to continue.");
}

}  // namespace
}  // namespace vx::core::store
