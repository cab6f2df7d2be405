/*
 * Tests the binary plan file codec. encode_plan and decode_plan carry a Plan through a packed
 * little-endian layout, plan_id hashes the encoded bytes, and plan_file_name and
 * parse_plan_file_name map that id to and from a file name. Helpers build a plan with every field
 * set, compute each section's offset from a plan, and patch counts in place. This lets tests alter
 * exact bytes of an encoding and compare decode_plan's refusal text. The tests pin which section
 * reports a fault and check that the encoder refuses the values the reader refuses.
 */
#include "format/plan_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vx::format {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plan with every field non-trivial: unnamed kind and write-mode values, non-zero reserved bytes, sources.
Plan rich_plan() {
  Plan plan;
  plan.kind = PlanKind::repair;
  // All 32 manifest bytes and all 32 reserved bytes get distinct non-zero values, so a round trip
  // that dropped or reordered either block would show.
  for (std::size_t i = 0; i < 32; ++i) {
    plan.manifest_b3.bytes[i] = static_cast<std::uint8_t>(i + 1);
    plan.reserved[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  plan.full = false;
  plan.selection = {0, 7, 0x01020304, 0xFFFFFFFF};
  // Each source is (kind, u32, u64) and takes 13 bytes. The list includes the u32 and u64 maxima,
  // an all-zero entry and both kinds 0 and 1.
  plan.sources = {{0, 1, 2}, {1, 0xDEADBEEF, 0x0102030405060708}, {0, 0, 0}, {1, 5, 0xFFFFFFFFFFFFFFFF}};
  plan.cuts = {1, 3};
  plan.core_parts = 2;
  // Value 2 has no enumerator here, yet the reader accepts it (see the mutation cases), so it must
  // survive a round trip.
  plan.write_modes = {WriteMode::direct, WriteMode::staged, static_cast<WriteMode>(2), WriteMode::skip};
  return plan;
}

Bytes encode(const Plan& plan) {
  Result<Bytes> bytes = encode_plan(plan);
  // gtest's ASSERT macros only work in void functions, so a failure is recorded with EXPECT and an
  // empty buffer is returned so the caller can go on.
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.failure().text());
  return bytes.ok() ? std::move(bytes).value() : Bytes();
}

// "ok", or the failure's text.
std::string outcome(const Bytes& bytes) {
  const Result<Plan> plan = decode_plan(bytes);
  return plan.ok() ? "ok" : plan.failure().text();
}

// Every decode refusal checked below has this code and document prefix; only the reason differs.
std::string refused(const char* reason) { return std::string("VX-UPD-004: Plan file: ") + reason; }

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    // Writes a u32 little-endian over four existing bytes. The buffer must already reach offset +
    // 4.
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Offsets of the sections of an encoding, from its order id length and counts.
struct Layout {
  std::size_t full;        // the full byte
  std::size_t selection;   // the selection count
  std::size_t sources;     // the source count
  std::size_t cuts;        // the cut count
  std::size_t core_parts;  // core_parts, then the write-mode count
  std::size_t modes_end;   // the end of the file
};

Layout layout_of(const Plan& plan) {
  // The header is 4 magic + 2 version + 1 kind + 32 manifest + 32 reserved + 2 order id length =
  // 73 bytes. For rich_plan with its default order id this gives full at 92, sources at 113, cuts
  // at 169, core_parts at 181 and the end at 193.
  Layout at{};
  at.full = 73 + plan.order_id.size();
  at.selection = at.full + 1;
  // The selection count is always written, but its entries are written only when the plan is not
  // full.
  at.sources = at.selection + 4 + 4 * (plan.full ? 0 : plan.selection.size());
  at.cuts = at.sources + 4 + 13 * plan.sources.size();
  at.core_parts = at.cuts + 4 + 4 * plan.cuts.size();
  // The 8 bytes are core_parts and the write-mode count, followed by one byte per mode.
  at.modes_end = at.core_parts + 8 + plan.write_modes.size();
  return at;
}

TEST(PlanFile, NewPlanWithThreeWriteModesIs116Bytes) {
  Plan plan;
  plan.write_modes = {WriteMode::direct, WriteMode::staged, WriteMode::skip};
  const Bytes bytes = encode(plan);
  // 116 = 94 fixed bytes + 3 mode bytes + 19 bytes of the default order id.
  ASSERT_EQ(bytes.size(), 116u);
  // The id is 16 bytes, so the name holds 32 hex digits between "plan-" and ".bin".
  EXPECT_EQ(plan_file_name(plan_id(bytes)).size(), std::string("plan-.bin").size() + 32);
}

// The layout byte for byte, written out by hand for a small plan with one entry in every list.
TEST(PlanFile, LayoutIsLittleEndianAndPacked) {
  Plan plan;
  plan.kind = static_cast<PlanKind>(1);
  plan.manifest_b3.bytes.fill(0x11);
  plan.reserved.fill(0x22);
  plan.order_id = "ab";
  plan.full = false;
  plan.selection = {0x01020304};
  plan.sources = {{1, 0x05060708, 0x090A0B0C0D0E0F10}};
  plan.cuts = {0x11121314};
  plan.core_parts = 0x15161718;
  plan.write_modes = {WriteMode::skip, static_cast<WriteMode>(2)};

  // The version is a u16 written as 1, 0, followed by the kind byte.
  Bytes expected = {'V', 'X', 'P', 'L', 1, 0, 1};
  expected.insert(expected.end(), 32, 0x11);
  expected.insert(expected.end(), 32, 0x22);
  const Bytes tail = {2,    0,    'a',  'b',                                 // order id
                      0,                                                     // full
                      1,    0,    0,    0,    0x04, 0x03, 0x02, 0x01,        // selection
                      1,    0,    0,    0,    1,    0x08, 0x07, 0x06, 0x05,  // sources: kind, u32
                      0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,        //   u64
                      1,    0,    0,    0,    0x14, 0x13, 0x12, 0x11,        // cuts
                      0x18, 0x17, 0x16, 0x15,                                // core_parts
                      2,    0,    0,    0,    255,  2};                      // write modes
  expected.insert(expected.end(), tail.begin(), tail.end());

  const Bytes bytes = encode(plan);
  EXPECT_EQ(bytes, expected);
  // 94 fixed bytes + 2 order id bytes + one selection entry (4) + one source (13) + one cut (4) +
  // two mode bytes = 119.
  EXPECT_EQ(bytes.size(), 94 + 2 + 4 * 1 + 13 * 1 + 4 * 1 + 2u);
  const Result<Plan> decoded = decode_plan(expected);
  ASSERT_TRUE(decoded.ok()) << decoded.failure().text();
  EXPECT_EQ(decoded.value(), plan);
}

TEST(PlanFile, RoundTripIsByteExact) {
  const Plan plans[] = {Plan(), rich_plan()};
  for (const Plan& plan : plans) {
    const Bytes bytes = encode(plan);
    const Result<Plan> decoded = decode_plan(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.failure().text();
    EXPECT_EQ(decoded.value(), plan);
    // Re-encoding the decoded plan must reproduce the same bytes, and therefore the same plan_id.
    EXPECT_EQ(encode(decoded.value()), bytes);
    EXPECT_EQ(plan_id(encode(decoded.value())), plan_id(bytes));
  }
}

TEST(PlanFile, FullPlanIsWrittenWithoutItsSelection) {
  Plan plan;
  plan.selection = {1, 2, 3};
  const Bytes bytes = encode(plan);
  // Only the 4-byte selection count is written; the three listed entries are dropped because the
  // plan defaults to full.
  EXPECT_EQ(bytes.size(), 94 + plan.order_id.size());
  const Result<Plan> decoded = decode_plan(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded.value().full);
  EXPECT_TRUE(decoded.value().selection.empty());
}

struct MutationCase {
  const char* comment;
  // Each case receives a fresh copy of that encoding, so mutations never add up.
  std::function<void(Bytes&)> mutate;  // applied to the encoding of rich_plan()
  std::string expected;
};

TEST(PlanFile, EachMessageFromAMutatedFile) {
  const Plan plan = rich_plan();
  const Layout at = layout_of(plan);
  // "version 256 + 1" sets the high byte, making the u16 version 257. "no kind byte" stops after
  // the version, so the first checked section reports it. "source kind 2" hits the kind byte of
  // the second source. "full and listed" sets the flag while the selection count stays at 4.
  const MutationCase cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }, refused("bad magic")},
      {"three bytes", [](Bytes& b) { b.resize(3); }, refused("bad magic")},
      {"other magic", [](Bytes& b) { b[3] = 'J'; }, refused("bad magic")},
      {"magic only", [](Bytes& b) { b.resize(4); }, refused("unknown version")},
      {"one version byte", [](Bytes& b) { b.resize(5); }, refused("unknown version")},
      {"version 2", [](Bytes& b) { b[4] = 2; }, refused("unknown version")},
      {"version 256 + 1", [](Bytes& b) { b[5] = 1; }, refused("unknown version")},
      {"kind 3", [](Bytes& b) { b[6] = 3; }, refused("unknown kind")},
      {"kind 255", [](Bytes& b) { b[6] = 255; }, refused("unknown kind")},
      {"no kind byte: reported by the first checked section", [](Bytes& b) { b.resize(6); }, refused("bad positions")},
      {"order id length past the end", [](Bytes& b) { b[71] = 0xFF, b[72] = 0xFF; }, refused("bad positions")},
      {"full byte 2", [&](Bytes& b) { b[at.full] = 2; }, refused("bad S' flag")},
      {"full byte 255", [&](Bytes& b) { b[at.full] = 255; }, refused("bad S' flag")},
      {"selection count past the end", [&](Bytes& b) { put_u32(b, at.selection, 1000); }, refused("bad positions")},
      {"selection count above the limit", [&](Bytes& b) { put_u32(b, at.selection, 67108865); },
       refused("bad positions")},
      {"source count past the end", [&](Bytes& b) { put_u32(b, at.sources, 100); }, refused("bad sources")},
      {"source count above the limit", [&](Bytes& b) { put_u32(b, at.sources, 0xFFFFFFFF); }, refused("bad sources")},
      {"source kind 2", [&](Bytes& b) { b[at.sources + 4 + 13] = 2; }, refused("bad sources")},
      {"cut count past the end", [&](Bytes& b) { put_u32(b, at.cuts, 100); }, refused("bad cuts")},
      {"cut count above the limit", [&](Bytes& b) { put_u32(b, at.cuts, 67108865); }, refused("bad cuts")},
      {"write-mode count past the end", [&](Bytes& b) { put_u32(b, at.core_parts + 4, 5); },
       refused("bad write modes")},
      {"write-mode count above the limit", [&](Bytes& b) { put_u32(b, at.core_parts + 4, 67108865); },
       refused("bad write modes")},
      {"write mode 3", [&](Bytes& b) { b[at.core_parts + 8] = 3; }, refused("bad write modes")},
      {"write mode 254", [&](Bytes& b) { b[at.modes_end - 1] = 254; }, refused("bad write modes")},
      {"file ends before core_parts", [&](Bytes& b) { b.resize(at.core_parts); }, refused("bad write modes")},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, refused("trailing bytes")},
      {"full and listed", [&](Bytes& b) { b[at.full] = 1; }, refused("S' is both full and listed")},
      {"write modes 2 and 255 are accepted", [&](Bytes& b) { b[at.core_parts + 8] = 2, b[at.modes_end - 1] = 255; },
       "ok"},
  };
  for (const MutationCase& c : cases) {
    Bytes bytes = encode(plan);
    c.mutate(bytes);
    EXPECT_EQ(outcome(bytes), c.expected) << c.comment;
  }
}

// A shortfall is reported by the section it falls in; anything before the full byte by the selection section.
TEST(PlanFile, TruncatedAtEveryLength) {
  const Plan plan = rich_plan();
  const Bytes bytes = encode(plan);
  const Layout at = layout_of(plan);
  // The layout must match the real encoding, or the boundaries below would test the wrong
  // sections.
  ASSERT_EQ(at.modes_end, bytes.size());
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    // For rich_plan, lengths 0 to 3 report magic, 4 and 5 report version, and 6 to 112 report
    // positions. Only the lengths from 181 up, at and after core_parts, report write modes.
    const char* reason = length < 4               ? "bad magic"
                         : length < 6             ? "unknown version"
                         : length < at.sources    ? "bad positions"
                         : length < at.cuts       ? "bad sources"
                         : length < at.core_parts ? "bad cuts"
                                                  : "bad write modes";
    EXPECT_EQ(outcome(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))), refused(reason))
        << "length " << length;
  }
}

// Each flipped byte either leaves a different plan that re-encodes to exactly the flipped bytes, or is refused
// with one of the reader's reasons.
TEST(PlanFile, EveryByteFlipped) {
  const std::set<std::string> reasons = {refused("bad magic"),      refused("unknown version"),
                                         refused("unknown kind"),   refused("bad S' flag"),
                                         refused("bad positions"),  refused("bad sources"),
                                         refused("bad cuts"),       refused("bad write modes"),
                                         refused("trailing bytes"), refused("S' is both full and listed")};
  const Plan plan = rich_plan();
  const Bytes original = encode(plan);
  for (std::size_t i = 0; i < original.size(); ++i) {
    // All bits, the lowest bit and the highest bit give three different changes per byte.
    for (std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes bytes = original;
      bytes[i] ^= mask;
      const Result<Plan> decoded = decode_plan(bytes);
      if (decoded.ok()) {
        // A flip that decodes must yield a different plan that re-encodes to the flipped bytes.
        // Every byte of the file, reserved ones included, is carried by the plan, and no two files
        // decode to the same plan.
        EXPECT_NE(decoded.value(), plan) << "byte " << i;
        EXPECT_EQ(encode(decoded.value()), bytes) << "byte " << i;
      } else {
        EXPECT_TRUE(reasons.contains(decoded.failure().text())) << "byte " << i << ": " << decoded.failure().text();
      }
    }
  }
}

// The count limit is judged before the bytes that are left: a count one above it is refused even when the file
// holds every entry it announces, and a count at the limit is read.
TEST(PlanFile, ListLimitHoldsWhateverTheFileLength) {
  Plan plan;
  // k_max_plan_list_entries is 67108864, so this plan encodes to about 64 MiB.
  plan.write_modes.assign(k_max_plan_list_entries, WriteMode::staged);
  Bytes bytes = encode(plan);
  const Result<Plan> at_limit = decode_plan(bytes);
  ASSERT_TRUE(at_limit.ok()) << at_limit.failure().text();
  EXPECT_EQ(at_limit.value().write_modes.size(), k_max_plan_list_entries);

  // Offsets up to core_parts do not depend on the number of write modes, so the default plan's
  // layout locates the count in the large file.
  const Layout at = layout_of(Plan());
  // With the extra byte the file holds every one of the limit + 1 modes it announces, so only the
  // limit can refuse it.
  bytes.push_back(1);
  put_u32(bytes, at.core_parts + 4, k_max_plan_list_entries + 1);
  EXPECT_EQ(outcome(bytes), refused("bad write modes"));

  // 67108865 selection entries, all present.
  Plan listed;
  listed.full = false;
  Bytes long_file = encode(listed);
  const Layout listed_at = layout_of(listed);
  // full is false but the selection is empty, so the zero entries go right after the selection
  // count. Setting the count then announces exactly as many as are present.
  long_file.insert(long_file.begin() + static_cast<std::ptrdiff_t>(listed_at.sources),
                   std::size_t{4} * (k_max_plan_list_entries + 1), 0);
  put_u32(long_file, listed_at.selection, k_max_plan_list_entries + 1);
  EXPECT_EQ(outcome(long_file), refused("bad positions"));
}

TEST(PlanFile, EncodeRefusesWhatTheReaderWouldRefuse) {
  struct Case {
    const char* comment;
    std::function<void(Plan&)> mutate;
    std::string expected_detail;
  };
  const Case cases[] = {
      {"kind 3", [](Plan& p) { p.kind = static_cast<PlanKind>(3); },
       "The plan cannot be written: its kind is not 0, 1 or 2."},
      {"order id of 65536 bytes", [](Plan& p) { p.order_id.assign(65536, 'x'); },
       "The plan cannot be written: its order id is longer than 65535 bytes."},
      {"source kind 2",
       [](Plan& p) {
         p.sources = {{2, 0, 0}};
       },
       "The plan cannot be written: a source kind is not 0 or 1."},
      {"write mode 3",
       [](Plan& p) {
         p.write_modes = {WriteMode::staged, static_cast<WriteMode>(3)};
       },
       "The plan cannot be written: a write mode is not 0, 1, 2 or 255."},
      {"too many write modes", [](Plan& p) { p.write_modes.assign(k_max_plan_list_entries + 1, WriteMode::skip); },
       "The plan cannot be written: a list has more than 67108864 entries."},
  };
  for (const Case& c : cases) {
    Plan plan;
    c.mutate(plan);
    const Result<Bytes> bytes = encode_plan(plan);
    ASSERT_FALSE(bytes.ok()) << c.comment;
    // Encoder refusals use VX-APP-099 instead of the reader's VX-UPD-004.
    EXPECT_EQ(bytes.failure(), make_failure("VX-APP-099", c.expected_detail)) << c.comment;
  }
  Plan longest;
  longest.order_id.assign(65535, 'x');
  const Bytes bytes = encode(longest);
  // 65535 is the largest length that fits the u16 order id length; the file is 94 + 65535 bytes
  // and still decodes.
  ASSERT_EQ(bytes.size(), 94 + 65535u);
  EXPECT_EQ(decode_plan(bytes).value(), longest);
}

TEST(PlanFile, IdentityAndFileName) {
  const Bytes bytes = encode(rich_plan());
  const PlanId id = plan_id(bytes);
  const ContentKey key = blake3(bytes);
  // PlanId's bytes must equal the leading bytes of the BLAKE3 key of the encoded file.
  EXPECT_TRUE(std::equal(id.bytes.begin(), id.bytes.end(), key.bytes.begin()));

  PlanId counting;
  for (std::size_t i = 0; i < PlanId::k_size; ++i) {
    counting.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  const std::string name = plan_file_name(counting);
  // The file name holds the id's bytes as lower-case hex in order.
  EXPECT_EQ(name, "plan-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff.bin");
  EXPECT_EQ(parse_plan_file_name(name), counting);

  // Only lower-case hex digits are accepted, exactly 32 of them, with nothing before "plan-" or
  // after ".bin".
  const char* refused_names[] = {
      "plan-F0f1f2f3f4f5f6f7f8f9fafbfcfdfeff.bin",  // upper-case digit
      "plan-f0f1f2f3f4f5f6f7f8f9fafbfcfdfe.bin",    // 30 digits
      "plan-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff.bin.tmp",
      "plan-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeffa.bin",
      "plam-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff.bin",
      "plan-f0f1f2f3f4f5f6f7f8f9fafbfcfdfegg.bin",
      "",
  };
  for (const char* refused_name : refused_names) {
    EXPECT_FALSE(parse_plan_file_name(refused_name).has_value()) << refused_name;
  }
}

}  // namespace
}  // namespace vx::format
