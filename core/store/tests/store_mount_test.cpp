// The install store on a real small tmpfs that fills up: the write that does not fit gives the disk-full code,
// what was committed stays committed, and once space is freed the next commit and the rest of the install go
// through. Runs in a child process with a private mount table (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store/install_store.h"
#include "core/store/tests/store_rig.h"
#include "platform/system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::core::store::test {
namespace {

using vx::testing::k_child_skip;

// Prints what failed and returns 1, or returns 0, so the child sums its checks into one exit
// result instead of stopping at the first failure.
int expect(bool condition, const char* what) {
  if (!condition) std::fprintf(stderr, "failed: %s\n", what);
  return condition ? 0 : 1;
}

TEST(StoreOnTmpfs, AFullDiskKeepsWhatWasCommittedAndResumesOnceSpaceIsFreed) {
  std::vector<vx::testing::ReleaseFile> files;
  for (std::uint32_t i = 0; i < 40; ++i) {
    files.push_back({"assets/f" + std::to_string(i) + ".bin", vx::testing::seeded_bytes(60000, i)});
  }
  const vx::testing::Release release = vx::testing::make_release(files, 65536);
  vx::testing::TempDir dir;
  const std::filesystem::path mount_point = dir / "small";
  std::filesystem::create_directory(mount_point);

  // The lambda runs in a child process; returning k_child_skip from any setup step becomes a skip
  // in the parent, and any other value is the count of failed checks.
  const int result = vx::testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return k_child_skip;
    // Making / recursively private after unsharing keeps the tmpfs mounted below from propagating
    // back to the parent's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return k_child_skip;
    if (::mount("tmpfs", (mount_point).c_str(), "tmpfs", 0, "size=4m") != 0) return k_child_skip;
    int failures = 0;
    const std::filesystem::path filler = mount_point / "filler";
    // The filler takes 1800 KiB of the 4 MiB tmpfs, leaving 2296 KiB (2,351,104 bytes). That is
    // less than the 40 × 60,000 = 2,400,000 bytes of content, so the writes run out of space
    // before the last position.
    std::ofstream(filler, std::ios::binary) << std::string(std::size_t{1800} << 10U, 'x');
    const std::filesystem::path root = mount_point / "vx";
    std::filesystem::create_directory(root);

    const Services services = platform::system_services();
    auto store = InstallStore::open(services, root, StoreSettings{});
    if (!store.ok()) return expect(false, "open");
    InstallStore& s = *store.value();
    if (!s.begin_plan(request_for(release, format::PlanKind::install)).ok()) return expect(false, "plan");
    const plan::PlanIndex& index = s.plan_index();
    // item lives outside the loop so that the second loop below starts again at the position whose
    // write failed.
    std::uint32_t item = 0;
    std::string failed_code;
    for (; item < index.item_count(); ++item) {
      auto written = s.write_position(item, release.blobs[index.item_blobs[item]]);
      if (!written.ok()) {
        failed_code = written.failure().code;
        break;
      }
      // Commits after items 3, 7, 11 and so on, so some files are already done when the disk
      // fills.
      if (item % 4 == 3) failures += expect(s.checkpoint().ok(), "a checkpoint while there is space");
    }
    failures += expect(item < index.item_count(), "the disk filled up before the end");
    failures += expect(failed_code == "VX-DISK-002", "the write that does not fit gives the disk-full code");
    failures += expect(s.checkpoint().ok(), "a commit needs no new space: the journal's slots are in place");
    std::uint32_t done_before = 0;
    // is_done counts as 0 or 1 for each file of the manifest.
    for (std::uint32_t file = 0; file < release.manifest.files.size(); ++file) done_before += s.is_done(file);
    failures += expect(done_before > 0 && done_before < 40, "some files are complete, not all");

    std::filesystem::remove(filler);  // the player frees space
    // Resumes at the refused position and writes it again, then the rest; the first failure stops
    // the loop, and the check below catches it.
    for (; item < index.item_count(); ++item) {
      if (!s.write_position(item, release.blobs[index.item_blobs[item]]).ok()) break;
    }
    failures += expect(item == index.item_count(), "every position is written once space is back");
    failures += expect(s.checkpoint().ok(), "the next commit succeeds");
    auto finished = s.finish(InstallInfo{});
    failures += expect(finished.ok() && finished.value().empty(), "the release is finished");
    // Reads each installed file back from the tmpfs and compares it byte for byte with the
    // release's content.
    for (const auto& [path, content] : release.contents) {
      std::ifstream in(root / path, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      failures += expect(got == content, "a file holds its content");
    }
    return failures;
  });
  if (result == k_child_skip) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace vx::core::store::test
