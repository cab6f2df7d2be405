// The manifest document as the publisher writes it.
#include <charconv>

#include "format/manifest.h"

namespace vx::format {
namespace {

void append_number(std::string& out, std::uint64_t value) {
  // 24 bytes is more than the 20 digits of the largest 64-bit value, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

// JSON's two mandatory escapes, the short forms of five control bytes and "\u00xx" for the others; every other
// byte, DEL and UTF-8 sequences included, is written unchanged.
void append_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += k_hex[byte >> 4];
          out += k_hex[byte & 15];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

// Writes the key without escaping. Every key passed in this file is a plain literal.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_range(std::string& out, const U32Range& range) {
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

// Builds the whole document as one compact string with no whitespace and returns it. Numbers are
// written in decimal and strings through append_string.
std::string write_manifest(const Manifest& m) {
  std::size_t extents = 0;
  for (const FileEntry& file : m.files) {
    extents += file.extents.size();
  }
  std::string out;
  // About 80 bytes a blob, 14 an extent and 120 a file besides its extents.
  out.reserve(1024 + 80 * m.blobs.size() + 14 * extents + 120 * m.files.size() + 120 * m.stages.size());

  // Members in byte order of their names, at every level.
  out += '{';
  append_key(out, "blobs");
  append_array(out, m.blobs, [&](const BlobEntry& blob) {
    // Each blob is a three-element array: key in hex, raw size, stored size.
    out += "[\"";
    out += to_hex(blob.key);
    out += "\",";
    append_number(out, blob.raw);
    out += ',';
    append_number(out, blob.stored);
    out += ']';
  });
  out += ',';
  append_key(out, "chunker");
  out += '{';
  append_key(out, "alg");
  append_string(out, m.chunker_alg);
  out += ',';
  append_key(out, "avg");
  append_number(out, m.chunker_avg);
  out += ',';
  append_key(out, "max");
  append_number(out, m.chunker_max);
  out += ',';
  append_key(out, "min");
  append_number(out, m.chunker_min);
  out += "},";
  append_key(out, "files");
  append_array(out, m.files, [&](const FileEntry& file) {
    out += '{';
    // The "f" member is written only for nonzero flags. An absent "f" therefore means flags 0, and
    // the member order stays f, h, p, s, x.
    if (file.flags != 0) {
      append_key(out, "f");
      append_number(out, file.flags);
      out += ',';
    }
    append_key(out, "h");
    // File hashes carry a "b3:" prefix, unlike blob keys and seq_b3.
    out += "\"b3:";
    out += to_hex(file.hash);
    out += "\",";
    append_key(out, "p");
    append_string(out, file.path);
    out += ',';
    append_key(out, "s");
    append_number(out, file.size);
    out += ',';
    append_key(out, "x");
    // Each extent is a three-element array: blob index, offset, length.
    append_array(out, file.extents, [&](const Extent& extent) {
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
  out += ',';
  append_key(out, "format");
  append_number(out, m.format);
  out += ',';
  append_key(out, "groups");
  append_array(out, m.groups, [&](const GroupEntry& group) {
    out += '{';
    // "file_range" sorts before "id", so the range comes first.
    append_key(out, "file_range");
    append_range(out, group.file_range);
    out += ',';
    append_key(out, "id");
    append_string(out, group.id);
    out += '}';
  });
  out += ',';
  append_key(out, "layout");
  out += '{';
  append_key(out, "band_pct");
  append_number(out, m.band_pct);
  out += ',';
  append_key(out, "order");
  append_string(out, m.order);
  out += ',';
  append_key(out, "seq_b3");
  out += '"';
  out += to_hex(m.seq_b3);
  out += "\",";
  append_key(out, "seq_count");
  append_number(out, m.seq_count);
  out += ',';
  append_key(out, "snap");
  append_number(out, m.snap);
  out += ',';
  append_key(out, "stage_alg");
  append_string(out, m.stage_alg);
  out += ',';
  append_key(out, "stage_target");
  append_number(out, m.stage_target);
  out += "},";
  // The "prev" member is present only when a previous hash is set. It sits between "layout" and
  // "stages" to keep name order.
  if (m.prev) {
    append_key(out, "prev");
    out += "\"b3:";
    out += to_hex(*m.prev);
    out += "\",";
  }
  append_key(out, "stages");
  append_array(out, m.stages, [&](const StageEntry& stage) {
    out += '{';
    append_key(out, "file_range");
    append_range(out, stage.file_range);
    out += ',';
    append_key(out, "n");
    append_number(out, stage.n);
    out += ',';
    append_key(out, "name");
    append_string(out, stage.name);
    out += ',';
    append_key(out, "raw");
    append_number(out, stage.raw);
    out += ',';
    append_key(out, "seq_range");
    append_range(out, stage.seq_range);
    out += ',';
    append_key(out, "z");
    append_number(out, stage.z);
    out += '}';
  });
  out += ',';
  // "version" sorts last, so it closes the object.
  append_key(out, "version");
  append_number(out, m.version);
  out += '}';
  return out;
}

}  // namespace vx::format
