#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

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

TEST(ErrorCodes, ErrnoTable) {
  const std::pair<int, std::uint32_t> cases[] = {
      {ENOENT, 2},      {ENOTDIR, 3},   {EACCES, 5},         {EPERM, 5},       {EROFS, 5},
      {EBUSY, 32},      {ETXTBSY, 32},  {EWOULDBLOCK, 32},   {EEXIST, 183},    {ENOSPC, 112},
      {EDQUOT, 112},    {EFBIG, 223},   {ENAMETOOLONG, 206}, {EIO, 1117},      {ESTALE, 1006},
      {ENOTCONN, 1167}, {ENODEV, 1167}, {ENXIO, 1167},       {EOPNOTSUPP, 50}, {ENOSYS, 50},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(windows_code_from_errno(err), code) << err;
  EXPECT_EQ(windows_code_from_errno(EPROTO), core::store::k_error_gen_failure);
}

TEST(ErrorCodes, SystemTextsAreEnglishSentences) {
  EXPECT_EQ(system_error_text(ELOOP), "Too many levels of symbolic links.");
  EXPECT_EQ(system_error_text(123456), "Error 123456.");
}

using core::store::FsClass;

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

TEST(Volume, MountTableEntries) {
  const std::string table =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 27 8:17 / /mnt/games rw - ext4 /dev/sdb1 rw\n"
      "41 27 0:50 / /mnt/my\\040drive rw - vfat /dev/sdc1 rw\n"
      "42 40 0:51 / /mnt/games/remote rw - fuse.sshfs host:/x rw\n"
      "43 40 8:33 / /mnt/games rw - xfs /dev/sdd1 rw\n"
      "44 43 8:49 / /mnt/games/usb rw - exfat /dev/sde1 rw\n"
      "malformed line\n";
  const struct {
    const char* path;
    const char* mount_point;
    const char* fs_type;
    const char* comment;
  } cases[] = {
      {"/home/u/Games", "/", "ext4", "the root volume"},
      {"/mnt/games/Vexaworks", "/mnt/games", "xfs", "a mount stacked on another one covers it"},
      {"/mnt/games/remote/x", "/mnt/games", "xfs", "a mount hidden by a later mount over its parent"},
      {"/mnt/games/usb/Games", "/mnt/games/usb", "exfat", "a mount on top of the covering one"},
      {"/mnt/gamesX", "/", "ext4", "a longer name is not inside"},
      {"/mnt/my drive/Games", "/mnt/my drive", "vfat", "an escaped blank"},
  };
  for (const auto& c : cases) {
    const std::optional<MountEntry> entry = find_mount(table, c.path);
    ASSERT_TRUE(entry) << c.comment;
    EXPECT_EQ(entry->mount_point, c.mount_point) << c.comment;
    EXPECT_EQ(entry->fs_type, c.fs_type) << c.comment;
  }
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
  EXPECT_EQ(find_mount(shuffled, "/proc/self")->mount_point, "/proc");
  EXPECT_EQ(find_mount(shuffled, "/mnt/games/usb/x")->fs_type, "exfat");
  EXPECT_EQ(find_mount(shuffled, "/mnt/games/x")->fs_type, "xfs");
  EXPECT_EQ(find_mount(shuffled, "/home")->mount_point, "/");
  // A chroot's table lists only its own mounts: nothing holds the game folder.
  EXPECT_FALSE(find_mount("21 27 0:20 / /proc rw,relatime - proc proc rw\n", "/home/u/Games"));
  EXPECT_FALSE(find_mount("", "/home/u/Games"));
}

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

  const auto missing = volumes.facts(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().win32_code, core::store::k_error_file_not_found);
  EXPECT_FALSE(volumes.answers(dir / "missing"));
  EXPECT_FALSE(volumes.answers(dir.path())) << "a folder that is not a mount point is not a drive";
}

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
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return vx::testing::k_child_skip;
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) return vx::testing::k_child_skip;
    // An empty tmpfs over /proc hides the mount table, as a chroot does.
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0) return vx::testing::k_child_skip;
    if (std::filesystem::exists("/proc/self/mountinfo")) return 2;
    const auto facts = system_volumes().facts(mount_point);
    if (!facts) return 3;
    if (facts->fs_type != "tmpfs" || facts->fs_class != FsClass::journaling) return 4;
    if (!facts->read_only) return 5;
    if (facts->mount_point != mount_point) return 6;
    if (!system_volumes().answers(mount_point)) return 7;
    const auto outer = system_volumes().facts(dir.path());
    if (!outer || outer->mount_point == mount_point || outer->read_only) return 8;
    return 0;
  });
  if (result == vx::testing::k_child_skip) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(result, 0);
}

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
  EXPECT_EQ(volumes.probe_folder(dir / "a/b/c", dir.path()), 0U);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  vx::testing::write_text_file(dir / "file", "x");
  EXPECT_EQ(volumes.probe_folder(dir / "file/sub", dir.path()), core::store::k_error_path_not_found);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Environment, HomeFolder) {
  vx::testing::EnvGuard env;
  const core::IEnvironment& environment = process_environment();
  env.set("HOME", "/home/someone");
  EXPECT_EQ(environment.home_folder(), std::filesystem::path("/home/someone"));
  // Unset, empty or relative: the account database knows the folder (cron and `env -i` start without HOME).
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home")}) {
    env.set("HOME", value);
    const std::optional<std::filesystem::path> home = environment.home_folder();
    ASSERT_TRUE(home) << value.value_or("(unset)");
    EXPECT_TRUE(home->is_absolute());
    EXPECT_EQ(*home, std::filesystem::path(::getpwuid(::getuid())->pw_dir));
  }
  env.set("VX_TEST_EMPTY", "");
  EXPECT_FALSE(environment.variable("VX_TEST_EMPTY")) << "an empty variable counts as undefined";
  env.set("VX_TEST_SET", "x");
  EXPECT_EQ(environment.variable("VX_TEST_SET"), "x");
}

TEST(EmbeddedResource, RefusesWhatIsNotAnElfFileOrTooLarge) {
  TempDir dir;
  vx::testing::write_text_file(dir / "not-elf",
                               "\x7f"
                               "ELF but cut short");
  EXPECT_FALSE(read_elf_section((dir / "not-elf").string(), ".vx_settings", 1 << 20));
  EXPECT_FALSE(read_elf_section((dir / "missing").string(), ".vx_settings", 1 << 20));
  // This test program is an ELF file with a ".comment" section from the compiler, but no settings.
  EXPECT_FALSE(read_embedded_resource(k_settings_section, 1 << 20));
  EXPECT_TRUE(read_embedded_resource(".comment", 1 << 20));
  EXPECT_FALSE(read_embedded_resource(".comment", 1));
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }
  TempDir runtime_;
  vx::testing::EnvGuard env_;
};

TEST_F(SingleInstanceTest, OneOwnerAtATime) {
  EXPECT_EQ(SingleInstanceLock::lock_file_path(), runtime_ / "Vexaworks.Launcher.SingleInstance.lock");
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
  const SingleInstanceLock third(0, system_clock());
  EXPECT_EQ(third.result(), InstanceLockResult::owner);
}

// A runtime folder that is not this user's (after `su` the variable still names the first user's) is not used:
// the lock lives in the user's own fallback folder, and nothing is reported as running when nothing runs.
TEST_F(SingleInstanceTest, ARuntimeFolderOfAnotherUserIsNotUsed) {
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
  env_.set("XDG_RUNTIME_DIR", "relative");
  const std::filesystem::path path = SingleInstanceLock::lock_file_path();
  EXPECT_EQ(path.parent_path(), std::filesystem::path("/tmp/vexaworks-" + std::to_string(getuid())));
  {
    const SingleInstanceLock lock(0, system_clock());
    EXPECT_EQ(lock.result(), InstanceLockResult::owner);
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // A lock file that someone replaced with a link is never followed.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(runtime_ / "elsewhere", path);
  const SingleInstanceLock lock(0, system_clock());
  EXPECT_EQ(lock.result(), InstanceLockResult::unavailable);
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "elsewhere"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vx::platform
