// Install throughput of the store against a plain copy. A release of about 1 GiB (two files of several hundred MiB
// and a few thousand small ones) is held in memory and installed through the store on the real file system, with
// its commits and checkpoints, then synced; the same tree is copied with `cp -r` and synced. Both run in the same
// folder (the first argument, default /var/tmp), so they meet the same disk.
//
//   vx_bench_store [folder] [small files]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "core/store/install_store.h"
#include "core/store/volume_info.h"
#include "platform/system.h"
#include "testing/release_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace vx;
  const fs::path base = fs::path(argc > 1 ? argv[1] : "/var/tmp") / "vx-store-bench";
  const std::size_t small_files = argc > 2 ? std::stoul(argv[2]) : 4000;
  fs::remove_all(base);

  // Two large files and many small ones, about 1 GiB together.
  std::vector<testing::ReleaseFile> files;
  files.push_back({"data/world.pak", testing::seeded_bytes(400u << 20U, 1)});
  files.push_back({"data/textures.pak", testing::seeded_bytes(360u << 20U, 2)});
  for (std::size_t i = 0; i < small_files; ++i) {
    const std::size_t size = 4096 + (i * 7919) % (120 << 10);
    files.push_back({"assets/" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin",
                     testing::seeded_bytes(size, static_cast<std::uint32_t>(100 + i))});
  }
  const testing::Release release = testing::make_release(files, 4u << 20U);
  std::uint64_t total = 0;
  for (const auto& file : release.manifest.files) total += file.size;
  std::printf("release: %zu files, %zu blobs, %.1f MiB\n", release.manifest.files.size(), release.blobs.size(),
              static_cast<double>(total) / (1 << 20));

  // The same tree as plain files, the source of the copy.
  for (const auto& [path, content] : release.contents) {
    const fs::path target = base / "source" / path;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  run("sync");

  const core::Services services = platform::system_services();
  auto volume = core::store::volume_info(services.volumes, base / "store");
  core::store::StoreSettings settings;
  if (volume.ok()) settings.volume = volume.value();
  std::printf("volume: %s, trusted %d, hdd %d\n", settings.volume.fs_name.c_str(), settings.volume.trusted,
              settings.volume.hdd);

  // Each side runs twice, alternating, and its better run counts: the first touches of fresh memory and a cold
  // page cache then weigh on both alike.
  const auto install = [&](const fs::path& folder) -> double {
    fs::remove_all(folder);
    fs::create_directories(folder);
    run("sync");
    const auto store_start = Clock::now();
    {
      auto store = core::store::InstallStore::open(services, folder, settings);
      if (!store.ok()) {
        std::fprintf(stderr, "%s\n", store.failure().text().c_str());
        std::exit(1);
      }
      core::store::PlanRequest request;
      request.manifest = std::make_shared<const format::Manifest>(release.manifest);
      request.manifest_bytes = release.object;
      request.manifest_b3 = release.b3;
      auto phase = Clock::now();
      auto planned = store.value()->begin_plan(request);
      std::printf("  plan       %6.2f s\n", seconds_since(phase));
      phase = Clock::now();
      double checkpoints = 0;
      const auto& index = store.value()->plan_index();
      for (std::uint32_t item = 0; planned.ok() && item < index.item_count(); ++item) {
        auto written = store.value()->write_position(item, release.blobs[index.item_blobs[item]]);
        if (!written.ok()) planned = written.failure();
        if (planned.ok() && store.value()->checkpoint_due()) {
          const auto checkpoint = Clock::now();
          planned = store.value()->checkpoint();
          checkpoints += seconds_since(checkpoint);
        }
      }
      std::printf("  writes     %6.2f s (checkpoints %.2f s)\n", seconds_since(phase), checkpoints);
      phase = Clock::now();
      if (planned.ok()) {
        auto finished = store.value()->finish(core::store::InstallInfo{});
        if (!finished.ok()) planned = finished.failure();
      }
      std::printf("  finish     %6.2f s\n", seconds_since(phase));
      if (!planned.ok()) {
        std::fprintf(stderr, "%s\n", planned.failure().text().c_str());
        std::exit(1);
      }
    }
    const auto sync_start = Clock::now();
    run("sync");
    std::printf("  sync       %6.2f s\n", seconds_since(sync_start));
    return seconds_since(store_start);
  };
  const auto copy = [&](const fs::path& folder) -> double {
    fs::remove_all(folder);
    run("sync");
    const auto copy_start = Clock::now();
    run("cp -r '" + (base / "source").string() + "' '" + folder.string() + "' && sync");
    return seconds_since(copy_start);
  };
  double store_seconds = 1e9;
  double copy_seconds = 1e9;
  for (int round = 0; round < 2; ++round) {
    const double copied = copy(base / "copy");
    std::printf("cp + sync: %6.2f s\n", copied);
    copy_seconds = std::min(copy_seconds, copied);
    const double installed = install(base / "store");
    std::printf("store:     %6.2f s\n", installed);
    store_seconds = std::min(store_seconds, installed);
  }

  const double mib = static_cast<double>(total) / (1 << 20);
  std::printf("best store:     %6.2f s  %7.1f MiB/s\n", store_seconds, mib / store_seconds);
  std::printf("best cp + sync: %6.2f s  %7.1f MiB/s\n", copy_seconds, mib / copy_seconds);
  std::printf("ratio:     %.2f\n", copy_seconds / store_seconds);
  fs::remove_all(base);
  return 0;
}
