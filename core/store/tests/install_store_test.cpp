/*
 * Tests InstallStore against an in-memory file system through the Rig, using releases built by
 * make_release. Most tests follow the same order: open the store, begin a plan, write positions,
 * class-B files or blob part files, commit with checkpoint(), and finish. Dropping a store without
 * committing stands in for a crash. Reopening on the same memory then shows, through
 * open_report(), what was resumed. FaultyFileSystem wraps the memory to fail chosen calls and to
 * record which calls reach the disk. The cases cover resuming part files, reporting committed
 * blobs, disk and flush failures, a missing cached manifest, checks after an unclean stop, a lost
 * drive, hash mismatches, argument rules, progress, concurrent writers, reuse of what is on disk,
 * and one store per folder.
 */
#include "core/store/install_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/error_codes.h"
#include "core/store/checkpoint_queue.h"
#include "core/store/installed_store.h"
#include "core/store/tests/store_rig.h"
#include "testing/memory_file_system.h"

namespace vx::core::store::test {
namespace {

using vx::testing::make_release;
using vx::testing::Release;
using vx::testing::seeded_bytes;

// Files are cut into extents of 4096 bytes, so big.pak (3 * 4096 + 10 bytes) spans four extents,
// the last one 10 bytes long. cfg/user.cfg carries the keep flag and empty.txt has no bytes. The
// differing seeds give each file distinct content.
Release small_release() {
  return make_release({{"data/big.pak", seeded_bytes(3 * 4096 + 10, 1)},
                       {"bin/game.bin", seeded_bytes(5000, 3)},
                       {"cfg/user.cfg", "volume=3\n", format::k_file_flag_keep},
                       {"readme.txt", seeded_bytes(700, 4)},
                       {"empty.txt", ""}},
                      4096);
}

TEST(InstallStore, InstallsAReleaseAndLeavesOnlyItsRecord) {
  Rig rig;
  const Release release = small_release();
  auto store = InstallStore::open(rig.services(rig.memory), k_root, Rig::settings());
  ASSERT_TRUE(store.ok()) << store.failure().text();
  // install() drives the whole plan with an empty Script and returns its result.
  const auto done = install(*store.value(), release, format::PlanKind::install, Script{});
  ASSERT_TRUE(done.ok()) << done.failure().text();
  std::map<std::string, std::string> expected(release.contents.begin(), release.contents.end());
  // After the install, the game folder holds exactly the release's files with their contents.
  EXPECT_EQ(rig.game_files(), expected);
  // All that stays in .vxupdate is the install record, the lock, the cached manifest named by the
  // release's b3 in hex, and empty logs/ and parts/ folders. No journal.bin or part file is left
  // behind.
  EXPECT_EQ(rig.working_tree(),
            (std::vector<std::string>{"installed.json", "lock", "logs/", "manifests/",
                                      "manifests/" + format::to_hex(release.b3) + ".json.zst", "parts/"}));
}

}  // namespace
}  // namespace vx::core::store::test

namespace vx::core::store::test {
namespace {

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;

// Uses EXPECT rather than ASSERT so that it can return a value. When opening fails it returns
// null.
std::unique_ptr<InstallStore> open_store(Rig& rig, IFileSystem& fs, StoreSettings settings = Rig::settings()) {
  auto store = InstallStore::open(rig.services(fs), k_root, settings);
  EXPECT_TRUE(store.ok()) << store.failure().text();
  return store.ok() ? std::move(store).value() : nullptr;
}

// Compares by code alone, such as "VX-DISK-002", ignoring the message text.
std::string code_of(const format::Result<void>& result) { return result.ok() ? "ok" : result.failure().code; }

// Writes every position whose blob feeds `path`, and nothing else.
void write_file_positions(InstallStore& store, const Release& release, const std::string& path) {
  const plan::PlanIndex& index = store.plan_index();
  for (std::uint32_t item = 0; item < index.item_count(); ++item) {
    for (const plan::ItemTarget& target : index.item_targets(item)) {
      // An item may target several files, so only items with a target in `path` are written.
      if (release.manifest.files[target.file].path != path) continue;
      ASSERT_TRUE(store.write_position(item, release.blobs[index.item_blobs[item]]).ok());
      // Stops at the first matching target so that an item is written once, even if it targets
      // `path` more than once.
      break;
    }
  }
}

std::uint32_t file_index(const Release& release, const std::string& path) {
  for (std::uint32_t i = 0; i < release.manifest.files.size(); ++i) {
    if (release.manifest.files[i].path == path) return i;
  }
  // UINT32_MAX means the path is not in the manifest.
  return UINT32_MAX;
}

TEST(InstallStore, ABlobPartFileResumesBehindItsLastCheckpoint) {
  Rig rig;
  const Release release = small_release();
  const std::vector<std::uint8_t> body(2000, 0x41);
  std::uint32_t blob = 0;
  {
    auto store = open_store(rig, rig.memory);
    ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
    blob = store->plan_index().item_blobs[0];
    auto part = store->blob_part(blob);
    ASSERT_TRUE(part.ok());
    // The body is mirrored the way a transfer mirrors it: through the checkpoint queue's writer thread.
    CheckpointQueue queue;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The first 1500 bytes go to offset 0. wait_idle returns once the writer thread has applied
    // them, so the checkpoint that follows can count them.
    ASSERT_TRUE(queue.enqueue({part.value(), stop, false, 0, {body.begin(), body.begin() + 1500}}));
    queue.wait_idle(*part.value(), 0);
    ASSERT_TRUE(store->checkpoint().ok());
    // The other 500 bytes go to offset 1500 but are never committed, because the store is dropped
    // before another checkpoint.
    ASSERT_TRUE(queue.enqueue({part.value(), stop, false, 1500, {body.begin() + 1500, body.end()}}));
    queue.wait_idle(*part.value(), 0);  // after the last commit
    // The shared stop flag stayed down, so no write through the queue failed.
    EXPECT_FALSE(stop->load());
  }
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->open_report().plan_resumed);
  auto part = store->blob_part(blob);
  ASSERT_TRUE(part.ok());
  // Reopening on the same memory resumes the plan. The part file keeps the 1500 bytes the
  // checkpoint recorded and loses the 500 written after it.
  EXPECT_EQ(part.value()->state().committed, 1500U) << "the committed length survives a restart";
  EXPECT_EQ(part.value()->state().size, 1500U) << "bytes no record counted are cut off";
}

// The blobs that feed `path`, in item order.
std::vector<std::uint32_t> blobs_of(const InstallStore& store, const Release& release, const std::string& path) {
  std::vector<std::uint32_t> blobs;
  const plan::PlanIndex& index = store.plan_index();
  for (std::uint32_t item = 0; item < index.item_count(); ++item) {
    for (const plan::ItemTarget& target : index.item_targets(item)) {
      if (release.manifest.files[target.file].path == path) blobs.push_back(index.item_blobs[item]);
    }
  }
  return blobs;
}

// A new release replaces the plan while a blob's part file holds committed bytes the new release needs too: the
// new plan's records keep counting them, so a restart after the switch resumes the part file instead of cutting it.
TEST(InstallStore, ABlobPartFileSurvivesANewPlanThatNeedsTheSameBlob) {
  Rig rig;
  const Release first = small_release();
  // The second release keeps big.pak and readme.txt byte for byte (same sizes and seeds) but
  // changes bin/game.bin and drops the other two files. Its last argument is 2, which is
  // presumably the version number.
  const Release second = make_release({{"data/big.pak", seeded_bytes(3 * 4096 + 10, 1)},
                                       {"bin/game.bin", seeded_bytes(5000, 33)},
                                       {"readme.txt", seeded_bytes(700, 4)}},
                                      4096, 2);
  const std::vector<std::uint8_t> body(1500, 0x41);
  std::uint32_t blob = 0;
  {
    auto store = open_store(rig, rig.memory);
    ASSERT_TRUE(store->begin_plan(request_for(first, format::PlanKind::install)).ok());
    // The first blob of big.pak, which the second release also needs.
    blob = blobs_of(*store, first, "data/big.pak").front();
    auto part = store->blob_part(blob);
    ASSERT_TRUE(part.ok());
    CheckpointQueue queue;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(queue.enqueue({part.value(), stop, false, 0, body}));
    queue.wait_idle(*part.value(), 0);
    ASSERT_TRUE(store->checkpoint().ok());
    // The handle to the first plan's part file is dropped before the plan is replaced.
    part.value().reset();
    ASSERT_TRUE(store->begin_plan(request_for(second, format::PlanKind::install)).ok());
    // Another blob's part file is opened in the new plan (nothing in it yet), and a commit follows.
    const std::uint32_t other = blobs_of(*store, second, "bin/game.bin").front();
    ASSERT_TRUE(store->blob_part(other).ok());
    // This commit is made under the second plan. Unless its records still count the 1500 bytes, a
    // restart would cut the part file.
    ASSERT_TRUE(store->checkpoint().ok());
  }
  std::uint32_t same = UINT32_MAX;
  for (std::uint32_t i = 0; i < second.manifest.blobs.size(); ++i) {
    // A blob's index can differ between the two manifests, so the shared blob is found by its key.
    if (second.manifest.blobs[i].key == first.manifest.blobs[blob].key) same = i;
  }
  ASSERT_NE(same, UINT32_MAX);
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->open_report().plan_resumed);
  // The plan resumed after the restart is the second release's.
  EXPECT_EQ(store->manifest()->version, second.manifest.version);
  auto part = store->blob_part(same);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.value()->state().committed, 1500U);
  EXPECT_EQ(part.value()->state().size, 1500U);
}

std::set<std::uint32_t> taken(InstallStore& store) {
  // take_committed_blobs hands each blob over once. Putting the result in a set makes the
  // comparisons ignore order.
  const std::vector<std::uint32_t> blobs = store.take_committed_blobs();
  return {blobs.begin(), blobs.end()};
}

TEST(InstallStore, ReportsEachBlobOnceADurableRecordCountsItWhole) {
  Rig rig;
  const Release release = small_release();
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  EXPECT_EQ(taken(*store), std::set<std::uint32_t>{});

  write_file_positions(*store, release, "readme.txt");
  // Written positions are not reported until a checkpoint makes a record that counts them.
  EXPECT_EQ(taken(*store), std::set<std::uint32_t>{}) << "written, but no record counts it yet";
  ASSERT_TRUE(store->checkpoint().ok());
  const std::vector<std::uint32_t> readme = blobs_of(*store, release, "readme.txt");
  EXPECT_EQ(taken(*store), std::set<std::uint32_t>(readme.begin(), readme.end()));
  ASSERT_TRUE(store->checkpoint().ok());
  EXPECT_EQ(taken(*store), std::set<std::uint32_t>{}) << "each blob once";

  // A part file that holds a blob's whole body counts it; one that holds a part of a body does not.
  const std::vector<std::uint32_t> big = blobs_of(*store, release, "data/big.pak");
  ASSERT_GE(big.size(), 2U);
  // Two of big.pak's blobs are written directly into their part files. big[0] gets its full stored
  // length and big[1] one byte less.
  for (const std::uint32_t blob : {big[0], big[1]}) {
    auto part = store->blob_part(blob);
    ASSERT_TRUE(part.ok());
    const std::uint64_t stored = release.manifest.blobs[blob].stored;
    const std::vector<std::uint8_t> body(blob == big[0] ? stored : stored - 1, 0x5A);
    ASSERT_TRUE(part.value()->write(0, body).ok());
  }
  ASSERT_TRUE(store->checkpoint().ok());
  // Only the part file holding a blob's full stored length is reported after the commit.
  EXPECT_EQ(taken(*store), std::set<std::uint32_t>{big[0]});
}

TEST(InstallStore, AFullDiskDuringACommitResumesOnceTheStoreIsOpenedAgain) {
  Rig rig;
  const Release release = small_release();
  FaultyFileSystem faulty(rig.memory);
  auto store = open_store(rig, faulty);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  // Every write to journal.bin now fails as a full disk, which checkpoint() reports as
  // VX-DISK-002.
  faulty.fail_path(FsCall::file_write, "journal.bin", k_error_disk_full);
  EXPECT_EQ(code_of(store->checkpoint()), "VX-DISK-002");
  faulty.clear_rules();  // space was freed
  // Even with the fault gone, this store keeps failing: it stays in the failed state for its
  // lifetime.
  EXPECT_EQ(code_of(store->checkpoint()), "VX-DISK-002") << "this store's writer may have lost its record";
  store.reset();
  // Opening a new store on the same disk resumes the plan and commits normally.
  store = open_store(rig, faulty);
  ASSERT_TRUE(store->open_report().plan_resumed);
  EXPECT_EQ(code_of(store->checkpoint()), "ok") << "a new writer starts without the old failure";
  EXPECT_EQ(code_of(install(*store, release, format::PlanKind::install, Script{})), "ok");
}

// Waits up to 5 s for a volume flush beyond the first `before` ones (the store's own thread makes it).
bool volume_flushed_since(const FaultyFileSystem& faulty, std::size_t before) {
  // Polls every millisecond, up to 5000 times (about 5 s), while the number of volume flushes has
  // not yet passed `before`.
  for (int waited = 0; faulty.calls(FsCall::sync_volume) == before && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return faulty.calls(FsCall::sync_volume) > before;
}

TEST(InstallStore, AFailedFlushAheadOfTheCommitsKeepsEveryLaterRecordFromCountingItsBytes) {
  Rig rig;
  const Release release = small_release();
  FaultyFileSystem faulty(rig.memory);
  StoreSettings settings = Rig::settings();
  // With a threshold of 1 byte, any write triggers a flush ahead on the store's own thread.
  settings.flush_ahead_bytes = 1;  // a flush after every write
  auto store = open_store(rig, faulty, settings);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  ASSERT_TRUE(store->checkpoint().ok());

  const std::size_t before = faulty.calls(FsCall::sync_volume);
  // Flushing the volume now fails with an I/O error for the path pattern "vx".
  faulty.fail_path(FsCall::sync_volume, "vx", k_error_io_device);
  ASSERT_TRUE(store->write_position(0, release.blobs[store->plan_index().item_blobs[0]]).ok());
  // The failing flush has happened by now, so the rules can be cleared while its failure stays
  // recorded.
  ASSERT_TRUE(volume_flushed_since(faulty, before)) << "the write was not flushed ahead";
  faulty.clear_rules();  // the commit's own flushes succeed from here on

  // The failure reaches the commit once the flushing thread has kept it; a commit before that is still sound.
  std::string code = "ok";
  // Commits may still succeed until the flushing thread has recorded its failure, so checkpoints
  // are retried up to 5000 times, 1 ms apart, until one fails.
  for (int waited = 0; code == "ok" && waited < 5000; ++waited) {
    code = code_of(store->checkpoint());
    if (code == "ok") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(code, "VX-DISK-006");
  // Once failed, every later commit fails with the same code: the bytes that missed their flush
  // are never counted.
  EXPECT_EQ(code_of(store->checkpoint()), "VX-DISK-006") << "a later flush does not bring the lost bytes back";

  store.reset();
  store = open_store(rig, faulty);
  ASSERT_TRUE(store->open_report().plan_resumed);
  // A reopened store resumes and completes the install, and every game file ends up with the
  // release's contents.
  EXPECT_EQ(code_of(install(*store, release, format::PlanKind::install, Script{})), "ok");
  EXPECT_EQ(rig.game_files(), (std::map<std::string, std::string>(release.contents.begin(), release.contents.end())));
}

TEST(InstallStore, NothingIsFlushedAheadWhileTheStoreWritesInTheBackground) {
  Rig rig;
  const Release release = small_release();
  FaultyFileSystem faulty(rig.memory);
  StoreSettings settings = Rig::settings();
  settings.flush_ahead_bytes = 1;
  auto store = open_store(rig, faulty, settings);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  ASSERT_TRUE(store->checkpoint().ok());
  const std::size_t before = faulty.calls(FsCall::sync_volume);

  // While the store is in background mode, the 1-byte threshold causes no flush.
  store->set_background(true);  // the game runs
  ASSERT_TRUE(store->write_position(0, release.blobs[store->plan_index().item_blobs[0]]).ok());
  // A flush ahead follows a write within microseconds; this waits far longer for one that must not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The flush count has not moved during the 100 ms wait.
  EXPECT_EQ(faulty.calls(FsCall::sync_volume), before);

  // Leaving background mode flushes what was written in the meantime, which volume_flushed_since
  // observes.
  store->set_background(false);  // the game exited: what was written meanwhile is flushed ahead now
  EXPECT_TRUE(volume_flushed_since(faulty, before));
}

TEST(InstallStore, APlanWhoseManifestIsNoLongerCachedWaitsForIt) {
  Rig rig;
  const Release release = small_release();
  {
    auto store = open_store(rig, rig.memory);
    // The store is dropped after beginning the plan, leaving a journal that names the release's
    // manifest.
    ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  }
  const std::string cached = std::string(k_root) + "/.vxupdate/manifests/" + format::to_hex(release.b3) + ".json.zst";
  // The cached manifest is deleted, so the journal's plan cannot be rebuilt on the next open.
  ASSERT_TRUE(rig.memory.remove_file(cached).ok());
  {
    auto store = open_store(rig, rig.memory);
    EXPECT_TRUE(store->open_report().journal_found);
    EXPECT_FALSE(store->open_report().plan_resumed);
    // The report names the b3 of the missing manifest, and commits fail with VX-APP-099 until that
    // manifest is cached again.
    EXPECT_EQ(store->open_report().missing_manifest, release.b3);
    EXPECT_EQ(code_of(store->checkpoint()), "VX-APP-099");
    // Putting the manifest back into the cache lets the next open resume the plan.
    ASSERT_TRUE(store_cached_manifest(rig.memory, k_root, release.object, release.b3).ok());
  }
  auto store = open_store(rig, rig.memory);
  EXPECT_TRUE(store->open_report().plan_resumed);
}

// Writes every file of `release` and commits, then drops the store as a crash would (closing never commits).
void write_everything_then_crash(Rig& rig, const Release& release) {
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  for (const auto& [path, content] : release.contents) write_file_positions(*store, release, path);
  // Nothing happens after this commit: the store is dropped as the function returns, without
  // finish().
  ASSERT_TRUE(store->checkpoint().ok());
}

TEST(InstallStore, FinishReturnsAFileThatFailsItsCheckAfterAnUncleanStop) {
  Rig rig;
  const Release release = small_release();
  write_everything_then_crash(rig, release);
  // Same size, other content: only reading the file tells.
  std::string damaged = release.contents.at("bin/game.bin");
  // Flipping one bit keeps the size unchanged, so only a check of the content can find the damage.
  damaged[100] ^= 1;
  rig.memory.add_file(std::string(k_root) + "/bin/game.bin", damaged);

  StoreSettings rebooted = Rig::settings();
  rebooted.boot_token.fill(8);  // the machine restarted since
  auto store = open_store(rig, rig.memory, rebooted);
  // Reopening with a different boot token counts as an unclean stop, so the files written before
  // are checked again.
  EXPECT_EQ(store->open_report().stop, StopKind::unclean);
  auto finished = store->finish(InstallInfo{100, "m/key", 7, "live"});
  ASSERT_TRUE(finished.ok()) << finished.failure().text();
  // finish() returns the indices of the files that failed the check; here it is game.bin alone.
  EXPECT_EQ(finished.value(), std::vector<std::uint32_t>{file_index(release, "bin/game.bin")});
  // Because a file failed, finish() writes no install record.
  EXPECT_FALSE(rig.memory.exists(std::string(k_root) + "/.vxupdate/installed.json"));
  // The damaged file is moved aside, not deleted, and not done any more.
  EXPECT_FALSE(rig.memory.exists(std::string(k_root) + "/bin/game.bin"));
  EXPECT_EQ(rig.memory.file_text(std::string(k_root) + "/bin/game.bin.vxbad"), damaged);
  EXPECT_FALSE(store->is_done(file_index(release, "bin/game.bin")));
  // The next install rewrites the file that was moved aside, and afterwards it has the right
  // content.
  EXPECT_EQ(code_of(install(*store, release, format::PlanKind::install, Script{})), "ok");
  EXPECT_EQ(rig.memory.file_text(std::string(k_root) + "/bin/game.bin"), release.contents.at("bin/game.bin"));
}

TEST(InstallStore, TheCancelFlagEndsABackgroundCheckWithoutTouchingTheFile) {
  Rig rig;
  const Release release = small_release();
  write_everything_then_crash(rig, release);
  std::atomic<bool> cancel{false};
  StoreSettings rebooted = Rig::settings();
  rebooted.boot_token.fill(8);
  rebooted.cancel = &cancel;
  auto store = open_store(rig, rig.memory, rebooted);
  // The unclean stop queued files for background checking; their number is in
  // open_report().background.
  ASSERT_GT(store->open_report().background, 0U);
  cancel.store(true);
  auto step = store->reverify_step();
  ASSERT_FALSE(step.ok());
  // With the flag raised, a step fails with VX-INT-CANCEL and leaves the game file as it was.
  EXPECT_EQ(step.failure().code, "VX-INT-CANCEL");
  EXPECT_EQ(rig.memory.file_text(std::string(k_root) + "/bin/game.bin"), release.contents.at("bin/game.bin"));
  // The stopped file is still queued: once the flag is down every queued file is checked.
  cancel.store(false);
  std::uint64_t steps = 0;
  for (;;) {
    auto next = store->reverify_step();
    ASSERT_TRUE(next.ok()) << next.failure().text();
    // reverify_step() returns false once the queue is empty.
    if (!next.value()) break;
    ++steps;
  }
  // The number of steps equals the number of queued files, so the cancelled step used up none of
  // them.
  EXPECT_EQ(steps, store->open_report().background);
}

TEST(InstallStore, ALostDriveFailsEverythingAndCommitsNothing) {
  Rig rig;
  const Release release = small_release();
  FaultyFileSystem faulty(rig.memory);
  auto store = open_store(rig, faulty);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  // After drive_lost(), every operation below fails with VX-DISK-005.
  store->drive_lost();
  // The recorded calls are cleared here, so an empty record at the end proves no operation after
  // the loss reached the file system.
  faulty.clear_records();
  const std::string gone = "VX-DISK-005";
  EXPECT_EQ(code_of(store->checkpoint()), gone);
  EXPECT_EQ(code_of(store->pause()), gone);
  EXPECT_EQ(code_of(store->begin_plan(request_for(release, format::PlanKind::install))), gone);
  auto written = store->write_position(0, release.blobs[store->plan_index().item_blobs[0]]);
  EXPECT_EQ(written.ok() ? "ok" : written.failure().code, gone);
  auto finished = store->finish(InstallInfo{});
  EXPECT_EQ(finished.ok() ? "ok" : finished.failure().code, gone);
  EXPECT_TRUE(faulty.records().empty()) << "nothing touched the disk";
}

TEST(InstallStore, AFileThatNeverMatchesItsHashFailsOnItsThirdTry) {
  Rig rig;
  const Release release = small_release();
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  const plan::PlanIndex& index = store->plan_index();
  const std::uint32_t big = file_index(release, "data/big.pak");
  std::vector<std::uint32_t> items;
  for (std::uint32_t item = 0; item < index.item_count(); ++item) {
    if (index.item_targets(item)[0].file == big) items.push_back(item);
  }
  // big.pak's four extents are written through four items: three of 4096 bytes and one of 10.
  ASSERT_EQ(items.size(), 4U);
  // The last extent's bytes are damaged each time (right size, wrong content).
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Holds the result of the latest write and starts as a success.
    format::Result<WriteCounts> last = WriteCounts{};
    for (std::uint32_t item : items) {
      std::vector<std::uint8_t> bytes = release.blobs[index.item_blobs[item]];
      // Flipping the first byte of the last extent keeps the length right and makes that extent's
      // content wrong.
      if (item == items.back()) bytes[0] ^= 1;
      last = store->write_position(item, bytes);
      // Stops at the first failing write. Only the third attempt has one.
      if (!last.ok()) break;
    }
    if (attempt < 3) {
      ASSERT_TRUE(last.ok()) << last.failure().text();
      EXPECT_FALSE(store->is_done(big));
      // After a failed check, extents 0 to 2 stay written and only extent 3 has to be fetched
      // again.
      EXPECT_TRUE(store->extent_written(big, 2)) << "the good prefix is kept";
      EXPECT_FALSE(store->extent_written(big, 3));
    } else {
      ASSERT_FALSE(last.ok());
      // The third mismatch fails the write with VX-UPD-004.
      EXPECT_EQ(last.failure().text(), "VX-UPD-004: Update information is invalid. Please try again later.");
    }
  }
  // A file that never matched its hash is never moved to its own path.
  EXPECT_FALSE(rig.memory.exists(std::string(k_root) + "/data/big.pak")) << "nothing wrong was put in place";
}

TEST(InstallStore, RulesOfTheWriteOperations) {
  Rig rig;
  const Release release = small_release();
  FaultyFileSystem faulty(rig.memory);
  auto store = open_store(rig, faulty);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  faulty.clear_records();
  // Beginning the same plan again succeeds without a single call reaching the file system.
  EXPECT_EQ(code_of(store->begin_plan(request_for(release, format::PlanKind::install))), "ok");
  EXPECT_TRUE(faulty.records().empty()) << "the same plan again changes nothing";

  const plan::PlanIndex& index = store->plan_index();
  const auto text = [](const auto& result) { return result.ok() ? std::string("ok") : result.failure().text(); };
  // item_count() itself is one past the last valid position.
  EXPECT_EQ(text(store->write_position(static_cast<std::uint32_t>(index.item_count()), {})),
            "VX-APP-099: A fetch position is out of range.");
  // A 3-byte blob is rejected because its length differs from the one the plan expects.
  EXPECT_EQ(text(store->write_position(0, std::vector<std::uint8_t>(3))), "VX-APP-099: A blob has the wrong size.");
  const std::uint32_t game = file_index(release, "readme.txt");
  const std::vector<std::uint8_t>& game_blob = release.blobs[release.manifest.files[game].extents[0].blob];
  // big.pak spans several extents and is written by position, so it is not a class-B file.
  EXPECT_EQ(text(store->write_class_b(file_index(release, "data/big.pak"), game_blob)),
            "VX-APP-099: Not a class-B file of the plan.");
  ASSERT_TRUE(store->pause().ok());
  // After pause(), class-B writes are refused until resume_writes() has run.
  EXPECT_EQ(text(store->write_class_b(game, game_blob)),
            "VX-APP-099: resume_writes() must run before class-B writes after a pause.");
  ASSERT_TRUE(store->resume_writes().ok());
  EXPECT_EQ(text(store->write_class_b(game, game_blob)), "ok");
  EXPECT_TRUE(store->is_done(game));
  auto finished = store->finish(InstallInfo{});
  // finish() refuses because big.pak and the other position-written files are not done.
  EXPECT_EQ(text(finished), "VX-APP-099: The download is not finished.");
}

TEST(InstallStore, ReportsWhatIsStillToBeWrittenAndWhatIsInProgress) {
  Rig rig;
  const Release release = small_release();
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  const std::uint32_t big = file_index(release, "data/big.pak");
  const std::uint32_t readme = file_index(release, "readme.txt");
  const plan::PlanIndex& index = store->plan_index();
  for (std::uint32_t item = 0; item < index.item_count(); ++item) {
    const plan::ItemTarget target = index.item_targets(item)[0];
    // Writes only big.pak's first extent and all of readme.txt.
    if ((target.file == big && target.extent == 0) || target.file == readme) {
      ASSERT_TRUE(store->write_position(item, release.blobs[index.item_blobs[item]]).ok());
    }
  }
  // Only big.pak counts as partial. The 4096 and 1 match the single 4096-byte extent written so
  // far.
  EXPECT_EQ(store->partial_files(), (std::vector<InstallStore::PartialFile>{{big, 0, 4096, 1}}));
  const std::vector<SpaceItem> items = store->space_needed();
  // space_needed() has one entry per manifest file, in manifest order, so the file indices below
  // can index it.
  ASSERT_EQ(items.size(), release.manifest.files.size());
  EXPECT_EQ(items[big].size, release.manifest.files[big].size);
  EXPECT_TRUE(items[big].counted) << "in progress: still to be written";
  EXPECT_FALSE(items[readme].counted) << "done";
  // empty.txt is not counted because beginning the plan already created it.
  EXPECT_FALSE(items[file_index(release, "empty.txt")].counted) << "made when the plan began";
}

TEST(InstallStore, SmallFileWritersRunBesideCommits) {
  Rig rig;
  std::vector<vx::testing::ReleaseFile> files;
  for (std::uint32_t i = 0; i < 32; ++i) {
    // Each file is 3000 to 3031 bytes, within one 4096-byte extent, so extents[0] holds its whole
    // blob.
    files.push_back({"assets/f" + std::to_string(i) + ".bin", seeded_bytes(3000 + i, i)});
  }
  const Release release = make_release(files, 4096);
  auto store = open_store(rig, rig.memory);
  ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok());
  constexpr std::uint32_t k_workers = 4;
  std::atomic<std::uint32_t> running{k_workers};
  std::vector<std::thread> workers;
  for (std::uint32_t worker = 0; worker < k_workers; ++worker) {
    workers.emplace_back([&, worker] {
      // Each worker takes every fourth file starting from its own number, so the four workers
      // cover all 32 files between them, each file once.
      for (std::uint32_t file = worker; file < release.manifest.files.size(); file += k_workers) {
        const std::uint32_t blob = release.manifest.files[file].extents[0].blob;
        EXPECT_TRUE(store->write_class_b(file, release.blobs[blob]).ok());
      }
      --running;
    });
  }
  while (running.load() > 0) EXPECT_TRUE(store->checkpoint().ok());
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(store->all_written());
  auto finished = store->finish(InstallInfo{});
  ASSERT_TRUE(finished.ok()) << finished.failure().text();
  // An empty list means no file failed the final check.
  EXPECT_TRUE(finished.value().empty());
  std::map<std::string, std::string> expected(release.contents.begin(), release.contents.end());
  EXPECT_EQ(rig.game_files(), expected);
}

// What beginning a plan makes of what it finds on disk, file by file.
TEST(InstallStore, BeginningAPlanReusesWhatIsRightOnDisk) {
  const Release release = small_release();
  const std::string big = release.contents.at("data/big.pak");  // 3 extents of 4096 and one of 10 bytes
  const std::string readme = release.contents.at("readme.txt");
  const std::string at = std::string(k_root) + "/";
  struct Case {
    const char* path;                    // the file looked at
    const char* put_at;                  // where something is put: the path, or its part file
    std::string content;                 // what is put there
    bool done;                           // done without a download
    std::optional<std::string> at_path;  // what the path holds afterwards
    bool part_left;                      // a part file is left
    std::vector<InstallStore::PartialFile> partial;
    const char* comment;
  };
  const std::uint32_t big_index = file_index(release, "data/big.pak");
  std::string damaged_big = big;
  // Byte 3 * 4096 - 1 = 12287 is the last byte of extent 2. Extents 0 and 1 stay good, which gives
  // the {big_index, 0, 8192, 2} expected for the damaged part file.
  damaged_big[3 * 4096 - 1] ^= 1;
  std::string damaged_readme = readme;
  damaged_readme[0] ^= 1;
  const Case cases[] = {
      {"data/big.pak", "data/big.pak", big, true, big, false, {}, "a whole file at its path"},
      {"data/big.pak", "data/big.pak", damaged_big, false, damaged_big, false, {}, "damaged: downloaded, left alone"},
      {"data/big.pak", "data/big.pak.vxpart", big, true, big, false, {}, "a whole part file is renamed into place"},
      {"data/big.pak",
       "data/big.pak.vxpart",
       damaged_big,
       false,
       std::nullopt,
       true,
       {{big_index, 0, 8192, 2}},
       "a damaged part file keeps its good prefix"},
      {"readme.txt", "readme.txt.vxpart", readme, true, readme, false, {}, "a whole small part file"},
      {"readme.txt",
       "readme.txt.vxpart",
       damaged_readme,
       false,
       std::nullopt,
       false,
       {},
       "a damaged small part file is deleted"},
      {"readme.txt", "readme.txt", readme, true, readme, false, {}, "a whole small file"},
      {"cfg/user.cfg",
       "cfg/user.cfg",
       "the player's own",
       true,
       "the player's own",
       false,
       {},
       "a keep-flag file that exists is kept as it is"},
      {"empty.txt", "empty.txt", "", true, "", false, {}, "an empty file"},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Each case starts from a fresh Rig holding only the one thing put at the path or at its part
    // file.
    rig.memory.add_file(at + c.put_at, c.content);
    auto store = open_store(rig, rig.memory);
    ASSERT_TRUE(store->begin_plan(request_for(release, format::PlanKind::install)).ok()) << c.comment;
    EXPECT_EQ(store->is_done(file_index(release, c.path)), c.done) << c.comment;
    // std::nullopt means the path holds nothing: a damaged part file is not renamed into place.
    EXPECT_EQ(rig.memory.file_text(at + c.path), c.at_path) << c.comment;
    EXPECT_EQ(rig.memory.exists(at + c.path + ".vxpart"), c.part_left) << c.comment;
    // Only the damaged big.pak part file reports progress. A damaged single-blob part file is
    // deleted instead.
    EXPECT_EQ(store->partial_files(), c.partial) << c.comment;
  }
}

TEST(InstallStore, ASecondStoreOnTheSameFolderIsRefused) {
  Rig rig;
  auto first = open_store(rig, rig.memory);
  // The first store still holds the install lock on the same folder, so the second open fails with
  // the already-running error.
  auto second = InstallStore::open(rig.services(rig.memory), k_root, Rig::settings());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure().text(), "VX-APP-001: Vexaworks is already running.");
}

}  // namespace
}  // namespace vx::core::store::test
