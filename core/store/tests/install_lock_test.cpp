/*
 * Tests acquire_install_lock, in memory and on disk. The in-memory tests check where the lock file
 * lives, how it is opened, and how long acquisition retries while another opener holds it. The
 * on-disk tests check that links are refused, that two openers exclude each other, and that a
 * killed holder process lets go. Each case builds its own file system, FakeClock and
 * VerifiedFolders. A test takes the lock, then tries again while it is held, then drops it and
 * takes it once more.
 */
#include "core/store/install_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "base/error_codes.h"
#include "platform/system.h"
#include "testing/fake_clock.h"
#include "testing/memory_file_system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::FakeClock;
using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;
using vx::testing::TempDir;

const std::filesystem::path k_install = "/games/vx";
// The failure text acquire_install_lock gives when the lock stays held for the whole wait. The
// holder program prints the same text, so the last test compares its stderr with it.
const std::string k_already_running = "VX-APP-001: Vexaworks is already running.";

template <class T>
std::string outcome(const format::Result<T>& result) {
  // Turns a result into "ok" or its failure text, so EXPECT_EQ can compare against an expected
  // message and show the real failure when they differ.
  return result.ok() ? "ok" : result.failure().text();
}

// The refusal names the link itself, which is either the .vxupdate folder or the lock file, not
// the install folder.
std::string refused(const std::filesystem::path& link) {
  return "VX-FILE-003: \"" + link.native() + "\" is a junction or symbolic link; refusing to follow it.";
}

TEST(InstallLock, IsTheWorkingFoldersLockFileOpenedAlone) {
  MemoryFileSystem fs;
  fs.add_folder(k_install);
  FakeClock clock;
  VerifiedFolders folders;
  EXPECT_EQ(install_lock_path(k_install).native(), "/games/vx/.vxupdate/lock");
  auto lock = acquire_install_lock(fs, folders, k_install, clock, k_install_lock_wait_ms);
  ASSERT_TRUE(lock.ok()) << outcome(lock);
  // Taking the lock opens nothing but the lock file: making .vxupdate does not show up as an open.
  ASSERT_EQ(fs.opens().size(), 1U);
  const OpenOptions options = fs.opens()[0].options;
  EXPECT_EQ(options.disposition, Disposition::open_always);
  EXPECT_TRUE(options.write);
  EXPECT_TRUE(options.exclusive);
  EXPECT_TRUE(fs.exists("/games/vx/.vxupdate/lock"));

  // From here on, sleeps return at once and are only recorded, so the 10 s wait below costs no
  // real time.
  clock.pass_sleeps_at_once();
  EXPECT_EQ(outcome(acquire_install_lock(fs, folders, k_install, clock, k_install_lock_wait_ms)), k_already_running);
  // 10000 ms at steps of 250 ms gives 40 sleeps between attempts at 0, 250, … 10000 ms, which is
  // 41 attempts.
  EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>(40, 250)) << "41 attempts in 10 s";
  // Dropping the held lock closes its handle; this releases the lock without removing the file.
  lock->reset();
  EXPECT_TRUE(acquire_install_lock(fs, folders, k_install, clock, k_install_lock_wait_ms).ok())
      << "free again once its holder closed it";
  EXPECT_TRUE(fs.exists("/games/vx/.vxupdate/lock")) << "the file is never deleted";
}

// Another opener holds the file for the first `busy` attempts.
TEST(InstallLock, WaitsInStepsUntilTheHolderLetsGoOrTheTimeIsUp) {
  // One row per scenario: how long to wait, how many opens fail and with which error, when the
  // clock ends the wait, and the expected outcome and number of opens.
  const struct {
    std::int64_t wait_ms;
    std::size_t busy;
    std::uint32_t code;
    std::size_t give_up_after;  // the clock says to give up at this sleep (0: never)
    std::string expected;
    std::size_t attempts;
    const char* comment;
  } cases[] = {
      {10000, 1000, k_error_sharing_violation, 0, k_already_running, 41, "held for longer than 10 s"},
      {10000, 40, k_error_sharing_violation, 0, "ok", 41, "let go just in time: the 41st attempt"},
      {10000, 3, k_error_sharing_violation, 0, "ok", 4, "a launcher that was just closing"},
      {10000, 3, k_error_lock_violation, 0, "ok", 4, "a lock violation counts as held too"},
      {0, 1, k_error_sharing_violation, 0, k_already_running, 1, "no wait at all"},
      {10000, 1000, k_error_sharing_violation, 2, k_already_running, 2, "the clock says to give up"},
      {10000, 1, k_error_access_denied, 0,
       "VX-FILE-003: Cannot open \"/games/vx/.vxupdate/lock\": Access is denied. (0x00000005)", 1,
       "other failures end the wait at once"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem memory;
    memory.add_folder(k_install);
    FaultyFileSystem fs(memory);
    // The first `busy` opens fail with `code`, and later opens succeed.
    fs.fail_calls(FsCall::open, 1, c.busy, c.code);
    FakeClock clock;
    // A give-up point of 0 becomes the largest size_t, so the clock never cuts the wait short in
    // that row.
    clock.pass_sleeps_at_once(c.give_up_after == 0 ? std::numeric_limits<std::size_t>::max() : c.give_up_after);
    VerifiedFolders folders;
    EXPECT_EQ(outcome(acquire_install_lock(fs, folders, k_install, clock, c.wait_ms)), c.expected) << c.comment;
    // Counting opens shows how many attempts were made. For example, busy 3 gives three failures
    // and then a fourth open that succeeds.
    EXPECT_EQ(fs.calls(FsCall::open), c.attempts) << c.comment;
  }
}

TEST(InstallLock, ALinkInPlaceOrOnTheWayIsRefused) {
  // A link is tried once in the middle of the path, at the .vxupdate folder, and once at the lock
  // file's own place.
  for (const std::filesystem::path& link : {k_install / ".vxupdate", install_lock_path(k_install)}) {
    MemoryFileSystem fs;
    fs.add_folder(k_install);
    fs.add_link(link);
    FakeClock clock;
    VerifiedFolders folders;
    EXPECT_EQ(outcome(acquire_install_lock(fs, folders, k_install, clock, 0)), refused(link));
    // The link is refused before anything is opened.
    EXPECT_TRUE(fs.opens().empty()) << link;
  }
}

TEST(InstallLockOnDisk, ALinkedLockFileIsRefusedAndNothingIsMadeWhereItPoints) {
  TempDir dir;
  const std::filesystem::path install = dir / "vx";
  std::filesystem::create_directories(install / ".vxupdate");
  // The link points at a path that does not exist. Opening through it with open_always would
  // create that target.
  std::filesystem::create_symlink(dir / "elsewhere", install / ".vxupdate/lock");
  VerifiedFolders folders;
  EXPECT_EQ(outcome(acquire_install_lock(platform::local_file_system(), folders, install, platform::system_clock(), 0)),
            refused(install / ".vxupdate/lock"));
  // Creating nothing where the link points shows the open never went through the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(InstallLockOnDisk, TwoOpenersInOneProcessExcludeEachOther) {
  TempDir dir;
  FakeClock clock;
  clock.pass_sleeps_at_once();
  VerifiedFolders folders;
  // Both openers live in the same process and use the same file system object, so the exclusion
  // cannot come from separate processes.
  auto first = acquire_install_lock(platform::local_file_system(), folders, dir.path(), clock, 1000);
  ASSERT_TRUE(first.ok()) << outcome(first);
  EXPECT_EQ(outcome(acquire_install_lock(platform::local_file_system(), folders, dir.path(), clock, 1000)),
            k_already_running);
  // A 1000 ms wait in 250 ms steps gives 4 sleeps and 5 failed attempts.
  EXPECT_EQ(clock.sleeps().size(), 4U);
  first->reset();
  // With a wait of 0 the lock is taken at the first attempt, which proves the reset released it.
  EXPECT_TRUE(acquire_install_lock(platform::local_file_system(), folders, dir.path(), clock, 0).ok());
}

// A launcher that is killed cannot close anything: the operating system must let go of its lock by itself.
TEST(InstallLockOnDisk, AKilledHolderLetsGoAtOnce) {
  TempDir dir;
  vx::testing::ProcessOptions options;
  // SIGKILL, sent once the holder prints "locked", gives it no chance to close its handle. The
  // holder would otherwise sleep for two minutes, so the 60 s timeout is never reached.
  options.signal = SIGKILL;
  options.signal_after_output = "locked";
  options.timeout = std::chrono::milliseconds(60000);
  const vx::testing::ProcessResult holder = vx::testing::run_process({VX_INSTALL_LOCK_HOLDER, dir.path()}, options);
  // Exactly "locked\n" shows the child took the lock before it was killed. On failure its stderr
  // is shown.
  ASSERT_EQ(holder.out, "locked\n") << holder.err;
  ASSERT_EQ(holder.term_signal, SIGKILL);
  // The lock file is still there, so the test below checks a lock left over from a dead process,
  // not an absent file.
  ASSERT_TRUE(std::filesystem::exists(install_lock_path(dir.path()))) << "the killed holder left its file";

  FakeClock clock;
  clock.pass_sleeps_at_once();
  VerifiedFolders folders;
  auto lock = acquire_install_lock(platform::local_file_system(), folders, dir.path(), clock, k_install_lock_wait_ms);
  EXPECT_TRUE(lock.ok()) << outcome(lock);
  // No sleep was recorded, so the leftover file was no hindrance at all.
  EXPECT_TRUE(clock.sleeps().empty()) << "taken at the first attempt";

  // And while a live holder keeps it, the same program cannot take it.
  const vx::testing::ProcessResult second = vx::testing::run_process({VX_INSTALL_LOCK_HOLDER, dir.path()});
  // The holder asks for a wait of 0, so it fails at once against this test's live lock. It exits
  // with 3 and prints the failure text followed by a newline.
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_EQ(second.err, k_already_running + "\n");
}

}  // namespace
}  // namespace vx::core::store
