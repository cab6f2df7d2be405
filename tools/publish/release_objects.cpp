/*
 * Builds the documents of a release in the order a publish needs them. read_current_pointer and
 * prev_of_published look at what is published now. build_manifest turns the scanned sources, file
 * entries and blobs into the record, with groups and parts. write_manifest_object compresses the
 * record and stores it under a name derived from its hash, and write_pointer signs a pointer
 * naming that object. Each writer first reads its output back with the same format functions
 * launchers use, so a document they would refuse is never written.
 */
#include "tools/publish/release_objects.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/error_codes.h"
#include "format/part_cuts.h"
#include "format/pointer.h"
#include "format/zstd_frame.h"
#include "tools/publish/blob_store.h"
#include "tools/publish/failures.h"

namespace vx::publish {

using format::ContentKey;
using format::Result;

Result<std::optional<CurrentPointer>> read_current_pointer(core::store::IFileSystem& fs,
                                                           const std::filesystem::path& path) {
  const auto unreadable = [&] {
    return fail("The published pointer \"" + path.string() +
                "\" cannot be read; repair it or name the next sequence number with --seq.");
  };
  auto bytes = core::store::read_whole_file(fs, path, format::k_max_pointer_bytes);
  if (!bytes) {
    // A missing file is the one read failure taken as "no pointer yet"; any other is reported.
    if (bytes.failure().win32_code == core::store::k_error_file_not_found) return std::optional<CurrentPointer>();
    if (core::store::is_too_large(bytes.failure())) return unreadable();
    return core::store::to_failure(bytes.failure());
  }
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the is_object test
  // and counts as unreadable.
  const auto envelope = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string()) return unreadable();
  // Only the payload is decoded; kid and sig are not looked at.
  const std::optional<std::vector<std::uint8_t>> payload_bytes = base64_decode(envelope["payload"].get<std::string>());
  if (!payload_bytes) return unreadable();
  auto payload = format::read_pointer_payload(*payload_bytes);
  if (!payload) return unreadable();
  CurrentPointer current;
  current.seq = payload->seq;
  current.version = payload->version;
  current.manifest_size = payload->manifest_size;
  current.manifest_b3 = payload->manifest_b3;
  return std::optional<CurrentPointer>(current);
}

std::optional<ContentKey> prev_of_published(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                            const CurrentPointer& current) {
  // The object path is derived here, never taken from the pointer: it must stay inside the release root.
  const std::filesystem::path path = root / format::manifest_key(current.version, current.manifest_b3);
  auto bytes = core::store::read_whole_file(fs, path, format::k_max_manifest_object_bytes);
  // Any failure to read or open the manifest gives no predecessor rather than a failure.
  if (!bytes) return std::nullopt;
  auto manifest = format::open_manifest(*bytes, current.manifest_size, current.manifest_b3);
  if (!manifest) return std::nullopt;
  return manifest->prev;
}

format::Manifest build_manifest(const PublishOptions& options, const std::vector<SourceFile>& sources,
                                std::vector<format::FileEntry> files, const std::vector<format::BlobEntry>& blobs,
                                const std::optional<ContentKey>& prev) {
  format::Manifest record;
  record.version = options.version;
  record.prev = prev;
  record.chunker_min = options.chunker.min;
  record.chunker_avg = options.chunker.avg;
  record.chunker_max = options.chunker.max;
  record.stage_target = options.stage_target;
  record.snap = options.snap;
  record.band_pct = options.band_pct;
  // Counts go to slot group+1, and a running sum turns them into ends. Sources in groups 0, 0, 1
  // with three groups count {0,2,1,0} and sum to {0,2,3,3}, giving ranges [0,2), [2,3) and [3,3).
  // The ranges are consecutive, so each group's files must come together in `sources`.
  std::array<std::uint32_t, format::k_group_ids.size() + 1> group_ends{};
  for (const SourceFile& f : sources) group_ends[f.group + 1]++;
  for (std::size_t g = 1; g < group_ends.size(); ++g) group_ends[g] += group_ends[g - 1];
  for (std::size_t g = 0; g < format::k_group_ids.size(); ++g) {
    record.groups.push_back({std::string(format::k_group_ids[g]), {group_ends[g], group_ends[g + 1]}});
  }
  record.files = std::move(files);
  record.blobs = blobs;

  const format::FetchSequence sequence = format::build_fetch_sequence(record);
  record.seq_count = sequence.positions.size();
  record.seq_b3 = format::sequence_hash(sequence.positions);
  std::vector<std::uint32_t> weights;
  weights.reserve(sequence.positions.size());
  // A part's weight is the stored bytes of its blobs, each counted as at least 1, so empty blobs
  // still weigh something when parts are cut.
  for (std::uint32_t p : sequence.positions) weights.push_back(std::max<std::uint32_t>(blobs[p].stored, 1));
  const format::PlanLayout layout{options.stage_target, options.snap, options.band_pct};
  const std::vector<format::U32Range> parts =
      format::cut_parts(weights, sequence.file_start_positions, sequence.core_end, layout).parts;
  const std::vector<format::U32Range> part_files = format::stage_file_ranges(sequence.file_ranges, parts);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    format::StageEntry stage;
    // Parts are numbered from 1, and their names match: the first is "Part 1".
    stage.n = static_cast<std::uint32_t>(k + 1);
    stage.name = "Part " + std::to_string(k + 1);
    stage.seq_range = parts[k];
    // A part's z and raw are sums over the blobs at its sequence positions: range [3,5) adds the
    // blobs at positions 3 and 4.
    for (std::uint32_t p = parts[k].first; p < parts[k].end; ++p) {
      stage.z += blobs[sequence.positions[p]].stored;
      stage.raw += blobs[sequence.positions[p]].raw;
    }
    stage.file_range = part_files[k];
    record.stages.push_back(std::move(stage));
  }
  return record;
}

Result<ManifestObject> write_manifest_object(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                             const format::Manifest& record, int compression_level) {
  const std::string document = format::write_manifest(record);
  // The limit applies to the uncompressed document; shifting by 20 shows it in whole MiB.
  if (document.size() > format::k_max_manifest_document_bytes) {
    return fail("The manifest would be larger than " + std::to_string(format::k_max_manifest_document_bytes >> 20) +
                " MiB.");
  }
  Compressor compressor(compression_level);
  VX_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, compressor.compress(bytes_of(document)));
  ManifestObject object;
  object.b3 = format::blake3(bytes);
  object.size = bytes.size();
  // The name comes from the version and the hash of the compressed bytes, so different content
  // gets a different object name.
  object.path = format::manifest_key(record.version, object.b3);
  if (auto check = format::open_manifest(bytes, object.size, object.b3); !check) {
    return fail("Launchers would refuse this release: " + check.failure().text());
  }
  VX_TRY(write_object(fs, root / object.path, bytes));
  return object;
}

Result<void> write_pointer(core::store::IFileSystem& fs, const std::filesystem::path& root,
                           const std::string& pointer_path, const PublishOptions& options, std::uint64_t seq,
                           const ManifestObject& manifest, const SigningKey& key) {
  nlohmann::json payload;
  payload["format"] = 1;
  payload["channel"] = options.channel;
  payload["seq"] = seq;
  payload["version"] = options.version;
  payload["manifest"] = {{"key", manifest.path}, {"size", manifest.size}, {"b3", format::to_hex(manifest.b3)}};
  payload["published_at"] = options.now_unix_s;
  // The widening to 64 bits comes before the multiply: 30 days adds 30 × 86,400 = 2,592,000
  // seconds to now.
  payload["expires_at"] = options.now_unix_s + std::int64_t{options.expires_in_days} * 86'400;
  payload["net"] = {{"conns", options.conns},
                    {"streams", options.streams},
                    {"max_inflight", options.max_inflight},
                    {"mirror_enabled", !options.mirrors.empty()}};
  payload["mirrors"] = options.mirrors;
  // The signature covers this exact text, and the envelope carries the same text in base64, so
  // launchers verify the very bytes that were signed.
  const std::string payload_text = payload.dump();
  const std::array<std::uint8_t, 64> signature = key.sign(bytes_of(payload_text));
  const nlohmann::json envelope = {
      {"kid", options.kid}, {"payload", base64_encode(bytes_of(payload_text))}, {"sig", base64_encode(signature)}};
  const std::string envelope_text = envelope.dump() + "\n";
  const std::array<format::TrustedKey, 1> own_key = {format::TrustedKey{options.kid, key.public_key()}};
  const format::PointerFloor floor{seq, options.now_unix_s, options.channel};
  // The check uses the publisher's own public key under its kid, with the new sequence as the
  // floor, so a pointer that this key, channel or time would not pass is never written.
  if (auto check = format::verify_pointer(envelope_text, own_key, floor); !check) {
    return fail("Launchers would refuse this pointer: " + check.failure().text());
  }
  return write_object(fs, root / pointer_path, bytes_of(envelope_text));
}

}  // namespace vx::publish
