// The installed record (installed.json): which release is completely installed, which manifest describes it,
// which pointer announced it, and the size and last-write time every file had when the install finished.
//
// Every function here is pure and may be called from any thread. Reading and writing the file itself is
// core/store/installed_store.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "format/content_key.h"

namespace vx::format {

// The only format a record is written in and read back from.
inline constexpr std::uint32_t k_installed_record_format = 1;

struct InstalledFile {
  std::string path;              // the manifest's relative path
  std::uint64_t size = 0;        // bytes on disk when the install finished
  std::uint64_t last_write = 0;  // Windows file time (100 ns units since 1601-01-01 UTC) as the listing gave it

  friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};

// A new record holds format 1 and everything else zero or empty.
struct InstalledRecord {
  std::uint32_t format = k_installed_record_format;
  std::uint32_t version = 0;        // the pointer's version
  ContentKey manifest_b3{};         // key of the compressed manifest object
  std::uint64_t manifest_size = 0;  // size of the compressed manifest object in bytes
  std::string manifest_key;         // object path of the manifest on the server
  std::uint64_t pointer_seq = 0;    // sequence number of the pointer that announced the release
  std::string channel;
  std::string installed_at;          // format_utc of the time the record was written
  std::vector<InstalledFile> files;  // one per file of the release, in manifest order

  friend bool operator==(const InstalledRecord&, const InstalledRecord&) = default;
};

// The record held by the bytes of installed.json. The bytes are read as ordinary JSON: a repeated key keeps its
// last value, nesting is not limited, members not listed are ignored, and a leading UTF-8 byte-order mark is
// skipped. Numbers must be non-negative integers that fit their field (an integer literal without sign,
// fraction or exponent); anything else is a mistyped field, never a wrapped or rounded value.
//
// Failures are "VX-UPD-004", "installed.json: <reason>" with the first reason that applies, checked in this order:
//   "not a JSON object"          not valid JSON, or the top level is not an object
//   "unknown format"             "format" is a number other than the integer 1
//   "bad manifest hash"          "manifest"/"b3" is a string but not 64 lowercase hex digits
//   "bad file path"              a "files" entry's "p" breaks the relative-path rule
//   "missing or mistyped field"  a required member is missing or of the wrong type, or a "files" entry is not an
//                                object
// The members are judged in the order "format", "version", "pointer_seq", "channel", "installed_at", "manifest"
// ("b3", "key", "size"), "files" (entries in order; within an entry "p", "s", "t"), so the first failing member
// in that order decides the reason. Members that are ignored are skipped without being stored, so memory stays
// within a small multiple of the input's length whatever its shape.
[[nodiscard]] Result<InstalledRecord> parse_installed_record(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<InstalledRecord> parse_installed_record(std::string_view bytes);

// The record as compact JSON (no white space), members in the order "channel", "files", "format",
// "installed_at", "manifest" ("b3", "key", "size"), "pointer_seq", "version"; each file as {"p","s","t"}; "files"
// always present; "b3" as 64 lowercase hex digits; numbers as plain decimal integers. Text that is not valid
// UTF-8 (which no record built from a checked manifest holds) is written with U+FFFD in place of each bad byte.
[[nodiscard]] std::string serialize_installed_record(const InstalledRecord& record);

// Milliseconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SSZ" (the seconds truncated). Years beyond 9999 are
// written with as many digits as they need.
[[nodiscard]] std::string format_utc(std::uint64_t ms);

}  // namespace vx::format
