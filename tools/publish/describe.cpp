#include "tools/publish/describe.h"

#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "platform/system.h"
#include "format/content_key.h"
#include "format/installed_record.h"
#include "format/manifest.h"
#include "format/plan_file.h"
#include "format/pointer.h"
#include "format/zstd_frame.h"
#include "tools/publish/commands.h"
#include "tools/publish/keys.h"

namespace vx::publish {
namespace {

constexpr std::uint64_t k_max_described_bytes = 64ULL << 20;

void print_pointer(const format::Pointer& p, std::FILE* out) {
  std::fprintf(out, "channel: %s\nseq: %llu\nversion: %u\n", p.channel.c_str(),
               static_cast<unsigned long long>(p.seq), p.version);
  std::fprintf(out, "manifest: %s (%llu bytes, b3 %s)\n", p.manifest_key.c_str(),
               static_cast<unsigned long long>(p.manifest_size), format::to_hex(p.manifest_b3).c_str());
  std::fprintf(out, "published_at: %lld\nexpires_at: %lld\n", static_cast<long long>(p.published_at),
               static_cast<long long>(p.expires_at));
  std::fprintf(out, "net: conns %u, streams %u, max_inflight %u, mirrors %s\n", p.net.conns, p.net.streams,
               p.net.max_inflight, p.net.mirror_enabled ? "enabled" : "disabled");
  for (const std::string& m : p.mirrors) std::fprintf(out, "mirror: %s\n", m.c_str());
}

int describe_envelope(const nlohmann::json& envelope, std::FILE* out, std::FILE* err) {
  const auto kid = envelope.find("kid");
  std::fprintf(out, "pointer (signature not checked here; use verify), kid %s\n",
               kid == envelope.end() ? "(none)" : kid->dump().c_str());
  const auto text = envelope.find("payload");
  const std::optional<std::vector<std::uint8_t>> payload =
      text != envelope.end() && text->is_string() ? base64_decode(text->get<std::string>()) : std::nullopt;
  if (!payload) {
    std::fprintf(err, "vx-publish: the payload is not base64\n");
    return k_exit_failed;
  }
  auto pointer = format::read_pointer_payload(*payload);
  if (!pointer) {
    std::fprintf(err, "vx-publish: %s\n", pointer.failure().text().c_str());
    return k_exit_failed;
  }
  print_pointer(*pointer, out);
  return k_exit_ok;
}

int describe_manifest(std::span<const std::uint8_t> object, std::FILE* out, std::FILE* err) {
  const std::optional<std::uint64_t> size = format::frame_content_size(object);
  auto document = size ? format::decode_frame(object, *size)
                       : format::Result<std::vector<std::uint8_t>>(format::make_failure(
                             "VX-UPD-004", "The manifest is not a zstd frame with a content size."));
  if (!document) {
    std::fprintf(err, "vx-publish: %s\n", document.failure().text().c_str());
    return k_exit_failed;
  }
  auto manifest = format::read_manifest(*document);
  if (!manifest) {
    std::fprintf(err, "vx-publish: %s\n", manifest.failure().text().c_str());
    return k_exit_failed;
  }
  const format::Manifest& m = *manifest;
  std::uint64_t raw = 0;
  std::uint64_t stored = 0;
  for (const auto& b : m.blobs) {
    raw += b.raw;
    stored += b.stored;
  }
  std::uint64_t installed = 0;
  for (const auto& f : m.files) installed += f.size;
  std::fprintf(out, "manifest (b3 %s, %zu bytes compressed, %zu decoded)\nversion: %u\n",
               format::to_hex(format::blake3(object)).c_str(), object.size(), document->size(), m.version);
  if (m.prev) std::fprintf(out, "prev: %s\n", format::to_hex(*m.prev).c_str());
  std::fprintf(out, "files: %zu (%llu bytes installed)\nblobs: %zu (%llu bytes decoded, %llu stored)\n",
               m.files.size(), static_cast<unsigned long long>(installed), m.blobs.size(),
               static_cast<unsigned long long>(raw), static_cast<unsigned long long>(stored));
  for (const auto& g : m.groups) {
    std::fprintf(out, "group %s: files [%u, %u)\n", g.id.c_str(), g.file_range.first, g.file_range.end);
  }
  std::fprintf(out, "fetch sequence: %llu positions\n", static_cast<unsigned long long>(m.seq_count));
  for (const auto& s : m.stages) {
    std::fprintf(out, "part %u \"%s\": positions [%u, %u), files [%u, %u), %llu bytes stored\n", s.n, s.name.c_str(),
                 s.seq_range.first, s.seq_range.end, s.file_range.first, s.file_range.end,
                 static_cast<unsigned long long>(s.z));
  }
  return k_exit_ok;
}

int describe_installed(std::span<const std::uint8_t> bytes, std::FILE* out, std::FILE* err) {
  auto record = format::parse_installed_record(bytes);
  if (!record) {
    std::fprintf(err, "vx-publish: %s\n", record.failure().text().c_str());
    return k_exit_failed;
  }
  std::uint64_t total = 0;
  for (const auto& f : record->files) total += f.size;
  std::fprintf(out, "installed record\nversion: %u\nchannel: %s\npointer_seq: %llu\ninstalled_at: %s\n",
               record->version, record->channel.c_str(), static_cast<unsigned long long>(record->pointer_seq),
               record->installed_at.c_str());
  std::fprintf(out, "manifest: %s (%llu bytes, b3 %s)\nfiles: %zu (%llu bytes)\n", record->manifest_key.c_str(),
               static_cast<unsigned long long>(record->manifest_size), format::to_hex(record->manifest_b3).c_str(),
               record->files.size(), static_cast<unsigned long long>(total));
  return k_exit_ok;
}

int describe_plan(std::span<const std::uint8_t> bytes, std::FILE* out, std::FILE* err) {
  auto plan = format::decode_plan(bytes);
  if (!plan) {
    std::fprintf(err, "vx-publish: %s\n", plan.failure().text().c_str());
    return k_exit_failed;
  }
  const format::Plan& p = *plan;
  std::fprintf(out, "plan file (id %s)\nkind: %u\nmanifest: %s\norder: %s\nselection: %s\n",
               format::plan_file_name(format::plan_id(bytes)).c_str(), static_cast<unsigned>(p.kind),
               format::to_hex(p.manifest_b3).c_str(), p.order_id.c_str(),
               p.full ? "every position" : (std::to_string(p.selection.size()) + " positions").c_str());
  std::fprintf(out, "sources: %zu\nparts: %zu (%u core)\nfiles: %zu\n", p.sources.size(), p.cuts.size() + 1,
               p.core_parts, p.write_modes.size());
  return k_exit_ok;
}

}  // namespace

int describe_file(const std::filesystem::path& path, std::FILE* out, std::FILE* err) {
  auto bytes = core::store::read_whole_file(platform::local_file_system(), path, k_max_described_bytes);
  if (!bytes) {
    std::fprintf(err, "vx-publish: %s\n", core::store::to_failure(bytes.failure()).text().c_str());
    return k_exit_failed;
  }
  const std::vector<std::uint8_t>& b = *bytes;
  if (b.size() >= 4 && b[0] == 'V' && b[1] == 'X' && b[2] == 'P' && b[3] == 'L') return describe_plan(b, out, err);
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) return describe_manifest(b, out, err);
  const nlohmann::json json = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
  if (json.is_object() && json.contains("payload") && json.contains("sig") && json.contains("kid")) {
    return describe_envelope(json, out, err);
  }
  if (json.is_object() && json.contains("min_seq") && json.contains("pointer")) {
    const format::PointerState state = format::decode_pointer_state(b);
    std::fprintf(out, "pointer state\nmin_seq: %llu\n", static_cast<unsigned long long>(state.min_seq));
    const nlohmann::json envelope = nlohmann::json::parse(state.pointer, nullptr, false);
    return envelope.is_object() && envelope.contains("payload") ? describe_envelope(envelope, out, err) : k_exit_ok;
  }
  if (json.is_object() && json.contains("files") && json.contains("manifest")) return describe_installed(b, out, err);
  std::fprintf(err, "vx-publish: \"%s\" is not a pointer, manifest, installed record or plan file\n",
               path.string().c_str());
  return k_exit_failed;
}

}  // namespace vx::publish
