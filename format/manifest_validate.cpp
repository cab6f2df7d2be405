// Validation of a manifest record as a whole, in five passes; the first failure ends it.
#include <algorithm>
#include <bit>
#include <optional>

#include "format/blob_key_set.h"
#include "format/install_paths.h"
#include "format/manifest.h"

namespace vx::format {
namespace {

// Every refusal from this file carries this one code, and only the detail text tells the cases
// apart.
constexpr const char* k_code = "VX-UPD-004";
constexpr std::uint64_t k_max_chunk_bytes = 8388608;
// Quoted manifest values are cut to this many bytes, so an unsupported value of any length still
// gives a short message.
constexpr std::size_t k_max_quoted_bytes = 64;
constexpr std::size_t k_max_label_path_bytes = 120;
constexpr std::size_t k_max_stage_name_bytes = 64;
constexpr std::size_t k_max_chunker_alg_bytes = 32;

// Builds "Manifest: " + detail + ".", so a detail must not end with its own period; check_files
// strips one from path failures for this reason.
Failure refuse(std::string_view detail) {
  std::string message = "Manifest: ";
  message += detail;
  message += '.';
  return make_failure(k_code, std::move(message));
}

// indexed("blobs", 3) gives "blobs[3]".
std::string indexed(std::string_view array, std::size_t index) {
  std::string text(array);
  text += '[';
  text += std::to_string(index);
  text += ']';
  return text;
}

// "files[<i>] (<path>)": the path cut to 120 bytes, control bytes and DEL shown as '?'.
std::string file_label(std::size_t index, std::string_view path) {
  std::string text = indexed("files", index);
  text += " (";
  // For example, index 2 and path "a\tb" give "files[2] (a?b)". Bytes from 128 up, such as UTF-8,
  // pass through unchanged.
  for (const char c : path.substr(0, k_max_label_path_bytes)) {
    const auto byte = static_cast<unsigned char>(c);
    text += (byte < 32 || byte == 127) ? '?' : c;
  }
  text += ')';
  return text;
}

std::string file_label(const Manifest& manifest, std::size_t index) {
  return file_label(index, manifest.files[index].path);
}

// True only for 1 to max_bytes bytes, each in 32..126. Empty text, tabs and any UTF-8 byte are
// refused.
bool is_printable_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 32 && byte <= 126;
  });
}

// The zstd worst-case compressed size of `raw` bytes.
std::uint64_t stored_bound(std::uint64_t raw) {
  // Worked case: raw 1000 gives 1000 + 3 + (130072 / 2048 = 63) = 1066. From raw 131072 up, only
  // the raw / 256 margin is added, so 131072 gives 131584.
  std::uint64_t bound = raw + raw / 256;
  if (raw < 131072) {
    bound += (131072 - raw) / 2048;
  }
  return bound;
}

// Checks the scalar chunker and layout fields in a fixed order and reports only the first field
// that fails. The version and prev fields are not looked at here.
Result<void> check_header(const Manifest& m) {
  if (!is_printable_text(m.chunker_alg, k_max_chunker_alg_bytes)) {
    return refuse("chunker.alg is invalid");
  }
  if (!(0 < m.chunker_min && m.chunker_min <= m.chunker_avg && m.chunker_avg <= m.chunker_max &&
        m.chunker_max <= k_max_chunk_bytes)) {
    return refuse("chunker sizes must satisfy 0 < min <= avg <= max <= 8 MiB");
  }
  if (m.order != "group-class-path-v1") {
    return refuse("layout.order \"" + m.order.substr(0, k_max_quoted_bytes) + "\" is not supported");
  }
  if (m.stage_alg != "uniform-v2") {
    return refuse("layout.stage_alg \"" + m.stage_alg.substr(0, k_max_quoted_bytes) + "\" is not supported");
  }
  if (m.stage_target < k_min_stage_target_bytes || m.stage_target > k_max_stage_target_bytes) {
    return refuse("layout.stage_target must be between 1 MiB and 1 TiB");
  }
  if (m.snap > m.stage_target) {
    return refuse("layout.snap must not exceed layout.stage_target");
  }
  if (m.band_pct < 1 || m.band_pct > k_max_band_pct) {
    return refuse("layout.band_pct must be between 1 and 50");
  }
  return {};
}

Result<void> check_blobs(const Manifest& m) {
  VX_TRY_ASSIGN(const HashSecret secret, random_hash_secret());
  // Whether a blob repeats a key depends only on the blobs before it, so the first repeat can be found ahead of the
  // other checks and reported where the walk below reaches it.
  const std::optional<std::pair<std::size_t, std::size_t>> repeat = BlobKeySet(m.blobs, secret).first_repeat();
  // For each blob the size checks run before the repeat check, so a bad size at or before the
  // repeating index is reported instead of the repeat.
  for (std::size_t i = 0; i < m.blobs.size(); ++i) {
    const BlobEntry& blob = m.blobs[i];
    // Each blob must hold 1 to 8 MiB raw and store at least 1 byte but no more than stored_bound
    // allows for its raw size.
    if (blob.raw < 1 || blob.raw > k_max_blob_raw_bytes) {
      return refuse(indexed("blobs", i) + " raw size must be between 1 and 8 MiB");
    }
    const std::uint64_t bound = stored_bound(blob.raw);
    if (blob.stored < 1 || blob.stored > bound) {
      return refuse(indexed("blobs", i) + " stored size " + std::to_string(blob.stored) + " is outside 1.." +
                    std::to_string(bound));
    }
    if (repeat && repeat->second == i) {
      return refuse(indexed("blobs", i) + " repeats the key " + to_hex(blob.key));
    }
  }
  return {};
}

// The extents of file i, step 5 to 7 of the file pass; marks the blobs its valid extents use.
Result<void> check_extents(const Manifest& m, std::size_t i, std::vector<std::uint64_t>& used) {
  const FileEntry& file = m.files[i];
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < file.extents.size(); ++j) {
    const Extent& extent = file.extents[j];
    if (extent.blob >= m.blobs.size()) {
      return refuse(file_label(m, i) + " extent " + std::to_string(j) + " points at a missing blob " +
                    std::to_string(extent.blob));
    }
    if (extent.length == 0) {
      return refuse(file_label(m, i) + " extent " + std::to_string(j) + " is empty");
    }
    const std::uint32_t raw = m.blobs[extent.blob].raw;
    // The sum is taken in 64 bits, so offset + length is compared against the blob size without
    // wrapping in a narrower type.
    if (std::uint64_t{extent.offset} + extent.length > raw) {
      return refuse(file_label(m, i) + " extent " + std::to_string(j) + " ends past the end of blob " +
                    std::to_string(extent.blob) + " (" + std::to_string(extent.offset) + " + " +
                    std::to_string(extent.length) + " > " + std::to_string(raw) + ")");
    }
    // One bit per blob: blob 70 sets bit 6 of used[1]. The bit is set only after the extent has
    // passed its checks.
    used[extent.blob / 64] |= std::uint64_t{1} << (extent.blob % 64);
    sum += extent.length;
    // Once the running sum passes file.size, the remaining extents are not checked. The size
    // mismatch below is reported instead.
    if (sum > file.size) {
      break;
    }
  }
  if (sum != file.size) {
    return refuse(file_label(m, i) + " extents add up to a different size than " + std::to_string(file.size));
  }
  // When a single extent covers a whole blob from offset 0, the file's bytes are exactly that
  // blob, so its hash must equal the blob key.
  if (file.extents.size() == 1) {
    const Extent& only = file.extents.front();
    const BlobEntry& blob = m.blobs[only.blob];
    if (only.offset == 0 && blob.raw == file.size && file.hash != blob.key) {
      return refuse(file_label(m, i) + " hash does not match its blob key");
    }
  }
  return {};
}

Result<void> check_files(const Manifest& m) {
  // One bit per blob, rounded up to whole words: 70 blobs need 2 words, and no blobs need none.
  std::vector<std::uint64_t> used((m.blobs.size() + 63) / 64, 0);
  std::size_t total_extents = 0;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileEntry& file = m.files[i];
    Result<void> path = check_relative_path(file.path);
    if (!path.ok()) {
      // The detail's own trailing period is dropped, because refuse appends one.
      std::string_view detail = path.failure().detail;
      if (detail.ends_with('.')) {
        detail.remove_suffix(1);
      }
      return refuse(indexed("files", i) + ": " + std::string(detail));
    }
    if (is_reserved_release_path(file.path)) {
      return refuse(file_label(m, i) + " is a name the launcher keeps for its own files");
    }
    // Any flags value above k_file_flag_version is refused. A value at or below it passes.
    if (file.flags > k_file_flag_version) {
      return refuse(file_label(m, i) + " has unknown flags " + std::to_string(file.flags));
    }
    if (file.size > 0 && file.extents.empty()) {
      return refuse(file_label(m, i) + " has no extents");
    }
    if (file.size == 0 && !file.extents.empty()) {
      return refuse(file_label(m, i) + " has size 0 but extents");
    }
    total_extents += file.extents.size();
    // The cap counts extents across all files so far. It is checked before this file's extents are
    // walked.
    if (total_extents > k_max_manifest_extents) {
      return refuse("too many extents");
    }
    VX_TRY(check_extents(m, i, used));
  }
  for (std::size_t word = 0; word < used.size(); ++word) {
    const std::size_t first = word * 64;
    // first is always below blobs.size() here, so bits runs from 1 to 64. With 70 blobs, word 1
    // has bits 6 and its mask is 0x3F.
    const std::size_t bits = std::min<std::size_t>(64, m.blobs.size() - first);
    const std::uint64_t all = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    if (used[word] != all) {
      // The lowest zero bit of the word gives the lowest unused blob in it, so the smallest unused
      // index is reported.
      const auto unused = static_cast<std::size_t>(std::countr_zero(~used[word]));
      return refuse(indexed("blobs", first + unused) + " is not used by any file");
    }
  }
  std::vector<std::string_view> paths;
  paths.reserve(m.files.size());
  for (const FileEntry& file : m.files) {
    paths.push_back(file.path);
  }
  // The later file of the pair is named as colliding with the earlier one.
  if (const auto collision = find_collision(paths)) {
    return refuse(file_label(m, collision->second) + " collides with " + file_label(m, collision->first) +
                  " on a case-insensitive file system");
  }
  return {};
}

// Checks the three groups against k_group_ids in order. Each group's range must start where the
// previous one ended, the first at 0, and together they must end at files.size().
Result<void> check_groups(const Manifest& m) {
  if (m.groups.size() != 3) {
    return refuse("there must be exactly 3 groups (core, base, large)");
  }
  std::uint32_t previous_end = 0;
  for (std::uint32_t g = 0; g < 3; ++g) {
    const GroupEntry& group = m.groups[g];
    if (group.id != k_group_ids[g]) {
      return refuse(indexed("groups", g) + ".id must be \"" + std::string(k_group_ids[g]) + "\"");
    }
    if (group.file_range.first != previous_end || group.file_range.end > m.files.size()) {
      return refuse(indexed("groups", g) + ".file_range is not contiguous");
    }
    for (std::uint32_t i = group.file_range.first; i < group.file_range.end; ++i) {
      // Group membership is recomputed from each file's path and size. The index g must match, not
      // merely the id text.
      if (file_group(m.files[i].path, m.files[i].size) != g) {
        return refuse(file_label(m, i) + " is in group \"" + group.id + "\" but belongs to another group");
      }
    }
    previous_end = group.file_range.end;
  }
  if (previous_end != m.files.size()) {
    return refuse("groups do not cover every file");
  }
  for (std::size_t k = 1; k < m.files.size(); ++k) {
    // Across all files, each file must compare less than the next under install_order_less. The
    // check reports the later file of the first pair that fails.
    if (!install_order_less(m.files[k - 1], m.files[k])) {
      return refuse(file_label(m, k) + " is out of install order");
    }
  }
  return {};
}

Result<void> check_sequence_and_stages(const Manifest& m) {
  // The fetch sequence is rebuilt from the manifest itself. Its length and hash must match
  // seq_count and seq_b3 before the stages are checked against it.
  const FetchSequence sequence = build_fetch_sequence(m);
  const std::size_t count = sequence.positions.size();
  if (count != m.seq_count) {
    return refuse("layout.seq_count is " + std::to_string(m.seq_count) + " but the fetch sequence has " +
                  std::to_string(count) + " positions");
  }
  if (sequence_hash(sequence.positions) != m.seq_b3) {
    return refuse("layout.seq_b3 does not match the fetch sequence");
  }
  // With no positions, the only valid stage list is an empty one.
  if (count == 0) {
    if (!m.stages.empty()) {
      return refuse("stages must be empty when there is nothing to fetch");
    }
    return {};
  }
  if (m.stages.empty()) {
    return refuse("stages are missing");
  }
  std::uint32_t previous_end = 0;
  for (std::size_t i = 0; i < m.stages.size(); ++i) {
    const StageEntry& stage = m.stages[i];
    const std::string name = indexed("stages", i);
    // Stages are numbered 1, 2, 3 in array order.
    if (stage.n != i + 1) {
      return refuse(name + ".n must be " + std::to_string(i + 1));
    }
    if (!is_printable_text(stage.name, k_max_stage_name_bytes)) {
      return refuse(name + ".name is invalid");
    }
    // Stage ranges must tile [0, count) with no gaps, overlaps or empty stages; for example, count
    // 10 allows [0,4) then [4,10).
    if (stage.seq_range.first != previous_end) {
      return refuse(name + ".seq_range does not start where the previous part ended");
    }
    if (stage.seq_range.end <= stage.seq_range.first) {
      return refuse(name + ".seq_range is empty");
    }
    if (stage.seq_range.end > count) {
      return refuse(name + ".seq_range ends past the fetch sequence");
    }
    previous_end = stage.seq_range.end;
  }
  if (previous_end != count) {
    return refuse("stages do not cover the whole fetch sequence");
  }
  // When the sequence has Core positions, some stage must end exactly at core_end, so Core fills
  // whole leading stages; a core_end of 0 skips this.
  if (sequence.core_end != 0 && std::none_of(m.stages.begin(), m.stages.end(), [&](const StageEntry& stage) {
        return stage.seq_range.end == sequence.core_end;
      })) {
    return refuse("the first parts do not cover exactly the Core files");
  }
  std::vector<U32Range> stage_ranges;
  stage_ranges.reserve(m.stages.size());
  for (const StageEntry& stage : m.stages) {
    stage_ranges.push_back(stage.seq_range);
  }
  const std::vector<U32Range> files_of_stage = stage_file_ranges(sequence.file_ranges, stage_ranges);
  for (std::size_t i = 0; i < m.stages.size(); ++i) {
    const StageEntry& stage = m.stages[i];
    std::uint64_t stored = 0;
    std::uint64_t raw = 0;
    // Sizes are summed in 64 bits over the blobs at this stage's positions, then compared with the
    // declared z and raw.
    for (std::uint32_t p = stage.seq_range.first; p < stage.seq_range.end; ++p) {
      const BlobEntry& blob = m.blobs[sequence.positions[p]];
      stored += blob.stored;
      raw += blob.raw;
    }
    const std::string name = indexed("stages", i);
    if (stored != stage.z) {
      return refuse(name + ".z is " + std::to_string(stage.z) + " but its blobs store " + std::to_string(stored) +
                    " bytes");
    }
    if (raw != stage.raw) {
      return refuse(name + ".raw is " + std::to_string(stage.raw) + " but its blobs hold " + std::to_string(raw) +
                    " bytes");
    }
    // The expected file range comes from stage_file_ranges over all stages. The message quotes
    // that expected range.
    if (files_of_stage[i] != stage.file_range) {
      return refuse(name + ".file_range should be [" + std::to_string(files_of_stage[i].first) + ", " +
                    std::to_string(files_of_stage[i].end) + ")");
    }
  }
  return {};
}

}  // namespace

bool is_reserved_release_path(std::string_view path) {
  // The names are ASCII without 'i' or 's', and the only characters outside ASCII whose simple upper case is an
  // ASCII letter are dotless i and long s: comparing ASCII letters without regard to case matches exactly what
  // fold_case would, without building folded copies of every path.
  const auto same_folded = [](std::string_view text, std::string_view name) {
    return std::equal(text.begin(), text.end(), name.begin(), name.end(), [](char a, char b) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(a) == lower(b);
    });
  };
  const auto ends_folded = [&](std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && same_folded(text.substr(text.size() - suffix.size()), suffix);
  };
  // When there is no '/', find gives npos and substr keeps the whole path; rfind gives npos and
  // npos + 1 wraps to 0, so last is also the whole path.
  const std::string_view first = path.substr(0, path.find('/'));
  const std::string_view last = path.substr(path.rfind('/') + 1);
  // A path is reserved when its first segment matches the working folder name, or its last segment
  // ends with either suffix, ignoring ASCII case.
  return same_folded(first, k_working_folder_name) || ends_folded(last, k_part_suffix) ||
         ends_folded(last, k_bad_suffix);
}

Result<void> validate_manifest(const Manifest& manifest) {
  // Runs the five passes in order and stops at the first failure, so a manifest with several
  // faults reports only the one from the earliest pass.
  return read_document([&]() -> Result<void> {
    VX_TRY(check_header(manifest));
    VX_TRY(check_blobs(manifest));
    VX_TRY(check_files(manifest));
    VX_TRY(check_groups(manifest));
    return check_sequence_and_stages(manifest);
  });
}

}  // namespace vx::format
