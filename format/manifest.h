// The manifest: one release described completely — every file as extents of blobs, every blob with its sizes,
// the three file groups in install order and the publisher's stages — with its intake (size and hash against the
// signed pointer, one bounded zstd frame), its strict reader, its validation as a whole, and the tables derived
// from it: the fetch sequence (the order in which blobs are downloaded, in which every plan, part and journal
// position is expressed), the position of every extent, the sequence hash and the files of each stage.
//
// Everything here is a pure function of its arguments and may be called from any thread. A failure leaves
// nothing behind: the reader returns a whole validated record or none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "format/content_key.h"
#include "format/strict_json.h"

namespace vx::format {

// Ceilings of a manifest document; a validated manifest stays within all of them.
inline constexpr std::uint64_t k_max_manifest_document_bytes = 33554432;  // 32 MiB of decoded JSON
inline constexpr std::size_t k_max_manifest_files = 100000;
inline constexpr std::size_t k_max_manifest_blobs = 1000000;
inline constexpr std::size_t k_max_manifest_extents = 4000000;  // over all files together
inline constexpr std::size_t k_max_manifest_stages = 4096;
inline constexpr std::size_t k_manifest_max_depth = 16;
// The largest decoded blob (8 MiB).
inline constexpr std::uint32_t k_max_blob_raw_bytes = 8388608;
// The range of layout.stage_target, and the largest layout.band_pct (the smallest is 1).
inline constexpr std::uint64_t k_min_stage_target_bytes = 1048576;        // 1 MiB
inline constexpr std::uint64_t k_max_stage_target_bytes = 1099511627776;  // 1 TiB
inline constexpr std::uint32_t k_max_band_pct = 50;

// Names the launcher keeps for itself in an install folder: its working folder at the root, and the suffixes of the
// files it assembles ("<path>.vxpart") or sets aside ("<path>.vxbad") beside game files.
inline constexpr std::string_view k_working_folder_name = ".vxupdate";
inline constexpr std::string_view k_part_suffix = ".vxpart";
inline constexpr std::string_view k_bad_suffix = ".vxbad";

// True when a release file at the relative path `path` would take one of those names: its first segment is the
// working folder's name (also a plain file of that name), or its last segment ends in one of the suffixes. Letter
// case is folded as find_collision folds it (format/install_paths.h), because the file systems of Windows players
// do.
[[nodiscard]] bool is_reserved_release_path(std::string_view path);

// File flags: anything else is refused.
inline constexpr std::uint32_t k_file_flag_keep = 1;     // installed only when absent, never replaces a file
inline constexpr std::uint32_t k_file_flag_version = 2;  // fetched last; its content is the release's version

// `length` bytes from byte `offset` of the decoded blob number `blob` (an index into Manifest::blobs).
struct Extent {
  std::uint32_t blob = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Extent&, const Extent&) = default;
};

// A blob: the key of its decoded bytes, its decoded ("raw") size and its compressed ("stored") size.
struct BlobEntry {
  ContentKey key;
  std::uint32_t raw = 0;
  std::uint32_t stored = 0;

  friend bool operator==(const BlobEntry&, const BlobEntry&) = default;
};

// A file of the release. Its extents, in order, concatenate to its content.
struct FileEntry {
  std::string path;  // relative UTF-8 path with '/' separators (format/install_paths.h)
  std::uint64_t size = 0;
  ContentKey hash;  // BLAKE3 of the whole content
  std::vector<Extent> extents;
  std::uint32_t flags = 0;  // 0, k_file_flag_keep or k_file_flag_version

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The ids of the three file groups in install order; file_group's numbers index them.
inline constexpr std::array<std::string_view, 3> k_group_ids = {"core", "base", "large"};

// One of the three groups "core", "base", "large": the files [first, end) of the install order.
struct GroupEntry {
  std::string id;
  U32Range file_range;

  friend bool operator==(const GroupEntry&, const GroupEntry&) = default;
};

// A publisher's stage: the fetch-sequence positions [seq_range) and what they weigh and write.
struct StageEntry {
  std::uint32_t n = 0;  // 1-based number
  std::string name;
  U32Range seq_range;
  std::uint64_t z = 0;    // stored bytes of its positions' blobs
  std::uint64_t raw = 0;  // decoded bytes of its positions' blobs
  U32Range file_range;    // the files its positions feed (stage_file_ranges)

  friend bool operator==(const StageEntry&, const StageEntry&) = default;
};

// The manifest record, fields in document order. A default-constructed record holds the header values that the
// plan store also uses for its empty manifest.
struct Manifest {
  std::uint32_t format = 2;
  std::uint32_t version = 0;
  std::optional<ContentKey> prev;
  std::string chunker_alg = "fastcdc2020";
  std::uint64_t chunker_min = 1048576;
  std::uint64_t chunker_avg = 4194304;
  std::uint64_t chunker_max = 8388608;
  std::string order = "group-class-path-v1";
  std::string stage_alg = "uniform-v2";
  std::uint64_t stage_target = 1250000000;
  std::uint64_t snap = 67108864;
  std::uint32_t band_pct = 10;
  std::uint64_t seq_count = 0;
  std::array<std::uint8_t, 32> seq_b3{};
  std::vector<GroupEntry> groups;
  std::vector<BlobEntry> blobs;
  std::vector<FileEntry> files;
  std::vector<StageEntry> stages;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The order in which blobs are fetched, derived from the file list; never stored.
struct FetchSequence {
  std::vector<std::uint32_t> positions;             // the blob index of each position
  std::vector<std::uint32_t> file_start_positions;  // positions opened by a file's first extent; strictly increasing
  std::vector<U32Range> file_ranges;                // one per file; files without extents take a neighbour's position
  std::uint32_t core_end = 0;                       // positions contributed by the core group's files

  friend bool operator==(const FetchSequence&, const FetchSequence&) = default;
};

// The position that holds the blob of every extent of every file, in file order and then extent order.
struct ExtentPositions {
  std::vector<std::uint32_t> file_offsets;  // one per file plus a final total: file i's extents are
                                            // positions[file_offsets[i] .. file_offsets[i + 1])
  std::vector<std::uint32_t> positions;     // one per extent

  [[nodiscard]] std::span<const std::uint32_t> of_file(std::size_t file) const {
    return std::span<const std::uint32_t>(positions).subspan(file_offsets[file],
                                                             file_offsets[file + 1] - file_offsets[file]);
  }

  friend bool operator==(const ExtentPositions&, const ExtentPositions&) = default;
};

// What build_extent_positions produces: the extent positions and the fetch sequence's positions that the same walk
// appended (equal to FetchSequence::positions for the same manifest).
struct ExtentPositionsBuild {
  ExtentPositions extent_positions;
  std::vector<std::uint32_t> sequence;
};

// The intake of the fetched (compressed) manifest object, in this order:
//   size differs from `expected_size` (the pointer's manifest.size):
//     "VX-UPD-001", "The manifest is <actual> bytes, the pointer says <expected>."
//   BLAKE3 of the bytes differs from `expected_b3`: "VX-UPD-001", "The manifest hash does not match the signed
//   pointer." no zstd frame header declaring the decoded size: "VX-UPD-004", "The manifest is not a zstd frame with a
//   content size." declared size above 32 MiB: "VX-UPD-004", "The manifest is larger than 32 MiB." decoding fails:
//   "VX-UPD-004", "The manifest could not be decompressed: <decoder detail>"
// and then read_manifest. Exhausted memory: "VX-APP-099", "Out of memory while reading data.". The document is
// parsed piece by piece as it is decoded (format/zstd_frame.h, ZstdFrameStream) and never held whole; the frame is
// decoded to its end before a reading refusal is reported, so a damaged frame is always reported as such.
[[nodiscard]] Result<Manifest> open_manifest(std::span<const std::uint8_t> object_bytes, std::uint64_t expected_size,
                                             const ContentKey& expected_b3);

// Reads a decoded document strictly (context "Manifest", "VX-UPD-004", nesting limit 16, at most 32 MiB) and
// validates it with validate_manifest. Every failure is "VX-UPD-004", "Manifest: <detail>." (or the strict
// parser's own "Manifest is not valid JSON (...)", "Manifest has a duplicate key \"...\"", "Manifest is nested too
// deeply"); exhausted memory or an unexpected error is "VX-APP-099" as read_document words it, and no random
// secret for the hash sets "VX-APP-099", "The cryptography library could not be initialized.".
//
// The members are read in a fixed order (format, version, prev, chunker, layout, groups, blobs, files, stages, and
// the members of each item in their listed order) and the first refusal in that order is reported, whatever order
// the document gives them in; a refusal of the parse itself comes before all of them. Unknown members are
// ignored.
//
// Memory: the record is built from the parser's events as they arrive; beyond the document and the record it
// takes the parser's buffer for one string or number (held to 1 MiB: a longer one is refused at once with
// "Manifest has a string or number longer than 1048576 bytes") and the names of the unknown members of the objects
// open at the time, which must be remembered to find repeated keys (held to 16 MiB, counting about 96 bytes of
// upkeep a name: beyond it "Manifest: unknown members have too many keys."). Nothing else of an ignored value is
// kept.
[[nodiscard]] Result<Manifest> read_manifest(std::span<const std::uint8_t> document_bytes);
[[nodiscard]] Result<Manifest> read_manifest(std::string_view document_bytes);

// The document of a record, as the publisher serves it (before compression): compact JSON, the members of every
// object in byte order of their names, "prev" only when set and a file's "f" only when not 0, numbers in decimal,
// keys in lowercase hex. In text, '"', '\' and bytes below 0x20 are escaped (\b, \t, \n, \f, \r or \u00xx) and
// every other byte is written unchanged, so the document is valid only when all text is valid UTF-8 (paths that
// pass check_relative_path are). The same record always gives the same bytes. The record is not checked:
// validate_manifest first when that matters.
[[nodiscard]] std::string write_manifest(const Manifest& manifest);

// Checks a record as a whole in five passes — header, blobs, files, groups and install order, fetch sequence and
// stages — and returns the first failure, "VX-UPD-004", "Manifest: <detail>.". A record that passes can be planned
// without further checks. The item ceilings of the lists are the reader's (a record built in memory is held only to
// the total of extents). Linear in the counts whatever blob keys the document chose (repeated keys are found in a
// set hashed under a fresh secret, format/blob_key_set.h); the memory it takes beyond the record is 8 to 16
// bytes per blob, 4 per position and about 24 per file. Exhausted memory: "VX-APP-099", "Out of memory while
// reading data."; no random secret: "VX-APP-099", "The cryptography library could not be initialized.".
[[nodiscard]] Result<void> validate_manifest(const Manifest& manifest);

// Group of a file by path and size: 1 ("base") or 2 ("large", above 8 MiB) when the path holds a '/' and the part
// before the first '/' is at least 3 bytes long and begins with "rez" in any ASCII letter case; else 0 ("core").
[[nodiscard]] std::uint32_t file_group(std::string_view path, std::uint64_t size);

// Size class: 0 below 256 KiB, 1 up to 8 MiB, 2 above.
[[nodiscard]] std::uint32_t file_size_class(std::uint64_t size);

// The install order "group-class-path-v1": group, then size class, then the paths byte by byte with A-Z folded
// to a-z, then the shorter path, then the raw bytes. A manifest's files must be strictly ascending in it.
[[nodiscard]] bool install_order_less(const FileEntry& a, const FileEntry& b);

// The fetch sequence of a manifest. Total for any record (a missing or out-of-range group list is read as the
// rules say); meaningful for a validated one, whose positions number at most k_max_manifest_extents. Only
// consecutive repeats of a blob share a position. Files without extents take one position of a neighbour in
// their own group: the first position of the next file with extents, else the last position of the previous
// one, else min(start, positions - 1), else [0, 0) when there are no positions.
[[nodiscard]] FetchSequence build_fetch_sequence(const Manifest& manifest);

// The same walk, recording the position of every extent.
[[nodiscard]] ExtentPositionsBuild build_extent_positions(const Manifest& manifest);

// BLAKE3 over the positions as consecutive 4-byte little-endian integers (the value layout.seq_b3 must hold);
// an empty sequence hashes zero bytes.
[[nodiscard]] std::array<std::uint8_t, 32> sequence_hash(std::span<const std::uint32_t> positions);

// For each stage range [s0, s1): [lowest, highest + 1) over the files whose non-empty range [f0, f1) overlaps it
// (f0 < s1 and s0 < f1), or [0, 0) when none does. The stage ranges must be ascending (each begins at or after the
// end of the one before), as validated stages and plan parts are. Cost: a binary search per file plus the
// stages each file overlaps.
[[nodiscard]] std::vector<U32Range> stage_file_ranges(std::span<const U32Range> file_ranges,
                                                      std::span<const U32Range> stage_seq_ranges);

}  // namespace vx::format
