#include "core/store/install_store.h"

#include <gtest/gtest.h>

#include "core/store/tests/store_rig.h"

namespace vx::core::store::test {
namespace {

using vx::testing::make_release;
using vx::testing::Release;
using vx::testing::seeded_bytes;

Release small_release() {
  return make_release({{"data/big.pak", seeded_bytes(3 * 4096 + 10, 1)},
                       {"bin/game.bin", seeded_bytes(5000, 3)},
                       {"cfg/user.cfg", "volume=3\n", format::k_file_flag_keep},
                       {"empty.txt", ""}},
                      4096);
}

TEST(InstallStore, InstallsAReleaseAndLeavesOnlyItsRecord) {
  Rig rig;
  const Release release = small_release();
  auto store = InstallStore::open(rig.services(rig.memory), k_root, Rig::settings());
  ASSERT_TRUE(store.ok()) << store.failure().text();
  const auto done = install(*store.value(), release, format::PlanKind::install, Script{});
  ASSERT_TRUE(done.ok()) << done.failure().text();
  std::map<std::string, std::string> expected(release.contents.begin(), release.contents.end());
  EXPECT_EQ(rig.game_files(), expected);
  EXPECT_EQ(rig.working_tree(),
            (std::vector<std::string>{"installed.json", "lock", "logs/", "manifests/",
                                      "manifests/" + format::to_hex(release.b3) + ".json.zst", "parts/"}));
}

}  // namespace
}  // namespace vx::core::store::test
