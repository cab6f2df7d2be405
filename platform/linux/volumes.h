// The volume seam on Linux, and the pieces of it that tests check on their own.
#pragma once

#include <cstdint>
#include <filesystem>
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
};

// The entry of the mount table `mountinfo` (the text of /proc/self/mountinfo) that holds `real_path`, an absolute
// path without links: of the mounts at or above it, the last one made (it is on top of the earlier ones, or
// hides them by covering one of their parents). Nothing when the table has no such entry, as in a chroot or
// without /proc.
std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& real_path);

}  // namespace vx::platform
