#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/embedded_resource.h"
#include "platform/error_codes.h"
#include "platform/single_instance.h"
#include "platform/volume.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace vx::platform {
namespace {

using vx::testing::TempDir;

TEST(ErrorCodes, ErrnoTable) {
  const std::pair<int, std::uint32_t> cases[] = {
      {ENOENT, 2},    {ENOTDIR, 3}, {EACCES, 5},       {EPERM, 5},       {EROFS, 5},    {EBUSY, 32},
      {ETXTBSY, 32},  {EWOULDBLOCK, 32}, {EEXIST, 183}, {ENOSPC, 112},   {EDQUOT, 112}, {EFBIG, 223},
      {ENAMETOOLONG, 206}, {EIO, 1117}, {ESTALE, 1006}, {ENOTCONN, 1167}, {ENODEV, 1167}, {ENXIO, 1167},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(windows_code_from_errno(err), code) << err;
  EXPECT_EQ(windows_code_from_errno(EPROTO), k_error_gen_failure);
}

TEST(Volume, FileSystemClasses) {
  const std::pair<const char*, FsClass> cases[] = {
      {"ext4", FsClass::journaling}, {"xfs", FsClass::journaling},    {"btrfs", FsClass::journaling},
      {"f2fs", FsClass::journaling}, {"tmpfs", FsClass::journaling},  {"vfat", FsClass::fat},
      {"msdos", FsClass::fat},       {"exfat", FsClass::exfat},       {"nfs4", FsClass::network},
      {"cifs", FsClass::network},    {"fuse.sshfs", FsClass::network}, {"9p", FsClass::network},
      {"iso9660", FsClass::other},   {"proc", FsClass::other},        {"squashfs", FsClass::other},
  };
  for (const auto& [type, cls] : cases) EXPECT_EQ(classify_fs_type(type), cls) << type;
}

TEST(Volume, FactsOfRealFolders) {
  TempDir dir;
  VolumeFacts facts;
  std::uint32_t code = 0;
  ASSERT_TRUE(volume_facts(dir.path(), facts, code));
  EXPECT_FALSE(facts.fs_type.empty());
  EXPECT_FALSE(facts.read_only);
  ASSERT_TRUE(volume_facts("/proc/self", facts, code));
  EXPECT_EQ(facts.fs_type, "proc");
  EXPECT_EQ(facts.fs_class, FsClass::other);
  EXPECT_FALSE(volume_facts(dir / "missing", facts, code));
  EXPECT_EQ(code, k_error_file_not_found);
}

TEST(Volume, SystemFolders) {
  for (const char* p : {"/usr", "/usr/lib/x", "/etc", "/proc/1", "/bin"}) EXPECT_TRUE(is_system_folder(p)) << p;
  for (const char* p : {"/", "/usrx", "/home/u/usr", "/opt/games", "/tmp"}) EXPECT_FALSE(is_system_folder(p)) << p;
}

TEST(Volume, ProbeLeavesNothingBehind) {
  TempDir dir;
  EXPECT_EQ(probe_folder(dir / "a/b/c", dir.path()), 0U);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  vx::testing::write_text_file(dir / "file", "x");
  EXPECT_EQ(probe_folder(dir / "file/sub", dir.path()), k_error_path_not_found);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(EmbeddedResource, RefusesWhatIsNotAnElfFileOrTooLarge) {
  TempDir dir;
  vx::testing::write_text_file(dir / "not-elf", "\x7f" "ELF but cut short");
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
  first.emplace(0, core::store::system_clock());
  ASSERT_EQ(first->result(), InstanceLockResult::owner);
  {
    const SingleInstanceLock second(300, core::store::system_clock());
    EXPECT_EQ(second.result(), InstanceLockResult::busy);
  }
  first.reset();
  const SingleInstanceLock third(0, core::store::system_clock());
  EXPECT_EQ(third.result(), InstanceLockResult::owner);
}

TEST_F(SingleInstanceTest, FallsBackToAPrivateTmpFolderAndRefusesALinkThere) {
  env_.set("XDG_RUNTIME_DIR", "relative");
  const std::filesystem::path path = SingleInstanceLock::lock_file_path();
  EXPECT_EQ(path.parent_path(), std::filesystem::path("/tmp/vexaworks-" + std::to_string(getuid())));
  {
    const SingleInstanceLock lock(0, core::store::system_clock());
    EXPECT_EQ(lock.result(), InstanceLockResult::owner);
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // A lock file that someone replaced with a link is never followed.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(runtime_ / "elsewhere", path);
  const SingleInstanceLock lock(0, core::store::system_clock());
  EXPECT_EQ(lock.result(), InstanceLockResult::unavailable);
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "elsewhere"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vx::platform
