// The drive checks on real file systems: a small tmpfs that fills up, an ext4 image remounted read-only, a btrfs
// image and a FAT32 image, each mounted in a private mount namespace of a child process, so that nothing is left
// mounted on the machine when the child ends (loop devices detach themselves once unmounted). Needs root; skips
// otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error_codes.h"
#include "core/store/disk_space.h"
#include "core/store/install_folder.h"
#include "core/store/store_failures.h"
#include "core/store/volume_info.h"
#include "platform/system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::k_child_skip;
using vx::testing::TempDir;

// Failed expectations of a child process, printed to standard error; the child's exit code is their number.
class ChildChecks {
 public:
  void expect(bool condition, const std::string& what) {
    if (!condition) {
      std::fprintf(stderr, "failed: %s\n", what.c_str());
      ++failures_;
    }
  }
  void expect_eq(const std::string& got, const std::string& want, const std::string& what) {
    expect(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
  }
  [[nodiscard]] int result() const { return failures_ < 100 ? failures_ : 99; }

 private:
  int failures_ = 0;
};

// Runs `body` in a child process with a private copy of the mount table.
int with_private_mounts(const std::function<int()>& body) {
  return vx::testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return k_child_skip;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return k_child_skip;
    return body();
  });
}

// A program of the system's tools, or empty when it is not installed.
std::string find_tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A loop device over an image file, with sectors of a chosen size, that detaches itself once nothing holds it:
// mount it, then let this object go.
class LoopDevice {
 public:
  LoopDevice(const std::filesystem::path& image, std::uint32_t sector_size) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return;
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Another test may take the free device between the question and the attachment: ask again.
    for (int attempt = 0; attempt < 8 && file >= 0 && fd_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      const std::string path = "/dev/loop" + std::to_string(number);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      loop_config config{};
      config.fd = static_cast<std::uint32_t>(file);
      config.block_size = sector_size;
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        path_ = path;
      } else {
        ::close(fd);
      }
    }
    if (file >= 0) ::close(file);
    ::close(control);
  }
  ~LoopDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Empty when the machine gave no loop device.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// An image file of `size_bytes` formatted by `mkfs` with `options`; false when the tool is missing or fails.
bool make_image(const std::filesystem::path& image, std::uint64_t size_bytes, const std::string& mkfs,
                std::vector<std::string> options) {
  const std::string tool = find_tool(mkfs);
  if (tool.empty()) return false;
  vx::testing::write_text_file(image, "");
  std::filesystem::resize_file(image, size_bytes);
  options.insert(options.begin(), tool);
  options.push_back(image.string());
  const vx::testing::ProcessResult result = vx::testing::run_process(options);
  if (result.exit_code != 0) std::fprintf(stderr, "%s: %s%s\n", mkfs.c_str(), result.out.c_str(), result.err.c_str());
  return result.exit_code == 0;
}

std::string text_of(const format::Result<void>& result) { return result.ok() ? "" : result.failure().text(); }

TEST(MountedVolume, FullTmpfsGivesDiskFullAndPausesTheDownload) {
  TempDir dir;
  const std::filesystem::path mount_point = dir / "small";
  std::filesystem::create_directory(mount_point);
  const int result = with_private_mounts([&] {
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) return k_child_skip;
    ChildChecks checks;
    IVolumes& volumes = platform::system_volumes();
    IFileSystem& fs = platform::local_file_system();
    const auto volume = volume_info(volumes, mount_point / "Vexaworks");
    checks.expect(volume.ok(), "the volume of a folder still to be made");
    if (!volume.ok()) return checks.result();
    checks.expect_eq(volume->root.string(), mount_point.string(), "mount point");
    checks.expect_eq(volume->fs_name, "tmpfs", "file system");
    checks.expect(volume->drive_type == DriveType::ram_disk && !volume->trusted && volume->hdd, "memory, untrusted");
    checks.expect(ensure_working_folders(fs, mount_point).ok(), "working folders");

    const auto before = free_space(volumes, mount_point / "Vexaworks/not/yet", &*volume);
    checks.expect(before.ok() && *before > 0 && *before <= (1U << 20U), "free space measured at the mount point");
    const std::vector<SpaceItem> items = {{std::uint64_t{2} << 20U, 0, true}};
    const SpaceRequirement requirement = space_requirement(items, 1, volume->cluster_size, 0);
    checks.expect(before.ok() && space_verdict(requirement, *before, 0).level == SpaceLevel::part_short,
                  "a part that cannot fit pauses");

    OpenOptions options;
    options.disposition = Disposition::create_new;
    options.write = true;
    auto file = fs.open(mount_point / ".vxupdate/parts/big.part", options);
    checks.expect(file.ok(), "open");
    if (!file.ok()) return checks.result();
    const std::vector<std::uint8_t> bytes(std::size_t{2} << 20U, 0x5A);
    const auto written = (*file)->write_at(0, bytes);
    checks.expect(!written.ok(), "the write does not fit");
    if (!written.ok()) {
      checks.expect(written.failure().win32_code == k_error_disk_full, "disk full");
      checks.expect_eq(to_failure(written.failure()).code, "VX-DISK-002", "its code");
    }
    const auto after = free_space(volumes, mount_point, &*volume);
    checks.expect(after.ok() && *after == 0, "nothing left");
    return checks.result();
  });
  if (result == k_child_skip) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
  EXPECT_EQ(result, 0);
}

// The drive under the install folder goes away and leaves its empty mount folder behind: free space is not
// taken from the drive below it.
TEST(MountedVolume, UnmountedInstallDriveIsGone) {
  TempDir dir;
  const std::filesystem::path mount_point = dir / "usb";
  std::filesystem::create_directory(mount_point);
  const int result = with_private_mounts([&] {
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) return k_child_skip;
    ChildChecks checks;
    IVolumes& volumes = platform::system_volumes();
    const auto volume = volume_info(volumes, mount_point / "Vexaworks");
    checks.expect(volume.ok(), "volume");
    if (!volume.ok()) return checks.result();
    checks.expect(free_space(volumes, mount_point / "Vexaworks", &*volume).ok(), "mounted");
    checks.expect(::umount2(mount_point.c_str(), MNT_DETACH) == 0, "unmount");
    const auto gone = free_space(volumes, mount_point / "Vexaworks", &*volume);
    checks.expect(!gone.ok() && gone.failure() == drive_gone_failure(), "the install drive is gone");
    return checks.result();
  });
  if (result == k_child_skip) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
  EXPECT_EQ(result, 0);
}

TEST(MountedVolume, ReadOnlyExt4IsRefused) {
  TempDir dir;
  const std::filesystem::path image = dir / "ext4.img";
  const std::filesystem::path mount_point = dir / "games";
  std::filesystem::create_directory(mount_point);
  // 2 KiB blocks on a device of 1 KiB sectors: neither is the value assumed when a size is unknown.
  if (!make_image(image, 16U << 20U, "mkfs.ext4", {"-q", "-F", "-b", "2048"})) {
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed or failed";
  }
  const int result = with_private_mounts([&] {
    const std::filesystem::path game = mount_point / "Vexaworks";
    {
      const LoopDevice loop(image, 1024);
      if (loop.path().empty()) return k_child_skip;
      if (::mount(loop.path().c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) {
        std::fprintf(stderr, "mounting ext4: %s\n", std::strerror(errno));
        return k_child_skip;
      }
    }
    ChildChecks checks;
    const Services services = platform::system_services();
    checks.expect(ensure_working_folders(services.fs, game.parent_path()).ok(), "writable at first");
    checks.expect(services.fs.create_folder(game).ok(), "the game folder");
    checks.expect(!check_folder_choice(services, game), "a writable ext4 folder may hold the game");
    checks.expect(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                  "remount read-only");

    const auto volume = volume_info(services.volumes, game);
    checks.expect(volume.ok(), "volume");
    if (!volume.ok()) return checks.result();
    checks.expect_eq(volume->fs_name, "ext4", "file system");
    checks.expect_eq(volume->root.string(), mount_point.string(), "mount point");
    checks.expect(volume->read_only, "read-only");
    checks.expect(volume->cluster_size == 2048, "cluster size " + std::to_string(volume->cluster_size));
    checks.expect(volume->sector_size == 1024, "sector size " + std::to_string(volume->sector_size));
    checks.expect(volume->bus_known && volume->bus_type == BusType::file_backed, "a loop device's bus");
    checks.expect(volume->drive_type == DriveType::fixed && !volume->removable, "a fixed drive");
    checks.expect(!volume->trusted && volume->class_b_workers == 1, "an image file is not trusted");
    checks.expect(check_network_drive(*volume).ok(), "local");

    const std::optional<EngineError> choice = check_folder_choice(services, game);
    checks.expect_eq(choice ? choice->code : "", "VX-FILE-003", "the folder choice");
    checks.expect_eq(text_of(ensure_working_folders(services.fs, game)),
                     "VX-FILE-003: Cannot create the folder \"" + (game / ".vxupdate").string() +
                         "\": Access is denied. (0x00000005)",
                     "working folders");
    OpenOptions options;
    options.disposition = Disposition::create_new;
    options.write = true;
    const auto file = services.fs.open(game / "a.pak", options);
    checks.expect(!file.ok() && to_failure(file.failure()).code == "VX-FILE-003", "writing a file");
    return checks.result();
  });
  if (result == k_child_skip) {
    GTEST_SKIP() << "mounting an ext4 image was refused: it needs root, a loop device and the kernel's ext4";
  }
  EXPECT_EQ(result, 0);
}

// Btrfs reports an anonymous device number for its files: the mount table's source names the loop device
// whose sysfs folder tells the bus.
TEST(MountedVolume, BtrfsDeviceFoundThroughTheMountTable) {
  TempDir dir;
  const std::filesystem::path image = dir / "btrfs.img";
  const std::filesystem::path mount_point = dir / "home";
  std::filesystem::create_directory(mount_point);
  if (!make_image(image, 128U << 20U, "mkfs.btrfs", {"-q", "-f"})) {
    GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed or failed";
  }
  const int result = with_private_mounts([&] {
    {
      const LoopDevice loop(image, 4096);
      if (loop.path().empty()) return k_child_skip;
      if (::mount(loop.path().c_str(), mount_point.c_str(), "btrfs", 0, nullptr) != 0) {
        std::fprintf(stderr, "mounting btrfs: %s\n", std::strerror(errno));
        return k_child_skip;
      }
    }
    ChildChecks checks;
    struct stat st {};
    checks.expect(::stat(mount_point.c_str(), &st) == 0 && major(st.st_dev) == 0, "an anonymous device number");
    const auto volume = volume_info(platform::system_volumes(), mount_point);
    checks.expect(volume.ok(), "volume");
    if (!volume.ok()) return checks.result();
    checks.expect_eq(volume->fs_name, "btrfs", "file system");
    checks.expect(volume->fs_class == FsClass::journaling, "a journaling file system");
    checks.expect(volume->bus_known && volume->bus_type == BusType::file_backed, "the loop device's bus");
    checks.expect(volume->sector_size == 4096, "sector size " + std::to_string(volume->sector_size));
    checks.expect(volume->drive_type == DriveType::fixed, "a fixed drive");
    return checks.result();
  });
  if (result == k_child_skip) {
    GTEST_SKIP() << "mounting a btrfs image was refused: it needs root, a loop device and the kernel's btrfs";
  }
  EXPECT_EQ(result, 0);
}

TEST(MountedVolume, Fat32RefusesA4GiBFile) {
  TempDir dir;
  const std::filesystem::path image = dir / "fat.img";
  const std::filesystem::path mount_point = dir / "stick";
  std::filesystem::create_directory(mount_point);
  // FAT32 needs 65525 clusters: 40 MiB of 512-byte clusters.
  if (!make_image(image, 40U << 20U, "mkfs.vfat", {"-F", "32", "-s", "1", "-S", "512"})) {
    GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed or failed";
  }
  const int result = with_private_mounts([&] {
    {
      const LoopDevice loop(image, 512);
      if (loop.path().empty()) return k_child_skip;
      if (::mount(loop.path().c_str(), mount_point.c_str(), "vfat", 0, nullptr) != 0) {
        std::fprintf(stderr, "mounting vfat: %s\n", std::strerror(errno));
        return k_child_skip;
      }
    }
    ChildChecks checks;
    const Services services = platform::system_services();
    const auto volume = volume_info(services.volumes, mount_point / "Vexaworks");
    checks.expect(volume.ok(), "volume");
    if (!volume.ok()) return checks.result();
    checks.expect_eq(volume->fs_name, "vfat", "file system");
    checks.expect(volume->is_fat32 && !volume->trusted, "FAT32");
    checks.expect(volume->cluster_size == 512, "cluster size " + std::to_string(volume->cluster_size));
    checks.expect(!check_folder_choice(services, mount_point / "Vexaworks"), "FAT32 may hold a small game");

    format::Manifest manifest;
    manifest.files.resize(2);
    manifest.files[0].size = k_fat32_max_file_bytes;
    checks.expect(check_fat32(*volume, manifest).ok(), "4 GiB less one byte fits");
    manifest.files[1].size = k_fat32_max_file_bytes + 1;
    checks.expect_eq(text_of(check_fat32(*volume, manifest)),
                     "VX-DISK-004: Drive " + mount_point.string() +
                         " uses FAT32, which cannot store files of 4 GiB (4.29 GB) or larger. Choose a drive "
                         "formatted as NTFS or exFAT.",
                     "4 GiB is refused before anything is written");

    // What the rule saves the player from: the file system refuses the file's size only once it is written.
    OpenOptions options;
    options.disposition = Disposition::create_new;
    options.write = true;
    auto file = services.fs.open(mount_point / "big.pak", options);
    checks.expect(file.ok(), "open");
    if (file.ok()) {
      const auto grown = (*file)->set_size(k_fat32_max_file_bytes + 1);
      checks.expect(!grown.ok() && grown.failure().win32_code == k_error_file_too_large, "FAT32 refuses 4 GiB");
    }
    return checks.result();
  });
  if (result == k_child_skip) {
    GTEST_SKIP() << "mounting a FAT32 image was refused: it needs root, a loop device and the kernel's vfat";
  }
  EXPECT_EQ(result, 0);
}

// Pages of the file's first `pages` pages that the page cache holds, one flag each.
std::vector<bool> cached_pages(const std::filesystem::path& path, std::size_t pages) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  void* map = ::mmap(nullptr, pages * static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  std::vector<unsigned char> resident(pages);
  const bool known = ::mincore(map, pages * static_cast<std::size_t>(page), resident.data()) == 0;
  ::munmap(map, pages * static_cast<std::size_t>(page));
  if (!known) return {};
  std::vector<bool> flags;
  for (const unsigned char flag : resident) flags.push_back((flag & 1U) != 0);
  return flags;
}

// A file opened unbuffered on a file system that serves O_DIRECT: aligned writes leave nothing in the page cache,
// an unaligned one goes through it, and the aligned writes after it skip the cache again.
TEST(MountedVolume, UnbufferedFilesSkipThePageCacheForAlignedRequestsOnly) {
  TempDir dir;
  const std::filesystem::path image = dir / "ext4.img";
  const std::filesystem::path mount_point = dir / "games";
  std::filesystem::create_directory(mount_point);
  // Blocks of a page each: with smaller ones the page cache here reports no page of the file as cached.
  if (!make_image(image, 16U << 20U, "mkfs.ext4", {"-q", "-F", "-b", "4096"})) {
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed or failed";
  }
  const int result = with_private_mounts([&] {
    {
      const LoopDevice loop(image, 512);
      if (loop.path().empty()) return k_child_skip;
      if (::mount(loop.path().c_str(), mount_point.c_str(), "ext4", 0, nullptr) != 0) return k_child_skip;
    }
    ChildChecks checks;
    IFileSystem& fs = platform::local_file_system();
    const std::filesystem::path path = mount_point / "big.pak.vxpart";
    OpenOptions options;
    options.disposition = Disposition::create_new;
    options.write = true;
    options.unbuffered = true;
    auto opened = fs.open(path, options);
    checks.expect(opened.ok(), "open");
    if (!opened.ok()) return checks.result();
    IFile& file = **opened;
    const std::size_t block = file.alignment();
    checks.expect(block == 4096, "alignment " + std::to_string(block));
    const long page = ::sysconf(_SC_PAGESIZE);
    checks.expect(page == 4096, "4 KiB pages");
    if (block != 4096 || page != 4096) return checks.result();

    // Blocks 0-1 and 4-5 are written aligned (before and after), block 3 takes three bytes through the cache. A
    // write past the cache may drop other pages of the file from it, so each write is checked right after it.
    const std::vector<std::uint8_t> storage(4 * block, 0x5A);
    const auto* aligned_memory = reinterpret_cast<const std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + block - 1) / block * block);
    const std::span<const std::uint8_t> two_blocks(aligned_memory, 2 * block);
    const std::vector<std::uint8_t> three = {1, 2, 3};
    // One character per page of the first six: '1' when the page cache holds it.
    const auto cached = [&] {
      std::string shown;
      for (const bool flag : cached_pages(path, 6)) shown += flag ? '1' : '0';
      return shown.size() == 6 ? shown : std::string("??????");
    };
    checks.expect(file.write_at(0, two_blocks).ok(), "aligned write");
    checks.expect_eq(cached().substr(0, 2), "00", "pages 0-1 cached after their aligned write");
    checks.expect(file.write_at(3 * block + 10, three).ok(), "unaligned write");
    checks.expect_eq(cached().substr(3, 1), "1", "page 3 cached after its unaligned write");
    checks.expect(file.write_at(4 * block, two_blocks).ok(), "aligned write after it");
    checks.expect_eq(cached().substr(4, 2), "00", "pages 4-5 cached after their aligned write");

    std::vector<std::uint8_t> back(6 * block);
    auto got = file.read_at(0, back);
    checks.expect(got.ok() && got.value() == back.size(), "read back");
    checks.expect(back[0] == 0x5A && back[2 * block - 1] == 0x5A && back[2 * block] == 0 && back[3 * block + 10] == 1 &&
                      back[3 * block + 12] == 3 && back[4 * block] == 0x5A && back[6 * block - 1] == 0x5A,
                  "both kinds of write landed");
    return checks.result();
  });
  if (result == k_child_skip) {
    GTEST_SKIP() << "mounting an ext4 image was refused: it needs root, a loop device and the kernel's ext4";
  }
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace vx::core::store
