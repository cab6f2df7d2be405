// The journal record: the one crash-safe record of an install in progress, kept in two alternating checked
// slots of ".vxupdate/journal.bin" (core/store/journal.h reads and writes the file).
//
// Slot layout, little-endian and packed: a 64-byte header ("VXJ2", u16 version 1, u16 header size 64, u64 seq,
// u32 body length, u32 flags, 16 bytes plan id, 16 bytes body check, 4 zero bytes, u32 header check), then the
// body: sections of {u16 id, u16 zero, u32 payload length, payload}, in ascending id order, each at most once.
//
// Everything decoded here is outside input: counts are bounded before anything is allocated, and every index,
// count and offset a record holds must still be checked against the manifest and the plan before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "format/content_key.h"
#include "format/plan_file.h"

namespace vx::format {

inline constexpr std::size_t k_journal_slot_bytes = 262144;
inline constexpr std::size_t k_journal_header_bytes = 64;
inline constexpr std::size_t k_journal_max_body_bytes = k_journal_slot_bytes - k_journal_header_bytes;
inline constexpr std::size_t k_journal_fence_bytes = 4096;
inline constexpr std::size_t k_journal_file_bytes = 2 * k_journal_slot_bytes + k_journal_fence_bytes;
// The most entries a list section may hold.
inline constexpr std::uint32_t k_journal_max_list_entries = 1048576;

// Record flags.
inline constexpr std::uint32_t k_journal_flag_paused = 1U << 0U;        // written by a clean pause
inline constexpr std::uint32_t k_journal_flag_reverify = 1U << 1U;      // verification queue kept by the store;
                                                                        // also makes the next start unclean
inline constexpr std::uint32_t k_journal_flag_reverify_all = 1U << 2U;  // kept by the store with the queue
inline constexpr std::uint32_t k_journal_flag_untrusted = 1U << 3U;     // the volume is not trusted

// The HEADER section: who wrote the record, when, for which release and which folder.
struct JournalHeader {
  std::array<std::uint8_t, 16> boot_token{};  // all zero: unknown
  std::uint64_t commit_time_ms = 0;           // wall clock, ms since 1970-01-01 UTC
  std::uint64_t pointer_seq = 0;
  std::uint32_t version = 0;
  ContentKey manifest_b3{};
  std::uint64_t volume_serial = 0;         // the install folder's identity: volume
  std::array<std::uint8_t, 16> file_id{};  // and file ID

  friend bool operator==(const JournalHeader&, const JournalHeader&) = default;
};

// One class-A file being written (ACTIVE section).
struct JournalActive {
  std::uint32_t file = 0;             // file index
  std::uint8_t state = 0;             // 0 writing; 1 all bytes written and verified, waiting for the rename
  std::uint32_t extents_written = 0;  // K: leading extents written
  std::uint64_t bytes_written = 0;
  std::uint32_t hasher_identity = 0;       // which hasher build saved `hasher_state`
  std::vector<std::uint8_t> hasher_state;  // compact form (compact_state); may be empty
  // Not stored: whether a part writer is open for the file, which fit_record uses.
  bool writer_open = false;

  friend bool operator==(const JournalActive& a, const JournalActive& b) {
    return a.file == b.file && a.state == b.state && a.extents_written == b.extents_written &&
           a.bytes_written == b.bytes_written && a.hasher_identity == b.hasher_identity &&
           a.hasher_state == b.hasher_state;
  }
};

// A blob part file that held bytes when the record was built (PARTIAL section).
struct JournalPartial {
  std::uint32_t blob = 0;
  std::uint32_t size = 0;  // becomes the committed size once the record is durable

  friend bool operator==(const JournalPartial&, const JournalPartial&) = default;
};

// A parked blob (PARKED section); the last two fields belong to the scheduler.
struct JournalParked {
  std::uint32_t blob = 0;
  std::uint16_t failures = 0;
  std::uint8_t kept_u8 = 0;
  std::uint16_t kept_u16 = 0;

  friend bool operator==(const JournalParked&, const JournalParked&) = default;
};

// The verification queue (REVERIFY section).
struct JournalReverify {
  std::uint32_t progress = 0;
  bool all_files = false;  // scope 1: every file
  std::vector<std::uint32_t> files;

  friend bool operator==(const JournalReverify&, const JournalReverify&) = default;
};

// One slot in memory.
struct JournalRecord {
  std::uint64_t seq = 0;
  std::uint32_t flags = 0;
  PlanId plan_id{};  // zero without a plan
  std::optional<JournalHeader> header;
  std::vector<std::uint8_t> part_states;  // per part: 0 not started, 1 started, 2 complete
  std::uint32_t file_count = 0;           // FILES_DONE: the count and one bit per file
  std::vector<std::uint8_t> files_done;   // ceil(file_count / 8) bytes, least significant bit first
  std::vector<JournalActive> active;      // ascending file order
  std::vector<JournalPartial> partial;
  std::vector<JournalParked> parked;
  std::optional<std::uint32_t> cursor;
  std::vector<std::uint32_t> recent;                             // newest first
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sources;  // never written; read and kept
  std::optional<std::vector<std::uint8_t>> extra;                // never written; read and kept
  std::optional<JournalReverify> reverify;

  [[nodiscard]] bool file_done(std::uint32_t file) const {
    return file < file_count && (files_done[file / 8] >> (file % 8) & 1U) != 0;
  }

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// Header and body of one slot. Fails with "VX-APP-099" "Journal slot: too many stages" or "Journal slot: the
// record does not fit in a slot". A record that decode_slot would refuse is never encoded: it fails with the
// reason decode_slot would give ("bad FILES_DONE" when the bits are not ceil(file_count / 8) bytes or set bits
// beyond the count, "bad ACTIVE state", "bad ACTIVE" for a saved state above 65535 bytes, "bad <SECTION>" for a
// list above k_journal_max_list_entries), so a commit never reports success for a slot that reads back damaged.
// The HEADER and CURSOR sections are written when present, SOURCES when not empty and EXTRA when present, so
// decode_slot(encode_record(r)) gives r back (apart from the unstored writer_open).
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_record(const JournalRecord& record);

// One slot's record; the first failing check gives the reason ("VX-APP-099", "Journal slot: <reason>"). The
// header is checked first ("bad header", "bad body length", "body check mismatch"), then the sections' structure
// for the whole body ("truncated section", "duplicate section"), then each known section's payload in id order,
// then the presence of FILES_DONE. Sections may come in any order; ids 0 and above 11 are skipped.
[[nodiscard]] Result<JournalRecord> decode_slot(std::span<const std::uint8_t> slot);

// The seq of a slot whose header is valid (decode_slot would not refuse it as "bad header"), whatever its body.
[[nodiscard]] std::optional<std::uint64_t> valid_header_seq(std::span<const std::uint8_t> slot);

// Shrinks `record` until it fits a slot by dropping saved hasher states: first those of files without an open
// part writer, in file order, then all others. Returns how many states were dropped.
std::uint32_t fit_record(JournalRecord& record);

// The identity of this build's hasher, stored beside every saved state: a state is restored only by a hasher
// of the same identity.
[[nodiscard]] std::uint32_t hasher_identity();

// A hasher state without the unused chaining-value slots (145 + 32 n bytes), and back. expand_state() accepts a
// full 1912-byte block as it is; it returns false, leaving `hasher` unchanged, for anything it cannot restore.
[[nodiscard]] std::vector<std::uint8_t> compact_state(const Hasher& hasher);
[[nodiscard]] bool expand_state(std::span<const std::uint8_t> compact, Hasher& hasher);

}  // namespace vx::format
