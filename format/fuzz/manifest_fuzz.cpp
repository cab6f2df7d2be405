// Feeds arbitrary bytes to the manifest reader — as a decoded document, or as a served object whose size and hash
// are taken as the pointer's — and checks every table derived from what it accepts: whatever the input, the
// reader must come back with a validated record or a Failure, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "format/manifest.h"
#include "format/part_cuts.h"

namespace {

using vx::format::Manifest;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// What every accepted manifest promises its users (the plan builder, the store and the plan file).
void check_accepted(const Manifest& manifest) {
  const vx::format::FetchSequence sequence = vx::format::build_fetch_sequence(manifest);
  require(sequence.positions.size() == manifest.seq_count);
  require(sequence.file_ranges.size() == manifest.files.size());
  require(sequence.core_end <= sequence.positions.size());
  for (std::size_t k = 1; k < sequence.file_start_positions.size(); ++k) {
    require(sequence.file_start_positions[k - 1] < sequence.file_start_positions[k]);
  }
  for (const vx::format::U32Range& range : sequence.file_ranges) {
    require(range.first <= range.end && range.end <= sequence.positions.size());
    require(sequence.positions.empty() || range.first < range.end);
  }
  const vx::format::ExtentPositionsBuild build = vx::format::build_extent_positions(manifest);
  require(build.sequence == sequence.positions);
  require(build.extent_positions.file_offsets.size() == manifest.files.size() + 1);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto positions = build.extent_positions.of_file(i);
    require(positions.size() == manifest.files[i].extents.size());
    for (std::size_t j = 0; j < positions.size(); ++j) {
      require(sequence.positions[positions[j]] == manifest.files[i].extents[j].blob);
    }
  }

  // The plan builder's cut of an install without stages, over the same positions.
  std::vector<std::uint32_t> weights;
  for (const std::uint32_t blob : sequence.positions) {
    weights.push_back(manifest.blobs[blob].stored);
  }
  const vx::format::PartCut cut =
      vx::format::cut_parts(weights, sequence.file_start_positions, sequence.core_end,
                            vx::format::PlanLayout{manifest.stage_target, manifest.snap, manifest.band_pct});
  std::uint32_t next = 0;
  for (const vx::format::U32Range& part : cut.parts) {
    require(part.first == next && part.first < part.end);
    next = part.end;
  }
  require(next == sequence.positions.size());
  require(cut.core_parts <= cut.parts.size());
}

void check_outcome(const vx::format::Result<Manifest>& result) {
  if (result.ok()) {
    check_accepted(result.value());
    return;
  }
  const auto& failure = result.failure();
  require(failure.code == "VX-UPD-004" || failure.code == "VX-APP-099");
  require(!failure.detail.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_outcome(vx::format::read_manifest(bytes));
  // The served object: the size and hash hold, so the frame and the document decide.
  check_outcome(vx::format::open_manifest(bytes, size, vx::format::blake3(bytes)));
  return 0;
}
