// A store on a memory file system with fake seams, and a scripted driver that installs a release through it the
// way the scheduler would: decoded blobs in a seeded order, body checkpoints, commits, a pause, and a finish.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/services.h"
#include "core/store/install_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_system.h"
#include "testing/memory_file_system.h"
#include "testing/release_fixture.h"

namespace vx::core::store::test {

inline constexpr const char* k_root = "/games/vx";

struct Rig {
  // A fresh disk holding an empty install folder, or `image`.
  explicit Rig(std::unique_ptr<vx::testing::MemoryFileSystem> image = nullptr)
      : disk(image ? std::move(image) : std::make_unique<vx::testing::MemoryFileSystem>()), memory(*disk) {
    if (!memory.exists(k_root)) memory.add_folder(k_root);
    clock.pass_sleeps_at_once();
  }

  std::unique_ptr<vx::testing::MemoryFileSystem> disk;
  vx::testing::MemoryFileSystem& memory;
  vx::testing::FakeVolumes volumes;
  vx::testing::FakeClock clock;
  vx::testing::FakeEnvironment environment;

  Services services(IFileSystem& fs) { return Services{fs, volumes, clock, environment}; }

  static StoreSettings settings(bool trusted = false) {
    StoreSettings settings;
    settings.volume.trusted = trusted;
    settings.volume.hdd = false;
    settings.boot_token.fill(7);
    settings.rename_retry.jitter_seed = 1;
    settings.lock_wait_ms = 0;
    return settings;
  }

  // The files below the install folder outside the working folder, with their content.
  std::map<std::string, std::string> game_files() const;
  // The names below the working folder (folders end in '/').
  std::vector<std::string> working_tree() const;
};

// How the driver feeds the store.
struct Script {
  std::uint32_t seed = 1;
  std::uint32_t checkpoint_every = 3;  // items between checkpoints
  std::uint32_t mirror_every = 4;      // every n-th item first mirrors half its body into its blob part file
  bool pause_midway = true;
};

PlanRequest request_for(const vx::testing::Release& release, format::PlanKind kind);

// Begins (or keeps) the plan for `release`, writes every position in the script's order until all are written,
// and finishes the release. The first failure stops it and is returned.
format::Result<void> install(InstallStore& store, const vx::testing::Release& release, format::PlanKind kind,
                             const Script& script);

}  // namespace vx::core::store::test
