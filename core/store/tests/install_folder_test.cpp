#include "core/store/install_folder.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/fake_clock.h"
#include "testing/fake_system.h"
#include "testing/memory_file_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FakeVolumes;
using vx::testing::local_volume;

class InstallFolderTest : public ::testing::Test {
 protected:
  InstallFolderTest() {
    volumes_.set_volume("/", local_volume("/", 1));
    volumes_.set_system_folders({"/usr", "/etc"});
  }

  testing::MemoryFileSystem fs_;
  FakeVolumes volumes_;
  testing::FakeClock clock_;
  testing::FakeEnvironment environment_;
  const Services services_{fs_, volumes_, clock_, environment_};
};

TEST_F(InstallFolderTest, PlainFolderPath) {
  EXPECT_EQ(plain_folder_path("/games/./vx/../Vexaworks/"), std::filesystem::path("/games/Vexaworks"));
  EXPECT_EQ(plain_folder_path("/games//vx///"), std::filesystem::path("/games/vx"));
  EXPECT_EQ(plain_folder_path("/"), std::filesystem::path("/"));
  EXPECT_EQ(plain_folder_path("rel/x"), std::filesystem::current_path() / "rel/x");
}

// The folder a path leads to decides, not its spelling: the check that keeps a test server away from the game
// folder must see through a link.
TEST_F(InstallFolderTest, SameFolderComparesIdentities) {
  volumes_.add_folder("/data/Games/Vexaworks");
  volumes_.add_folder("/data/Other");
  volumes_.add_folder("/home/u");
  volumes_.add_link("/home/u/Games", "/data/Games");
  const struct {
    const char* a;
    const char* b;
    bool same;
    const char* comment;
  } cases[] = {
      {"/data/Games/Vexaworks", "/home/u/Games/Vexaworks", true, "through a link"},
      {"/data/Games/Vexaworks/", "/home/u/Games/./Vexaworks", true, "spelled differently"},
      {"/data/Games/New", "/home/u/Games/New", true, "a missing folder below the same folder"},
      {"/data/Games/New", "/home/u/Games/NEW", true, "missing parts are compared without regard to case"},
      {"/data/Games/Vexaworks", "/data/Other", false, "two folders"},
      {"/data/Games/A", "/home/u/Games/B", false, "other missing parts"},
      {"/nowhere/x", "/NOWHERE/X", true, "only the root exists: the missing parts are compared"},
      {"/nowhere/x", "/nowhere/y", false, "nor do these"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(services_, c.a, c.b), c.same) << c.comment;
    EXPECT_EQ(same_folder(services_, c.b, c.a), c.same) << c.comment;
  }
}

TEST_F(InstallFolderTest, InstallMarkersLiveInTheWorkingFolder) {
  fs_.add_file("/g/installed.json", "{}");
  EXPECT_FALSE(has_install(fs_, "/g"));
  fs_.add_file("/g/.vxupdate/journal.bin", "");
  EXPECT_FALSE(has_install(fs_, "/g"));
  EXPECT_TRUE(has_install_or_progress(fs_, "/g"));
  fs_.add_file("/g/.vxupdate/installed.json", "{}");
  EXPECT_TRUE(has_install(fs_, "/g"));
}

// Every kind of drive the rules tell apart, presented through the volume seam.
TEST_F(InstallFolderTest, FolderChoice) {
  const std::string filler_120 = "/g/" + std::string(117, 'a');
  const std::string filler_121 = "/g/" + std::string(118, 'a');
  fs_.add_folder("/g");
  fs_.add_file("/g/file", "x");
  fs_.add_folder("/usr/games");
  fs_.add_link("/g/link");
  const auto volume = [](FsClass fs_class, bool read_only = false) {
    VolumeFacts facts = local_volume("/mnt/d", 2);
    facts.fs_class = fs_class;
    facts.read_only = read_only;
    return facts;
  };
  struct Case {
    std::filesystem::path folder;
    std::function<void(FakeVolumes&)> drive;
    const char* code;
    const char* why;
  };
  const auto none = [](FakeVolumes&) {};
  const auto mounted = [](VolumeFacts facts) { return [facts](FakeVolumes& v) { v.set_volume("/mnt/d", facts); }; };
  const auto probe = [](std::uint32_t code) { return [code](FakeVolumes& v) { v.set_probe_result(code); }; };
  // Looking into /g/locked is refused, as it is for a folder of another user.
  vx::testing::FaultyFileSystem guarded(fs_);
  guarded.fail_path(vx::testing::FsCall::stat, "/g/locked/Vexaworks", 5);
  guarded.fail_path(vx::testing::FsCall::stat, "/g/locked", 5);
  const Case cases[] = {
      {"/g", none, "", "an existing writable folder"},
      {"", none, "VX-FILE-003", "no folder is not the current folder"},
      {"/g/new/deeper/Vexaworks", none, "", "missing folders below a writable one"},
      {filler_120, none, "", "120 characters"},
      {filler_121, none, "VX-FILE-004", "121 characters"},
      {"/g/file", none, "VX-FILE-003", "a file where the folder should be"},
      {"/g/file/sub", none, "VX-FILE-003", "below a file"},
      {"/g/link/sub", none, "VX-FILE-003", "below a link"},
      {"/g/locked/Vexaworks", probe(5), "VX-FILE-003", "a folder that cannot be looked into is not a lost drive"},
      {"/usr/games/Vexaworks", none, "VX-FILE-003", "a system folder"},
      {"/etc", none, "VX-FILE-003", "a system folder itself"},
      {"/mnt/d/Games", mounted(volume(FsClass::network)), "VX-DISK-007", "a network drive"},
      {"/mnt/d/Games", mounted(volume(FsClass::fat)), "", "FAT32 may hold the game (large files are checked later)"},
      {"/mnt/d/Games", mounted(volume(FsClass::exfat)), "", "exFAT"},
      {"/mnt/d/Games", mounted(volume(FsClass::other)), "VX-FILE-003", "a file system that cannot hold the game"},
      {"/mnt/d/Games", mounted(volume(FsClass::journaling, true)), "VX-FILE-003", "a read-only drive"},
      {"/mnt/d/Games", [](FakeVolumes& v) { v.remove_volume("/"); }, "VX-DISK-005", "a drive that is gone"},
      {"/g", probe(21), "VX-DISK-005", "the probe finds the device not ready"},
      {"/g", probe(1167), "VX-DISK-005", "the probe finds the device gone"},
      {"/g", probe(206), "VX-FILE-004", "the probe's name is too long"},
      {"/g", probe(5), "VX-FILE-003", "the probe may not write"},
      {"/g", probe(112), "VX-FILE-003", "any other probe failure"},
  };
  for (const Case& c : cases) {
    FakeVolumes volumes;
    volumes.set_volume("/", local_volume("/", 1));
    volumes.set_system_folders({"/usr", "/etc"});
    if (c.folder.string().starts_with("/mnt/d")) fs_.add_folder("/mnt/d");
    c.drive(volumes);
    const Services services{guarded, volumes, clock_, environment_};
    const std::optional<EngineError> refusal = check_folder_choice(services, c.folder);
    EXPECT_EQ(refusal ? refusal->code : "", c.code) << c.why;
  }

  const std::optional<EngineError> refusal = check_folder_choice(services_, filler_121);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "The install folder path is too long. Choose a folder with a shorter path.");
  EXPECT_FALSE(refusal->retryable);
}

}  // namespace
}  // namespace vx::core::store
