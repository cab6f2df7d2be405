/*
 * Describes the volume under a path and tests whether a folder can be written. volume_facts takes
 * the read-only flag from statvfs, resolves the path with canonical, and picks from
 * /proc/self/mountinfo the longest mount point containing it, whose type classify_fs_type sorts
 * into a class. is_system_folder matches a path's text against fixed system roots. probe_folder
 * makes missing folders, creates and deletes a probe file, then removes the folders it made.
 * Failures come back as Windows error codes derived from errno.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/error_codes.h"

namespace vx::platform {
namespace {

// mountinfo escapes blanks, tabs, new lines and backslashes as a backslash and three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three more characters after the backslash; "\040" gives 0*64 + 4*8 + 0 = 32,
    // a blank. A backslash not followed by three octal digits is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Matches whole path components: "/usr" contains "/usr/lib" but not "/usrx". The root contains
// every path.
bool is_inside_or_same(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Monotonic milliseconds, used only to keep probe file names apart.
std::int64_t tick_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

// Exact, case-sensitive names; any type not listed is other.
FsClass classify_fs_type(std::string_view fs_type) {
  constexpr std::array<std::string_view, 6> k_journaling = {"ext4", "xfs", "btrfs", "f2fs", "tmpfs", "ext3"};
  constexpr std::array<std::string_view, 9> k_network = {"nfs",  "nfs4",      "cifs",      "smb3",      "9p",
                                                         "fuse.sshfs", "ceph", "glusterfs", "fuse.glusterfs"};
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

bool volume_facts(const std::filesystem::path& existing_path, VolumeFacts& facts, std::uint32_t& windows_code) {
  struct statvfs vfs {};
  if (::statvfs(existing_path.c_str(), &vfs) != 0) {
    windows_code = windows_code_from_errno(errno);
    return false;
  }
  std::error_code ec;
  // Resolving links first lets the prefix match against mount points see the real path.
  const std::string real = std::filesystem::canonical(existing_path, ec).string();
  if (ec) {
    windows_code = windows_code_from_errno(ec.value());
    return false;
  }
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  std::string best_mount;
  std::string best_type;
  while (std::getline(mountinfo, line)) {
    // id parent major:minor root mount-point options [optional fields...] - fs-type source super-options
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // Optional fields start at index 6, so the "-" separator is looked for from there; a line
    // without a mount point or without a type after "-" is skipped.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    const std::string mount = unescape_mount_field(fields[4]);
    // Later lines mount over earlier ones, so an equal-length match replaces the earlier one.
    if (is_inside_or_same(real, mount) && mount.size() >= best_mount.size()) {
      best_mount = mount;
      best_type = fields[dash + 1];
    }
  }
  // No matching line, which includes a mountinfo that could not be read, reports the device as not
  // connected.
  if (best_mount.empty()) {
    windows_code = k_error_device_not_connected;
    return false;
  }
  facts.mount_point = best_mount;
  facts.fs_type = best_type;
  facts.fs_class = classify_fs_type(best_type);
  facts.read_only = (vfs.f_flag & ST_RDONLY) != 0;
  return true;
}

bool is_system_folder(const std::filesystem::path& path) {
  constexpr std::array<std::string_view, 13> k_system = {"/bin",  "/boot", "/dev", "/etc",  "/lib",
                                                         "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                         "/sbin", "/sys",  "/usr"};
  // Compares text only; a relative path starts with no slash and so matches none of these roots.
  const std::string text = path.string();
  for (std::string_view folder : k_system) {
    if (is_inside_or_same(text, std::string(folder))) return true;
  }
  return false;
}

std::uint32_t probe_folder(const std::filesystem::path& folder, const std::filesystem::path& existing) {
  std::vector<std::filesystem::path> missing;
  // Collects the folder and its parents down to, but not including, `existing`, deepest first:
  // folder /a/b/c with existing /a gives /a/b/c then /a/b, which the next loop makes as /a/b then
  // /a/b/c.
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
  // Removes deepest first so each folder is empty when rmdir runs; the probe's result is returned
  // whether or not removal succeeds.
  for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
  return result;
}

}  // namespace vx::platform
