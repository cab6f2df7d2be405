// The volume seam on Linux. The file-system class and the read-only flag come from statfs, which answers for any
// path that exists, also in a chroot or without /proc. The mount table, when it lists the volume, names its
// mount point and tells FUSE file systems apart; without it, the mount point is found by walking up to the last
// folder on the same device. The storage device under the volume (bus, rotational, removable, sector size) is
// read from sysfs: /sys/dev/block/<major>:<minor> leads to the device's folder.
#include "platform/linux/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_codes.h"
#include "platform/linux/errno_codes.h"

namespace vx::platform {
namespace {

using core::store::BusType;
using core::store::DriveType;
using core::store::FileId;
using core::store::FsClass;
using core::store::IoError;
using core::store::IoResult;
using core::store::VolumeFacts;

// The mount table of a busy machine is a few hundred lines; one that is larger is not read past this.
constexpr std::size_t k_max_mountinfo_bytes = 4 << 20;

// mountinfo escapes blanks, tabs, new lines and backslashes as a backslash and three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_inside_or_same(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

std::int64_t tick_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

IoError volume_error(int error, const std::filesystem::path& path) {
  IoError io{windows_code_from_errno(error), "Cannot find the drive of \"" + core::store::message_path(path) + "\"",
             system_error_text(error)};
  return io;
}

std::string read_mountinfo() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > k_max_mountinfo_bytes) break;
  }
  ::close(fd);
  return text;
}

// The topmost folder above `real_path` that is still on the same device: where the volume is mounted.
std::string mount_point_by_device(const std::string& real_path, dev_t device) {
  std::string mount = real_path;
  while (mount != "/") {
    const std::size_t slash = mount.find_last_of('/');
    const std::string parent = slash == 0 ? "/" : mount.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
    mount = parent;
  }
  return mount;
}

std::string hex_magic(std::uint64_t magic) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(magic));
  return text;
}

constexpr std::uint64_t k_fuse_magic = 0x65735546;
constexpr std::uint64_t k_ext_magic = 0xEF53;

// A sysfs attribute's text without its trailing new line; nothing when it cannot be read. Attributes are short:
// more than 64 bytes is not an attribute this code reads.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 64> buffer{};
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string text(buffer.data(), static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<std::uint64_t> read_number(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_attribute(path);
  if (!text || text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*text);
}

bool starts_with_then_digit(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] >= '0' &&
         text[prefix.size()] <= '9';
}

// A partition has no queue of its own and no removable flag: those are its disk's.
std::filesystem::path whole_disk(const std::filesystem::path& device) {
  struct stat st {};
  if (::stat((device / "partition").c_str(), &st) == 0) return device.parent_path();
  return device;
}

struct Attachment {
  std::optional<BusType> bus;
  bool removable = false;
};

// How the device at the canonical folder `device` is attached. Device-mapper volumes are followed down to the
// devices below them, a few levels deep at most (dm-crypt over LVM over a partition is two).
Attachment attachment(const std::filesystem::path& root, const std::filesystem::path& device, int depth) {
  const std::filesystem::path disk = whole_disk(device);
  Attachment out;
  out.removable = read_attribute(disk / "removable") == "1";
  const std::string relative = disk.lexically_relative(root).generic_string();
  constexpr std::string_view k_virtual_block = "devices/virtual/block/";
  if (!relative.starts_with(k_virtual_block)) {
    out.bus = bus_from_device_path(relative);
    return out;
  }
  const std::string name = disk.filename().string();
  if (starts_with_then_digit(name, "md")) {
    out.bus = BusType::raid;
  } else if (starts_with_then_digit(name, "loop")) {
    out.bus = BusType::file_backed;
  } else if (starts_with_then_digit(name, "dm-") && depth < 4) {
    std::error_code ec;
    bool first = true;
    for (std::filesystem::directory_iterator it(disk / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path below = std::filesystem::canonical(it->path(), ec);
      if (ec) return Attachment{};
      const Attachment slave = attachment(root, below, depth + 1);
      out.removable = out.removable || slave.removable;
      if (first) {
        out.bus = slave.bus;
        first = false;
      } else if (out.bus != slave.bus) {
        out.bus = std::nullopt;  // spread over devices of different kinds: no one bus describes it
      }
    }
  }
  return out;
}

class LinuxVolumes final : public core::store::IVolumes {
 public:
  explicit LinuxVolumes(VolumeOptions options) : options_(std::move(options)) {}

  IoResult<VolumeFacts> facts(const std::filesystem::path& existing_path) override {
    struct statfs fs {};
    if (::statfs(existing_path.c_str(), &fs) != 0) return volume_error(errno, existing_path);
    struct statvfs vfs {};
    if (::statvfs(existing_path.c_str(), &vfs) != 0) return volume_error(errno, existing_path);
    struct stat st {};
    if (::stat(existing_path.c_str(), &st) != 0) return volume_error(errno, existing_path);
    char* real = ::realpath(existing_path.c_str(), nullptr);
    if (real == nullptr) return volume_error(errno, existing_path);
    const std::string real_path(real);
    ::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc

    VolumeFacts facts;
    facts.device = static_cast<std::uint64_t>(st.st_dev);
    facts.read_only = (fs.f_flags & ST_RDONLY) != 0;
    facts.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    const auto magic = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<decltype(fs.f_type)>>(fs.f_type));
    const FsMagic by_magic = classify_fs_magic(magic);
    facts.fs_type = by_magic.name;
    facts.fs_class = by_magic.fs_class;

    std::uint32_t fsid_words[2] = {};
    static_assert(sizeof fsid_words == sizeof fs.f_fsid);
    std::memcpy(fsid_words, &fs.f_fsid, sizeof fsid_words);
    facts.serial = fsid_words[0] ^ fsid_words[1];
    // The fundamental block size is the file system's allocation unit (the cluster of a FAT volume).
    const std::uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    if (block != 0 && block <= 0xFFFFFFFFU) facts.cluster_size = static_cast<std::uint32_t>(block);

    const std::optional<MountEntry> entry = find_mount(read_mountinfo(), real_path);
    if (entry) {
      facts.mount_point = entry->mount_point;
      // FUSE file systems share one magic number, and so do ext2, ext3 and ext4: only the mount table knows
      // which one is behind it.
      if (magic == k_fuse_magic || magic == k_ext_magic) {
        facts.fs_type = entry->fs_type;
        facts.fs_class = classify_fs_type(entry->fs_type);
      } else if (classify_fs_type(entry->fs_type) == facts.fs_class) {
        facts.fs_type = entry->fs_type;
      }
    } else {
      facts.mount_point = mount_point_by_device(real_path, st.st_dev);
    }
    describe_device(st.st_dev, entry, facts);
    if (options_.force_trusted_ssd) core::store::make_trusted_ssd(facts);
    return facts;
  }

  bool answers(const std::filesystem::path& mount_point) override {
    struct statvfs vfs {};
    if (mount_point.empty() || ::statvfs(mount_point.c_str(), &vfs) != 0) return false;
    if (mount_point == "/") return true;
    // The folder a drive was mounted on stays behind when the drive goes; only a mount on it again counts.
    struct stat here {};
    struct stat parent {};
    if (::stat(mount_point.c_str(), &here) != 0) return false;
    if (::stat(mount_point.parent_path().c_str(), &parent) == 0 && here.st_dev != parent.st_dev) return true;
    const std::optional<MountEntry> entry = find_mount(read_mountinfo(), mount_point.string());
    return entry && entry->mount_point == mount_point.string();
  }

  IoResult<FileId> folder_identity(const std::filesystem::path& existing_path) override {
    struct stat st {};
    if (::stat(existing_path.c_str(), &st) != 0) {
      const int error = errno;
      return IoError{windows_code_from_errno(error),
                     core::store::io_message(core::store::IoOperation::file_id, existing_path),
                     system_error_text(error)};
    }
    FileId id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    for (std::size_t i = 0; i < 8; ++i) id.id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
    return id;
  }

  [[nodiscard]] bool is_system_folder(const std::filesystem::path& folder) const override {
    constexpr std::array<std::string_view, 13> k_system = {"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                                           "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                           "/sbin",  "/sys",   "/usr"};
    const std::string text = folder.string();
    for (std::string_view system : k_system) {
      if (is_inside_or_same(text, std::string(system))) return true;
    }
    return false;
  }

  std::uint32_t probe_folder(const std::filesystem::path& folder, const std::filesystem::path& existing) override {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; p != existing && p.has_relative_path(); p = p.parent_path()) {
      missing.push_back(p);
    }
    std::vector<std::filesystem::path> created;
    std::uint32_t result = 0;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) == 0) {
        created.push_back(*it);
      } else if (errno != EEXIST) {
        result = windows_code_from_errno(errno);
        break;
      }
    }
    if (result == 0) {
      const std::filesystem::path probe =
          folder / (".vxprobe-" + std::to_string(::getpid()) + "-" + std::to_string(tick_ms()) + ".tmp");
      const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        result = windows_code_from_errno(errno);
      } else {
        ::close(fd);
        ::unlink(probe.c_str());
      }
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    return result;
  }

 private:
  void describe_device(dev_t device, const std::optional<MountEntry>& entry, VolumeFacts& facts) const {
    // Btrfs, and any file system without a device of its own, reports an anonymous device number (major 0);
    // the mount table's source then names the block device behind it.
    std::optional<dev_t> block;
    if (major(device) != 0) {
      block = device;
    } else if (entry && entry->source.starts_with("/dev/")) {
      struct stat source {};
      if (::stat(entry->source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) block = source.st_rdev;
    }
    if (block) describe_block_device(options_.sysfs_root, major(*block), minor(*block), facts);
    if (facts.fs_class == FsClass::network) {
      facts.drive_type = DriveType::remote;
    } else if (facts.fs_type == "tmpfs" || facts.fs_type == "ramfs") {
      facts.drive_type = DriveType::ram_disk;
    } else if (facts.fs_type == "iso9660" || facts.fs_type == "udf") {
      facts.drive_type = DriveType::cdrom;
    }
  }

  VolumeOptions options_;
};

}  // namespace

core::store::IVolumes& system_volumes() {
  static LinuxVolumes volumes(volume_options_from_test_switch(std::getenv(k_test_volume_variable)));
  return volumes;
}

VolumeOptions volume_options_from_test_switch(const char* value) {
  VolumeOptions options;
  options.force_trusted_ssd = value != nullptr && std::string_view(value) == "trusted-ssd";
  return options;
}

std::unique_ptr<core::store::IVolumes> make_linux_volumes(VolumeOptions options) {
  return std::make_unique<LinuxVolumes>(std::move(options));
}

std::optional<BusType> bus_from_device_path(std::string_view device_path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= device_path.size();) {
    const std::size_t slash = std::min(device_path.find('/', at), device_path.size());
    if (slash > at) parts.push_back(device_path.substr(at, slash - at));
    at = slash + 1;
  }
  const auto any = [&parts](const auto& matches) {
    for (std::string_view part : parts) {
      if (matches(part)) return true;
    }
    return false;
  };
  struct Rule {
    bool (*matches)(std::string_view);
    BusType bus;
  };
  // In order of precedence: the outermost attachment decides (a SATA disk in a USB enclosure is a USB disk, a
  // SCSI disk of a virtio host is the hypervisor's).
  static constexpr Rule k_rules[] = {
      {[](std::string_view p) { return starts_with_then_digit(p, "usb"); }, BusType::usb},
      {[](std::string_view p) { return p == "nvme" || p == "nvme-subsystem"; }, BusType::nvme},
      {[](std::string_view p) { return starts_with_then_digit(p, "ata"); }, BusType::sata},
      {[](std::string_view p) { return p.starts_with("end_device-"); }, BusType::sas},
      {[](std::string_view p) { return p.starts_with("rport-"); }, BusType::fibre},
      {[](std::string_view p) { return starts_with_then_digit(p, "virtio") || p.starts_with("vbd-"); },
       BusType::virtual_disk},
      {[](std::string_view p) { return p == "mmc_host"; }, BusType::sd},
      {[](std::string_view p) { return starts_with_then_digit(p, "host") || starts_with_then_digit(p, "target"); },
       BusType::scsi},
  };
  for (const Rule& rule : k_rules) {
    if (any(rule.matches)) return rule.bus;
  }
  return std::nullopt;
}

void describe_block_device(const std::filesystem::path& sysfs_root, std::uint32_t major_number,
                           std::uint32_t minor_number, VolumeFacts& facts) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(sysfs_root, ec);
  if (ec) return;
  const std::filesystem::path device = std::filesystem::canonical(
      root / "dev/block" / (std::to_string(major_number) + ":" + std::to_string(minor_number)), ec);
  if (ec) return;
  const std::filesystem::path disk = whole_disk(device);
  const Attachment attached = attachment(root, device, 0);
  // The device answered: its bus is known, even when it is none of those the rules name.
  facts.bus_known = true;
  facts.bus_type = attached.bus.value_or(BusType::unknown);
  facts.removable = attached.removable;
  if (const std::optional<std::uint64_t> sector = read_number(disk / "queue/logical_block_size");
      sector && *sector >= 512 && *sector <= 65536 && (*sector & (*sector - 1)) == 0) {
    facts.sector_size = static_cast<std::uint32_t>(*sector);
  }
  if (const std::optional<std::string> rotational = read_attribute(disk / "queue/rotational");
      rotational == "0" || rotational == "1") {
    facts.seek_known = true;
    facts.seek_penalty = *rotational == "1";
  }
  const std::string name = disk.filename().string();
  if (starts_with_then_digit(name, "sr")) {
    facts.drive_type = DriveType::cdrom;
  } else if (starts_with_then_digit(name, "zram") || starts_with_then_digit(name, "ram")) {
    facts.drive_type = DriveType::ram_disk;
  } else if (facts.removable) {
    facts.drive_type = DriveType::removable;
  } else {
    facts.drive_type = DriveType::fixed;
  }
}

FsClass classify_fs_type(std::string_view fs_type) {
  constexpr std::array<std::string_view, 6> k_journaling = {"ext4", "xfs", "btrfs", "f2fs", "tmpfs", "ext3"};
  constexpr std::array<std::string_view, 10> k_network = {"nfs", "nfs4",       "cifs", "smb3",      "smb2",
                                                          "9p",  "fuse.sshfs", "ceph", "glusterfs", "fuse.glusterfs"};
  for (std::string_view t : k_journaling) {
    if (fs_type == t) return FsClass::journaling;
  }
  for (std::string_view t : k_network) {
    if (fs_type == t) return FsClass::network;
  }
  if (fs_type == "vfat" || fs_type == "msdos") return FsClass::fat;
  if (fs_type == "exfat") return FsClass::exfat;
  return FsClass::other;
}

FsMagic classify_fs_magic(std::uint64_t magic) {
  struct Known {
    std::uint64_t magic;
    const char* name;
    FsClass fs_class;
  };
  // The magic numbers of the kernel's statfs(2) for the file systems the drive rules name.
  static constexpr Known k_known[] = {
      {k_ext_magic, "ext4", FsClass::journaling}, {0x58465342, "xfs", FsClass::journaling},
      {0x9123683E, "btrfs", FsClass::journaling}, {0xF2F52010, "f2fs", FsClass::journaling},
      {0x01021994, "tmpfs", FsClass::journaling}, {0x4D44, "vfat", FsClass::fat},
      {0x2011BAB0, "exfat", FsClass::exfat},      {0x6969, "nfs", FsClass::network},
      {0x517B, "smb", FsClass::network},          {0xFF534D42, "cifs", FsClass::network},
      {0xFE534D42, "smb3", FsClass::network},     {0x01021997, "9p", FsClass::network},
      {0x00C36400, "ceph", FsClass::network},     {k_fuse_magic, "fuse", FsClass::other},
      {0x9FA0, "proc", FsClass::other},           {0x62656572, "sysfs", FsClass::other},
      {0x794C7630, "overlay", FsClass::other},    {0x73717368, "squashfs", FsClass::other},
      {0x9660, "iso9660", FsClass::other},
  };
  for (const Known& known : k_known) {
    if (known.magic == magic) return FsMagic{known.name, known.fs_class};
  }
  return FsMagic{hex_magic(magic), FsClass::other};
}

std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& real_path) {
  struct Mount {
    std::string id;
    std::string parent;
    std::string mount_point;
    std::string fs_type;
    std::string source;
  };
  std::vector<Mount> mounts;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // id parent major:minor root mount-point options [optional fields...] - fs-type source super-options
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t blank = line.find(' ', at);
      const std::size_t stop = blank == std::string_view::npos ? line.size() : blank;
      if (stop > at) fields.push_back(line.substr(at, stop - at));
      at = stop + 1;
    }
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    mounts.push_back(Mount{std::string(fields[0]), std::string(fields[1]), unescape_mount_field(fields[4]),
                           std::string(fields[dash + 1]),
                           dash + 2 < fields.size() ? unescape_mount_field(fields[dash + 2]) : std::string()});
  }
  if (real_path.empty() || real_path.front() != '/') return std::nullopt;

  // Walk the path as the kernel does: from the root down, at each folder step into the mount made on it (and
  // into mounts stacked on that one), so that a mount hidden by a later mount over one of its parents is never
  // the answer. Mounts whose parent the table does not list (the root, or everything in a chroot) hang from the
  // top.
  std::unordered_set<std::string> ids;
  for (const Mount& m : mounts) ids.insert(m.id);
  const auto listed = [&ids](const std::string& id) { return ids.contains(id); };
  const Mount* current = nullptr;
  const auto step_into = [&](const std::string& folder) {
    for (bool moved = true; moved;) {
      moved = false;
      const Mount* next = nullptr;
      for (const Mount& m : mounts) {
        const bool below = current == nullptr ? !listed(m.parent) : m.parent == current->id;
        if (below && m.mount_point == folder && &m != current) next = &m;  // the last listed one is on top
      }
      if (next != nullptr) {
        current = next;
        moved = true;
      }
    }
  };
  step_into("/");
  for (std::size_t slash = real_path.find('/', 1);; slash = real_path.find('/', slash + 1)) {
    step_into(slash == std::string::npos ? real_path : real_path.substr(0, slash));
    if (slash == std::string::npos) break;
  }
  if (current == nullptr) return std::nullopt;
  return MountEntry{current->mount_point, current->fs_type, current->source};
}

}  // namespace vx::platform
