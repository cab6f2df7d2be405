/*
 * Test helpers over the memory disk: snapshots of the game files and of the working folder, and a
 * driver that plans a release and feeds every position to the store in a seeded, shuffled order,
 * with mirrors, checkpoints, a pause and a finish. The driver repeats the whole pass, up to four
 * rounds, while finish still reports missing positions.
 */
#include "core/store/tests/store_rig.h"

#include <algorithm>
#include <numeric>

namespace vx::core::store::test {

std::map<std::string, std::string> Rig::game_files() const {
  const std::string prefix = std::string(k_root) + "/";
  std::map<std::string, std::string> files;
  for (const std::string& path : memory.tree()) {
    // Folder entries end in '/' and are skipped, as is the .vxupdate working folder; a file whose
    // text cannot be read maps to an empty string.
    if (!path.starts_with(prefix) || path.ends_with("/")) continue;
    const std::string relative = path.substr(prefix.size());
    if (relative.starts_with(".vxupdate/")) continue;
    files[relative] = memory.file_text(path).value_or("");
  }
  return files;
}

std::vector<std::string> Rig::working_tree() const {
  const std::string prefix = std::string(k_root) + "/.vxupdate/";
  std::vector<std::string> names;
  for (const std::string& path : memory.tree()) {
    // The prefix itself names the working folder and is left out.
    if (path.starts_with(prefix) && path != prefix) names.push_back(path.substr(prefix.size()));
  }
  return names;
}

PlanRequest request_for(const vx::testing::Release& release, format::PlanKind kind) {
  PlanRequest request;
  request.kind = kind;
  request.manifest = std::make_shared<const format::Manifest>(release.manifest);
  request.manifest_bytes = release.object;
  request.manifest_b3 = release.b3;
  request.pointer_seq = 7;
  return request;
}

format::Result<void> install(InstallStore& store, const vx::testing::Release& release, format::PlanKind kind,
                             const Script& script) {
  for (int round = 0; round < 4; ++round) {
    VX_TRY(store.begin_plan(request_for(release, kind)));
    const plan::PlanIndex& index = store.plan_index();
    std::vector<std::uint32_t> order(index.item_count());
    std::iota(order.begin(), order.end(), 0U);
    // Reseeded each round, so with the same item count every round uses the same order.
    std::mt19937 random(script.seed);
    std::shuffle(order.begin(), order.end(), random);
    // Positions refused for lack of memory for held extents are fetched again after the others.
    while (!order.empty()) {
      std::vector<std::uint32_t> refused;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t item = order[i];
        const std::uint32_t blob = index.item_blobs[item];
        // With mirror_every 4 this fires at i = 1, 5, 9 and so on; the part file gets stored/2 + 1
        // bytes of 0x5A only while it is still empty.
        if (script.mirror_every != 0 && i % script.mirror_every == 1) {
          VX_TRY_ASSIGN(std::shared_ptr<PartFile> part, store.blob_part(blob));
          const std::vector<std::uint8_t> body(release.manifest.blobs[blob].stored / 2 + 1, 0x5A);
          if (part->state().size == 0) VX_TRY(part->write(0, body));
        }
        VX_TRY_ASSIGN(WriteCounts counts, store.write_position(item, release.blobs[blob]));
        if (counts.refused > 0) refused.push_back(item);
        // With checkpoint_every 3 this commits after i = 2, 5, 8 and so on.
        if (script.checkpoint_every != 0 && i % script.checkpoint_every == script.checkpoint_every - 1) {
          VX_TRY(store.checkpoint());
        }
        if (script.pause_midway && i == order.size() / 2) {
          VX_TRY(store.pause());
          VX_TRY(store.resume_writes());
        }
      }
      // Refused positions form the next pass; the loop ends once a pass refuses nothing.
      order = std::move(refused);
    }
    VX_TRY_ASSIGN(std::vector<std::uint32_t> missing, store.finish(InstallInfo{100, "m/key", 7, "live"}));
    if (missing.empty()) return {};
  }
  return format::make_failure("VX-TEST", "the release never finished");
}

}  // namespace vx::core::store::test
