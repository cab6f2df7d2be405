/*
 * Turns a JournalRecord into one slot image and parses a slot image back, with helpers that shrink
 * a record to fit a slot and that pack a hasher's saved state. Encoding first checks the record
 * with unencodable and works out every section's payload size once in SectionSizes. It then writes
 * the body and builds the 64-byte header around a 16-byte hash of the body and a 4-byte hash of
 * the header's first 60 bytes. Decoding checks the header and the body hash, then splits the body
 * into sections by id, refusing a tracked id seen twice. Each known section's payload then goes to
 * decode_section in id order. The size constants here must match, byte for byte, what encode_body
 * writes and decode_section reads.
 */
#include "format/journal.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "format/byte_reader.h"

namespace vx::format {

// The compact form cuts the hasher state after its chaining-value count; both offsets are the library's layout.
static_assert(offsetof(blake3_hasher, cv_stack_len) == 144);
// compact_state and expand_state read and cut the saved state at k_state_count_offset and
// k_state_prefix_bytes, so those two constants rely on these offsets.
static_assert(offsetof(blake3_hasher, cv_stack) == 145);
// The size assert ties Hasher::k_state_size, which is also hashed into hasher_identity, to the
// library's hasher struct.
static_assert(sizeof(blake3_hasher) == Hasher::k_state_size);

namespace {

// valid_header_seq compares these four bytes at offset 0; a slot without them is refused as "bad
// header".
constexpr std::uint8_t k_magic[] = {'V', 'X', 'J', '2'};
constexpr std::uint16_t k_version = 1;
// The header check covers bytes 0 to 59 and is stored in bytes 60 to 63, so it never hashes
// itself.
constexpr std::size_t k_header_check_offset = 60;
// Only the first 16 bytes of the body's blake3 hash are kept, at header offset 40.
constexpr std::size_t k_body_check_bytes = 16;
// Each section starts with a u16 id, a u16 written as zero and never checked on read, and a u32
// payload length.
constexpr std::size_t k_section_header_bytes = 8;

// Section ids.
constexpr std::uint16_t k_section_header = 1;
constexpr std::uint16_t k_section_part_states = 2;
constexpr std::uint16_t k_section_files_done = 3;
constexpr std::uint16_t k_section_active = 4;
constexpr std::uint16_t k_section_partial = 5;
constexpr std::uint16_t k_section_parked = 6;
constexpr std::uint16_t k_section_cursor = 7;
constexpr std::uint16_t k_section_recent = 8;
constexpr std::uint16_t k_section_sources = 9;
constexpr std::uint16_t k_section_extra = 10;
constexpr std::uint16_t k_section_reverify = 11;
// Ids up to this one are refused when repeated, known or not.
constexpr std::uint16_t k_highest_tracked_section = 31;

// Must equal the bytes encode_body writes for HEADER: the fixed fields total 60 bytes, plus the
// manifest key's bytes.
constexpr std::size_t k_header_payload_bytes = 92;
// The fixed part is 4 + 1 + 4 + 8 + 4 + 2 bytes: file, state, extents, bytes written, identity and
// state length.
constexpr std::size_t k_active_fixed_bytes = 23;  // an ACTIVE entry without its saved state
constexpr std::size_t k_partial_entry_bytes = 8;
// 4 + 2 + 1 + 2 bytes: blob, failures, kept_u8, kept_u16.
constexpr std::size_t k_parked_entry_bytes = 9;
constexpr std::size_t k_recent_entry_bytes = 4;
constexpr std::size_t k_sources_entry_bytes = 8;
// 4 + 1 + 4 bytes: progress, scope byte and the file count; each file then adds 4 bytes.
constexpr std::size_t k_reverify_fixed_bytes = 9;

// The PART_STATES count is written as a u16, so a longer list could not be written back
// faithfully.
constexpr std::size_t k_max_part_states = std::numeric_limits<std::uint16_t>::max();
// A saved state's length is written as a u16 in its ACTIVE entry.
constexpr std::size_t k_max_saved_state_bytes = std::numeric_limits<std::uint16_t>::max();

// The compact hasher state: a prefix whose last byte counts the chaining values that follow it.
constexpr std::size_t k_state_prefix_bytes = 145;
// The byte at this offset is the chaining-value count n; a compact state is 145 + 32 n bytes long.
constexpr std::size_t k_state_count_offset = 144;
constexpr std::size_t k_chaining_value_bytes = 32;
// compact_state clamps n to this, and expand_state refuses a larger n.
constexpr std::size_t k_max_chaining_values = 55;

// The hashing library build that hasher_identity() names. Its saved states are the library's in-memory layout,
// which the static_asserts above pin down.
constexpr std::string_view k_hasher_library_version = "1.8.7";

// Every slot failure shares one code, and the reason text follows a common prefix.
Failure slot_failure(std::string_view reason) {
  return make_failure("VX-APP-099", "Journal slot: " + std::string(reason));
}

// Appends the low `size` bytes of `value`, least significant first; with value 0x0102 and size 2
// it appends 02 then 01.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Same byte order as put_le but overwrites in place; the caller ensures offset + size fits in
// `out`.
void put_le_at(std::span<std::uint8_t> out, std::size_t offset, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Reads `size` little-endian bytes at `offset` with no bounds check, so callers confirm the length
// first.
std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t offset, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    value |= std::uint64_t{bytes[offset + static_cast<std::size_t>(i)]} << (8 * i);
  }
  return value;
}

using PayloadReader = ByteReader;

// Whether a list count read from a payload can be honoured: within the reader limit and with every entry present.
// Checked before the list is allocated.
bool list_fits(const PayloadReader& in, std::uint32_t count, std::size_t entry_bytes) {
  // The product is taken in 64 bits so that a count near 2^32 cannot wrap; count 3 with 8-byte
  // entries needs 24 bytes, so 20 bytes left fails.
  return in.ok() && count <= k_journal_max_list_entries &&
         std::uint64_t{count} * entry_bytes <= std::uint64_t{in.left()};
}

// Rounds up to whole bytes: 13 files take (13 + 7) / 8 = 2 bytes, and 0 files take none.
std::size_t files_done_bytes(std::uint32_t file_count) { return (std::size_t{file_count} + 7) / 8; }

// Whether bits beyond `file_count` are set in the last byte of `bits`.
bool has_bits_beyond(std::span<const std::uint8_t> bits, std::uint32_t file_count) {
  // With 13 files, used = 5, and any of the top three bits of the last byte (files 13 to 15) being
  // set gives true; a multiple of 8 leaves no spare bits, so this returns false.
  const unsigned used = file_count % 8;
  return used != 0 && !bits.empty() && (bits.back() >> used) != 0;
}

// The payload sizes of the sections a record writes; 0 for a section it omits.
struct SectionSizes {
  // The size fields are filled even for absent sections; body() adds only those whose has_ flag is
  // set.
  std::size_t header = 0;
  std::size_t part_states = 0;
  std::size_t files_done = 0;
  std::size_t active = 0;
  std::size_t partial = 0;
  std::size_t parked = 0;
  std::size_t cursor = 0;
  std::size_t recent = 0;
  std::size_t sources = 0;
  std::size_t extra = 0;
  std::size_t reverify = 0;
  bool has_header = false;
  bool has_part_states = false;
  bool has_active = false;
  bool has_partial = false;
  bool has_parked = false;
  bool has_cursor = false;
  bool has_recent = false;
  bool has_sources = false;
  bool has_extra = false;
  bool has_reverify = false;

  [[nodiscard]] std::size_t body() const {
    // FILES_DONE has no flag because it is always written; decode_slot refuses a body without it.
    std::size_t total = k_section_header_bytes + files_done;
    const auto add = [&](bool present, std::size_t payload) {
      if (present) total += k_section_header_bytes + payload;
    };
    add(has_header, header);
    add(has_part_states, part_states);
    add(has_active, active);
    add(has_partial, partial);
    add(has_parked, parked);
    add(has_cursor, cursor);
    add(has_recent, recent);
    add(has_sources, sources);
    add(has_extra, extra);
    add(has_reverify, reverify);
    return total;
  }
};

// A 4-byte count, then each entry's fixed 23 bytes plus its saved state: two entries with 241-byte
// states give 4 + 2 × 264 = 532.
std::size_t active_bytes(const JournalRecord& record) {
  std::size_t total = 4;
  for (const JournalActive& active : record.active) {
    total += k_active_fixed_bytes + active.hasher_state.size();
  }
  return total;
}

SectionSizes section_sizes(const JournalRecord& record) {
  SectionSizes sizes;
  sizes.has_header = record.header.has_value();
  sizes.header = k_header_payload_bytes;
  // Empty lists are left out rather than written with a zero count; decoding an absent section
  // leaves the list empty, so the round trip still matches.
  sizes.has_part_states = !record.part_states.empty();
  sizes.part_states = 2 + record.part_states.size();
  sizes.files_done = 4 + files_done_bytes(record.file_count);
  sizes.has_active = !record.active.empty();
  sizes.active = active_bytes(record);
  sizes.has_partial = !record.partial.empty();
  sizes.partial = 4 + k_partial_entry_bytes * record.partial.size();
  sizes.has_parked = !record.parked.empty();
  sizes.parked = 4 + k_parked_entry_bytes * record.parked.size();
  sizes.has_cursor = record.cursor.has_value();
  sizes.cursor = 4;
  sizes.has_recent = !record.recent.empty();
  sizes.recent = 4 + k_recent_entry_bytes * record.recent.size();
  sizes.has_sources = !record.sources.empty();
  sizes.sources = 4 + k_sources_entry_bytes * record.sources.size();
  sizes.has_extra = record.extra.has_value();
  // EXTRA is stored raw with no count, so its payload is just the kept bytes.
  sizes.extra = record.extra ? record.extra->size() : 0;
  sizes.has_reverify = record.reverify.has_value();
  // Here, unlike other sizes, an absent REVERIFY is given 0, though body() would skip it either
  // way.
  sizes.reverify = record.reverify ? k_reverify_fixed_bytes + 4 * record.reverify->files.size() : 0;
  return sizes;
}

// The first reason decode_slot would refuse the encoding of `record` for, so that a record is never written in a
// form that reads back as a damaged slot.
std::optional<std::string_view> unencodable(const JournalRecord& record) {
  // Each check mirrors a refusal in decode_slot, so a record that passes here reads back rather
  // than failing as a damaged slot.
  if (record.part_states.size() > k_max_part_states) return "too many stages";
  if (record.files_done.size() != files_done_bytes(record.file_count) ||
      has_bits_beyond(record.files_done, record.file_count)) {
    return "bad FILES_DONE";
  }
  if (record.active.size() > k_journal_max_list_entries) return "bad ACTIVE";
  for (const JournalActive& active : record.active) {
    // Only states 0 and 1 are accepted on read, so anything higher is refused before writing.
    if (active.state > 1) return "bad ACTIVE state";
    if (active.hasher_state.size() > k_max_saved_state_bytes) return "bad ACTIVE";
  }
  if (record.partial.size() > k_journal_max_list_entries) return "bad PARTIAL";
  if (record.parked.size() > k_journal_max_list_entries) return "bad PARKED";
  if (record.recent.size() > k_journal_max_list_entries) return "bad RECENT";
  if (record.sources.size() > k_journal_max_list_entries) return "bad SOURCES";
  if (record.reverify && record.reverify->files.size() > k_journal_max_list_entries) return "bad REVERIFY";
  return std::nullopt;
}

// The payload length is written as a u32; encode_record has already bounded the whole body below
// the slot size.
void begin_section(std::vector<std::uint8_t>& out, std::uint16_t id, std::size_t payload) {
  put_le(out, id, 2);
  put_le(out, 0, 2);
  put_le(out, payload, 4);
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Sections are written in ascending id order, and reserving sizes.body() makes the buffer exactly
// the final length.
std::vector<std::uint8_t> encode_body(const JournalRecord& record, const SectionSizes& sizes) {
  std::vector<std::uint8_t> out;
  out.reserve(sizes.body());
  if (sizes.has_header) {
    const JournalHeader& header = *record.header;
    begin_section(out, k_section_header, sizes.header);
    put_bytes(out, header.boot_token);
    put_le(out, header.commit_time_ms, 8);
    put_le(out, header.pointer_seq, 8);
    put_le(out, header.version, 4);
    put_bytes(out, header.manifest_b3.bytes);
    put_le(out, header.volume_serial, 8);
    put_bytes(out, header.file_id);
  }
  if (sizes.has_part_states) {
    begin_section(out, k_section_part_states, sizes.part_states);
    // The count is a u16 here; unencodable already refused more than 65535 states.
    put_le(out, record.part_states.size(), 2);
    put_bytes(out, record.part_states);
  }
  // FILES_DONE is written unconditionally, even with a zero file count, which gives a 4-byte
  // payload.
  begin_section(out, k_section_files_done, sizes.files_done);
  put_le(out, record.file_count, 4);
  put_bytes(out, record.files_done);
  if (sizes.has_active) {
    begin_section(out, k_section_active, sizes.active);
    put_le(out, record.active.size(), 4);
    for (const JournalActive& active : record.active) {
      put_le(out, active.file, 4);
      put_le(out, active.state, 1);
      put_le(out, active.extents_written, 4);
      put_le(out, active.bytes_written, 8);
      put_le(out, active.hasher_identity, 4);
      // Each saved state carries its own u16 length, so entries of different sizes can be read
      // back in sequence.
      put_le(out, active.hasher_state.size(), 2);
      put_bytes(out, active.hasher_state);
    }
  }
  if (sizes.has_partial) {
    begin_section(out, k_section_partial, sizes.partial);
    put_le(out, record.partial.size(), 4);
    for (const JournalPartial& partial : record.partial) {
      put_le(out, partial.blob, 4);
      put_le(out, partial.size, 4);
    }
  }
  if (sizes.has_parked) {
    begin_section(out, k_section_parked, sizes.parked);
    put_le(out, record.parked.size(), 4);
    for (const JournalParked& parked : record.parked) {
      put_le(out, parked.blob, 4);
      put_le(out, parked.failures, 2);
      put_le(out, parked.kept_u8, 1);
      put_le(out, parked.kept_u16, 2);
    }
  }
  if (sizes.has_cursor) {
    begin_section(out, k_section_cursor, sizes.cursor);
    put_le(out, *record.cursor, 4);
  }
  if (sizes.has_recent) {
    begin_section(out, k_section_recent, sizes.recent);
    put_le(out, record.recent.size(), 4);
    for (const std::uint32_t file : record.recent) put_le(out, file, 4);
  }
  if (sizes.has_sources) {
    begin_section(out, k_section_sources, sizes.sources);
    put_le(out, record.sources.size(), 4);
    for (const auto& [first, second] : record.sources) {
      put_le(out, first, 4);
      put_le(out, second, 4);
    }
  }
  if (sizes.has_extra) {
    begin_section(out, k_section_extra, sizes.extra);
    put_bytes(out, *record.extra);
  }
  if (sizes.has_reverify) {
    const JournalReverify& reverify = *record.reverify;
    begin_section(out, k_section_reverify, sizes.reverify);
    put_le(out, reverify.progress, 4);
    // The scope byte is 1 for all files and 0 otherwise; decode refuses any other value.
    put_le(out, reverify.all_files ? 1 : 0, 1);
    put_le(out, reverify.files.size(), 4);
    for (const std::uint32_t file : reverify.files) put_le(out, file, 4);
  }
  return out;
}

std::uint32_t header_check(std::span<const std::uint8_t> header) {
  // Hashes only the first 60 bytes, so the check field at 60 can be filled after computing it.
  const ContentKey key = blake3(header.first(k_header_check_offset));
  return static_cast<std::uint32_t>(get_le(key.bytes, 0, 4));
}

// The failure reason of one known section's payload, or nothing when it was read into `record`.
std::optional<std::string_view> decode_section(std::uint16_t id, std::span<const std::uint8_t> payload,
                                               JournalRecord& record) {
  // Trailing bytes after the fields a section needs are left unread and do not cause a refusal;
  // only short payloads and bad values fail.
  constexpr std::string_view k_truncated = "truncated section payload";
  PayloadReader in(payload);
  switch (id) {
    case k_section_header: {
      JournalHeader header;
      in.raw(header.boot_token);
      header.commit_time_ms = in.u64();
      header.pointer_seq = in.u64();
      header.version = in.u32();
      in.raw(header.manifest_b3.bytes);
      header.volume_serial = in.u64();
      in.raw(header.file_id);
      // The reader is checked once after all the reads, so a short HEADER leaves `record.header`
      // unset.
      if (!in.ok()) return k_truncated;
      record.header = header;
      return std::nullopt;
    }
    case k_section_part_states: {
      const std::uint16_t count = in.u16();
      // Checking the count against the bytes left prevents a resize to an amount the payload
      // cannot fill.
      if (!in.ok() || count > in.left()) return k_truncated;
      record.part_states.resize(count);
      in.raw(record.part_states);
      return std::nullopt;
    }
    case k_section_files_done: {
      // Explicit length check gives this section its own reason instead of the generic truncation
      // reason.
      if (payload.size() < 4) return "bad FILES_DONE";
      record.file_count = in.u32();
      const std::size_t bytes = files_done_bytes(record.file_count);
      if (bytes > in.left()) return "bad FILES_DONE";
      record.files_done.resize(bytes);
      in.raw(record.files_done);
      // Spare bits past the count make the section invalid, matching has_bits_beyond in
      // unencodable.
      if (has_bits_beyond(record.files_done, record.file_count)) return "bad FILES_DONE";
      return std::nullopt;
    }
    case k_section_active: {
      if (payload.size() < 4) return "bad ACTIVE";
      const std::uint32_t count = in.u32();
      // Only the fixed 23 bytes per entry can be checked up front; each variable-length state is
      // checked against the bytes left as it is reached.
      if (!list_fits(in, count, k_active_fixed_bytes)) return "bad ACTIVE";
      record.active.resize(count);
      for (JournalActive& active : record.active) {
        active.file = in.u32();
        active.state = in.u8();
        // The ok() guard keeps a short read, which yields a value that is not meaningful, reported
        // as truncation rather than a bad state.
        if (in.ok() && active.state > 1) return "bad ACTIVE state";
        active.extents_written = in.u32();
        active.bytes_written = in.u64();
        active.hasher_identity = in.u32();
        const std::uint16_t state_bytes = in.u16();
        if (!in.ok() || state_bytes > in.left()) return k_truncated;
        active.hasher_state.resize(state_bytes);
        in.raw(active.hasher_state);
      }
      // A failed read in the last entry's raw state copy is caught only by this final check.
      return in.ok() ? std::nullopt : std::optional(k_truncated);
    }
    case k_section_partial: {
      const std::uint32_t count = in.u32();
      if (!in.ok()) return k_truncated;
      if (!list_fits(in, count, k_partial_entry_bytes)) return "bad PARTIAL";
      record.partial.resize(count);
      for (JournalPartial& partial : record.partial) {
        partial.blob = in.u32();
        partial.size = in.u32();
      }
      // list_fits already showed that every entry is present, so no reader check follows the loop.
      return std::nullopt;
    }
    case k_section_parked: {
      const std::uint32_t count = in.u32();
      if (!in.ok()) return k_truncated;
      if (!list_fits(in, count, k_parked_entry_bytes)) return "bad PARKED";
      record.parked.resize(count);
      for (JournalParked& parked : record.parked) {
        parked.blob = in.u32();
        parked.failures = in.u16();
        parked.kept_u8 = in.u8();
        parked.kept_u16 = in.u16();
      }
      return std::nullopt;
    }
    case k_section_cursor: {
      const std::uint32_t cursor = in.u32();
      if (!in.ok()) return k_truncated;
      record.cursor = cursor;
      return std::nullopt;
    }
    case k_section_recent: {
      const std::uint32_t count = in.u32();
      if (!in.ok()) return k_truncated;
      if (!list_fits(in, count, k_recent_entry_bytes)) return "bad RECENT";
      record.recent.resize(count);
      for (std::uint32_t& file : record.recent) file = in.u32();
      return std::nullopt;
    }
    case k_section_sources: {
      const std::uint32_t count = in.u32();
      if (!in.ok()) return k_truncated;
      if (!list_fits(in, count, k_sources_entry_bytes)) return "bad SOURCES";
      record.sources.resize(count);
      for (auto& [first, second] : record.sources) {
        first = in.u32();
        second = in.u32();
      }
      return std::nullopt;
    }
    case k_section_extra:
      record.extra.emplace(payload.begin(), payload.end());
      return std::nullopt;
    case k_section_reverify: {
      // A REVERIFY of 4 bytes holds progress only and keeps all_files false with no files; 1 to 3
      // bytes can hold nothing whole, and an empty payload fails as truncated.
      if (payload.size() >= 1 && payload.size() <= 3) return "bad REVERIFY";
      JournalReverify reverify;
      reverify.progress = in.u32();
      if (!in.ok()) return k_truncated;
      if (payload.size() > 4) {
        const std::uint8_t scope = in.u8();
        if (scope > 1) return "bad REVERIFY scope";
        reverify.all_files = scope == 1;
        const std::uint32_t count = in.u32();
        // With 5 to 8 bytes the count read fails, and list_fits, seeing the reader not ok, refuses
        // it as "bad REVERIFY".
        if (!list_fits(in, count, 4)) return "bad REVERIFY";
        reverify.files.resize(count);
        for (std::uint32_t& file : reverify.files) file = in.u32();
      }
      record.reverify = std::move(reverify);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_record(const JournalRecord& record) {
  // Validation comes before sizing, so an oversized list is reported by its section reason, not as
  // failing to fit.
  if (std::optional<std::string_view> reason = unencodable(record)) return slot_failure(*reason);
  const SectionSizes sizes = section_sizes(record);
  if (sizes.body() > k_journal_max_body_bytes) return slot_failure("the record does not fit in a slot");

  const std::vector<std::uint8_t> body = encode_body(record, sizes);
  // Zero-initialised, which leaves bytes 56 to 59 zero as the layout requires.
  std::vector<std::uint8_t> out(k_journal_header_bytes);
  std::copy(std::begin(k_magic), std::end(k_magic), out.begin());
  put_le_at(out, 4, k_version, 2);
  // The header's own size is stored, and valid_header_seq requires it to equal 64.
  put_le_at(out, 6, k_journal_header_bytes, 2);
  put_le_at(out, 8, record.seq, 8);
  put_le_at(out, 16, body.size(), 4);
  put_le_at(out, 20, record.flags, 4);
  std::copy(record.plan_id.bytes.begin(), record.plan_id.bytes.end(), out.begin() + 24);
  const ContentKey body_check = blake3(body);
  // The body hash is taken before the header check, because bytes 40 to 55 fall within the 60
  // bytes the header check covers.
  std::copy_n(body_check.bytes.begin(), k_body_check_bytes, out.begin() + 40);
  // header_check reads `out` before offset 60 is written; the hashed range never includes it.
  put_le_at(out, k_header_check_offset, header_check(out), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<std::uint64_t> valid_header_seq(std::span<const std::uint8_t> slot) {
  // The size test comes first so that the later get_le reads at offsets up to 63 stay inside the
  // slot.
  if (slot.size() < k_journal_header_bytes || !std::equal(std::begin(k_magic), std::end(k_magic), slot.begin()) ||
      get_le(slot, 4, 2) != k_version || get_le(slot, 6, 2) != k_journal_header_bytes ||
      get_le(slot, k_header_check_offset, 4) != header_check(slot)) {
    return std::nullopt;
  }
  return get_le(slot, 8, 8);
}

Result<JournalRecord> decode_slot(std::span<const std::uint8_t> slot) {
  if (!valid_header_seq(slot)) return slot_failure("bad header");
  const std::uint64_t body_length = get_le(slot, 16, 4);
  // The subtraction cannot wrap because valid_header_seq has already shown the slot holds at least
  // 64 bytes.
  if (body_length > k_journal_max_body_bytes || body_length > slot.size() - k_journal_header_bytes) {
    return slot_failure("bad body length");
  }
  // Bytes after body_length, such as the rest of a fixed-size slot, are ignored.
  const std::span<const std::uint8_t> body = slot.subspan(k_journal_header_bytes, body_length);
  const ContentKey body_check = blake3(body);
  if (!std::equal(body_check.bytes.begin(), body_check.bytes.begin() + k_body_check_bytes, slot.begin() + 40)) {
    return slot_failure("body check mismatch");
  }

  JournalRecord record;
  // seq is read again rather than taken from valid_header_seq's result; both read offset 8.
  record.seq = get_le(slot, 8, 8);
  record.flags = static_cast<std::uint32_t>(get_le(slot, 20, 4));
  std::copy_n(slot.begin() + 24, PlanId::k_size, record.plan_id.bytes.begin());

  // First the structure: every section inside the body and no tracked id twice. The payloads of the known ones
  // are read afterwards, in id order.
  std::array<std::optional<std::span<const std::uint8_t>>, k_highest_tracked_section + 1> sections;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // A trailing fragment shorter than a section header makes the whole slot invalid rather than
    // being skipped.
    if (body.size() - pos < k_section_header_bytes) return slot_failure("truncated section");
    const auto id = static_cast<std::uint16_t>(get_le(body, pos, 2));
    const std::uint64_t length = get_le(body, pos + 4, 4);
    pos += k_section_header_bytes;
    // Comparing against the remaining bytes, not pos + length, keeps a huge length from wrapping.
    if (length > body.size() - pos) return slot_failure("truncated section");
    // Ids 12 to 31 are checked for duplicates but never decoded; id 0 and ids above 31 are skipped
    // entirely.
    if (id >= 1 && id <= k_highest_tracked_section) {
      if (sections[id]) return slot_failure("duplicate section");
      sections[id] = body.subspan(pos, static_cast<std::size_t>(length));
    }
    pos += static_cast<std::size_t>(length);
  }
  // Decoding in id order means the first failure reported is the lowest failing id, whatever order
  // the sections came in.
  for (std::uint16_t id = k_section_header; id <= k_section_reverify; ++id) {
    if (!sections[id]) continue;
    if (std::optional<std::string_view> reason = decode_section(id, *sections[id], record)) {
      return slot_failure(*reason);
    }
  }
  // Checked last, so a payload error in any earlier section is reported before a missing
  // FILES_DONE.
  if (!sections[k_section_files_done]) return slot_failure("FILES_DONE is missing");
  return record;
}

std::uint32_t fit_record(JournalRecord& record) {
  // Only saved states are dropped, so the running total is adjusted by state bytes alone; each
  // ACTIVE entry and its 23 fixed bytes stay.
  std::size_t body = section_sizes(record).body();
  std::uint32_t dropped = 0;
  const auto drop_pass = [&](bool only_closed) {
    for (JournalActive& active : record.active) {
      // Checked before each entry, so dropping stops as soon as the body fits; a record that fits
      // already drops nothing.
      if (body <= k_journal_max_body_bytes) return;
      if (active.hasher_state.empty() || (only_closed && active.writer_open)) continue;
      body -= active.hasher_state.size();
      active.hasher_state.clear();
      // shrink_to_fit releases the memory as well as the contents.
      active.hasher_state.shrink_to_fit();
      ++dropped;
    }
  };
  drop_pass(/*only_closed=*/true);
  // Running the second pass without the filter drops states of open writers too; if the body is
  // still too large after it, nothing more is trimmed and encode_record reports that it does not
  // fit.
  drop_pass(/*only_closed=*/false);
  return dropped;
}

std::uint32_t hasher_identity() {
  // The function-local static is built on first call only; C++ makes that initialisation
  // thread-safe.
  static const std::uint32_t identity = [] {
    const std::string text = "vx-blake3-hasher|" + std::string(k_hasher_library_version) + "|" +
                             std::to_string(Hasher::k_state_size) + "|x64";
    const ContentKey key = blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The identity is the first 4 bytes of the text's blake3 hash, read little-endian.
    return static_cast<std::uint32_t>(get_le(key.bytes, 0, 4));
  }();
  return identity;
}

std::vector<std::uint8_t> compact_state(const Hasher& hasher) {
  const std::span<const std::uint8_t, Hasher::k_state_size> state = hasher.save();
  // The count byte is clamped, so a larger value in the saved state still yields at most 145 + 32
  // × 55 bytes.
  const std::size_t values = std::min<std::size_t>(state[k_state_count_offset], k_max_chaining_values);
  // With n = 3 the result is 145 + 96 = 241 bytes: the prefix ending in the count byte, then three
  // chaining values.
  return {state.begin(),
          state.begin() + static_cast<std::ptrdiff_t>(k_state_prefix_bytes + k_chaining_value_bytes * values)};
}

bool expand_state(std::span<const std::uint8_t> compact, Hasher& hasher) {
  // A full-size block is handed to restore as it is, with no check of its count byte.
  if (compact.size() == Hasher::k_state_size) return hasher.restore(compact);
  // A span this short has no count byte to read at offset 144.
  if (compact.size() <= k_state_count_offset) return false;
  const std::size_t values = compact[k_state_count_offset];
  // The length must match the count exactly: a count of 3 accepts only 241 bytes, so 240 or 242 is
  // refused.
  if (values > k_max_chaining_values || compact.size() != k_state_prefix_bytes + k_chaining_value_bytes * values) {
    return false;
  }
  // The unused chaining-value slots after the compact bytes are left zero before restoring.
  std::array<std::uint8_t, Hasher::k_state_size> block{};
  std::copy(compact.begin(), compact.end(), block.begin());
  return hasher.restore(block);
}

}  // namespace vx::format
