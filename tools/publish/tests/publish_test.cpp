// Publishes test trees with the real vx-publish binary and checks the releases the way a launcher and
// independent tools (Debian's zstd and b3sum) see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include "format/content_key.h"
#include "format/pointer.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::publish {
namespace {

using vx::testing::ProcessResult;
using vx::testing::run_process;
using vx::testing::TempDir;

// The path of the built tool is given to the test at compile time.
const std::string k_tool = VX_PUBLISH_BINARY;

void write_bytes(const std::filesystem::path& path, std::size_t size, std::uint32_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 rng(seed);
  std::vector<char> data(size);
  // Half random, half repeating text: some blobs compress, some do not.
  for (std::size_t i = 0; i < size; ++i)
    data[i] = i % 2048 < 1024 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 26);
  // The file is written in full by the temporary stream's destructor at the end of this statement.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

// A game folder of a few hundred files: small and empty files in several folders, files of exactly 8 MiB and
// one byte more under "rez", a large file, a keep file and a version file.
void make_game(const std::filesystem::path& game) {
  std::mt19937 rng(42);
  for (int i = 0; i < 300; ++i) {
    // The three folders are used in turn: i = 0 goes to bin, 1 to data/ui, 2 to rez/sounds, and so
    // on. Sizes come from rng() % 200'000, so each file is below 200,000 bytes and may be empty.
    const std::string folder = i % 3 == 0 ? "bin" : (i % 3 == 1 ? "data/ui" : "rez/sounds");
    write_bytes(game / folder / ("file" + std::to_string(i) + ".dat"), rng() % 200'000, static_cast<std::uint32_t>(i));
  }
  for (int i = 0; i < 5; ++i) write_bytes(game / "empty" / ("e" + std::to_string(i)), 0, 0);
  // 8,388,608 is 8 MiB exactly and the next file is one byte more, so both sides of that size are
  // published.
  write_bytes(game / "rez/textures/exact.pak", 8'388'608, 1001);
  write_bytes(game / "rez/textures/over.pak", 8'388'609, 1002);
  write_bytes(game / "rez/video/intro.bik", 40'000'000, 1003);
  write_bytes(game / "bin/medium.dll", 3'000'000, 1004);
  write_bytes(game / "config/user.cfg", 500, 1005);
  std::ofstream(game / "version.txt") << "1";
}

// The real tool, with a signing key of key id 3 in a temporary folder.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // keygen prints "3:" then 64 hex digits then a newline, which is 2 + 64 + 1 = 67 bytes. The
    // first 66 are kept as the --trusted-key text for verify.
    const ProcessResult r = tool({"keygen", "--kid", "3", key_file_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.size(), 67U) << r.out;
    ASSERT_EQ(r.out.substr(0, 2), "3:");
    ASSERT_TRUE(format::parse_key_hex(r.out.substr(2, 64))) << r.out;
    trusted_key_ = r.out.substr(0, 66);
  }

  ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), k_tool);
    vx::testing::ProcessOptions options;
    // Five minutes covers compressing the 40 MB file; a hung tool fails the test instead of
    // stalling it.
    options.timeout = std::chrono::minutes(5);
    return run_process(args, options);
  }

  // Every blob is a regular file somewhere below c/, whatever its folder.
  std::vector<std::filesystem::path> blob_files(const std::filesystem::path& release) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(release / "c")) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  // work_ is declared first so that it is constructed before the paths below, which are built from
  // it.
  TempDir work_;
  std::filesystem::path key_file_ = work_ / "publisher.key";
  std::filesystem::path game_ = work_ / "game";
  std::filesystem::path release_ = work_ / "release";
  std::string trusted_key_;
};

class PublishTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // If keygen failed, no game folder is made and the test body is not run.
    if (HasFatalFailure()) return;
    make_game(game_);
  }

  ProcessResult publish(const std::string& version, const std::filesystem::path& release) {
    // Level 3 keeps the large game quick to compress. --keep and --version-file name the keep and
    // version files that make_game writes.
    return tool({"publish", "--key", key_file_.string(), "--kid", "3", "--version", version, "--level", "3", "--keep",
                 "config/user.cfg", "--version-file", "version.txt", game_.string(), release.string()});
  }
};

// A game of three small files in three folders, for the rules that need no volume of data.
class SmallPublishTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    write_bytes(game_ / "bin/game.exe", 3000, 1);
    write_bytes(game_ / "data/ui/menu.dat", 500, 2);
    write_bytes(game_ / "rez/sounds/a.ogg", 70'000, 3);
  }

  ProcessResult publish(const std::string& version, const std::filesystem::path& release,
                        std::vector<std::string> more = {}, const std::filesystem::path& key = {}) {
    // An empty `key` means the fixture's own key. Extra options in `more` go before the two
    // folders, which stay last.
    std::vector<std::string> args = {"publish",   "--key",   (key.empty() ? key_file_ : key).string(),
                                     "--kid",     "3",       "--version",
                                     version,     "--level", "1",
                                     "--threads", "1"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(game_.string());
    args.push_back(release.string());
    return tool(args);
  }
};

TEST_F(PublishTest, ReleaseVerifiesAndItsBlobsCheckOutWithIndependentTools) {
  const ProcessResult published = publish("1", release_);
  ASSERT_EQ(published.exit_code, 0) << published.err;
  // The release is checked first by the tool's own verify, with the public key from keygen.
  const ProcessResult verified = tool({"verify", "--trusted-key", trusted_key_, release_.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE(verified.out.find("valid"), std::string::npos);

  // When zstd or b3sum is missing, the test stops here as skipped, after verify has already run.
  if (!std::filesystem::exists("/usr/bin/zstd") || !std::filesystem::exists("/usr/bin/b3sum")) {
    GTEST_SKIP() << "zstd or b3sum is not installed";
  }
  const auto blobs = blob_files(release_);
  ASSERT_GT(blobs.size(), 10U);
  for (const auto& blob : blobs) {
    const std::string name = blob.stem().string();
    // Each blob is decoded by zstd and hashed by b3sum. The hash must equal the file name, and the
    // folder must be the name's first two hex digits.
    const ProcessResult hashed =
        run_process({"/bin/sh", "-c", "/usr/bin/zstd -dc -- '" + blob.string() + "' | /usr/bin/b3sum --no-names"});
    ASSERT_EQ(hashed.exit_code, 0) << blob << hashed.err;
    EXPECT_EQ(hashed.out, name + "\n") << blob;
    EXPECT_EQ(blob.parent_path().filename().string(), name.substr(0, 2));
  }
}

TEST_F(PublishTest, SecondVersionReusesUnchangedBlobs) {
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  const std::size_t first_blobs = blob_files(release_).size();
  // Change a few files: one small file, a byte in the middle of the large file, and add one.
  write_bytes(game_ / "bin/file0.dat", 1234, 7);
  {
    std::fstream big(game_ / "rez/video/intro.bik", std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte in the middle of the 40,000,000-byte file, so only chunks around offset
    // 20,000,000 should change.
    big.seekp(20'000'000);
    big.put('!');
  }
  write_bytes(game_ / "data/new.dat", 70'000, 8);
  std::ofstream(game_ / "version.txt") << "2";
  const ProcessResult second = publish("2", release_);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const std::size_t added = blob_files(release_).size() - first_blobs;
  EXPECT_GT(added, 0U);
  // The new blobs come from the rewritten small file, the new file, version.txt and the chunks
  // around the changed byte; everything else is reused.
  EXPECT_LE(added, 8U) << "only the blobs around the changes are new";
  EXPECT_NE(second.out.find("seq 2 version 2"), std::string::npos) << second.out;
  EXPECT_EQ(tool({"verify", "--trusted-key", trusted_key_, release_.string()}).exit_code, 0);
  const ProcessResult shown = tool({"inspect", (release_ / "ch/live.json").string()});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("version: 2"), std::string::npos) << shown.out;
}

TEST_F(PublishTest, SameInputsGiveTheSameObjects) {
  const std::filesystem::path other = work_ / "other";
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  // Two separate roots get identical input. Equal manifest names and blob counts show that
  // publishing does not depend on the root or on when it runs.
  ASSERT_EQ(publish("1", other).exit_code, 0);
  const auto manifests = [](const std::filesystem::path& root) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root / "m")) names.push_back(e.path().filename());
    return names;
  };
  EXPECT_EQ(manifests(release_), manifests(other));
  EXPECT_EQ(blob_files(release_).size(), blob_files(other).size());
  // Publishing again into the same root reuses everything and names the same manifest.
  const ProcessResult again = publish("1", release_);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The third publish finds every blob in place, writes none, and its manifest has the same name,
  // so m/ still holds one file.
  EXPECT_NE(again.out.find("(0 new)"), std::string::npos) << again.out;
  EXPECT_EQ(manifests(release_).size(), 1U);
}

TEST_F(PublishTest, VerifyFindsADamagedBlobAndAForeignKey) {
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  const auto blobs = blob_files(release_);
  {
    std::fstream f(blobs.front(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    // One byte at offset 10 of a blob is overwritten, so its decoded bytes no longer hash to its
    // name.
    f.put('\x55');
  }
  const ProcessResult damaged = tool({"verify", "--trusted-key", trusted_key_, release_.string()});
  EXPECT_EQ(damaged.exit_code, 2);
  EXPECT_NE(damaged.err.find(blobs.front().filename().string()), std::string::npos) << damaged.err;

  // 64 'a' digits under the same key id 3 is a key that did not sign the pointer, so the signature
  // check fails rather than the key lookup.
  const ProcessResult foreign = tool({"verify", "--trusted-key", "3:" + std::string(64, 'a'), release_.string()});
  EXPECT_EQ(foreign.exit_code, 2);
  EXPECT_NE(foreign.err.find("VX-UPD-001: Pointer: the signature is not valid."), std::string::npos) << foreign.err;
}

TEST_F(PublishTest, KeyFilesArePrivateAndNeverOverwritten) {
  struct stat st {};
  ASSERT_EQ(stat(key_file_.c_str(), &st), 0);
  // keygen leaves the key readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const ProcessResult again = tool({"keygen", key_file_.string()});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.err.find("exists already"), std::string::npos);
  // A key file that others can read is refused before anything is published; the error suggests
  // chmod 600 and no ch/ folder appears.
  chmod(key_file_.c_str(), 0644);
  const ProcessResult loose = publish("1", release_);
  EXPECT_EQ(loose.exit_code, 2);
  EXPECT_NE(loose.err.find("chmod 600"), std::string::npos) << loose.err;
  EXPECT_FALSE(std::filesystem::exists(release_ / "ch")) << "nothing published";
}

TEST_F(PublishTest, ReleaseRootMayNotLieInsideTheGameFolder) {
  // The last two paths reach the game folder through a symbolic link, and bin/../out/ reaches it
  // through "..". All must be recognised as inside.
  std::filesystem::create_directory_symlink(game_, work_ / "game-link");
  for (const std::filesystem::path& inside :
       {game_, game_ / "release", game_ / "bin/../out/", work_ / "game-link/out", work_ / "game-link"}) {
    const ProcessResult r = publish("1", inside);
    EXPECT_EQ(r.exit_code, 2) << inside;
    EXPECT_NE(r.err.find("must not be the game folder or lie inside it"), std::string::npos) << r.err;
  }
  // The refusal comes before any folder is made inside the game folder.
  EXPECT_FALSE(std::filesystem::exists(game_ / "release"));
  EXPECT_FALSE(std::filesystem::exists(game_ / "ch"));
}

TEST_F(PublishTest, ADamagedBlobIsWrittenAgainWhenRepublishing) {
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  const std::filesystem::path victim = blob_files(release_).front();
  // Cutting 5 bytes off a blob makes it unreadable. Republishing does not reuse it but writes it
  // again, which shows up as exactly one new blob.
  std::filesystem::resize_file(victim, std::filesystem::file_size(victim) - 5);
  const ProcessResult again = publish("2", release_);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("(1 new)"), std::string::npos) << again.out;
  EXPECT_EQ(tool({"verify", "--trusted-key", trusted_key_, release_.string()}).exit_code, 0);
}

TEST_F(PublishTest, RefusesWhatWouldBreakLaunchersOrLeakTheKey) {
  ASSERT_EQ(publish("1", release_).exit_code, 0);

  // A pointer that cannot be read: its sequence number is unknown, so only an explicit --seq goes on.
  std::ofstream(release_ / "ch/live.json", std::ios::app) << "junk";
  ProcessResult r = publish("2", release_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("cannot be read; repair it or name the next sequence number with --seq"), std::string::npos)
      << r.err;
  r = tool({"publish", "--key", key_file_.string(), "--kid", "3", "--version", "2", "--level", "3", "--seq", "9",
            game_.string(), release_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("seq 9 version 2"), std::string::npos) << r.out;

  // Another publish holding the release folder.
  {
    // The test takes an exclusive, non-blocking flock on the lock file the earlier publish left
    // behind. While it is held, the tool reports another publish; closing the descriptor releases
    // the lock.
    const int fd = open((release_ / ".publish.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    r = publish("3", release_);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("Another publish into"), std::string::npos) << r.err;
    close(fd);
  }

  // Names the launcher keeps for itself, in any letter case, are refused by the scan before anything is stored;
  // and a key file inside the game folder.
  const std::string reserved[] = {".vxupdate/installed.json",
                                  "bin/game.exe.vxpart",
                                  ".VXUPDATE/installed.json",
                                  ".vxupdate",
                                  "data/x.VXPART",
                                  "a.VxBad"};
  // Each reserved name is tried alone in a fresh root. The publish must fail in the scan, and the
  // name is removed before the next one.
  for (const std::string& relative : reserved) {
    const std::filesystem::path path = game_ / relative;
    write_bytes(path, 10, 1);
    r = publish("4", work_ / "fresh");
    EXPECT_EQ(r.exit_code, 2) << relative;
    EXPECT_NE(r.err.find("\"" + relative + "\" is a name the launcher keeps for its own files"), std::string::npos)
        << r.err;
    std::filesystem::remove(path);
    std::error_code not_empty;
    // Removing a folder that is not empty fails quietly through the error_code. For ".vxupdate",
    // the parent is the game folder itself, which always keeps its other files.
    std::filesystem::remove(path.parent_path(), not_empty);  // the reserved folder, once it is empty
  }
  std::filesystem::copy_file(key_file_, game_ / "bin/publisher.key");
  // The key is a copy inside the game folder, so publishing would ship it. The publish is refused,
  // and the fresh root gets no ch/ folder.
  r = tool({"publish", "--key", (game_ / "bin/publisher.key").string(), "--kid", "3", "--version", "4", "--level", "3",
            game_.string(), (work_ / "fresh").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("The signing key lies inside the game folder"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(work_ / "fresh/ch"));
}

TEST_F(SmallPublishTest, TheSigningKeyIsRecognisedByItsIdentity) {
  // A hard link to the key file in the game folder is the key under another name.
  std::filesystem::create_hard_link(key_file_, game_ / "data/notes.txt");
  ProcessResult r = publish("1", release_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("\"data/notes.txt\" is the signing key"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(release_ / "ch"));
  std::filesystem::remove(game_ / "data/notes.txt");

  // A key inside the release folder would be served with it, whether named directly or through a link.
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  std::filesystem::create_directory(release_ / "keys");
  ASSERT_EQ(tool({"keygen", (release_ / "keys/publisher.key").string()}).exit_code, 0);
  // The second path reaches the key in the release folder through a link, so the check must
  // resolve links, not compare path text.
  std::filesystem::create_directory_symlink(release_ / "keys", work_ / "keys-link");
  for (const std::filesystem::path& key : {release_ / "keys/publisher.key", work_ / "keys-link/publisher.key"}) {
    r = publish("2", release_, {}, key);
    EXPECT_EQ(r.exit_code, 2) << key;
    EXPECT_NE(r.err.find("The signing key lies inside the release folder"), std::string::npos) << r.err;
  }
  // After both refusals, the published pointer still names version 1.
  r = tool({"inspect", (release_ / "ch/live.json").string()});
  EXPECT_NE(r.out.find("version: 1"), std::string::npos) << r.out;
}

TEST_F(SmallPublishTest, SequenceNumbersOnlyGrowAndNeverWrap) {
  // Starting at seq 5 leaves room below it, so both equal and lower numbers can be tried.
  ASSERT_EQ(publish("1", release_, {"--seq", "5"}).exit_code, 0);
  const std::pair<std::string, std::string> refused[] = {
      {"5", "Sequence number 5 equals the published one. Launchers accept an equal number, so they could not tell"},
      {"4",
       "Sequence number 4 is below the published one (5): launchers that accepted the published pointer "
       "refuse a lower number."},
      {"0", "Sequence number 0 is below the published one (5)"},
      {"18446744073709551615",
       "Sequence number 18446744073709551615 is the largest there is: no later pointer "
       "could follow it."},
  };
  for (const auto& [seq, message] : refused) {
    const ProcessResult r = publish("2", release_, {"--seq", seq});
    EXPECT_EQ(r.exit_code, 2) << seq;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  ProcessResult shown = tool({"inspect", (release_ / "ch/live.json").string()});
  // None of the refused attempts changed the published pointer.
  EXPECT_NE(shown.out.find("seq: 5\nversion: 1\n"), std::string::npos) << shown.out;

  // The number before the largest may be published, but nothing can follow it.
  ProcessResult r = publish("2", release_, {"--seq", "18446744073709551614"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = publish("3", release_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("The published sequence number 18446744073709551614 leaves no number that a later pointer "
                       "could follow"),
            std::string::npos)
      << r.err;
  shown = tool({"inspect", (release_ / "ch/live.json").string()});
  EXPECT_NE(shown.out.find("seq: 18446744073709551614\nversion: 2\n"), std::string::npos) << shown.out;
}

TEST_F(SmallPublishTest, AFailedPublishLeavesNoNewReleaseFolder) {
  // The scan cannot publish a named pipe and fails. The release path's parent `new` did not exist,
  // so it was made by this publish, and all of it is removed again.
  ASSERT_EQ(mkfifo((game_ / "data/pipe").c_str(), 0600), 0);
  const ProcessResult r = publish("1", work_ / "new/release");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("pipe"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(work_ / "new"));
}

// A document above its size is its own error, as launchers report it, never a failing drive.
TEST_F(SmallPublishTest, VerifyReportsAnOversizedObjectAsThatObjectsError) {
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  const std::filesystem::path pointer = release_ / "ch/live.json";
  const std::filesystem::path manifest = std::filesystem::directory_iterator(release_ / "m")->path();
  const std::filesystem::path blob = blob_files(release_).front();
  const std::uintmax_t manifest_size = std::filesystem::file_size(manifest);
  const auto grow_to = [](const std::filesystem::path& path, std::uintmax_t size) {
    // resize_file grows a file with zero bytes. Each case restores the original size afterwards,
    // so later cases start from an intact release.
    std::filesystem::resize_file(path, size);
  };
  const struct {
    std::filesystem::path path;
    std::uintmax_t size;
    std::string message;
  } cases[] = {
      {pointer, 65'537, "vx-publish: VX-UPD-001: Pointer: it is too large.\n"},
      {manifest, manifest_size + 1,
       "vx-publish: VX-UPD-001: The manifest is " + std::to_string(manifest_size + 1) + " bytes, the pointer says " +
           std::to_string(manifest_size) + ".\n"},
      {manifest, format::k_max_manifest_object_bytes + 1,
       "vx-publish: VX-UPD-001: The manifest is over " + std::to_string(format::k_max_manifest_object_bytes) +
           " bytes, the pointer says " + std::to_string(manifest_size) + ".\n"},
      {blob, std::filesystem::file_size(blob) + 1,
       blob.filename().string() + ": holds more than the " + std::to_string(std::filesystem::file_size(blob)) +
           " bytes the manifest says\n"},
  };
  for (const auto& c : cases) {
    const std::uintmax_t size = std::filesystem::file_size(c.path);
    grow_to(c.path, c.size);
    const ProcessResult r = tool({"verify", "--trusted-key", trusted_key_, release_.string()});
    EXPECT_EQ(r.exit_code, 2) << c.path;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // An oversized object must be reported as an error of that object, never as a disk error.
    EXPECT_EQ(r.err.find("VX-DISK"), std::string::npos) << r.err;
    grow_to(c.path, size);
  }
  // After every case is restored, the release verifies again, which shows the restores were
  // complete.
  EXPECT_EQ(tool({"verify", "--trusted-key", trusted_key_, release_.string()}).exit_code, 0);
}

// Folders are listed one at a time and a folder that cannot be listed ends the publish: with few file handles a
// publish lists every file or publishes nothing.
TEST_F(SmallPublishTest, WithFewFileHandlesEveryFileOrNothingIsPublished) {
  write_bytes(game_ / "data/a/b/c/d/deep.dat", 100, 4);
  write_bytes(game_ / "rez/e/f/g/h/i/j/deeper.ogg", 100, 5);
  bool published = false;
  // The limit runs from 6 to 16 open files. Each count uses its own release folder, so a failure
  // at one count cannot leave anything behind for the next.
  for (int handles = 6; handles <= 16; ++handles) {
    const std::filesystem::path release = work_ / ("release-" + std::to_string(handles));
    const ProcessResult r =
        run_process({"/bin/sh", "-c", "ulimit -n " + std::to_string(handles) + " && exec \"$0\" \"$@\"", k_tool,
                     "publish", "--key", key_file_.string(), "--kid", "3", "--version", "1", "--level", "1",
                     "--threads", "1", game_.string(), release.string()});
    if (r.exit_code == 0) {
      published = true;
      const ProcessResult verified = tool({"verify", "--trusted-key", trusted_key_, release.string()});
      // 5 files: the three from SetUp and the two deep ones written above.
      EXPECT_NE(verified.out.find("version 1, seq 1, 5 files"), std::string::npos)
          << handles << " handles: " << verified.out << verified.err;
    } else if (r.exit_code == 2) {
      // A publish that failed must not leave the release folder it would have made.
      EXPECT_FALSE(std::filesystem::exists(release)) << handles << " handles: " << r.err;
    }  // else the process could not even start up with so few handles
  }
  // At least one limit must have been enough for a complete publish.
  EXPECT_TRUE(published);
}

TEST_F(SmallPublishTest, AnEmptyGameFolderIsPublishedOnlyWhenAskedFor) {
  std::filesystem::remove_all(game_);
  // The folder holds only empty folders, so there are no files to publish.
  std::filesystem::create_directories(game_ / "empty/folders");
  ProcessResult r = publish("1", release_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("holds no files; launchers would delete every installed file. Publish an empty release only "
                       "with --allow-empty."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(release_));

  r = publish("1", release_, {"--allow-empty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = tool({"verify", "--trusted-key", trusted_key_, release_.string()});
  EXPECT_NE(r.out.find("version 1, seq 1, 0 files"), std::string::npos) << r.out << r.err;
  EXPECT_NE(tool({"--help"}).out.find("[--allow-empty]"), std::string::npos);
  // --allow-empty belongs to publish only; verify treats it as an unknown option, a usage error
  // with exit code 1.
  r = tool({"verify", "--allow-empty", "--trusted-key", trusted_key_, release_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown option --allow-empty"), std::string::npos) << r.err;
}

TEST_F(SmallPublishTest, VerifyTakesEveryKeyTextTheLauncherTakes) {
  ASSERT_EQ(publish("1", release_).exit_code, 0);
  std::string upper = trusted_key_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  const struct {
    std::string key;
    int exit_code;
    std::string message;
  } cases[] = {
      {trusted_key_, 0, "valid"},
      {upper, 0, "valid"},
      {trusted_key_.substr(2), 2, "it is signed with an unknown key (kid 3)"},  // a key alone has key id 1
      {"3:" + trusted_key_.substr(3), 1, "--trusted-key must be <kid>:<64 hex digits>"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = tool({"verify", "--trusted-key", c.key, release_.string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.key;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
}

TEST_F(PublishTest, UsageErrors) {
  // Every case is refused while reading the command line, with exit code 1, before any folder is
  // read or written. --conns 17 is one of the refused values.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Usage:"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"publish", "--key", "k", game_.string(), release_.string()}, "publish needs --version"},
      {{"publish", "--key", "k", "--version", "1", "--conns", "17", "a", "b"}, "bad value for --conns: 17"},
      {{"verify", release_.string()}, "verify needs --trusted-key"},
      {{"verify", "--trusted-key", "1:zz", "x"}, "--trusted-key must be <kid>:<64 hex digits>"},
  };
  for (const auto& [args, message] : cases) {
    const ProcessResult r = tool(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vx::publish
