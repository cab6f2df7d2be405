// What the operating system says about the volume that holds a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx::platform {

enum class FsClass {
  journaling,  // local journaling file systems and tmpfs: can hold any release file
  fat,         // vfat / msdos
  exfat,
  network,     // nfs, cifs, 9p, sshfs, ...
  other,       // anything else (read-only images, pseudo file systems, ...)
};

struct VolumeFacts {
  std::filesystem::path mount_point;
  std::string fs_type;  // as /proc/self/mountinfo names it ("ext4", "fuse.sshfs")
  FsClass fs_class = FsClass::other;
  bool read_only = false;
};

FsClass classify_fs_type(std::string_view fs_type);

// Facts about the volume of `existing_path` (which must exist). On failure returns false and sets
// `windows_code`.
bool volume_facts(const std::filesystem::path& existing_path, VolumeFacts& facts, std::uint32_t& windows_code);

// True when `path` is one of the system folders that may not hold the game, or lies inside one.
bool is_system_folder(const std::filesystem::path& path);

// Creates `folder` + "/.vxprobe-<pid>-<tick>.tmp" exclusively and removes it again, after creating the missing
// folders between `existing` and `folder` (removed again afterwards, deepest first). Returns 0 or the first
// Windows error code.
std::uint32_t probe_folder(const std::filesystem::path& folder, const std::filesystem::path& existing);

}  // namespace vx::platform
