// The space a download needs on the install drive, and the verdict on the free space found there: whether the
// download goes on, goes on with a warning, or pauses. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx::core::store {

// One file of the manifest as the space accounting sees it.
struct SpaceItem {
  std::uint64_t size = 0;
  std::uint32_t part = 0;  // the part of the download that writes it
  bool counted = false;    // still to be written
};

inline constexpr std::uint64_t k_min_space_margin_bytes = 1073741824ULL;  // 1 GiB
inline constexpr std::uint64_t k_space_reserve_bytes = 335544320ULL;      // 320 MiB for the working files

// Every sum saturates at the largest u64 rather than wrapping, so absurd sizes ask for more space, never less.
struct SpaceRequirement {
  std::uint64_t needed = 0;    // counted sizes, each rounded up to a whole number of clusters
  std::uint64_t total = 0;     // the same over every item
  std::uint64_t margin = 0;    // the larger of 1 GiB and needed / 50
  std::uint64_t extra = 0;     // the caller's extra bytes
  std::uint64_t required = 0;  // needed + extra + margin + 320 MiB
  // For each part: its counted items' rounded sizes + extra + margin + 320 MiB.
  std::vector<std::uint64_t> per_part;

  friend bool operator==(const SpaceRequirement&, const SpaceRequirement&) = default;
};

// `cluster_size` 0 rounds nothing. Items of a part at or above `part_count` count in `needed` and `total` only.
SpaceRequirement space_requirement(std::span<const SpaceItem> items, std::uint32_t part_count,
                                   std::uint32_t cluster_size, std::uint64_t extra);

enum class SpaceLevel : std::uint8_t {
  enough = 0,         // everything fits (or nothing is needed, or the part is unknown)
  release_short = 1,  // the current part fits but the whole release does not: go on and warn
  part_short = 2,     // not even the current part fits: pause
};

struct SpaceVerdict {
  std::uint64_t shortfall = 0;       // required - free, 0 when free suffices
  std::uint64_t part_shortfall = 0;  // per_part[part] - free, 0 when free suffices or the part is out of range
  SpaceLevel level = SpaceLevel::enough;

  friend bool operator==(const SpaceVerdict&, const SpaceVerdict&) = default;
};

SpaceVerdict space_verdict(const SpaceRequirement& requirement, std::uint64_t free_bytes, std::uint32_t part);

// "You need <size> more to finish. The download will pause if the disk fills up."
std::string space_note(std::uint64_t shortfall);

}  // namespace vx::core::store
