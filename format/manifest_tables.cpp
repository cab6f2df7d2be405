// Tables derived from a manifest: groups and install order, the fetch sequence with its empty-file attachment,
// extent positions, the sequence hash and the files of each stage.
#include <algorithm>
#include <limits>
#include <optional>

#include "format/manifest.h"

namespace vx::format {
namespace {

constexpr std::uint64_t k_size_class_1_bytes = 262144;  // 256 KiB
constexpr std::uint64_t k_group_large_bytes = 8388608;  // 8 MiB, also the top of size class 1
constexpr std::size_t k_sequence_hash_chunk_bytes = 4096;

constexpr unsigned char fold_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The core group's end, or every file when there are no groups.
std::size_t core_file_count(const Manifest& manifest) {
  return manifest.groups.empty() ? manifest.files.size() : manifest.groups.front().file_range.end;
}

std::uint32_t count32(std::size_t count) { return static_cast<std::uint32_t>(count); }

// The walk shared by build_fetch_sequence and build_extent_positions: appends a position for every extent whose
// blob differs from the last position's, and reports each file's first position and each extent's position.
template <class OnFile, class OnExtent>
void walk_positions(const Manifest& manifest, std::vector<std::uint32_t>& positions, OnFile on_file_start,
                    OnExtent on_extent) {
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    on_file_start(i, count32(positions.size()));
    const auto& extents = manifest.files[i].extents;
    for (std::size_t j = 0; j < extents.size(); ++j) {
      const bool opens = positions.empty() || positions.back() != extents[j].blob;
      if (opens) {
        positions.push_back(extents[j].blob);
      }
      on_extent(i, j, count32(positions.size() - 1), opens);
    }
  }
}

std::size_t total_extents(const Manifest& manifest) {
  std::size_t total = 0;
  for (const FileEntry& file : manifest.files) {
    total += file.extents.size();
  }
  return total;
}

// Gives every file without extents one position of a neighbour within its group range [a, b). On entry such a
// file's range is [start, start), start being the number of positions when the walk reached it.
void attach_empty_files(const Manifest& manifest, std::size_t a, std::size_t b, std::uint32_t total,
                        std::vector<U32Range>& ranges) {
  const auto has_extents = [&](std::size_t i) { return !manifest.files[i].extents.empty(); };
  // Backward: an empty file takes the first position of the nearest following file with extents.
  std::optional<std::uint32_t> next_first;
  std::size_t last_with_extents = b;  // b: none in the group
  for (std::size_t i = b; i-- > a;) {
    if (has_extents(i)) {
      next_first = ranges[i].first;
      if (last_with_extents == b) {
        last_with_extents = i;
      }
    } else if (next_first) {
      ranges[i] = U32Range{*next_first, *next_first + 1};
    }
  }
  // Forward, for the empty files after the group's last file with extents: the last position of the nearest
  // preceding file with extents, else the position the file would have started at (kept inside the sequence).
  std::optional<std::uint32_t> previous_end;
  for (std::size_t j = a; j < b; ++j) {
    if (has_extents(j)) {
      previous_end = ranges[j].end;
      continue;
    }
    if (last_with_extents != b && j < last_with_extents) {
      continue;  // attached to a following file above
    }
    if (previous_end) {
      ranges[j] = U32Range{*previous_end - 1, *previous_end};
    } else if (total > 0) {
      const std::uint32_t t = std::min(ranges[j].first, total - 1);
      ranges[j] = U32Range{t, t + 1};
    } else {
      ranges[j] = U32Range{0, 0};
    }
  }
}

}  // namespace

std::uint32_t file_group(std::string_view path, std::uint64_t size) {
  const std::size_t slash = path.find('/');
  if (slash != std::string_view::npos && slash >= 3 && fold_ascii(static_cast<unsigned char>(path[0])) == 'r' &&
      fold_ascii(static_cast<unsigned char>(path[1])) == 'e' &&
      fold_ascii(static_cast<unsigned char>(path[2])) == 'z') {
    return size <= k_group_large_bytes ? 1 : 2;
  }
  return 0;
}

std::uint32_t file_size_class(std::uint64_t size) {
  if (size < k_size_class_1_bytes) {
    return 0;
  }
  return size <= k_group_large_bytes ? 1 : 2;
}

bool install_order_less(const FileEntry& a, const FileEntry& b) {
  const std::uint32_t group_a = file_group(a.path, a.size);
  const std::uint32_t group_b = file_group(b.path, b.size);
  if (group_a != group_b) {
    return group_a < group_b;
  }
  const std::uint32_t class_a = file_size_class(a.size);
  const std::uint32_t class_b = file_size_class(b.size);
  if (class_a != class_b) {
    return class_a < class_b;
  }
  const std::size_t common = std::min(a.path.size(), b.path.size());
  for (std::size_t k = 0; k < common; ++k) {
    const unsigned char fa = fold_ascii(static_cast<unsigned char>(a.path[k]));
    const unsigned char fb = fold_ascii(static_cast<unsigned char>(b.path[k]));
    if (fa != fb) {
      return fa < fb;
    }
  }
  if (a.path.size() != b.path.size()) {
    return a.path.size() < b.path.size();
  }
  for (std::size_t k = 0; k < common; ++k) {
    const auto ra = static_cast<unsigned char>(a.path[k]);
    const auto rb = static_cast<unsigned char>(b.path[k]);
    if (ra != rb) {
      return ra < rb;
    }
  }
  return false;
}

FetchSequence build_fetch_sequence(const Manifest& manifest) {
  FetchSequence sequence;
  const std::size_t file_count = manifest.files.size();
  const std::size_t core_files = core_file_count(manifest);
  sequence.positions.reserve(total_extents(manifest));
  sequence.file_ranges.assign(file_count, U32Range{});
  walk_positions(
      manifest, sequence.positions,
      [&](std::size_t i, std::uint32_t start) {
        if (i == core_files) {
          sequence.core_end = start;
        }
        sequence.file_ranges[i] = U32Range{start, start};
      },
      [&](std::size_t i, std::size_t j, std::uint32_t position, bool opened) {
        if (j == 0) {
          if (opened) {
            sequence.file_start_positions.push_back(position);
          }
          sequence.file_ranges[i].first = position;
        }
        sequence.file_ranges[i].end = position + 1;
      });
  const std::uint32_t total = count32(sequence.positions.size());
  if (core_files >= file_count) {
    sequence.core_end = total;
  }

  if (manifest.groups.empty()) {
    attach_empty_files(manifest, 0, file_count, total, sequence.file_ranges);
  } else {
    for (const GroupEntry& group : manifest.groups) {
      const std::size_t a = std::min<std::size_t>(group.file_range.first, file_count);
      const std::size_t b = std::min<std::size_t>(group.file_range.end, file_count);
      if (a < b) {
        attach_empty_files(manifest, a, b, total, sequence.file_ranges);
      }
    }
  }
  return sequence;
}

ExtentPositionsBuild build_extent_positions(const Manifest& manifest) {
  ExtentPositionsBuild build;
  const std::size_t extents = total_extents(manifest);
  build.sequence.reserve(extents);
  build.extent_positions.positions.reserve(extents);
  build.extent_positions.file_offsets.reserve(manifest.files.size() + 1);
  auto& offsets = build.extent_positions.file_offsets;
  auto& positions = build.extent_positions.positions;
  walk_positions(
      manifest, build.sequence, [&](std::size_t, std::uint32_t) { offsets.push_back(count32(positions.size())); },
      [&](std::size_t, std::size_t, std::uint32_t position, bool) { positions.push_back(position); });
  offsets.push_back(count32(positions.size()));
  return build;
}

std::array<std::uint8_t, 32> sequence_hash(std::span<const std::uint32_t> positions) {
  constexpr std::size_t k_per_chunk = k_sequence_hash_chunk_bytes / 4;
  std::array<std::uint8_t, k_sequence_hash_chunk_bytes> chunk{};
  Hasher hasher;
  for (std::size_t start = 0; start < positions.size(); start += k_per_chunk) {
    const std::size_t count = std::min(k_per_chunk, positions.size() - start);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t value = positions[start + k];
      chunk[4 * k] = static_cast<std::uint8_t>(value);
      chunk[4 * k + 1] = static_cast<std::uint8_t>(value >> 8);
      chunk[4 * k + 2] = static_cast<std::uint8_t>(value >> 16);
      chunk[4 * k + 3] = static_cast<std::uint8_t>(value >> 24);
    }
    hasher.update(std::span<const std::uint8_t>(chunk.data(), 4 * count));
  }
  return hasher.finalize().bytes;
}

std::vector<U32Range> stage_file_ranges(std::span<const U32Range> file_ranges,
                                        std::span<const U32Range> stage_seq_ranges) {
  constexpr std::uint32_t k_none = std::numeric_limits<std::uint32_t>::max();
  std::vector<U32Range> result(stage_seq_ranges.size(), U32Range{k_none, 0});
  for (std::size_t i = 0; i < file_ranges.size(); ++i) {
    const U32Range file = file_ranges[i];
    if (file.first >= file.end) {
      continue;
    }
    // The first stage that ends after the file begins; the stages after it overlap while they begin before the
    // file ends.
    const auto first = std::partition_point(stage_seq_ranges.begin(), stage_seq_ranges.end(),
                                            [&](const U32Range& stage) { return stage.end <= file.first; });
    for (auto it = first; it != stage_seq_ranges.end() && it->first < file.end; ++it) {
      U32Range& files = result[static_cast<std::size_t>(it - stage_seq_ranges.begin())];
      if (files.first == k_none) {
        files.first = count32(i);
      }
      files.end = count32(i + 1);
    }
  }
  for (U32Range& files : result) {
    if (files.first == k_none) {
      files = U32Range{0, 0};
    }
  }
  return result;
}

}  // namespace vx::format
