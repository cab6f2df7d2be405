/*
 * Checks the install-folder helpers against an in-memory file system, fake volumes, a fake clock
 * and a fake environment, bundled into Services. The tests cover how paths are normalised, and how
 * two spellings are compared by the folder they reach. They check where the install markers are
 * read, which folder choices are refused and with which code, and how the length limit counts
 * UTF-16 units. They also check the order in which working folders are created and where that
 * stops on the first failure, which folder a choice installs into, and how a shortfall of free
 * space is reported.
 */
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
    // Every lookup needs a volume for the root. Folders under /usr and /etc count as system
    // folders for the choice checks.
    volumes_.set_volume("/", local_volume("/", 1));
    volumes_.set_system_folders({"/usr", "/etc"});
  }

  testing::MemoryFileSystem fs_;
  FakeVolumes volumes_;
  testing::FakeClock clock_;
  testing::FakeEnvironment environment_;
  // services_ takes the members above it, which are already built because they are declared first.
  const Services services_{fs_, volumes_, clock_, environment_};
};

TEST_F(InstallFolderTest, PlainFolderPath) {
  // "." and ".." are resolved, and the trailing separator is dropped.
  EXPECT_EQ(plain_folder_path("/games/./vx/../Vexaworks/"), std::filesystem::path("/games/Vexaworks"));
  EXPECT_EQ(plain_folder_path("/games//vx///"), std::filesystem::path("/games/vx"));
  EXPECT_EQ(plain_folder_path("/"), std::filesystem::path("/"));
  // A relative path is anchored at the current folder and is not refused here.
  EXPECT_EQ(plain_folder_path("rel/x"), std::filesystem::current_path() / "rel/x");
}

// The folder a path leads to decides, not its spelling: the check that keeps a test server away from the game
// folder must see through a link.
TEST_F(InstallFolderTest, SameFolderComparesIdentities) {
  volumes_.add_folder("/data/Games/Vexaworks");
  volumes_.add_folder("/data/Other");
  volumes_.add_folder("/home/u");
  // Through this link, /home/u/Games/... and /data/Games/... lead to the same place.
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
  // Each pair is tried in both orders, so the comparison must give the same answer either way.
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(services_, c.a, c.b), c.same) << c.comment;
    EXPECT_EQ(same_folder(services_, c.b, c.a), c.same) << c.comment;
  }
}

TEST_F(InstallFolderTest, InstallMarkersLiveInTheWorkingFolder) {
  fs_.add_file("/g/installed.json", "{}");
  // An installed.json at the top of the folder does not count; only the one under .vxupdate does.
  EXPECT_FALSE(has_install(fs_, "/g"));
  fs_.add_file("/g/.vxupdate/journal.bin", "");
  EXPECT_FALSE(has_install(fs_, "/g"));
  // A journal alone shows progress, but not a finished install.
  EXPECT_TRUE(has_install_or_progress(fs_, "/g"));
  fs_.add_file("/g/.vxupdate/installed.json", "{}");
  EXPECT_TRUE(has_install(fs_, "/g"));
}

// Every kind of drive the rules tell apart, presented through the volume seam.
TEST_F(InstallFolderTest, FolderChoice) {
  // "/g/" is 3 characters, so 3 + 117 = 120 sits exactly at the limit, and 3 + 118 = 121 is one
  // over it.
  const std::string filler_120 = "/g/" + std::string(117, 'a');
  const std::string filler_121 = "/g/" + std::string(118, 'a');
  fs_.add_folder("/g");
  fs_.add_file("/g/file", "x");
  fs_.add_folder("/usr/games");
  fs_.add_link("/g/link");
  // Builds facts for a second volume mounted at /mnt/d, with the file system class and read-only
  // flag given.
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
  // Each helper returns a setup closure that captures its argument by value, to be applied to the
  // per-case volumes.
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
    // Fresh volumes for each case, so a probe result or a removed volume cannot leak into the next
    // case.
    FakeVolumes volumes;
    volumes.set_volume("/", local_volume("/", 1));
    volumes.set_system_folders({"/usr", "/etc"});
    // The mount folder must exist in the file system for the /mnt/d cases. It is added to the
    // shared fs_, so it stays for later cases.
    if (c.folder.string().starts_with("/mnt/d")) fs_.add_folder("/mnt/d");
    c.drive(volumes);
    const Services services{guarded, volumes, clock_, environment_};
    const std::optional<EngineError> refusal = check_folder_choice(services, c.folder);
    // No refusal is compared as an empty code.
    EXPECT_EQ(refusal ? refusal->code : "", c.code) << c.why;
  }

  // The fixture's services are used here, without the guarded wrapper, to check the message text
  // and that a length refusal is not retryable.
  const std::optional<EngineError> refusal = check_folder_choice(services_, filler_121);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "The install folder path is too long. Choose a folder with a shorter path.");
  EXPECT_FALSE(refusal->retryable);
}

TEST(InstallFolder, ResolveInstallFolder) {
  const std::string too_long = "VX-FILE-004: The install folder path is too long. Choose a folder with a shorter path.";
  std::string accented_120 = "/g/";
  // 3 + 117 = 120 units but 3 + 234 = 237 bytes, so a byte count would refuse this path.
  for (int i = 0; i < 117; ++i) accented_120 += "\xC3\xA9";                    // e acute: two bytes, one UTF-16 unit
  // 3 + 116 + 2 = 121 units, one over the limit.
  std::string emoji_121 = "/g/" + std::string(116, 'a') + "\xF0\x9F\x8E\xAE";  // two UTF-16 units
  const struct {
    std::string folder;
    std::string outcome;
    const char* comment;
  } cases[] = {
      {"/games/./vx/../Vexaworks/", "/games/Vexaworks", "the resolved form"},
      {"/g/" + std::string(117, 'a'), "/g/" + std::string(117, 'a'), "120 units"},
      {"/g/" + std::string(118, 'a'), too_long, "121 units"},
      {"/g/" + std::string(117, 'a') + "/", "/g/" + std::string(117, 'a'), "a trailing separator is not counted"},
      {accented_120, accented_120, "units, not bytes"},
      {emoji_121, too_long, "a character outside the BMP counts twice"},
      {"games/vx", "VX-APP-099: Invalid root folder \"games/vx\": the path is not absolute.", "a relative path"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_install_folder(c.folder);
    // A success yields the path's string and a failure its text, so both kinds compare against one
    // outcome column.
    EXPECT_EQ(resolved.ok() ? resolved->string() : resolved.failure().text(), c.outcome) << c.comment;
  }
}

TEST(InstallFolder, WorkingFolders) {
  testing::MemoryFileSystem fs;
  fs.add_folder("/games/vx");
  testing::FaultyFileSystem recorded(fs);
  // The recording wrapper captures create_folder calls. The root is given with a trailing
  // separator, yet the recorded paths have none.
  ASSERT_TRUE(ensure_working_folders(recorded, "/games/vx/").ok());
  EXPECT_EQ(recorded.paths(vx::testing::FsCall::create_folder),
            (std::vector<std::filesystem::path>{"/games/vx/.vxupdate", "/games/vx/.vxupdate/manifests",
                                                "/games/vx/.vxupdate/parts", "/games/vx/.vxupdate/logs"}));
  // A second run, directly on the memory file system with every folder present, still succeeds.
  EXPECT_TRUE(ensure_working_folders(fs, "/games/vx").ok()) << "all there already";
  // tree() lists every folder with a trailing separator, and logs sorts before manifests here,
  // unlike the creation order above.
  EXPECT_EQ(fs.tree(),
            (std::vector<std::string>{"/games/", "/games/vx/", "/games/vx/.vxupdate/", "/games/vx/.vxupdate/logs/",
                                      "/games/vx/.vxupdate/manifests/", "/games/vx/.vxupdate/parts/"}));
}

TEST(InstallFolder, WorkingFoldersRefuseLinksAndReportTheFirstFailure) {
  const struct {
    std::function<void(testing::MemoryFileSystem&)> setup;
    std::function<void(testing::FaultyFileSystem&)> faults;
    std::string outcome;
    std::vector<std::string> made;  // the working folders that exist afterwards
    const char* comment;
  } cases[] = {
      {[](testing::MemoryFileSystem& fs) { fs.add_link("/vx/.vxupdate"); },
       [](testing::FaultyFileSystem&) {},
       "VX-FILE-003: \"/vx/.vxupdate\" is a junction or symbolic link; refusing to follow it.",
       {},
       "the working folder is a link"},
      {[](testing::MemoryFileSystem& fs) { fs.add_link("/vx/.vxupdate/parts"); },
       [](testing::FaultyFileSystem&) {},
       "VX-FILE-003: \"/vx/.vxupdate/parts\" is a junction or symbolic link; refusing to follow it.",
       {".vxupdate", ".vxupdate/manifests"},
       "a working sub-folder is a link"},
      {[](testing::MemoryFileSystem& fs) { fs.add_file("/vx/.vxupdate", "x"); },
       [](testing::FaultyFileSystem&) {},
       "VX-DISK-006: \"/vx/.vxupdate\" is not a folder: Cannot create a file when that file already exists. "
       "(0x000000B7)",
       {},
       "a file in its place"},
      {[](testing::MemoryFileSystem&) {},
       [](testing::FaultyFileSystem& f) { f.fail_path(vx::testing::FsCall::create_folder, "/parts", 5); },
       "VX-FILE-003: Cannot create the folder \"/vx/.vxupdate/parts\": Access is denied. (0x00000005)",
       {".vxupdate", ".vxupdate/manifests"},
       "the first failure ends it: no logs folder after a failed parts folder"},
      {[](testing::MemoryFileSystem&) {},
       [](testing::FaultyFileSystem& f) { f.fail_path(vx::testing::FsCall::create_folder, "/.vxupdate", 112); },
       "VX-DISK-002: Cannot create the folder \"/vx/.vxupdate\": There is not enough space on the disk. "
       "(0x00000070)",
       {},
       "a full disk"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new file system holding only /vx, then applies its own setup and
    // faults.
    testing::MemoryFileSystem fs;
    fs.add_folder("/vx");
    c.setup(fs);
    testing::FaultyFileSystem faulty(fs);
    c.faults(faulty);
    const auto ensured = ensure_working_folders(faulty, "/vx");
    EXPECT_EQ(ensured.ok() ? "" : ensured.failure().text(), c.outcome) << c.comment;
    std::vector<std::string> made;
    for (const char* folder : {".vxupdate", ".vxupdate/manifests", ".vxupdate/parts", ".vxupdate/logs"}) {
      // The check reads the unwrapped file system, so injected faults cannot hide what was made. A
      // link or file in a folder's place does not count.
      const auto info = fs.stat(std::filesystem::path("/vx") / folder);
      if (info && info->exists && info->is_directory) made.emplace_back(folder);
    }
    EXPECT_EQ(made, c.made) << c.comment;
  }
}

TEST_F(InstallFolderTest, InstallTargetForChoice) {
  // A second volume, so a drive root other than the system root can be chosen.
  VolumeFacts usb = local_volume("/mnt/usb", 2);
  volumes_.set_volume("/mnt/usb", usb);
  fs_.add_folder("/mnt/usb");
  fs_.add_folder("/data/Play");
  fs_.add_file("/data/Busy/notes.txt", "x");
  fs_.add_file("/data/Ironvale/ironvale.exe", "MZ");
  fs_.add_file("/data/Installed/.vxupdate/installed.json", "{}");
  fs_.add_file("/data/Halfway/.vxupdate/journal.bin", "");
  fs_.add_folder("/data/MyVexaworks");
  fs_.add_file("/data/MyVexaworks/x", "");
  fs_.add_link("/data/Linked");
  const struct {
    const char* folder;
    const char* target;
    const char* comment;
  } cases[] = {
      {"/", "/Vexaworks", "the root of the system's volume"},
      {"/mnt/usb", "/mnt/usb/Vexaworks", "the root of a drive"},
      {"/mnt/usb/", "/mnt/usb/Vexaworks", "spelled with a trailing separator"},
      {"/data/Play", "/data/Play", "an empty folder"},
      {"/data/Play/", "/data/Play", "in its plain form"},
      {"/data/Busy", "/data/Busy/Vexaworks", "a folder holding other files"},
      {"/data/Ironvale", "/data/Ironvale", "the game itself is there"},
      {"/data/Installed", "/data/Installed", "an install"},
      {"/data/Halfway", "/data/Halfway", "an install in progress"},
      {"/data/vexaWORKS", "/data/vexaWORKS", "named Vexaworks, in any letter case, even before it exists"},
      {"/data/MyVexaworks", "/data/MyVexaworks/Vexaworks", "only the whole name counts"},
      {"/data/New", "/data/New/Vexaworks", "a folder that does not exist yet is not empty"},
      {"/data/Linked", "/data/Linked/Vexaworks", "a link is not an empty folder"},
  };
  // The choice itself is kept when it is an existing empty folder, already holds the game, an
  // install or one in progress, or is named Vexaworks in any case. In every other case, drive
  // roots included, Vexaworks is appended.
  for (const auto& c : cases) EXPECT_EQ(install_target_for_choice(services_, c.folder), c.target) << c.comment;
}

TEST_F(InstallFolderTest, SpaceForChoice) {
  VolumeFacts games = local_volume("/mnt/games", 2);
  // 10,000,000,000 free, so needing 12,000,000,000 leaves 2,000,000,000 short, shown as "2.00 GB".
  games.free_bytes = 10'000'000'000;
  volumes_.set_volume("/mnt/games", games);
  fs_.add_folder("/mnt/games/Play");
  fs_.add_file("/mnt/games/Installed/.vxupdate/installed.json", "{}");
  VolumeFacts nameless = local_volume("", 3);
  // 100 bytes free: 1,500,000,100 required leaves 1,500,000,000 short, that is "1.50 GB". With an
  // empty mount point, the drive is named "the install drive".
  nameless.free_bytes = 100;
  volumes_.set_volume("/nameless", nameless);
  fs_.add_folder("/nameless");
  volumes_.set_volume("/gone", local_volume("/gone", 4));
  // Asking this volume for its facts fails, which the last case expects to produce no error.
  volumes_.fail_facts("/gone", 1167);
  fs_.add_folder("/gone");
  const struct {
    const char* folder;
    std::uint64_t required;
    std::string message;
    const char* comment;
  } cases[] = {
      {"/mnt/games/Play", 12'000'000'000, "Not enough disk space. 2.00 GB more is needed on drive /mnt/games.",
       "2 GB short"},
      {"/mnt/games/Play/Vexaworks/deeper", 12'000'000'000,
       "Not enough disk space. 2.00 GB more is needed on drive /mnt/games.", "measured at the nearest folder"},
      {"/mnt/games/Play", 10'000'000'000, "", "exactly enough"},
      {"/mnt/games/Installed", 12'000'000'000, "", "an install is updated in place: no fresh install's space"},
      {"/nameless/x", 1'500'000'100, "Not enough disk space. 1.50 GB more is needed on drive the install drive.",
       "no mount point known"},
      {"/gone/x", 1ULL << 40U, "", "a volume that cannot be asked gives no error"},
  };
  for (const auto& c : cases) {
    const std::optional<EngineError> error = check_space_for_choice(services_, c.folder, c.required);
    // Every refusal here carries VX-DISK-001, so the expected string adds that code only when a
    // message is given.
    EXPECT_EQ(error ? error->code + " " + error->message : "", c.message.empty() ? "" : "VX-DISK-001 " + c.message)
        << c.comment;
  }
}

}  // namespace
}  // namespace vx::core::store
