#include "testing/manifest_fixture.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <zstd.h>

#include "format/part_cuts.h"

namespace vx::testing {
namespace {

using format::Manifest;

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Salts that keep made-up blob keys and made-up file hashes apart.
constexpr std::uint64_t k_blob_salt = 0x626c6f62;
constexpr std::uint64_t k_file_salt = 0x66696c65;

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += k_hex[byte >> 4];
      out += k_hex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_range(std::string& out, const format::U32Range& range) {
  out += '[';
  append_number(out, range.first);
  out += ',';
  append_number(out, range.end);
  out += ']';
}

template <class Items, class Write>
void append_array(std::string& out, const Items& items, Write write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out += ',';
    }
    first = false;
    write(item);
  }
  out += ']';
}

}  // namespace

ManifestBuilder::ManifestBuilder() { header_.version = 1; }

format::ContentKey ManifestBuilder::made_up_key(std::uint64_t salt, std::uint64_t counter) {
  format::ContentKey key;
  // The first word is a bijection of the counter, so keys of one salt never repeat.
  std::uint64_t words[4] = {splitmix64(counter ^ splitmix64(salt)), splitmix64(counter + 1), splitmix64(salt),
                            splitmix64(counter * 3 + salt)};
  std::memcpy(key.bytes.data(), words, sizeof(words));
  return key;
}

std::uint32_t ManifestBuilder::add_blob(const format::ContentKey& key, std::uint32_t raw, std::uint32_t stored) {
  blobs_.push_back(format::BlobEntry{key, raw, stored});
  return static_cast<std::uint32_t>(blobs_.size() - 1);
}

std::uint32_t ManifestBuilder::add_made_up_blob(std::uint32_t raw, std::uint32_t stored) {
  return add_blob(made_up_key(k_blob_salt, made_up_++), raw, stored);
}

void ManifestBuilder::add_file(std::string path, std::uint64_t size, const format::ContentKey& hash,
                               std::vector<format::Extent> extents, std::uint32_t flags) {
  files_.push_back(format::FileEntry{std::move(path), size, hash, std::move(extents), flags});
}

std::uint32_t ManifestBuilder::add_made_up_file(std::string path, std::uint64_t size, std::uint32_t flags,
                                                std::uint32_t blob_raw) {
  const auto first_blob = static_cast<std::uint32_t>(blobs_.size());
  std::vector<format::Extent> extents;
  for (std::uint64_t done = 0; done < size;) {
    const auto raw = static_cast<std::uint32_t>(std::min<std::uint64_t>(blob_raw, size - done));
    extents.push_back(format::Extent{add_made_up_blob(raw, std::max<std::uint32_t>(1, raw / 2)), 0, raw});
    done += raw;
  }
  const format::ContentKey hash =
      extents.size() == 1 ? blobs_[extents[0].blob].key : made_up_key(k_file_salt, files_.size());
  add_file(std::move(path), size, hash, std::move(extents), flags);
  return first_blob;
}

Manifest ManifestBuilder::build() const {
  Manifest manifest = header_;
  manifest.blobs = blobs_;
  manifest.files = files_;
  derive_all(manifest);
  return manifest;
}

void sort_files(Manifest& manifest) {
  std::stable_sort(manifest.files.begin(), manifest.files.end(), format::install_order_less);
}

void derive_groups(Manifest& manifest) {
  std::uint32_t counts[3] = {0, 0, 0};
  for (const format::FileEntry& file : manifest.files) {
    ++counts[format::file_group(file.path, file.size)];
  }
  manifest.groups = {
      format::GroupEntry{"core", {0, counts[0]}},
      format::GroupEntry{"base", {counts[0], counts[0] + counts[1]}},
      format::GroupEntry{"large", {counts[0] + counts[1], counts[0] + counts[1] + counts[2]}},
  };
}

void derive_sequence(Manifest& manifest) {
  const format::FetchSequence sequence = format::build_fetch_sequence(manifest);
  manifest.seq_count = sequence.positions.size();
  manifest.seq_b3 = format::sequence_hash(sequence.positions);
}

void derive_stages(Manifest& manifest) {
  const format::FetchSequence sequence = format::build_fetch_sequence(manifest);
  std::vector<std::uint32_t> weights;
  weights.reserve(sequence.positions.size());
  for (const std::uint32_t blob : sequence.positions) {
    weights.push_back(std::max<std::uint32_t>(1, manifest.blobs.at(blob).stored));
  }
  const format::PartCut cut =
      format::cut_parts(weights, sequence.file_start_positions, sequence.core_end,
                        format::PlanLayout{manifest.stage_target, manifest.snap, manifest.band_pct});
  const std::vector<format::U32Range> files = format::stage_file_ranges(sequence.file_ranges, cut.parts);
  manifest.stages.clear();
  manifest.stages.reserve(cut.parts.size());
  for (std::size_t k = 0; k < cut.parts.size(); ++k) {
    format::StageEntry stage;
    stage.n = static_cast<std::uint32_t>(k + 1);
    stage.name = "part " + std::to_string(k + 1);
    stage.seq_range = cut.parts[k];
    for (std::uint32_t p = stage.seq_range.first; p < stage.seq_range.end; ++p) {
      stage.z += manifest.blobs[sequence.positions[p]].stored;
      stage.raw += manifest.blobs[sequence.positions[p]].raw;
    }
    stage.file_range = files[k];
    manifest.stages.push_back(std::move(stage));
  }
}

void derive_all(Manifest& manifest) {
  sort_files(manifest);
  derive_groups(manifest);
  derive_sequence(manifest);
  derive_stages(manifest);
}

std::string manifest_document(const Manifest& m) {
  std::string out;
  // About 80 bytes a blob, 14 an extent and 120 a file besides its extents.
  std::size_t extents = 0;
  for (const format::FileEntry& file : m.files) {
    extents += file.extents.size();
  }
  out.reserve(1024 + 80 * m.blobs.size() + 14 * extents + 120 * m.files.size() + 120 * m.stages.size());

  out += "{\"format\":";
  append_number(out, m.format);
  out += ",\"version\":";
  append_number(out, m.version);
  if (m.prev) {
    out += ",\"prev\":\"b3:" + format::to_hex(*m.prev) + "\"";
  }
  out += ",\"chunker\":{\"alg\":";
  append_string(out, m.chunker_alg);
  out += ",\"min\":";
  append_number(out, m.chunker_min);
  out += ",\"avg\":";
  append_number(out, m.chunker_avg);
  out += ",\"max\":";
  append_number(out, m.chunker_max);
  out += "},\"layout\":{\"order\":";
  append_string(out, m.order);
  out += ",\"stage_alg\":";
  append_string(out, m.stage_alg);
  out += ",\"stage_target\":";
  append_number(out, m.stage_target);
  out += ",\"snap\":";
  append_number(out, m.snap);
  out += ",\"band_pct\":";
  append_number(out, m.band_pct);
  out += ",\"seq_count\":";
  append_number(out, m.seq_count);
  out += ",\"seq_b3\":\"" + format::to_hex(m.seq_b3) + "\"},\"groups\":";
  append_array(out, m.groups, [&](const format::GroupEntry& group) {
    out += "{\"id\":";
    append_string(out, group.id);
    out += ",\"file_range\":";
    append_range(out, group.file_range);
    out += '}';
  });
  out += ",\"blobs\":";
  append_array(out, m.blobs, [&](const format::BlobEntry& blob) {
    out += "[\"" + format::to_hex(blob.key) + "\",";
    append_number(out, blob.raw);
    out += ',';
    append_number(out, blob.stored);
    out += ']';
  });
  out += ",\"files\":";
  append_array(out, m.files, [&](const format::FileEntry& file) {
    out += "{\"p\":";
    append_string(out, file.path);
    out += ",\"s\":";
    append_number(out, file.size);
    out += ",\"h\":\"b3:" + format::to_hex(file.hash) + "\"";
    if (file.flags != 0) {
      out += ",\"f\":";
      append_number(out, file.flags);
    }
    out += ",\"x\":";
    append_array(out, file.extents, [&](const format::Extent& extent) {
      out += '[';
      append_number(out, extent.blob);
      out += ',';
      append_number(out, extent.offset);
      out += ',';
      append_number(out, extent.length);
      out += ']';
    });
    out += '}';
  });
  out += ",\"stages\":";
  append_array(out, m.stages, [&](const format::StageEntry& stage) {
    out += "{\"n\":";
    append_number(out, stage.n);
    out += ",\"name\":";
    append_string(out, stage.name);
    out += ",\"seq_range\":";
    append_range(out, stage.seq_range);
    out += ",\"z\":";
    append_number(out, stage.z);
    out += ",\"raw\":";
    append_number(out, stage.raw);
    out += ",\"file_range\":";
    append_range(out, stage.file_range);
    out += '}';
  });
  out += '}';
  return out;
}

nlohmann::json manifest_json(const Manifest& manifest) { return nlohmann::json::parse(manifest_document(manifest)); }

std::vector<std::uint8_t> compress_document(std::string_view document, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(document.size()));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), document.data(), document.size(), level);
  if (ZSTD_isError(size)) {
    throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(size));
  }
  out.resize(size);
  return out;
}

}  // namespace vx::testing
