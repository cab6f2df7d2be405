/*
 * Tests the journal slot format. encode_record writes a record as a 64-byte header followed by
 * id-tagged sections, decode_slot parses and validates it, fit_record drops saved hasher states
 * until the record fits a slot, and compact_state and expand_state shrink and restore a hasher's
 * saved block. Helpers build sections byte by byte and reseal slots with recomputed checks, so
 * crafted or damaged bodies reach the section decoder instead of stopping at a check. Round-trip,
 * truncation, byte-flip, header-order, section-rule, fitting and hasher tests fix the layout, the
 * limits and each refusal reason.
 */
#include "format/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vx::format {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A record with every section, values chosen so that a field read from the wrong offset shows.
JournalRecord full_record() {
  JournalRecord record;
  record.seq = 0x0102030405060708ULL;
  record.flags = k_journal_flag_paused | k_journal_flag_untrusted;
  for (std::size_t i = 0; i < PlanId::k_size; ++i) record.plan_id.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  JournalHeader header;
  for (std::size_t i = 0; i < 16; ++i) {
    header.boot_token[i] = static_cast<std::uint8_t>(0x10 + i);
    header.file_id[i] = static_cast<std::uint8_t>(0xE0 + i);
  }
  header.commit_time_ms = 1'765'000'000'123ULL;
  header.pointer_seq = 0x1122334455667788ULL;
  header.version = 42;
  for (std::size_t i = 0; i < 32; ++i) header.manifest_b3.bytes[i] = static_cast<std::uint8_t>(0x80 + i);
  header.volume_serial = 0xCAFEBABEDEADBEEFULL;
  record.header = header;
  record.part_states = {2, 2, 1, 0};
  record.file_count = 11;
  // 11 files take two bytes. The second byte uses only bits 0 to 2, so no bit lies beyond the
  // count.
  record.files_done = {0b1000'0011, 0b0000'0101};
  Hasher hasher;
  // Feeding 3000 bytes gives the first ACTIVE entry a non-trivial compact state to round-trip.
  hasher.update(Bytes(3000, 7));
  record.active = {
      {2, 0, 3, 3000, hasher_identity(), compact_state(hasher), false},
      {5, 1, 9, 0x1'0000'0001ULL, 0xAABBCCDD, {}, true},
  };
  // Blob index 0xFFFFFFFF encodes and decodes, because the slot codec does not check ranges;
  // check_journal_record does that against a manifest.
  record.partial = {{3, 4096}, {0xFFFFFFFF, 1}};
  record.parked = {{6, 3, 0xAB, 0xCDEF}};
  record.cursor = 17;
  record.recent = {9, 1, 4};
  record.sources = {{1, 2}, {0xFFFFFFFF, 0}};
  record.extra = Bytes{'x', 0, 'y'};
  record.reverify = JournalReverify{1, true, {3, 8}};
  return record;
}

Bytes encode(const JournalRecord& record) {
  Result<Bytes> bytes = encode_record(record);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.failure().text());
  // On failure the test is already marked as failed, and empty bytes are returned so the caller
  // can go on.
  return bytes.ok() ? std::move(bytes).value() : Bytes();
}

// "ok", or the failure's text.
std::string outcome(std::span<const std::uint8_t> slot) {
  const Result<JournalRecord> record = decode_slot(slot);
  return record.ok() ? "ok" : record.failure().text();
}

// The prefix every decode_slot and encode_record failure text carries, in front of its reason.
std::string refused(const std::string& reason) { return "VX-APP-099: Journal slot: " + reason; }

std::uint64_t get_le(const Bytes& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  // Little-endian: byte i supplies bits 8i to 8i+7. size must be at most 8.
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

void put_le(Bytes& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A section as the writer lays it out: u16 id, u16 zero, u32 payload length, payload.
Bytes section(std::uint16_t id, const Bytes& payload) {
  Bytes out;
  put_le(out, id, 2);
  put_le(out, 0, 2);
  put_le(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values) put_le(out, value, 4);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Recomputes both checks of a slot whose header fields or body were changed on purpose.
void reseal(Bytes& slot) {
  // The body length comes from the header at offset 16, clamped to the bytes actually present, so
  // a header naming a longer body is hashed over what exists instead of read past the end.
  const std::size_t body_length = std::min<std::size_t>(get_le(slot, 16, 4), slot.size() - k_journal_header_bytes);
  const std::span<const std::uint8_t> body(slot.data() + k_journal_header_bytes, body_length);
  const ContentKey body_check = blake3(body);
  // The body check goes into bytes 40 to 55 before the header hash is taken, because those bytes
  // lie inside the 60 bytes the header check covers.
  std::copy_n(body_check.bytes.begin(), 16, slot.begin() + 40);
  const ContentKey header_check = blake3(std::span<const std::uint8_t>(slot.data(), 60));
  // The header check is the first 4 bytes of the hash of bytes 0 to 59, stored at offset 60.
  std::copy_n(header_check.bytes.begin(), 4, slot.begin() + 60);
}

// A slot of seq 5 holding exactly `body`, with valid checks.
Bytes sealed(const Bytes& body) {
  JournalRecord empty;
  empty.seq = 5;
  // Encoding an empty seq-5 record yields a valid header. Truncating to k_journal_header_bytes
  // then discards that record's own body.
  Bytes slot = encode(empty);
  slot.resize(k_journal_header_bytes);
  slot.insert(slot.end(), body.begin(), body.end());
  // Writes the new body length as a little-endian u32 at offset 16, before the checks are
  // recomputed over it.
  for (std::size_t i = 0; i < 4; ++i) slot[16 + i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
  reseal(slot);
  return slot;
}

// FILES_DONE for 10 files: the count, then 2 bytes whose second byte uses only bits 0 and 1. Most
// section cases include it, because a body without FILES_DONE is refused.
const Bytes k_files_done_ok = section(3, join({u32s({10}), Bytes{0xFF, 0x03}}));

TEST(JournalSlotTest, EveryFieldRoundTrips) {
  const JournalRecord record = full_record();
  const Bytes slot = encode(record);
  const Result<JournalRecord> back = decode_slot(slot);
  ASSERT_TRUE(back.ok()) << back.failure().text();
  EXPECT_EQ(back.value(), record);

  // The header as laid out: magic, version, header size, seq, body length, flags, plan id, zero, checks.
  ASSERT_GE(slot.size(), k_journal_header_bytes);
  EXPECT_EQ(std::string(slot.begin(), slot.begin() + 4), "VXJ2");
  EXPECT_EQ(get_le(slot, 4, 2), 1U);
  EXPECT_EQ(get_le(slot, 6, 2), 64U);
  EXPECT_EQ(get_le(slot, 8, 8), record.seq);
  // The body length equals the slot size minus the 64-byte header, so an encoded slot carries no
  // padding.
  EXPECT_EQ(get_le(slot, 16, 4), slot.size() - 64);
  EXPECT_EQ(get_le(slot, 20, 4), record.flags);
  EXPECT_TRUE(std::equal(record.plan_id.bytes.begin(), record.plan_id.bytes.end(), slot.begin() + 24));
  EXPECT_EQ(get_le(slot, 56, 4), 0U);
  const ContentKey body_check = blake3(std::span<const std::uint8_t>(slot).subspan(64));
  EXPECT_TRUE(std::equal(slot.begin() + 40, slot.begin() + 56, body_check.bytes.begin()));
  const ContentKey header_check = blake3(std::span<const std::uint8_t>(slot).first(60));
  EXPECT_EQ(get_le(slot, 60, 4), get_le(Bytes(header_check.bytes.begin(), header_check.bytes.end()), 0, 4));

  // Sections in ascending id order, each once; bytes after the record in a slot do not matter.
  std::vector<std::uint16_t> ids;
  // Steps from section to section by the 8-byte section header plus the u32 payload length stored
  // at pos + 4.
  for (std::size_t pos = 64; pos < slot.size(); pos += 8 + get_le(slot, pos + 4, 4)) {
    ids.push_back(static_cast<std::uint16_t>(get_le(slot, pos, 2)));
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  Bytes in_slot = slot;
  // Padding up to the full slot size still decodes, because the header's body length bounds what
  // is read.
  in_slot.resize(k_journal_slot_bytes, 0xEE);
  EXPECT_EQ(outcome(in_slot), "ok");
}

TEST(JournalSlotTest, EmptySectionsAreOmitted) {
  JournalRecord record;
  record.seq = 5;
  record.file_count = 3;
  record.files_done = {0b101};
  const Bytes slot = encode(record);
  // Only FILES_DONE: 8 bytes of section header, the count and one byte of bits.
  EXPECT_EQ(slot, sealed(section(3, Bytes{3, 0, 0, 0, 0b101})));
  const Result<JournalRecord> back = decode_slot(slot);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), record);
  EXPECT_TRUE(back.value().file_done(0));
  EXPECT_FALSE(back.value().file_done(1));
  // A file at or beyond the count reads as not done.
  EXPECT_FALSE(back.value().file_done(3));
}

TEST(JournalSlotTest, EncodingRefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* why;
    void (*change)(JournalRecord&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"65536 part states", [](JournalRecord& r) { r.part_states.assign(65536, 1); }, "too many stages"},
      {"65535 part states fit", [](JournalRecord& r) { r.part_states.assign(65535, 1); }, "ok"},
      {"bits for a different count", [](JournalRecord& r) { r.file_count = 17; }, "bad FILES_DONE"},
      {"a bit beyond the count", [](JournalRecord& r) { r.files_done[1] |= 0x08; }, "bad FILES_DONE"},
      {"ACTIVE state 2", [](JournalRecord& r) { r.active[1].state = 2; }, "bad ACTIVE state"},
      {"a saved state over 65535 bytes", [](JournalRecord& r) { r.active[0].hasher_state.assign(65536, 0); },
       "bad ACTIVE"},
      {"a body over the slot", [](JournalRecord& r) { r.extra = Bytes(k_journal_max_body_bytes, 0); },
       "the record does not fit in a slot"},
  };
  for (const Case& c : cases) {
    JournalRecord record = full_record();
    c.change(record);
    const Result<Bytes> bytes = encode_record(record);
    EXPECT_EQ(bytes.ok() ? "ok" : bytes.failure().text(), c.expected == "ok" ? "ok" : refused(c.expected)) << c.why;
    // Every accepted encoding must also decode, so the encoder refuses exactly what the decoder
    // could not read back.
    if (bytes.ok()) {
      EXPECT_EQ(outcome(bytes.value()), "ok") << c.why;
    }
  }
}

TEST(JournalSlotTest, LargestBodyFitsAndOneMoreByteDoesNot) {
  JournalRecord record;
  record.seq = 2;
  // FILES_DONE takes 12 bytes, EXTRA's section header 8.
  record.extra = Bytes(k_journal_max_body_bytes - 12 - 8, 0x5A);
  const Bytes slot = encode(record);
  EXPECT_EQ(slot.size(), k_journal_slot_bytes);
  EXPECT_EQ(outcome(slot), "ok");
  record.extra->push_back(0);
  EXPECT_FALSE(encode_record(record).ok());
}

TEST(JournalSlotTest, EveryTruncationIsRefused) {
  const Bytes slot = encode(full_record());
  // Under 64 bytes the header itself is refused. From 64 on the header is complete, but its body
  // length names more bytes than are present.
  for (std::size_t length = 0; length < slot.size(); ++length) {
    const std::string result = outcome(std::span<const std::uint8_t>(slot).first(length));
    EXPECT_EQ(result, refused(length < 64 ? "bad header" : "bad body length")) << "length " << length;
  }
}

TEST(JournalSlotTest, FlippedByteIsRefusedByItsCheck) {
  const Bytes slot = encode(full_record());
  for (std::size_t pos = 0; pos < slot.size(); ++pos) {
    Bytes damaged = slot;
    damaged[pos] ^= 0x20;
    // A flipped body byte breaks the body check. A flipped header byte, including one inside the
    // stored checks, breaks the header check first.
    EXPECT_EQ(outcome(damaged), refused(pos < 64 ? "bad header" : "body check mismatch")) << "byte " << pos;
  }
}

// With both checks recomputed, a flipped byte reaches the section decoding: every outcome is a record or one of
// the decoder's own reasons, and nothing reads out of bounds (the sanitizers watch this test).
TEST(JournalSlotTest, FlippedByteBehindValidChecksDecodesOrFailsCleanly) {
  const std::set<std::string> reasons = {
      "bad header",     "bad body length", "truncated section", "duplicate section",  "truncated section payload",
      "bad FILES_DONE", "bad ACTIVE",      "bad ACTIVE state",  "bad PARTIAL",        "bad PARKED",
      "bad RECENT",     "bad SOURCES",     "bad REVERIFY",      "bad REVERIFY scope", "FILES_DONE is missing"};
  const Bytes slot = encode(full_record());
  std::set<std::string> seen;
  for (std::size_t pos = 0; pos < slot.size(); ++pos) {
    // reseal rewrites bytes 40 to 63, so flips there would be undone. Byte 56 is still flipped,
    // because reseal only hashes it.
    if (pos >= 40 && pos < 64 && pos != 56) continue;  // the checks themselves
    // Flips the lowest bit, the highest bit and every bit, so counts, ids and flags all get both
    // small and large damage.
    for (const unsigned mask : {0x01U, 0x80U, 0xFFU}) {
      Bytes damaged = slot;
      damaged[pos] = static_cast<std::uint8_t>(damaged[pos] ^ mask);
      reseal(damaged);
      const Result<JournalRecord> record = decode_slot(damaged);
      if (record.ok()) {
        seen.insert("ok");
        continue;
      }
      const std::string& detail = record.failure().detail;
      ASSERT_TRUE(detail.starts_with("Journal slot: ")) << detail;
      // substr(14) drops the 14-character "Journal slot: " prefix before looking up the reason.
      EXPECT_TRUE(reasons.contains(detail.substr(14))) << "byte " << pos << ": " << detail;
      seen.insert(detail.substr(14));
    }
  }
  // The damage reached the section checks, not only the header's.
  EXPECT_TRUE(seen.contains("ok"));
  EXPECT_TRUE(seen.contains("duplicate section"));
  EXPECT_TRUE(seen.contains("truncated section payload"));
  EXPECT_TRUE(seen.contains("bad ACTIVE state"));
}

TEST(JournalSlotTest, HeaderChecksInOrder) {
  struct Case {
    const char* why;
    std::size_t offset;
    std::uint64_t value;
    std::size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"magic", 3, '3', 1, "bad header"},
      {"version 2", 4, 2, 2, "bad header"},
      {"header size 65", 6, 65, 2, "bad header"},
      {"body length above the slot", 16, k_journal_max_body_bytes + 1, 4, "bad body length"},
      {"body length above the bytes there", 16, 1000, 4, "bad body length"},
      {"a shorter body length cuts a section", 16, 10, 4, "truncated section"},
      {"seq is not checked here", 8, 0, 8, "ok"},
      {"the zero field is covered by the check only", 56, 7, 4, "ok"},
  };
  const Bytes slot = sealed(k_files_done_ok);
  for (const Case& c : cases) {
    Bytes changed = slot;
    for (std::size_t i = 0; i < c.size; ++i) changed[c.offset + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    const Bytes unsealed = changed;
    // Because reseal clamps the length to the bytes present, a long length is hashed over just the
    // 14 real bytes, and decoding still fails on the length itself.
    reseal(changed);
    EXPECT_EQ(outcome(changed), c.expected == "ok" ? "ok" : refused(c.expected)) << c.why;
    // Without a matching header check the header is refused first.
    EXPECT_EQ(outcome(unsealed), refused("bad header")) << c.why;
  }
}

TEST(JournalSlotTest, SectionRules) {
  struct Case {
    const char* why;
    Bytes body;
    std::string expected;
  };
  // HEADER's payload is 92 bytes; the case with 91 is refused.
  const Bytes header_payload(92, 1);
  // A 23-byte entry whose last two bytes, a zero length, leave it without a saved state.
  const Bytes active_entry = join({u32s({4}), Bytes{0}, u32s({1}), Bytes(8, 0), u32s({7}), Bytes{0, 0}});
  const std::vector<Case> cases = {
      {"FILES_DONE only", k_files_done_ok, "ok"},
      {"an empty body", {}, "FILES_DONE is missing"},
      {"two FILES_DONE", join({k_files_done_ok, k_files_done_ok}), "duplicate section"},
      {"an unknown id 20 twice", join({section(20, {}), section(20, {}), k_files_done_ok}), "duplicate section"},
      {"id 12 is skipped", join({k_files_done_ok, section(12, Bytes{9, 9, 9})}), "ok"},
      {"id 0 and ids above 31 are skipped, even twice",
       join({section(0, {}), section(0, {}), section(40, {}), section(40, {}), k_files_done_ok}), "ok"},
      {"sections out of order are read", join({section(7, u32s({3})), k_files_done_ok, section(1, header_payload)}),
       "ok"},
      {"4 bytes left for a section header", join({k_files_done_ok, Bytes{7, 0, 0, 0}}), "truncated section"},
      {"a payload past the body", join({k_files_done_ok, Bytes{7, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}}),
       "truncated section"},
      {"structure comes before payloads", join({section(1, {}), k_files_done_ok, Bytes{1}}), "truncated section"},
      {"bytes left at the end of a payload are ignored", join({k_files_done_ok, section(7, u32s({3, 4}))}), "ok"},
      {"HEADER one byte short", join({section(1, Bytes(91, 1)), k_files_done_ok}), "truncated section payload"},
      {"PART_STATES shorter than its count", join({section(2, Bytes{3, 0, 1, 1}), k_files_done_ok}),
       "truncated section payload"},
      {"FILES_DONE without its count", section(3, Bytes{10, 0, 0}), "bad FILES_DONE"},
      {"FILES_DONE with one byte for 10 files", section(3, join({u32s({10}), Bytes{0xFF}})), "bad FILES_DONE"},
      {"FILES_DONE of 10 files with bit 2 of the second byte", section(3, join({u32s({10}), Bytes{0, 0x04}})),
       "bad FILES_DONE"},
      {"FILES_DONE of 16 files uses the whole last byte", section(3, join({u32s({16}), Bytes{0, 0xFF}})), "ok"},
      {"FILES_DONE of 2^32 - 1 files in a small payload", section(3, u32s({0xFFFFFFFF})), "bad FILES_DONE"},
      {"ACTIVE under 4 bytes", join({k_files_done_ok, section(4, Bytes{1, 0, 0})}), "bad ACTIVE"},
      {"ACTIVE count above its bytes", join({k_files_done_ok, section(4, join({u32s({2}), active_entry}))}),
       "bad ACTIVE"},
      {"ACTIVE count above the limit", join({k_files_done_ok, section(4, u32s({1048577}))}), "bad ACTIVE"},
      {"ACTIVE entry", join({k_files_done_ok, section(4, join({u32s({1}), active_entry}))}), "ok"},
      {"ACTIVE state 2",
       join({k_files_done_ok,
             section(4, join({u32s({1, 4}), Bytes{2}, u32s({1}), Bytes(8, 0), u32s({7}), Bytes{0, 0}}))}),
       "bad ACTIVE state"},
      {"ACTIVE saved state past the payload",
       join({k_files_done_ok,
             section(4, join({u32s({1, 4}), Bytes{0}, u32s({1}), Bytes(8, 0), u32s({7}), Bytes{5, 0, 1, 2}}))}),
       "truncated section payload"},
      {"PARTIAL without a count", join({k_files_done_ok, section(5, Bytes{1})}), "truncated section payload"},
      {"PARTIAL count above its bytes", join({k_files_done_ok, section(5, u32s({2, 1, 2, 3}))}), "bad PARTIAL"},
      {"PARTIAL count above the limit", join({k_files_done_ok, section(5, u32s({1048577}))}), "bad PARTIAL"},
      {"PARKED count above its bytes", join({k_files_done_ok, section(6, join({u32s({1, 6}), Bytes{1, 0, 2, 3}}))}),
       "bad PARKED"},
      {"PARKED entry", join({k_files_done_ok, section(6, join({u32s({1, 6}), Bytes{1, 0, 2, 3, 0}}))}), "ok"},
      {"CURSOR short", join({k_files_done_ok, section(7, Bytes{1, 2, 3})}), "truncated section payload"},
      {"RECENT count above its bytes", join({k_files_done_ok, section(8, u32s({3, 1, 2}))}), "bad RECENT"},
      {"SOURCES count above its bytes", join({k_files_done_ok, section(9, u32s({1, 1}))}), "bad SOURCES"},
      {"EXTRA of any bytes", join({k_files_done_ok, section(10, Bytes{0xFF, 0})}), "ok"},
      {"REVERIFY of 3 bytes", join({k_files_done_ok, section(11, Bytes{1, 0, 0})}), "bad REVERIFY"},
      {"REVERIFY of 4 bytes: progress only", join({k_files_done_ok, section(11, u32s({2}))}), "ok"},
      {"REVERIFY without its count", join({k_files_done_ok, section(11, join({u32s({2}), Bytes{0, 1}}))}),
       "bad REVERIFY"},
      {"REVERIFY scope 2", join({k_files_done_ok, section(11, join({u32s({2}), Bytes{2}, u32s({0})}))}),
       "bad REVERIFY scope"},
      {"REVERIFY count above its bytes",
       join({k_files_done_ok, section(11, join({u32s({0}), Bytes{0}, u32s({2, 5})}))}), "bad REVERIFY"},
      {"REVERIFY count above the limit",
       join({k_files_done_ok, section(11, join({u32s({0}), Bytes{1}, u32s({1048577})}))}), "bad REVERIFY"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(sealed(c.body)), c.expected == "ok" ? "ok" : refused(c.expected)) << c.why;
  }
}

TEST(JournalSlotTest, ShortFormsDecodeToTheirValues) {
  const Result<JournalRecord> record =
      decode_slot(sealed(join({section(11, u32s({2})), k_files_done_ok, section(7, u32s({3, 4}))})));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value().reverify, (JournalReverify{2, false, {}}));
  EXPECT_EQ(record.value().cursor, 3U);
  EXPECT_EQ(record.value().file_count, 10U);
  EXPECT_FALSE(record.value().header.has_value());
  // The seq comes from the slot header that sealed wrote, because no HEADER section is present.
  EXPECT_EQ(record.value().seq, 5U);
}

// A compact state of the largest size: 145 + 32 * 55 bytes.
Bytes largest_state() { return Bytes(145 + 32 * 55, 1); }

JournalRecord crowded_record(std::size_t files) {
  JournalRecord record;
  record.seq = 3;
  for (std::uint32_t i = 0; i < files; ++i) {
    // Even files have an open writer and odd files do not, so closed and open states alternate in
    // file order.
    record.active.push_back({i, 0, 1, 10, hasher_identity(), largest_state(), i % 2 == 0});
  }
  return record;
}

TEST(JournalFitTest, DropsClosedFilesFirstThenTheRest) {
  // 200 entries of 1928 bytes need 385,600 bytes; a slot takes 262,080. Dropping 65 states of 1905 bytes fits.
  JournalRecord record = crowded_record(200);
  // Returns how many saved states it cleared. 64 drops would leave 263,680 bytes, just over the
  // slot.
  const std::uint32_t dropped = fit_record(record);
  EXPECT_EQ(dropped, 65U);
  ASSERT_TRUE(encode_record(record).ok());
  for (const JournalActive& active : record.active) {
    // The first 65 files without a writer (odd files 1 .. 129) lost their states; the open ones kept theirs.
    const bool lost = !active.writer_open && active.file <= 129;
    EXPECT_EQ(active.hasher_state.empty(), lost) << "file " << active.file;
  }
  // Once the record fits, a second call clears nothing.
  EXPECT_EQ(fit_record(record), 0U);

  // 400 entries: dropping all 200 closed states leaves 385,600 + 23 * 200 bytes; the open files lose states next,
  // in file order, until it fits.
  record = crowded_record(400);
  const std::uint32_t second = fit_record(record);
  ASSERT_TRUE(encode_record(record).ok());
  EXPECT_GT(second, 200U);
  std::uint32_t open_dropped = 0;
  bool kept_seen = false;
  for (const JournalActive& active : record.active) {
    if (!active.writer_open) {
      EXPECT_TRUE(active.hasher_state.empty()) << "file " << active.file;
      continue;
    }
    if (active.hasher_state.empty()) {
      EXPECT_FALSE(kept_seen) << "open file " << active.file << " lost its state after a later one kept it";
      ++open_dropped;
    } else {
      kept_seen = true;
    }
  }
  // The returned count covers every closed state plus the open states dropped from the front.
  EXPECT_EQ(second, 200U + open_dropped);
  EXPECT_TRUE(kept_seen);
}

TEST(JournalFitTest, ARecordThatCannotFitLosesEveryStateAndStillFails) {
  JournalRecord record = crowded_record(4);
  // Even with every state gone this exceeds the slot, so fit_record clears all 4 states and
  // encoding still fails.
  record.recent.assign(70000, 1);  // 280,000 bytes on its own
  EXPECT_EQ(fit_record(record), 4U);
  const Result<Bytes> bytes = encode_record(record);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.failure().text(), refused("the record does not fit in a slot"));
}

TEST(JournalHasherTest, IdentityNamesTheLibraryBuild) {
  // The identity is the first 4 bytes, read little-endian, of the BLAKE3 hash of this text.
  const std::string text = "vx-blake3-hasher|1.8.7|1912|x64";
  const ContentKey key = blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(hasher_identity(), get_le(Bytes(key.bytes.begin(), key.bytes.end()), 0, 4));
}

TEST(JournalHasherTest, CompactStateResumesTheHash) {
  // 5 chunks and a bit: the chaining-value stack holds two values (4 merged, 1 waiting).
  Bytes data(5 * 1024 + 100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  Hasher hasher;
  hasher.update(data);
  const Bytes compact = compact_state(hasher);
  // Byte 144 of the full saved block holds the chaining-value count. The compact form keeps those
  // 145 bytes plus 32 per value.
  const std::size_t values = hasher.save()[144];
  EXPECT_GT(values, 0U);
  EXPECT_EQ(compact.size(), 145 + 32 * values);

  Hasher resumed;
  ASSERT_TRUE(expand_state(compact, resumed));
  const Bytes more(2000, 9);
  resumed.update(more);
  hasher.update(more);
  EXPECT_EQ(resumed.finalize(), hasher.finalize());
}

TEST(JournalHasherTest, ExpandAcceptsOnlyWhatItCanRestore) {
  Hasher source;
  source.update(Bytes(5 * 1024 + 100, 3));
  const Bytes compact = compact_state(source);
  const Bytes full(source.save().begin(), source.save().end());
  const std::uint8_t values = compact[144];

  struct Case {
    const char* why;
    Bytes block;
    bool accepted;
  };
  Bytes one_more = compact;
  one_more.push_back(0);
  // A count of 56 is above the largest count of 55.
  Bytes too_many = Bytes(145 + 32 * 56, 0);
  too_many[144] = 56;
  Bytes damaged_full = full;
  damaged_full[32 + 32 + 8 + 64] = 65;  // the chunk's buffered length (after key, cv, counter, buffer) above a block
  Bytes miscounted = compact;
  miscounted[144] = static_cast<std::uint8_t>(values + 1);
  const std::vector<Case> cases = {
      {"the compact form", compact, true},
      {"a full block as it is", full, true},
      {"a fresh hasher: no chaining values", compact_state(Hasher()), true},
      {"empty", {}, false},
      {"144 bytes", Bytes(compact.begin(), compact.begin() + 144), false},
      {"one byte more than its count says", one_more, false},
      {"a count above 55", too_many, false},
      {"a count that does not match the length", miscounted, false},
      {"a full block the hasher refuses", damaged_full, false},
  };
  for (const Case& c : cases) {
    Hasher target;
    // Fed 3 bytes first, so comparing finalize before and after shows that a refused block leaves
    // the hasher untouched.
    target.update(Bytes{1, 2, 3});
    const ContentKey before = target.finalize();
    EXPECT_EQ(expand_state(c.block, target), c.accepted) << c.why;
    if (c.accepted) {
      EXPECT_EQ(Bytes(target.save().begin(), target.save().end()),
                c.block.size() == full.size() ? c.block : [&] {
                  Bytes expanded = c.block;
                  expanded.resize(full.size(), 0);
                  return expanded;
                }()) << c.why;
    } else {
      EXPECT_EQ(target.finalize(), before) << c.why << ": the hasher changed";
    }
  }
}

}  // namespace
}  // namespace vx::format
