/*
 * Tests the Linux platform layer: errno-to-Windows code mapping and error texts, file-system
 * classes, mount-table lookup, block-device facts read from sysfs, volume facts of real folders,
 * environment and machine facts, ELF section reading, the single-instance lock and TCP socket
 * helpers. Pure functions get hand-written inputs, such as mountinfo strings or a sysfs tree that
 * FakeSysfs builds in a temporary folder. Other tests reach the real system through
 * system_volumes(), process_environment() and sockets(). Work that needs its own mount namespace,
 * another user or a fresh process runs in a child through in_child or a re-run of this program,
 * and k_child_skip turns missing permission into a skipped test. Variable changes go through
 * EnvGuard, and files go into TempDir folders.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_codes.h"
#include "platform/embedded_resource.h"
#include "platform/linux/errno_codes.h"
#include "platform/linux/volumes.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "testing/env_guard.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::platform {
namespace {

using vx::testing::TempDir;

// The mapping is many-to-one: EACCES, EPERM and EROFS all give 5, and ENOTCONN, ENODEV and ENXIO
// all give 1167.
TEST(ErrorCodes, ErrnoTable) {
  const std::pair<int, std::uint32_t> cases[] = {
      {ENOENT, 2},      {ENOTDIR, 3},   {EACCES, 5},         {EPERM, 5},       {EROFS, 5},
      {EBUSY, 32},      {ETXTBSY, 32},  {EWOULDBLOCK, 32},   {EEXIST, 183},    {ENOSPC, 112},
      {EDQUOT, 112},    {EFBIG, 223},   {ENAMETOOLONG, 206}, {EIO, 1117},      {ESTALE, 1006},
      {ENOTCONN, 1167}, {ENODEV, 1167}, {ENXIO, 1167},       {EOPNOTSUPP, 50}, {ENOSYS, 50},
  };
  // One loop covers every pair, so the streamed errno names the case that failed.
  for (const auto& [err, code] : cases) EXPECT_EQ(windows_code_from_errno(err), code) << err;
  // An errno the table does not list, EPROTO here, falls back to the generic failure code.
  EXPECT_EQ(windows_code_from_errno(EPROTO), core::store::k_error_gen_failure);
}

// Texts are full sentences ending in a period, and a number the system has no text for still reads
// as a sentence: 123456 gives "Error 123456.".
TEST(ErrorCodes, SystemTextsAreEnglishSentences) {
  EXPECT_EQ(system_error_text(ELOOP), "Too many levels of symbolic links.");
  EXPECT_EQ(system_error_text(123456), "Error 123456.");
}

using core::store::FsClass;

// By name, tmpfs counts as journaling, "fuse.sshfs" counts as network through its subtype, and a
// plain "fuseblk" stays other.
TEST(Volume, FileSystemClassesByName) {
  const std::pair<const char*, FsClass> cases[] = {
      {"ext4", FsClass::journaling}, {"xfs", FsClass::journaling},     {"btrfs", FsClass::journaling},
      {"f2fs", FsClass::journaling}, {"tmpfs", FsClass::journaling},   {"vfat", FsClass::fat},
      {"msdos", FsClass::fat},       {"exfat", FsClass::exfat},        {"nfs4", FsClass::network},
      {"cifs", FsClass::network},    {"fuse.sshfs", FsClass::network}, {"9p", FsClass::network},
      {"iso9660", FsClass::other},   {"proc", FsClass::other},         {"squashfs", FsClass::other},
      {"fuseblk", FsClass::other},
  };
  for (const auto& [type, cls] : cases) EXPECT_EQ(classify_fs_type(type), cls) << type;
}

// Each magic yields both a display name and a class. An unknown magic is named by its own hex
// value, so 0x12345678 comes back as "0x12345678" with class other.
TEST(Volume, FileSystemClassesByMagicNumber) {
  const struct {
    std::uint64_t magic;
    const char* name;
    FsClass fs_class;
  } cases[] = {
      {0xEF53, "ext4", FsClass::journaling},
      {0x58465342, "xfs", FsClass::journaling},
      {0x9123683E, "btrfs", FsClass::journaling},
      {0x01021994, "tmpfs", FsClass::journaling},
      {0x4D44, "vfat", FsClass::fat},
      {0x2011BAB0, "exfat", FsClass::exfat},
      {0x6969, "nfs", FsClass::network},
      {0xFF534D42, "cifs", FsClass::network},
      {0x01021997, "9p", FsClass::network},
      {0x65735546, "fuse", FsClass::other},
      {0x9FA0, "proc", FsClass::other},
      {0x12345678, "0x12345678", FsClass::other},
  };
  for (const auto& c : cases) {
    const FsMagic found = classify_fs_magic(c.magic);
    EXPECT_EQ(found.name, c.name);
    EXPECT_EQ(found.fs_class, c.fs_class) << c.name;
  }
}

// The table uses the mountinfo layout: id, parent id, major:minor, root, mount point, options,
// optional fields up to "-", then type, source and super options. "shared:1" checks that optional
// fields are skipped, \040 stands for a blank, and the malformed line must be ignored, not fail
// the lookup.
TEST(Volume, MountTableEntries) {
  const std::string table =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 27 8:17 / /mnt/games rw - ext4 /dev/sdb1 rw\n"
      "41 27 0:50 / /mnt/my\\040drive rw - vfat /dev/disk/by-label/my\\040card rw\n"
      "42 40 0:51 / /mnt/games/remote rw - fuse.sshfs host:/x rw\n"
      "43 40 8:33 / /mnt/games rw - xfs /dev/sdd1 rw\n"
      "44 43 8:49 / /mnt/games/usb rw - exfat /dev/sde1 rw\n"
      "malformed line\n";
  // In the expected cases, mount 43 sits on 40 at the same point /mnt/games, so it covers 40 and
  // hides 42 beneath it. Mount 44, whose parent is 43, stays visible. "/mnt/gamesX" must not match
  // "/mnt/games", because matching goes by whole path components.
  const struct {
    const char* path;
    const char* mount_point;
    const char* fs_type;
    const char* source;
    const char* comment;
  } cases[] = {
      {"/home/u/Games", "/", "ext4", "/dev/sda1", "the root volume"},
      {"/mnt/games/Vexaworks", "/mnt/games", "xfs", "/dev/sdd1", "a mount stacked on another one covers it"},
      {"/mnt/games/remote/x", "/mnt/games", "xfs", "/dev/sdd1", "a mount hidden by a later mount over its parent"},
      {"/mnt/games/usb/Games", "/mnt/games/usb", "exfat", "/dev/sde1", "a mount on top of the covering one"},
      {"/mnt/gamesX", "/", "ext4", "/dev/sda1", "a longer name is not inside"},
      {"/mnt/my drive/Games", "/mnt/my drive", "vfat", "/dev/disk/by-label/my card", "escaped blanks"},
  };
  for (const auto& c : cases) {
    // Each path must resolve to the deepest visible mount that contains it, and the entry comes
    // back with its escapes decoded.
    const std::optional<MountEntry> entry = find_mount(table, c.path);
    ASSERT_TRUE(entry) << c.comment;
    EXPECT_EQ(entry->mount_point, c.mount_point) << c.comment;
    EXPECT_EQ(entry->fs_type, c.fs_type) << c.comment;
    EXPECT_EQ(entry->source, c.source) << c.comment;
  }
  // A lone sshfs mount over the root, found by its path.
  const std::optional<MountEntry> sshfs = find_mount(
      "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n42 27 0:51 / /mnt/remote rw - fuse.sshfs host:/x rw\n", "/mnt/remote/x");
  ASSERT_TRUE(sshfs);
  EXPECT_EQ(classify_fs_type(sshfs->fs_type), FsClass::network) << "only the table tells sshfs apart";
  // Listed out of order, as tables are: the parents decide, not the order.
  const std::string shuffled =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "44 43 8:49 / /mnt/games/usb rw - exfat /dev/sde1 rw\n"
      "43 27 8:33 / /mnt/games rw - xfs /dev/sdd1 rw\n"
      "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  // Mount 44 is listed before its parent 43, yet it still wins for paths below /mnt/games/usb.
  EXPECT_EQ(find_mount(shuffled, "/proc/self")->mount_point, "/proc");
  EXPECT_EQ(find_mount(shuffled, "/mnt/games/usb/x")->fs_type, "exfat");
  EXPECT_EQ(find_mount(shuffled, "/mnt/games/x")->fs_type, "xfs");
  EXPECT_EQ(find_mount(shuffled, "/home")->mount_point, "/");
  // A chroot's table lists only its own mounts: nothing holds the game folder.
  EXPECT_FALSE(find_mount("21 27 0:20 / /proc rw,relatime - proc proc rw\n", "/home/u/Games"));
  // An empty table holds no mounts at all, so the lookup gives nothing, not the root.
  EXPECT_FALSE(find_mount("", "/home/u/Games"));
}

// Checks facts of a temporary folder on a real volume: a known type, writable, some free space,
// and a mount point that prefixes the folder's path.
TEST(Volume, FactsOfRealFolders) {
  core::store::IVolumes& volumes = system_volumes();
  TempDir dir;
  const auto facts = volumes.facts(dir.path());
  ASSERT_TRUE(facts.ok());
  EXPECT_FALSE(facts->fs_type.empty());
  EXPECT_FALSE(facts->read_only);
  EXPECT_GT(facts->free_bytes, 0U);
  EXPECT_TRUE(dir.path().string().starts_with(facts->mount_point.string())) << facts->mount_point;
  EXPECT_TRUE(volumes.answers(facts->mount_point));

  const auto proc = volumes.facts("/proc/self");
  ASSERT_TRUE(proc.ok());
  EXPECT_EQ(proc->fs_type, "proc");
  EXPECT_EQ(proc->fs_class, FsClass::other);
  EXPECT_EQ(proc->mount_point, "/proc");

  // A missing path fails with the not-found code, not with empty facts.
  const auto missing = volumes.facts(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().win32_code, core::store::k_error_file_not_found);
  EXPECT_FALSE(volumes.answers(dir / "missing"));
  EXPECT_FALSE(volumes.answers(dir.path())) << "a folder that is not a mount point is not a drive";
}

// The cluster size is expected to equal statvfs's f_frsize, the fragment size, for the same
// folder.
TEST(Volume, ClusterSizeOfARealFolder) {
  TempDir dir;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const auto facts = system_volumes().facts(dir.path());
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->cluster_size, vfs.f_frsize);
}

// The bus comes from the components of the sysfs device path. A USB component with a bus number
// ("usb2") outranks the SCSI host/target components after it and even a trailing nvme component. A
// virtio component outranks the SCSI ones. "usbfoo" has no bus number, so it matches nothing.
TEST(Volume, BusFromDevicePath) {
  using core::store::BusType;
  const struct {
    const char* path;
    std::optional<BusType> bus;
    const char* comment;
  } cases[] = {
      {"devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", BusType::sata, "libata disk"},
      {"devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", BusType::nvme, "NVMe"},
      {"devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1", BusType::nvme, "NVMe with native multipath"},
      {"devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", BusType::usb,
       "a USB disk is USB, though SCSI carries it"},
      {"devices/pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0/host7/target7:0:0/7:0:0:0/block/sdc/nvme", BusType::usb,
       "an NVMe disk in a USB enclosure"},
      {"devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0/port-0:0/end_device-0:0/target0:0:0/0:0:0:0/block/sdd",
       BusType::sas, "SAS"},
      {"devices/pci0000:00/0000:00:03.0/host2/rport-2:0-0/target2:0:0/2:0:0:1/block/sde", BusType::fibre,
       "Fibre Channel"},
      {"devices/pci0000:00/0000:00:02.0/virtio1/block/vda", BusType::virtual_disk, "virtio-blk"},
      {"devices/pci0000:00/0000:00:04.0/virtio2/host0/target0:0:0/0:0:0:0/block/sda", BusType::virtual_disk,
       "virtio-scsi is the hypervisor's"},
      {"devices/vbd-51712/block/xvda", BusType::virtual_disk, "Xen"},
      {"devices/platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", BusType::sd, "SD card"},
      {"devices/pci0000:00/0000:00:10.0/host0/target0:0:0/0:0:0:0/block/sda", BusType::scsi, "a SCSI controller"},
      {"devices/platform/something/block/xyz", std::nullopt, "nothing known"},
      {"devices/pci0000:00/usbfoo/block/x", std::nullopt, "usb without a bus number is not a USB bus"},
  };
  for (const auto& c : cases) EXPECT_EQ(bus_from_device_path(c.path), c.bus) << c.comment;
}

// A sysfs tree in a temporary folder: dev/block/<major>:<minor> links to device folders with their attributes.
class FakeSysfs {
 public:
  // A disk at devices/<path> (its last component is its name), with its attributes.
  void disk(const std::string& path, const char* rotational, const char* sector, const char* removable) {
    // Each attribute is written only when given, so a test can leave one missing.
    // create_directories still makes the folder when all three are null.
    const std::filesystem::path folder = dir_ / "devices" / path;
    if (rotational != nullptr)
      vx::testing::write_text_file(folder / "queue/rotational", std::string(rotational) + "\n");
    if (sector != nullptr)
      vx::testing::write_text_file(folder / "queue/logical_block_size", std::string(sector) + "\n");
    if (removable != nullptr) vx::testing::write_text_file(folder / "removable", std::string(removable) + "\n");
    std::filesystem::create_directories(folder);
  }
  // Marks a child folder of the disk as a partition by giving it a "partition" file.
  void partition(const std::string& disk_path, const std::string& name) {
    vx::testing::write_text_file(dir_ / "devices" / disk_path / name / "partition", "1\n");
  }
  // The link target is relative, "../../devices/<path>", seen from dev/block, so it resolves
  // inside the temporary root wherever that lies.
  void number(const std::string& major_minor, const std::string& path) {
    std::filesystem::create_directories(dir_ / "dev/block");
    std::filesystem::create_directory_symlink("../../devices/" + path, dir_ / "dev/block" / major_minor);
  }
  // The holder's slaves/<name> links to the underlying device, the way a stacked device such as
  // dm-0 points down to what it is built on.
  void slave(const std::string& holder_path, const std::string& slave_path) {
    const std::filesystem::path slaves = dir_ / "devices" / holder_path / "slaves";
    std::filesystem::create_directories(slaves);
    std::filesystem::create_directory_symlink(dir_ / "devices" / slave_path,
                                              slaves / std::filesystem::path(slave_path).filename());
  }
  // The temporary root serves as the sysfs root that describe_block_device reads from.
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Builds a tree of several kinds of device. sda1 (8:1) is a partition of a rotational SATA disk.
// nvme0n1p2 (259:2) is a partition of an NVMe disk. There is a removable USB stick, a
// non-rotational USB SSD, and dm-0 over nvme0n1p3, with dm-1 over dm-0. dm-2 spans nvme0n1p3 and
// sda1. Then come md0, loop3, an optical sr0, zram0, and vdb, whose attributes cannot be parsed.
TEST(Volume, BlockDevicesFromSysfs) {
  using core::store::BusType;
  using core::store::DriveType;
  FakeSysfs sys;
  const std::string sata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  const std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
  const std::string stick = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  const std::string usb_ssd = "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
  sys.disk(sata, "1", "512", "0");
  sys.partition(sata, "sda1");
  sys.number("8:1", sata + "/sda1");
  sys.disk(nvme, "0", "4096", "0");
  sys.partition(nvme, "nvme0n1p2");
  sys.partition(nvme, "nvme0n1p3");
  sys.number("259:2", nvme + "/nvme0n1p2");
  sys.disk(stick, "1", "512", "1");
  sys.number("8:16", stick);
  sys.disk(usb_ssd, "0", "512", "0");
  sys.number("8:32", usb_ssd);
  sys.disk("virtual/block/dm-0", "0", "4096", "0");
  sys.slave("virtual/block/dm-0", nvme + "/nvme0n1p3");
  sys.number("254:0", "virtual/block/dm-0");
  sys.disk("virtual/block/dm-1", "0", "4096", "0");
  sys.slave("virtual/block/dm-1", "virtual/block/dm-0");
  sys.number("254:1", "virtual/block/dm-1");
  sys.disk("virtual/block/dm-2", "1", "512", "0");
  sys.slave("virtual/block/dm-2", nvme + "/nvme0n1p3");
  sys.slave("virtual/block/dm-2", sata + "/sda1");
  sys.number("254:2", "virtual/block/dm-2");
  sys.disk("virtual/block/md0", "0", "512", "0");
  sys.number("9:0", "virtual/block/md0");
  sys.disk("virtual/block/loop3", "0", "1024", "0");
  sys.number("7:3", "virtual/block/loop3");
  sys.disk("pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "1", "2048", "1");
  sys.number("11:0", "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0");
  sys.disk("virtual/block/zram0", "0", "4096", "0");
  sys.number("252:0", "virtual/block/zram0");
  sys.disk("pci0000:00/0000:00:02.0/virtio1/block/vdb", "banana", "3000", nullptr);
  sys.number("254:16", "pci0000:00/0000:00:02.0/virtio1/block/vdb");

  // The bus_known, seek_known and sector columns tell a known value apart from a default. For the
  // missing 8:99 everything stays unknown, yet seek_penalty reads true and sector reads 512.
  const struct {
    std::uint32_t major, minor;
    DriveType drive;
    bool removable;
    BusType bus;
    bool bus_known;
    bool seek_known;
    bool seek_penalty;
    std::uint32_t sector;
    const char* comment;
  } cases[] = {
      {8, 1, DriveType::fixed, false, BusType::sata, true, true, true, 512, "a partition of a SATA disk"},
      {259, 2, DriveType::fixed, false, BusType::nvme, true, true, false, 4096, "an NVMe partition"},
      {8, 16, DriveType::removable, true, BusType::usb, true, true, true, 512, "a USB stick"},
      {8, 32, DriveType::fixed, false, BusType::usb, true, true, false, 512, "a USB SSD"},
      {254, 0, DriveType::fixed, false, BusType::nvme, true, true, false, 4096, "LVM on NVMe takes its bus"},
      {254, 1, DriveType::fixed, false, BusType::nvme, true, true, false, 4096, "dm-crypt over LVM over NVMe"},
      {254, 2, DriveType::fixed, false, BusType::unknown, true, true, true, 512, "spread over SATA and NVMe"},
      {9, 0, DriveType::fixed, false, BusType::raid, true, true, false, 512, "software RAID"},
      {7, 3, DriveType::fixed, false, BusType::file_backed, true, true, false, 1024, "a loop device"},
      {11, 0, DriveType::cdrom, true, BusType::sata, true, true, true, 2048, "an optical drive"},
      {252, 0, DriveType::ram_disk, false, BusType::unknown, true, true, false, 4096, "compressed memory"},
      {254, 16, DriveType::fixed, false, BusType::virtual_disk, true, false, true, 512, "unreadable attributes"},
      {8, 99, DriveType::unknown, false, BusType::unknown, false, false, true, 512, "no such device"},
  };
  for (const auto& c : cases) {
    // A fresh VolumeFacts for each case, so no case sees values left by the one before.
    core::store::VolumeFacts facts;
    describe_block_device(sys.root(), c.major, c.minor, facts);
    EXPECT_EQ(facts.drive_type, c.drive) << c.comment;
    EXPECT_EQ(facts.removable, c.removable) << c.comment;
    EXPECT_EQ(facts.bus_type, c.bus) << c.comment;
    EXPECT_EQ(facts.bus_known, c.bus_known) << c.comment;
    EXPECT_EQ(facts.seek_known, c.seek_known) << c.comment;
    EXPECT_EQ(facts.seek_penalty, c.seek_penalty) << c.comment;
    EXPECT_EQ(facts.sector_size, c.sector) << c.comment;
  }
}

// The machine as the system reports it, and the largest one that tests ask for with VX_TEST_MACHINE=largest.
TEST(Environment, MachineFactsAndTheirTestSwitch) {
  const core::IEnvironment& environment = process_environment();
  {
    vx::testing::EnvGuard guard;
    // Unsets the switch first, so the real machine is measured even if the test run itself sets
    // VX_TEST_MACHINE.
    guard.set(core::k_test_machine_variable, std::nullopt);
    const core::MachineFacts machine = environment.machine();
    EXPECT_GT(machine.total_memory, 0U);
    EXPECT_GT(machine.available_memory, 0U);
    EXPECT_LE(machine.available_memory, machine.total_memory);
    EXPECT_GE(machine.processors, 1U);
  }
  vx::testing::EnvGuard guard;
  guard.set(core::k_test_machine_variable, "largest");
  // "largest" replaces the machine facts with the k_largest_machine constant. A near word such as
  // "large" does not.
  EXPECT_EQ(environment.machine(), core::k_largest_machine);
  guard.set(core::k_test_machine_variable, "large");
  EXPECT_NE(environment.machine(), core::k_largest_machine) << "only the exact word switches";
}

// VX_TEST_VOLUME=trusted-ssd makes the machine's own volumes report an internal NVMe SSD; the switch is read
// once per process, so a fresh copy of this test program checks it.
TEST(Volume, TestSwitchForcesATrustedSsd) {
  using core::store::BusType;
  if (const char* value = std::getenv(k_test_volume_variable); value != nullptr) {
    TempDir dir;
    const auto facts = system_volumes().facts(dir.path());
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ(facts->bus_type, BusType::nvme);
    EXPECT_TRUE(facts->bus_known && facts->seek_known);
    EXPECT_FALSE(facts->seek_penalty);
    EXPECT_EQ(facts->drive_type, core::store::DriveType::fixed);
    return;
  }
  // Only the exact word "trusted-ssd" turns the option on; other words, the empty string and null
  // all leave it off.
  EXPECT_TRUE(volume_options_from_test_switch("trusted-ssd").force_trusted_ssd);
  EXPECT_FALSE(volume_options_from_test_switch("trusted").force_trusted_ssd);
  EXPECT_FALSE(volume_options_from_test_switch("").force_trusted_ssd);
  EXPECT_FALSE(volume_options_from_test_switch(nullptr).force_trusted_ssd);

  // Without the switch the device speaks for itself: an empty sysfs tree knows nothing.
  TempDir empty_sysfs;
  TempDir dir;
  VolumeOptions options;
  // An empty sysfs root gives describe nothing to read, so bus and seek stay unknown and show what
  // the forced run changes.
  options.sysfs_root = empty_sysfs.path();
  const auto unknown = make_linux_volumes(options)->facts(dir.path());
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->bus_known);
  EXPECT_FALSE(unknown->seek_known);
  options.force_trusted_ssd = true;
  const auto forced = make_linux_volumes(options)->facts(dir.path());
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->bus_type, BusType::nvme);
  EXPECT_FALSE(forced->seek_penalty);
  EXPECT_EQ(forced->fs_type, unknown->fs_type) << "the file system stays what it is";

  vx::testing::ProcessOptions child;
  child.env[k_test_volume_variable] = "trusted-ssd";
  // Re-runs this same program through /proc/self/exe, filtered to this test and with the switch
  // set, because the switch is read once per process.
  const vx::testing::ProcessResult result =
      vx::testing::run_process({"/proc/self/exe", "--gtest_filter=Volume.TestSwitchForcesATrustedSsd"}, child);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The exit code alone would also be 0 if the filter matched nothing, so the summary line proves
  // the test ran.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

// folder_identity follows a directory link to its target, so the link and "real" match, while the
// parent folder differs and a missing path fails.
TEST(Volume, IdentitiesFollowLinks) {
  core::store::IVolumes& volumes = system_volumes();
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(volumes.folder_identity(dir / "link").value(), volumes.folder_identity(dir / "real").value());
  EXPECT_NE(volumes.folder_identity(dir.path()).value(), volumes.folder_identity(dir / "real").value());
  EXPECT_FALSE(volumes.folder_identity(dir / "missing").ok());
}

// Inside a chroot, or wherever /proc is not mounted, the mount table is not there to read: the file system's
// class, the read-only flag and the mount point must still be known.
TEST(Volume, FactsWithoutAMountTable) {
  TempDir dir;
  const std::filesystem::path mount_point = dir / "drive";
  std::filesystem::create_directory(mount_point);
  const int result = vx::testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return vx::testing::k_child_skip;
    // Marks every mount recursively private, so the mounts below do not spread back into the
    // parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return vx::testing::k_child_skip;
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) return vx::testing::k_child_skip;
    // An empty tmpfs over /proc hides the mount table, as a chroot does.
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0) return vx::testing::k_child_skip;
    // If the table is still readable, the /proc cover did not work, and the test would not test
    // what it claims.
    if (std::filesystem::exists("/proc/self/mountinfo")) return 2;
    const auto facts = system_volumes().facts(mount_point);
    if (!facts) return 3;
    if (facts->fs_type != "tmpfs" || facts->fs_class != FsClass::journaling) return 4;
    if (!facts->read_only) return 5;
    if (facts->mount_point != mount_point) return 6;
    if (!system_volumes().answers(mount_point)) return 7;
    const auto outer = system_volumes().facts(dir.path());
    // The outer folder must not take the inner mount as its mount point or inherit its read-only
    // flag.
    if (!outer || outer->mount_point == mount_point || outer->read_only) return 8;
    return 0;
  });
  if (result == vx::testing::k_child_skip) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(result, 0);
}

// Matching goes by whole path components: "/usr/lib/x" lies inside "/usr", but "/usrx" and
// "/home/u/usr" do not, and "/" itself is not a system folder.
TEST(Volume, SystemFolders) {
  core::store::IVolumes& volumes = system_volumes();
  for (const char* p : {"/usr", "/usr/lib/x", "/etc", "/proc/1", "/bin"}) EXPECT_TRUE(volumes.is_system_folder(p)) << p;
  for (const char* p : {"/", "/usrx", "/home/u/usr", "/opt/games", "/tmp"}) {
    EXPECT_FALSE(volumes.is_system_folder(p)) << p;
  }
}

TEST(Volume, ProbeLeavesNothingBehind) {
  core::store::IVolumes& volumes = system_volumes();
  TempDir dir;
  // The probe on a three-level path that does not exist succeeds with 0 and removes whatever it
  // created, so the base folder stays empty.
  EXPECT_EQ(volumes.probe_folder(dir / "a/b/c", dir.path()), 0U);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  vx::testing::write_text_file(dir / "file", "x");
  // A path under a regular file gives the path-not-found code, and the file remains the only
  // entry.
  EXPECT_EQ(volumes.probe_folder(dir / "file/sub", dir.path()), core::store::k_error_path_not_found);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Environment, HomeFolder) {
  vx::testing::EnvGuard env;
  const core::IEnvironment& environment = process_environment();
  env.set("HOME", "/home/someone");
  // An absolute HOME is taken as it stands.
  EXPECT_EQ(environment.home_folder(), std::filesystem::path("/home/someone"));
  // Unset, empty or relative: the account database knows the folder (cron and `env -i` start without HOME).
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home")}) {
    env.set("HOME", value);
    const std::optional<std::filesystem::path> home = environment.home_folder();
    ASSERT_TRUE(home) << value.value_or("(unset)");
    EXPECT_TRUE(home->is_absolute());
    // The fallback must equal the account database entry for the real user id.
    EXPECT_EQ(*home, std::filesystem::path(::getpwuid(::getuid())->pw_dir));
  }
  env.set("VX_TEST_EMPTY", "");
  // variable() treats an empty value as unset, so callers never see an empty string.
  EXPECT_FALSE(environment.variable("VX_TEST_EMPTY")) << "an empty variable counts as undefined";
  env.set("VX_TEST_SET", "x");
  EXPECT_EQ(environment.variable("VX_TEST_SET"), "x");
}

TEST(EmbeddedResource, RefusesWhatIsNotAnElfFileOrTooLarge) {
  TempDir dir;
  // The four ELF magic bytes followed by a truncated header must still be refused. The literal is
  // split so that the escape \x7f ends before the letter E.
  vx::testing::write_text_file(dir / "not-elf",
                               "\x7f"
                               "ELF but cut short");
  // 1 << 20 is a 1,048,576-byte limit. A missing file is refused like a bad one.
  EXPECT_FALSE(read_elf_section((dir / "not-elf").string(), ".vx_settings", 1 << 20));
  EXPECT_FALSE(read_elf_section((dir / "missing").string(), ".vx_settings", 1 << 20));
  // This test program is an ELF file with a ".comment" section from the compiler, but no settings.
  EXPECT_FALSE(read_embedded_resource(k_settings_section, 1 << 20));
  EXPECT_TRUE(read_embedded_resource(".comment", 1 << 20));
  // The same section is refused when it is larger than the limit, here 1 byte.
  EXPECT_FALSE(read_embedded_resource(".comment", 1));
}

// Each test gets its own runtime folder in XDG_RUNTIME_DIR. Members are destroyed in reverse
// order, so env_ goes before runtime_.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }
  TempDir runtime_;
  vx::testing::EnvGuard env_;
};

TEST_F(SingleInstanceTest, OneOwnerAtATime) {
  EXPECT_EQ(SingleInstanceLock::lock_file_path(), runtime_ / "Vexaworks.Launcher.SingleInstance.lock");
  // The first lock sits in an optional, so reset() can release it mid-test, and releasing it frees
  // ownership for the third lock.
  std::optional<SingleInstanceLock> first;
  first.emplace(0, system_clock());
  ASSERT_EQ(first->result(), InstanceLockResult::owner);
  {
    // The whole wait on a clock of the test's own: polls every 100 ms until the deadline, then gives up.
    vx::testing::FakeClock clock;
    clock.pass_sleeps_at_once();
    const SingleInstanceLock second(15000, clock);
    EXPECT_EQ(second.result(), InstanceLockResult::busy);
    EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>(150, 100));
  }
  first.reset();
  // With the owner gone, a lock that does not wait gets ownership at once.
  const SingleInstanceLock third(0, system_clock());
  EXPECT_EQ(third.result(), InstanceLockResult::owner);
}

// A runtime folder that is not this user's (after `su` the variable still names the first user's) is not used:
// the lock lives in the user's own fallback folder, and nothing is reported as running when nothing runs.
TEST_F(SingleInstanceTest, ARuntimeFolderOfAnotherUserIsNotUsed) {
  // Mode 0755 lets group and others enter the folder, so the lock refuses it and uses
  // /tmp/vexaworks-<uid> instead.
  const std::filesystem::path shared = runtime_ / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  env_.set("XDG_RUNTIME_DIR", shared.string());
  const std::filesystem::path fallback = "/tmp/vexaworks-" + std::to_string(getuid());
  EXPECT_EQ(SingleInstanceLock::lock_file_path().parent_path(), fallback) << "a folder others may enter";
  {
    const SingleInstanceLock lock(0, system_clock());
    EXPECT_EQ(lock.result(), InstanceLockResult::owner);
  }

  // Another user with the variable still naming this one's private folder.
  env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
  // Run as root, the child drops to group and user 65534 before taking the lock, and it skips if
  // it cannot or is still root. Its XDG_RUNTIME_DIR still names the parent's private folder, so it
  // must fall back to its own /tmp folder. It removes that folder before it returns.
  const int result = vx::testing::in_child([] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return vx::testing::k_child_skip;
    if (::geteuid() == 0) return vx::testing::k_child_skip;
    const SingleInstanceLock lock(0, system_clock());
    const std::filesystem::path own = "/tmp/vexaworks-" + std::to_string(getuid());
    if (SingleInstanceLock::lock_file_path().parent_path() != own) return 2;
    const int code = lock.result() == InstanceLockResult::owner ? 0 : 3;
    std::filesystem::remove_all(own);
    return code;
  });
  if (result == vx::testing::k_child_skip) GTEST_SKIP() << "cannot act as another user here";
  EXPECT_EQ(result, 0);
}

TEST_F(SingleInstanceTest, FallsBackToAPrivateTmpFolderAndRefusesALinkThere) {
  // A relative runtime path is refused and falls back to the /tmp folder of this user.
  env_.set("XDG_RUNTIME_DIR", "relative");
  const std::filesystem::path path = SingleInstanceLock::lock_file_path();
  EXPECT_EQ(path.parent_path(), std::filesystem::path("/tmp/vexaworks-" + std::to_string(getuid())));
  {
    const SingleInstanceLock lock(0, system_clock());
    EXPECT_EQ(lock.result(), InstanceLockResult::owner);
    // The fallback folder must be owner-only, 0700, with no bits for group or others.
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // A lock file that someone replaced with a link is never followed.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(runtime_ / "elsewhere", path);
  const SingleInstanceLock lock(0, system_clock());
  EXPECT_EQ(lock.result(), InstanceLockResult::unavailable);
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "elsewhere"));
  // Removes the link, so later runs of the fallback folder start clean.
  std::filesystem::remove(path);
}

TEST(Sockets, RoundTripTimesOfAConnectedTcpSocketOnlyAndClosing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves port 0, so bind picks a free loopback port, and getsockname then
  // reads it back for connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // A few exchanges give the kernel round-trip samples.
  char byte = 'x';
  // Each round sends one byte each way, so the client side gathers acknowledged round trips.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::write(client, &byte, 1), 1);
    ASSERT_EQ(::read(server, &byte, 1), 1);
    ASSERT_EQ(::write(server, &byte, 1), 1);
    ASSERT_EQ(::read(client, &byte, 1), 1);
  }
  const auto timing = sockets().tcp_timing(client);
  ASSERT_TRUE(timing.has_value());
  EXPECT_GE(timing->rtt_ms, 1);
  EXPECT_GE(timing->min_rtt_ms, 1);
  EXPECT_LE(timing->min_rtt_ms, timing->rtt_ms + 1);

  // Only a connected TCP socket has timing. A listener, a UDP socket and the invalid descriptor -1
  // all give nothing.
  EXPECT_FALSE(sockets().tcp_timing(listener).has_value()) << "a listening socket has no round trips";
  const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(sockets().tcp_timing(datagram).has_value());
  EXPECT_FALSE(sockets().tcp_timing(-1).has_value());
  // Only the first setting, 3 keepalive probes, is read back through TCP_KEEPCNT.
  sockets().configure(client, 3, 65536);
  int probes = 0;
  socklen_t probes_size = sizeof(probes);
  ASSERT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_KEEPCNT, &probes, &probes_size), 0);
  EXPECT_EQ(probes, 3);
  for (const int fd : {server, listener, datagram}) ::close(fd);
  sockets().close(client);
  // fcntl fails on a descriptor that is no longer open, which shows close() really closed it, and
  // timing then fails for the closed socket too.
  EXPECT_EQ(::fcntl(client, F_GETFD), -1) << "closed";
  EXPECT_FALSE(sockets().tcp_timing(client).has_value()) << "a closed socket";
}

}  // namespace
}  // namespace vx::platform
