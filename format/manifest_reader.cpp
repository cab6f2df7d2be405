// Intake of the fetched manifest object and the strict reading of its decoded document.
#include <charconv>
#include <new>
#include <optional>
#include <utility>

#include "format/manifest.h"
#include "format/zstd_frame.h"

namespace vx::format {
namespace {

using nlohmann::json;

constexpr const char* k_code = "VX-UPD-004";
constexpr const char* k_document = "Manifest";
constexpr std::size_t k_max_groups = 3;
constexpr std::size_t k_blob_items = 3;
constexpr std::size_t k_extent_items = 3;

// Writes "<base>[<index>]" into `out`, reusing its capacity: the reader names every item it reads, and a million
// blobs must not cost a million allocations.
std::string_view indexed(std::string& out, std::string_view base, std::size_t index) {
  out.assign(base);
  out += '[';
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), index).ptr;
  out.append(digits, end);
  out += ']';
  return out;
}

// Writes "<base><suffix>" into `out`, reusing its capacity.
std::string_view joined(std::string& out, std::string_view base, std::string_view suffix) {
  out.assign(base);
  out += suffix;
  return out;
}

// Converts the parsed tree into a record; every refusal is raised through ctx.fail. Each big array of the tree is
// released as soon as it is converted, so that the tree and the record are never both whole.
class ManifestReader {
 public:
  explicit ManifestReader(const ReadContext& ctx) : ctx_(ctx) {}

  Manifest read(json& root) {
    if (!root.is_object()) {
      ctx_.fail("the document must be an object");
    }
    Manifest m;
    m.format = get_u32(ctx_, member(root, "format"), "format");
    if (m.format != 2) {
      ctx_.fail("format " + std::to_string(m.format) + " is not supported (expected 2)");
    }
    m.version = get_u32(ctx_, member(root, "version"), "version");
    if (const auto prev = root.find("prev"); prev != root.end()) {
      m.prev = get_b3_key(ctx_, *prev, "prev");
    }
    read_chunker(root, m);
    read_layout(root, m);
    read_groups(root, m);
    read_blobs(root, m);
    release(root, "blobs");
    read_files(root, m);
    release(root, "files");
    read_stages(root, m);
    return m;
  }

 private:
  const json& member(const json& object, std::string_view field, std::string_view prefix = {}) const {
    return require_member(ctx_, object, field, prefix);
  }

  static void release(json& root, const char* field) { root.at(field) = nullptr; }

  void read_chunker(const json& root, Manifest& m) const {
    const json& chunker = get_object(ctx_, member(root, "chunker"), "chunker");
    m.chunker_alg = get_string(ctx_, member(chunker, "alg", "chunker"), "chunker.alg");
    m.chunker_min = get_u64(ctx_, member(chunker, "min", "chunker"), "chunker.min");
    m.chunker_avg = get_u64(ctx_, member(chunker, "avg", "chunker"), "chunker.avg");
    m.chunker_max = get_u64(ctx_, member(chunker, "max", "chunker"), "chunker.max");
  }

  void read_layout(const json& root, Manifest& m) const {
    const json& layout = get_object(ctx_, member(root, "layout"), "layout");
    m.order = get_string(ctx_, member(layout, "order", "layout"), "layout.order");
    m.stage_alg = get_string(ctx_, member(layout, "stage_alg", "layout"), "layout.stage_alg");
    m.stage_target = get_u64(ctx_, member(layout, "stage_target", "layout"), "layout.stage_target");
    m.snap = get_u64(ctx_, member(layout, "snap", "layout"), "layout.snap");
    m.band_pct = get_u32(ctx_, member(layout, "band_pct", "layout"), "layout.band_pct");
    m.seq_count = get_u64(ctx_, member(layout, "seq_count", "layout"), "layout.seq_count");
    m.seq_b3 = get_hex32(ctx_, member(layout, "seq_b3", "layout"), "layout.seq_b3");
  }

  void read_groups(const json& root, Manifest& m) const {
    const auto& items = get_array(ctx_, member(root, "groups"), "groups", k_max_groups);
    m.groups.reserve(items.size());
    for (const json& item : items) {
      get_object(ctx_, item, "groups[]");
      GroupEntry group;
      group.id = get_string(ctx_, member(item, "id", "groups[]"), "groups[].id");
      group.file_range = get_range(ctx_, member(item, "file_range", "groups[]"), "groups[].file_range");
      m.groups.push_back(std::move(group));
    }
  }

  void read_blobs(const json& root, Manifest& m) {
    const auto& items = get_array(ctx_, member(root, "blobs"), "blobs", k_max_manifest_blobs);
    m.blobs.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string_view name = indexed(item_name_, "blobs", i);
      const auto& fields = get_array(ctx_, items[i], name, k_blob_items);
      if (fields.size() < k_blob_items) {
        ctx_.fail(joined(detail_, name, " must be [key, raw, stored]"));
      }
      BlobEntry blob;
      blob.key.bytes = get_hex32(ctx_, fields[0], joined(field_name_, name, "[0]"));
      blob.raw = get_u32(ctx_, fields[1], joined(field_name_, name, "[1]"));
      blob.stored = get_u32(ctx_, fields[2], joined(field_name_, name, "[2]"));
      m.blobs.push_back(blob);
    }
  }

  void read_files(const json& root, Manifest& m) {
    const auto& items = get_array(ctx_, member(root, "files"), "files", k_max_manifest_files);
    m.files.reserve(items.size());
    std::size_t total_extents = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json& item = items[i];
      const std::string_view name = indexed(item_name_, "files", i);
      get_object(ctx_, item, name);
      FileEntry file;
      file.path = get_string(ctx_, member(item, "p", name), joined(field_name_, name, ".p"));
      file.size = get_u64(ctx_, member(item, "s", name), joined(field_name_, name, ".s"));
      file.hash = get_b3_key(ctx_, member(item, "h", name), joined(field_name_, name, ".h"));
      if (const auto flags = item.find("f"); flags != item.end()) {
        file.flags = get_u32(ctx_, *flags, joined(field_name_, name, ".f"));
      }
      const auto& extents =
          get_array(ctx_, member(item, "x", name), joined(field_name_, name, ".x"), k_max_manifest_extents);
      // The running total is held to its ceiling before this file's extents are stored.
      total_extents += extents.size();
      if (total_extents > k_max_manifest_extents) {
        ctx_.fail("too many extents");
      }
      file.extents.reserve(extents.size());
      for (std::size_t j = 0; j < extents.size(); ++j) {
        indexed(detail_, joined(field_name_, name, ".x"), j);
        const std::string_view extent_name = detail_;
        const auto& numbers = get_array(ctx_, extents[j], extent_name, k_extent_items);
        if (numbers.size() < k_extent_items) {
          ctx_.fail(joined(field_name_, extent_name, " must be [blob, offset, length]"));
        }
        file.extents.push_back(Extent{get_u32(ctx_, numbers[0], extent_name), get_u32(ctx_, numbers[1], extent_name),
                                      get_u32(ctx_, numbers[2], extent_name)});
      }
      m.files.push_back(std::move(file));
    }
  }

  void read_stages(const json& root, Manifest& m) {
    const auto& items = get_array(ctx_, member(root, "stages"), "stages", k_max_manifest_stages);
    m.stages.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json& item = items[i];
      const std::string name(indexed(item_name_, "stages", i));
      get_object(ctx_, item, name);
      StageEntry stage;
      stage.n = get_u32(ctx_, member(item, "n", name), name + ".n");
      stage.name = get_string(ctx_, member(item, "name", name), name + ".name");
      stage.seq_range = get_range(ctx_, member(item, "seq_range", name), name + ".seq_range");
      stage.z = get_u64(ctx_, member(item, "z", name), name + ".z");
      stage.raw = get_u64(ctx_, member(item, "raw", name), name + ".raw");
      stage.file_range = get_range(ctx_, member(item, "file_range", name), name + ".file_range");
      m.stages.push_back(std::move(stage));
    }
  }

  const ReadContext& ctx_;
  // Reused name buffers: the item ("files[3]"), a field of it ("files[3].x") and a detail or extent name.
  std::string item_name_;
  std::string field_name_;
  std::string detail_;
};

// Reads and validates; `owned`, when given, holds the document bytes and is released once they are parsed.
Result<Manifest> read_and_validate(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* owned) {
  const ReadContext ctx{k_code, k_document};
  return read_document([&]() -> Result<Manifest> {
    if (bytes.size() > k_max_manifest_document_bytes) {
      ctx.fail("it is larger than 32 MiB");
    }
    json root = parse_strict_json(bytes, ctx.code, ctx.document, k_manifest_max_depth);
    // `bytes` is not looked at again: the tree holds everything the record needs.
    if (owned != nullptr) {
      std::vector<std::uint8_t>().swap(*owned);
    }
    Manifest manifest = ManifestReader(ctx).read(root);
    root = nullptr;
    VX_TRY(validate_manifest(manifest));
    return manifest;
  });
}

}  // namespace

Result<Manifest> read_manifest(std::span<const std::uint8_t> document_bytes) {
  return read_and_validate(document_bytes, nullptr);
}

Result<Manifest> read_manifest(std::string_view document_bytes) {
  return read_manifest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(document_bytes.data()),
                                                     document_bytes.size()));
}

Result<Manifest> open_manifest(std::span<const std::uint8_t> object_bytes, std::uint64_t expected_size,
                               const ContentKey& expected_b3) {
  if (object_bytes.size() != expected_size) {
    return make_failure("VX-UPD-001", "The manifest is " + std::to_string(object_bytes.size()) +
                                          " bytes, the pointer says " + std::to_string(expected_size) + ".");
  }
  if (blake3(object_bytes) != expected_b3) {
    return make_failure("VX-UPD-001", "The manifest hash does not match the signed pointer.");
  }
  const std::optional<std::uint64_t> declared = frame_content_size(object_bytes);
  if (!declared) {
    return make_failure(k_code, "The manifest is not a zstd frame with a content size.");
  }
  if (*declared > k_max_manifest_document_bytes) {
    return make_failure(k_code, "The manifest is larger than 32 MiB.");
  }
  std::optional<Result<std::vector<std::uint8_t>>> decoded;
  try {
    decoded.emplace(decode_frame(object_bytes, *declared));
  } catch (const std::bad_alloc&) {
    return make_failure("VX-APP-099", "Out of memory while reading data.");
  }
  if (!decoded->ok()) {
    return make_failure(k_code, "The manifest could not be decompressed: " + decoded->failure().detail);
  }
  std::vector<std::uint8_t> document = std::move(*decoded).value();
  return read_and_validate(document, &document);
}

}  // namespace vx::format
