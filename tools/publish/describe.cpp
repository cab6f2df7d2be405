/*
 * Prints a release or launcher file in readable form and chooses its reader by content. A leading
 * "VXPL" selects the plan reader, and four fixed leading bytes select the manifest reader, which
 * decodes a zstd frame. Anything else is scanned once as JSON by NameDetector, and the set of
 * top-level member names it finds selects the pointer, pointer-state or installed-record reader.
 * Each reader parses through the format library, prints the decoded fields to `out`, sends a
 * failure to `err` and returns an exit code. The pointer's signature is not checked here.
 */
#include "tools/publish/describe.h"

#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "format/content_key.h"
#include "format/installed_record.h"
#include "format/manifest.h"
#include "format/plan_file.h"
#include "format/pointer.h"
#include "format/strict_json.h"
#include "format/zstd_frame.h"
#include "platform/system.h"
#include "tools/publish/commands.h"
#include "tools/publish/keys.h"

namespace vx::publish {
namespace {

constexpr std::uint64_t k_max_described_bytes = 64ULL << 20;
// The kind of a JSON file is judged in one pass that keeps nothing of the document but a few flags: containers
// nested at most this deep, strings and numbers at most this long (a pointer state holds the longest, a quoted
// envelope of up to 64 KiB).
constexpr std::size_t k_max_detected_depth = 16;
constexpr std::size_t k_max_detected_token_bytes = 1048576;

// The member names that tell the JSON files apart, one bit each.
constexpr const char* k_telling_names[] = {"payload", "sig", "kid", "min_seq", "pointer", "files", "manifest"};
constexpr unsigned k_payload = 0b0000001;
constexpr unsigned k_pointer_names = 0b0000111;
constexpr unsigned k_pointer_state_names = 0b0011000;
constexpr unsigned k_installed_record_names = 0b1100000;

// Notes which of the telling names the members of the top-level object have, keeping nothing else. A document that
// is not an object stops the pass at its first event. Repeated keys are not looked at.
class NameDetector final : public format::detail::StrictEventHandler {
 public:
  NameDetector() : StrictEventHandler("VX-APP-099", "File", k_max_detected_depth) {}

  bool null() override { return value(); }
  bool boolean(bool /*value*/) override { return value(); }
  bool number_integer(number_integer_t /*value*/) override { return value(); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return value(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return value(); }
  bool string(string_t& /*value*/) override { return value(); }
  bool start_object(std::size_t /*size*/) override { return open(true); }
  bool start_array(std::size_t /*size*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only keys at depth 1 count, so a "files" member nested inside a value cannot make a file look
  // like an installed record; a key seen twice only sets its bit again.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      for (std::size_t i = 0; i < std::size(k_telling_names); ++i) {
        if (name == k_telling_names[i]) {
          seen_ |= 1U << i;
        }
      }
    }
    return true;
  }

  [[nodiscard]] unsigned seen() const { return seen_; }

 private:
  // Returning false stops the pass, so a scalar that is the whole document ends the pass at depth
  // 0 with seen_ still zero.
  bool value() { return depth_ > 0; }
  // A top-level array is refused the same way; otherwise the base handler's enter() must agree
  // before the depth counts, so the base's depth limit applies.
  bool open(bool object) {
    if ((depth_ == 0 && !object) || !enter()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    leave();
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  unsigned seen_ = 0;
};

// The telling names among the members of the top-level object of `text`; none when the text is not a JSON object
// within the pass's limits.
unsigned telling_names(std::string_view text) {
  NameDetector detector;
  try {
    format::parse_strict_events(text, detector, k_max_detected_token_bytes);
  } catch (const format::detail::ParseFailure&) {
    return 0;
  }
  return detector.seen();
}

// This is true only when every bit of `names` is in `seen`: seen 0b0000111 has the pointer names,
// but 0b0000011 lacks "kid".
bool has(unsigned seen, unsigned names) { return (seen & names) == names; }

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void print_pointer(const format::Pointer& p, std::FILE* out) {
  std::fprintf(out, "channel: %s\nseq: %llu\nversion: %u\n", p.channel.c_str(), static_cast<unsigned long long>(p.seq),
               p.version);
  std::fprintf(out, "manifest: %s (%llu bytes, b3 %s)\n", p.manifest_key.c_str(),
               static_cast<unsigned long long>(p.manifest_size), format::to_hex(p.manifest_b3).c_str());
  std::fprintf(out, "published_at: %lld\nexpires_at: %lld\n", static_cast<long long>(p.published_at),
               static_cast<long long>(p.expires_at));
  std::fprintf(out, "net: conns %u, streams %u, max_inflight %u, mirrors %s\n", p.net.conns, p.net.streams,
               p.net.max_inflight, p.net.mirror_enabled ? "enabled" : "disabled");
  for (const std::string& m : p.mirrors) std::fprintf(out, "mirror: %s\n", m.c_str());
}

// `envelope_text` is a JSON object with the members of a pointer.
int describe_envelope(std::string_view envelope_text, std::FILE* out, std::FILE* err) {
  // The size check comes before parsing, so an oversized file with pointer names is refused
  // without being built into a document.
  if (envelope_text.size() > format::k_max_pointer_bytes) {
    std::fprintf(err, "vx-publish: %s\n",
                 format::make_failure("VX-UPD-001", "Pointer: it is too large.").text().c_str());
    return k_exit_failed;
  }
  // With exceptions off, malformed text becomes a discarded value whose lookups find nothing;
  // dump() prints kid as JSON, so a string kid shows in quotes.
  const nlohmann::json envelope = nlohmann::json::parse(envelope_text, nullptr, false);
  const auto kid = envelope.find("kid");
  std::fprintf(out, "pointer (signature not checked here; use verify), kid %s\n",
               kid == envelope.end() ? "(none)" : kid->dump().c_str());
  const auto text = envelope.find("payload");
  // A missing payload, a non-string payload and bad base64 all end in the same message.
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
  // The frame must state its decoded size, and that size is compared with
  // k_max_manifest_document_bytes before decoding, so the output size is known and bounded in
  // advance.
  const std::optional<std::uint64_t> size = format::frame_content_size(object);
  auto document = !size ? format::Result<std::vector<std::uint8_t>>(format::make_failure(
                              "VX-UPD-004", "The manifest is not a zstd frame with a content size."))
                  : *size > format::k_max_manifest_document_bytes
                      ? format::Result<std::vector<std::uint8_t>>(
                            format::make_failure("VX-UPD-004", "The manifest is larger than 32 MiB."))
                      : format::decode_frame(object, *size);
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
  // The totals cover all blobs and files; the printed b3 is of the compressed object as read, not
  // of the decoded document.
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
  std::fprintf(out, "files: %zu (%llu bytes installed)\nblobs: %zu (%llu bytes decoded, %llu stored)\n", m.files.size(),
               static_cast<unsigned long long>(installed), m.blobs.size(), static_cast<unsigned long long>(raw),
               static_cast<unsigned long long>(stored));
  for (const auto& g : m.groups) {
    std::fprintf(out, "group %s: files [%u, %u)\n", g.id.c_str(), g.file_range.first, g.file_range.end);
  }
  std::fprintf(out, "fetch sequence: %llu positions\n", static_cast<unsigned long long>(m.seq_count));
  for (const auto& s : m.stages) {
    // Ranges are half-open, so [0, 3) covers positions or files 0, 1 and 2.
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
  // The id comes from plan_id over the raw file bytes, not from the file's name.
  std::fprintf(out, "plan file (id %s)\nkind: %u\nmanifest: %s\norder: %s\nselection: %s\n",
               format::plan_file_name(format::plan_id(bytes)).c_str(), static_cast<unsigned>(p.kind),
               format::to_hex(p.manifest_b3).c_str(), p.order_id.c_str(),
               p.full ? "every position" : (std::to_string(p.selection.size()) + " positions").c_str());
  // The part count comes from the cuts: n cuts split the sequence into n + 1 parts, so a plan with
  // no cuts has one part.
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
  // The binary kinds are recognised by their first four bytes before any JSON pass.
  if (b.size() >= 4 && b[0] == 'V' && b[1] == 'X' && b[2] == 'P' && b[3] == 'L') return describe_plan(b, out, err);
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD)
    return describe_manifest(b, out, err);
  // Told apart by their member names, found without building the document: any input costs little memory.
  const unsigned names = telling_names(text_of(b));
  // The pointer test comes first, so a document with payload, sig and kid is shown as a pointer
  // even when it has other telling names.
  if (has(names, k_pointer_names)) return describe_envelope(text_of(b), out, err);
  if (has(names, k_pointer_state_names)) {
    // The embedded pointer is described only when its text has a "payload" member; otherwise only
    // min_seq is printed and the result is still success.
    const format::PointerState state = format::decode_pointer_state(b);
    std::fprintf(out, "pointer state\nmin_seq: %llu\n", static_cast<unsigned long long>(state.min_seq));
    return has(telling_names(state.pointer), k_payload) ? describe_envelope(state.pointer, out, err) : k_exit_ok;
  }
  if (has(names, k_installed_record_names)) return describe_installed(b, out, err);
  std::fprintf(err, "vx-publish: \"%s\" is not a pointer, manifest, installed record or plan file\n",
               path.string().c_str());
  return k_exit_failed;
}

}  // namespace vx::publish
