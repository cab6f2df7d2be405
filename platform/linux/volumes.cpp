// The volume seam on Linux. The file-system class and the read-only flag come from statfs, which answers for any
// path that exists, also in a chroot or without /proc. The mount table, when it lists the volume, names its
// mount point and tells FUSE file systems apart; without it, the mount point is found by walking up to the last
// folder on the same device.
#include "platform/linux/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "base/error_codes.h"
#include "platform/linux/errno_codes.h"

namespace vx::platform {
namespace {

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

class LinuxVolumes final : public core::store::IVolumes {
 public:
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

    if (const std::optional<MountEntry> entry = find_mount(read_mountinfo(), real_path)) {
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
};

}  // namespace

core::store::IVolumes& system_volumes() {
  static LinuxVolumes volumes;
  return volumes;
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
                           std::string(fields[dash + 1])});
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
  return MountEntry{current->mount_point, current->fs_type};
}

}  // namespace vx::platform
