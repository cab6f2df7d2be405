/*
 * Tests reading, writing, validating and opening release manifests, and the tables derived from
 * them: fetch sequence, extent positions, sequence hash, stage file ranges, file groups and
 * install order. Most tests start from sample_manifest, change one thing, and compare the whole
 * failure text, so the wording of each message and the order in which checks run are pinned down
 * here. Validation runs in passes (header, blobs, files, groups and install order, then fetch
 * sequence and stages), and each refusal names the first failure those passes meet. Reading checks
 * the JSON shape member by member before it validates. Opening checks the size, then the hash,
 * then the zstd frame, and then reads the document.
 */
#include "format/manifest.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/manifest_fixture.h"

namespace vx::format {
namespace {

using nlohmann::json;
using testing::ManifestBuilder;

// One MiB. The sample's blob and stage arithmetic below is written in multiples of it.
constexpr std::uint32_t k_mib = 1048576;

// A small release with every kind of file: core files of two size classes and an empty one, base files of two
// classes, and one large file. In install order the files are:
//   0 bin/readme.txt (1000 bytes, blob 3)       3 rez/base/small.dat (5000 bytes, blob 6)
//   1 config/empty.cfg (empty)                  4 rez/base/a.pak (2 MiB, blobs 4-5)
//   2 bin/game.exe (3 MiB, blobs 0-2)           5 rez/large/b.pak (9 MiB, blobs 7-15)
// and the fetch sequence is the blobs 3 | 0 1 2 | 6 | 4 5 | 7 ... 15, 16 positions, the core files taking 4.
Manifest sample_manifest() {
  ManifestBuilder builder;
  // A stage target of 1 MiB is small, so the 16 positions of the sample are split over several
  // stages. The validation table relies on stage 0 being [0,3) and stage 1 being [3,4).
  builder.header().stage_target = k_mib;
  builder.header().snap = k_mib / 2;
  // Files are added out of install order. The blob numbers in the comment above follow the order
  // of these calls (game.exe takes blobs 0-2 because it comes first), while build() sorts the
  // files into install order.
  builder.add_made_up_file("bin/game.exe", 3 * k_mib);
  builder.add_made_up_file("bin/readme.txt", 1000);
  builder.add_made_up_file("config/empty.cfg", 0);
  builder.add_made_up_file("rez/base/a.pak", 2 * k_mib);
  builder.add_made_up_file("rez/base/small.dat", 5000);
  builder.add_made_up_file("rez/large/b.pak", 9 * k_mib);
  return builder.build();
}

// Collapses a result to "ok" or to its full failure text, code prefix included, so a test can
// compare one string.
std::string outcome(const Result<Manifest>& result) { return result.ok() ? "ok" : result.failure().text(); }
std::string outcome(const Result<void>& result) { return result.ok() ? "ok" : result.failure().text(); }

// Serializes through the test fixture, then reads back. The document therefore passes both the
// JSON shape checks and validation.
std::string read_outcome(const Manifest& manifest) {
  return outcome(read_manifest(testing::manifest_document(manifest)));
}
// Dumps an edited JSON tree as it stands, so shape errors that the fixture could never produce
// reach the reader.
std::string read_outcome(const json& document) { return outcome(read_manifest(document.dump())); }

// The failure text of a refused manifest.
std::string refused(const std::string& detail) { return "VX-UPD-004: Manifest: " + detail + "."; }

// Copies the characters of the text byte for byte. It is used to feed non-zstd input to
// open_manifest.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Sets the optional members (prev and both flag bits) so that they are also validated and survive
// a round trip.
TEST(ManifestSample, IsValidAndReadsBackUnchanged) {
  Manifest manifest = sample_manifest();
  manifest.prev = ManifestBuilder::made_up_key(7, 7);
  manifest.files[0].flags = k_file_flag_keep;
  manifest.files[3].flags = k_file_flag_version;
  ASSERT_EQ(outcome(validate_manifest(manifest)), "ok");
  ASSERT_EQ(manifest.files[1].path, "config/empty.cfg");
  // 16 positions: 4 core blobs (3, 0, 1, 2), then 6, 4 and 5, then 7 through 15.
  ASSERT_EQ(manifest.seq_count, 16u);

  const Result<Manifest> read = read_manifest(testing::manifest_document(manifest));
  ASSERT_EQ(outcome(read), "ok");
  EXPECT_EQ(read.value(), manifest);
}

// Pins down the header defaults. Tests that leave the header alone depend on these values, such as
// format 2 and the "group-class-path-v1" order.
TEST(ManifestSample, FreshRecordHoldsTheDefaultHeader) {
  const Manifest m;
  EXPECT_EQ(m.format, 2u);
  EXPECT_EQ(m.version, 0u);
  EXPECT_FALSE(m.prev);
  EXPECT_EQ(m.chunker_alg, "fastcdc2020");
  EXPECT_EQ(m.chunker_min, 1048576u);
  EXPECT_EQ(m.chunker_avg, 4194304u);
  EXPECT_EQ(m.chunker_max, 8388608u);
  EXPECT_EQ(m.order, "group-class-path-v1");
  EXPECT_EQ(m.stage_alg, "uniform-v2");
  EXPECT_EQ(m.stage_target, 1250000000u);
  EXPECT_EQ(m.snap, 67108864u);
  EXPECT_EQ(m.band_pct, 10u);
  EXPECT_EQ(m.seq_count, 0u);
  EXPECT_TRUE(m.groups.empty() && m.blobs.empty() && m.files.empty() && m.stages.empty());
}

// The document as the publisher built it before it wrote through write_manifest: a JSON tree dumped compactly,
// refusing text that is not UTF-8.
std::string tree_document(const Manifest& m) {
  // prev and file hashes carry the "b3:" prefix. Blob keys and seq_b3 are bare hex, which matches
  // the reader messages later in this file.
  const auto b3 = [](const ContentKey& key) { return "b3:" + to_hex(key); };
  json d;
  d["format"] = 2;
  d["version"] = m.version;
  // prev is omitted when absent rather than written as null.
  if (m.prev) d["prev"] = b3(*m.prev);
  d["chunker"] = {{"alg", m.chunker_alg}, {"min", m.chunker_min}, {"avg", m.chunker_avg}, {"max", m.chunker_max}};
  d["layout"] = {
      {"order", m.order},       {"stage_alg", m.stage_alg}, {"stage_target", m.stage_target}, {"snap", m.snap},
      {"band_pct", m.band_pct}, {"seq_count", m.seq_count}, {"seq_b3", to_hex(m.seq_b3)}};
  d["groups"] = json::array();
  for (const GroupEntry& g : m.groups) {
    d["groups"].push_back({{"id", g.id}, {"file_range", {g.file_range.first, g.file_range.end}}});
  }
  json& blobs = d["blobs"] = json::array();
  // Each blob is written as a positional [key, raw, stored] triple, not as an object. The reader
  // reports it as "blobs[i] must be [key, raw, stored]" when the shape is wrong.
  for (const BlobEntry& b : m.blobs) blobs.push_back({to_hex(b.key), b.raw, b.stored});
  json& files = d["files"] = json::array();
  for (const FileEntry& f : m.files) {
    json extents = json::array();
    for (const Extent& e : f.extents) extents.push_back({e.blob, e.offset, e.length});
    json entry = {{"p", f.path}, {"s", f.size}, {"h", b3(f.hash)}, {"x", std::move(extents)}};
    // f is written only when nonzero. The reading test later accepts an explicit f:0 as equal to
    // an absent one.
    if (f.flags != 0) entry["f"] = f.flags;
    files.push_back(std::move(entry));
  }
  json& stages = d["stages"] = json::array();
  for (const StageEntry& s : m.stages) {
    stages.push_back({{"n", s.n},
                      {"name", s.name},
                      {"seq_range", {s.seq_range.first, s.seq_range.end}},
                      {"z", s.z},
                      {"raw", s.raw},
                      {"file_range", {s.file_range.first, s.file_range.end}}});
  }
  // Compact output without indentation, with ensure_ascii false so UTF-8 bytes pass through
  // unescaped. The strict handler makes the library throw on text that is not UTF-8.
  return d.dump(-1, ' ', false, json::error_handler_t::strict);
}

// write_manifest must produce exactly the bytes of the nlohmann dump for each variant, including
// escapes, extreme integers and empty arrays.
TEST(ManifestWriter, WritesTheBytesOfTheTreeDocument) {
  const struct {
    const char* comment;
    std::function<void(Manifest&)> change;
  } cases[] = {
      {"the sample as built", [](Manifest&) {}},
      {"prev and both flags",
       [](Manifest& m) {
         m.prev = ManifestBuilder::made_up_key(7, 7);
         m.files[0].flags = k_file_flag_keep;
         m.files[3].flags = k_file_flag_version;
       }},
      {"every escape and bytes passed unchanged",
       [](Manifest& m) {
         m.stages[0].name = std::string("q\"b\\ \b\t\n\f\r \x01\x1f\x7f /");
         m.files[2].path =
             "bin/gr\xc3\xbc\xc3\x9f"
             "e/\xe2\x82\xac\xf0\x9f\x8e\xae.exe";
         // The writer does not validate. An empty algorithm name, which validation refuses, is
         // still written.
         m.chunker_alg = "";
       }},
      {"numbers at their largest",
       [](Manifest& m) {
         // UINT32_MAX for version and UINT64_MAX for 64-bit fields, so no number is narrowed or
         // printed in another form.
         m.version = 4294967295u;
         m.stage_target = 18446744073709551615u;
         m.files[1].size = 18446744073709551615u;
       }},
      {"empty lists",
       [](Manifest& m) {
         // Every list is still written, as [], rather than left out.
         m.groups.clear();
         m.blobs.clear();
         m.files.clear();
         m.stages.clear();
       }},
  };
  // Each case starts from a fresh sample, so no case's changes leak into the next.
  for (const auto& c : cases) {
    Manifest manifest = sample_manifest();
    c.change(manifest);
    EXPECT_EQ(write_manifest(manifest), tree_document(manifest)) << c.comment;
  }
}

// A manifest with prev, a flag and a name needing escapes must come back from read_manifest equal
// to what write_manifest was given.
TEST(ManifestWriter, ReadsBackToTheSameRecord) {
  Manifest manifest = sample_manifest();
  manifest.prev = ManifestBuilder::made_up_key(3, 4);
  manifest.files[4].flags = k_file_flag_keep;
  manifest.stages[1].name = "a \"quoted\" \\ name";
  const Result<Manifest> read = read_manifest(write_manifest(manifest));
  ASSERT_EQ(outcome(read), "ok");
  EXPECT_EQ(read.value(), manifest);
}

// One validation case. It holds a change to apply to the sample and a function that builds the
// expected detail from the changed manifest, for messages that quote computed numbers.
struct MutationCase {
  const char* comment;
  std::function<void(Manifest&)> mutate;
  std::function<std::string(const Manifest&)> detail;  // of the sample after the mutation
};

// Wraps a constant detail in the shape MutationCase expects, ignoring the manifest.
std::function<std::string(const Manifest&)> fixed(std::string detail) {
  return [detail](const Manifest&) { return detail; };
}

// One mutated sample per validation message, in the order of the passes.
TEST(ManifestValidation, EveryMessage) {
  // 100 bytes, so the long-order case shows that the quoted value is cut to its first 64 bytes.
  const std::string long_text(100, 'o');
  // The cases follow the validation passes in order. In the 32-bit overflow case, 4294967295 +
  // 1048576 would wrap to 1048575 and fit inside blob 1. The expected refusal shows that the sum
  // is checked without wrapping.
  const MutationCase cases[] = {
      // Pass 1: header.
      {"empty chunker algorithm", [](Manifest& m) { m.chunker_alg = ""; }, fixed("chunker.alg is invalid")},
      {"chunker algorithm of 33 bytes", [](Manifest& m) { m.chunker_alg = std::string(33, 'a'); },
       fixed("chunker.alg is invalid")},
      {"control byte in the chunker algorithm", [](Manifest& m) { m.chunker_alg = "fast\x7f"; },
       fixed("chunker.alg is invalid")},
      {"chunker min 0", [](Manifest& m) { m.chunker_min = 0; },
       fixed("chunker sizes must satisfy 0 < min <= avg <= max <= 8 MiB")},
      {"chunker avg below min", [](Manifest& m) { m.chunker_avg = m.chunker_min - 1; },
       fixed("chunker sizes must satisfy 0 < min <= avg <= max <= 8 MiB")},
      {"chunker max above 8 MiB", [](Manifest& m) { m.chunker_max = 8388609; },
       fixed("chunker sizes must satisfy 0 < min <= avg <= max <= 8 MiB")},
      {"unknown order", [](Manifest& m) { m.order = "path-v1"; }, fixed("layout.order \"path-v1\" is not supported")},
      {"long order quoted cut to 64 bytes", [&](Manifest& m) { m.order = long_text; },
       fixed("layout.order \"" + std::string(64, 'o') + "\" is not supported")},
      {"unknown stage algorithm", [](Manifest& m) { m.stage_alg = "uniform-v1"; },
       fixed("layout.stage_alg \"uniform-v1\" is not supported")},
      {"stage target below 1 MiB",
       [](Manifest& m) {
         m.stage_target = 1048575;
         m.snap = 0;
       },
       fixed("layout.stage_target must be between 1 MiB and 1 TiB")},
      {"stage target above 1 TiB", [](Manifest& m) { m.stage_target = 1099511627777; },
       fixed("layout.stage_target must be between 1 MiB and 1 TiB")},
      {"snap above the target", [](Manifest& m) { m.snap = m.stage_target + 1; },
       fixed("layout.snap must not exceed layout.stage_target")},
      {"band 0", [](Manifest& m) { m.band_pct = 0; }, fixed("layout.band_pct must be between 1 and 50")},
      {"band 51", [](Manifest& m) { m.band_pct = 51; }, fixed("layout.band_pct must be between 1 and 50")},
      // Pass 2: blobs.
      {"raw 0", [](Manifest& m) { m.blobs[1].raw = 0; }, fixed("blobs[1] raw size must be between 1 and 8 MiB")},
      {"raw above 8 MiB", [](Manifest& m) { m.blobs[1].raw = 8388609; },
       fixed("blobs[1] raw size must be between 1 and 8 MiB")},
      {"stored 0", [](Manifest& m) { m.blobs[1].stored = 0; }, fixed("blobs[1] stored size 0 is outside 1..1052672")},
      {"stored one past the bound of raw 100",
       [](Manifest& m) {
         // For raw 100 the allowed stored size tops out at 163 (see StoredBoundAtItsEdges), so 164
         // is the first size refused.
         m.blobs[1].raw = 100;
         m.blobs[1].stored = 164;
       },
       fixed("blobs[1] stored size 164 is outside 1..163")},
      {"stored one past the bound of raw 8 MiB",
       [](Manifest& m) {
         // 8 MiB + 8 MiB / 256 = 8421376 is the largest allowed stored size, so one more byte is
         // refused.
         m.blobs[1].raw = 8388608;
         m.blobs[1].stored = 8421377;
       },
       fixed("blobs[1] stored size 8421377 is outside 1..8421376")},
      {"a repeated key", [](Manifest& m) { m.blobs[5].key = m.blobs[2].key; },
       [](const Manifest& m) { return "blobs[5] repeats the key " + to_hex(m.blobs[2].key); }},
      // Pass 3: files.
      {"a backslash in a path", [](Manifest& m) { m.files[2].path = "bin\\game.exe"; },
       fixed("files[2]: Invalid path \"bin\\game.exe\": the path contains '\\' (only '/' is allowed)")},
      {"an empty path", [](Manifest& m) { m.files[0].path = ""; },
       fixed("files[0]: Invalid path \"\": the path is empty")},
      {"flags 3", [](Manifest& m) { m.files[2].flags = 3; }, fixed("files[2] (bin/game.exe) has unknown flags 3")},
      {"size without extents", [](Manifest& m) { m.files[0].extents.clear(); },
       fixed("files[0] (bin/readme.txt) has no extents")},
      {"size 0 with an extent",
       [](Manifest& m) {
         // An empty file must have no extents at all, even a valid one-byte extent of an existing
         // blob.
         m.files[1].extents.push_back(Extent{3, 0, 1});
       },
       fixed("files[1] (config/empty.cfg) has size 0 but extents")},
      {"extent of a missing blob", [](Manifest& m) { m.files[2].extents[1].blob = 16; },
       fixed("files[2] (bin/game.exe) extent 1 points at a missing blob 16")},
      {"empty extent", [](Manifest& m) { m.files[2].extents[2].length = 0; },
       fixed("files[2] (bin/game.exe) extent 2 is empty")},
      {"extent past the end of its blob", [](Manifest& m) { m.files[2].extents[1].offset = 1; },
       fixed("files[2] (bin/game.exe) extent 1 ends past the end of blob 1 (1 + 1048576 > 1048576)")},
      {"offset + length beyond 32 bits", [](Manifest& m) { m.files[2].extents[1].offset = 4294967295u; },
       fixed("files[2] (bin/game.exe) extent 1 ends past the end of blob 1 (4294967295 + 1048576 > 1048576)")},
      {"extents longer than the file", [](Manifest& m) { m.files[2].size -= 1; },
       fixed("files[2] (bin/game.exe) extents add up to a different size than 3145727")},
      {"extents shorter than the file", [](Manifest& m) { m.files[2].size += 1; },
       fixed("files[2] (bin/game.exe) extents add up to a different size than 3145729")},
      {"extents past the size are not examined",
       [](Manifest& m) {
         // With size 1 and a first extent of length 2, the running total already passes the size.
         // The bad blob 99 in the next extent is never reported, only the size mismatch.
         m.files[2].size = 1;
         m.files[2].extents[0].length = 2;
         m.files[2].extents[1].blob = 99;
       },
       fixed("files[2] (bin/game.exe) extents add up to a different size than 1")},
      {"one whole blob with another hash", [](Manifest& m) { m.files[0].hash = m.blobs[0].key; },
       fixed("files[0] (bin/readme.txt) hash does not match its blob key")},
      {"a blob no file uses",
       [](Manifest& m) {
         // Index 16 is one past the sample's 16 blobs. No extent refers to it, so pass 3 refuses
         // it.
         m.blobs.push_back(BlobEntry{ManifestBuilder::made_up_key(9, 9), 10, 10});
       },
       fixed("blobs[16] is not used by any file")},
      {"the lowest unused blob is named",
       [](Manifest& m) {
         m.files[2].extents[2].blob = 1;  // blob 2 falls out of use and blob 1 serves twice
       },
       fixed("blobs[2] is not used by any file")},
      {"paths that differ in letter case", [](Manifest& m) { m.files[4].path = "BIN/README.TXT"; },
       fixed("files[4] (BIN/README.TXT) collides with files[0] (bin/readme.txt) on a case-insensitive file system")},
      {"a file named like a folder", [](Manifest& m) { m.files[3].path = "Bin"; },
       fixed("files[3] (Bin) collides with files[0] (bin/readme.txt) on a case-insensitive file system")},
      // Pass 4: groups and install order.
      {"two groups", [](Manifest& m) { m.groups.pop_back(); },
       fixed("there must be exactly 3 groups (core, base, large)")},
      {"wrong group id", [](Manifest& m) { m.groups[1].id = "Base"; }, fixed("groups[1].id must be \"base\"")},
      {"groups in the wrong order", [](Manifest& m) { std::swap(m.groups[0].id, m.groups[2].id); },
       fixed("groups[0].id must be \"core\"")},
      {"a gap between groups", [](Manifest& m) { m.groups[1].file_range.first += 1; },
       fixed("groups[1].file_range is not contiguous")},
      {"a group past the files", [](Manifest& m) { m.groups[2].file_range.end = 7; },
       fixed("groups[2].file_range is not contiguous")},
      {"a base file in core",
       [](Manifest& m) {
         // Stretching core to 4 and starting base at 4 keeps the ranges contiguous. That way the
         // contiguity check passes and the group membership of small.dat, a base file, is what
         // fails.
         m.groups[0].file_range.end = 4;
         m.groups[1].file_range.first = 4;
       },
       fixed("files[3] (rez/base/small.dat) is in group \"core\" but belongs to another group")},
      {"the groups stop short", [](Manifest& m) { m.groups[2].file_range.end = 5; },
       fixed("groups do not cover every file")},
      {"two core files swapped", [](Manifest& m) { std::swap(m.files[0], m.files[2]); },
       fixed("files[1] (config/empty.cfg) is out of install order")},
      // Pass 5: fetch sequence and stages.
      {"seq_count one too many", [](Manifest& m) { m.seq_count += 1; },
       fixed("layout.seq_count is 17 but the fetch sequence has 16 positions")},
      {"seq_b3 of another sequence", [](Manifest& m) { m.seq_b3[31] ^= 1; },
       fixed("layout.seq_b3 does not match the fetch sequence")},
      {"no stages", [](Manifest& m) { m.stages.clear(); }, fixed("stages are missing")},
      {"stage numbers from 0", [](Manifest& m) { m.stages[1].n = 1; }, fixed("stages[1].n must be 2")},
      {"empty stage name", [](Manifest& m) { m.stages[0].name = ""; }, fixed("stages[0].name is invalid")},
      {"stage name of 65 bytes", [](Manifest& m) { m.stages[0].name = std::string(65, 'n'); },
       fixed("stages[0].name is invalid")},
      {"stage name with a line break", [](Manifest& m) { m.stages[0].name = "a\nb"; },
       fixed("stages[0].name is invalid")},
      {"stage starting late", [](Manifest& m) { m.stages[1].seq_range.first += 1; },
       fixed("stages[1].seq_range does not start where the previous part ended")},
      {"empty stage", [](Manifest& m) { m.stages[0].seq_range.end = 0; }, fixed("stages[0].seq_range is empty")},
      {"stage past the sequence", [](Manifest& m) { m.stages.back().seq_range.end = 17; },
       [](const Manifest& m) {
         // The last stage's index is computed, since the table does not fix how many stages the
         // sample has.
         return "stages[" + std::to_string(m.stages.size() - 1) + "].seq_range ends past the fetch sequence";
       }},
      {"last stage missing", [](Manifest& m) { m.stages.pop_back(); },
       fixed("stages do not cover the whole fetch sequence")},
      {"no boundary at the end of the core files",
       [](Manifest& m) {
         // One stage over all 16 positions has no boundary at position 4, where the core files
         // end.
         m.stages.resize(1);
         m.stages[0].seq_range = U32Range{0, 16};
       },
       fixed("the first parts do not cover exactly the Core files")},
      {"stored bytes of a stage", [](Manifest& m) { m.stages[0].z += 1; },
       [](const Manifest& m) {
         // The z sum the validator recomputes is the original value, z - 1 after the change.
         return "stages[0].z is " + std::to_string(m.stages[0].z) + " but its blobs store " +
                std::to_string(m.stages[0].z - 1) + " bytes";
       }},
      {"raw bytes of a stage", [](Manifest& m) { m.stages[1].raw -= 1; },
       [](const Manifest& m) {
         return "stages[1].raw is " + std::to_string(m.stages[1].raw) + " but its blobs hold " +
                std::to_string(m.stages[1].raw + 1) + " bytes";
       }},
      {"file range of a stage", [](Manifest& m) { m.stages[0].file_range.end += 1; },
       [](const Manifest& m) {
         // The expected range is the original one, before the end was moved up by one.
         return "stages[0].file_range should be [" + std::to_string(m.stages[0].file_range.first) + ", " +
                std::to_string(m.stages[0].file_range.end - 1) + ")";
       }},
  };
  // Each message is checked twice: once from validate_manifest directly and once through reading
  // the serialized document. This shows the reader applies the same validation and the same
  // "Manifest: " prefix.
  for (const MutationCase& c : cases) {
    Manifest manifest = sample_manifest();
    c.mutate(manifest);
    const std::string expected = refused(c.detail(manifest));
    EXPECT_EQ(outcome(validate_manifest(manifest)), expected) << c.comment;
    EXPECT_EQ(read_outcome(manifest), expected) << c.comment;
  }
}

// Guards the assumptions of the table above: the stage cases index stages 0 and 1, and stage 0
// must end inside the 4 core positions while stage 1 reaches position 4.
TEST(ManifestValidation, SampleStagesAreTheOnesThisTableExpects) {
  // The stage cases above change stages 0 and 1: the sample must have at least two, the first ending inside the
  // core positions.
  const Manifest manifest = sample_manifest();
  ASSERT_GE(manifest.stages.size(), 3u);
  EXPECT_EQ(manifest.stages[0].seq_range, (U32Range{0, 3}));
  EXPECT_EQ(manifest.stages[1].seq_range, (U32Range{3, 4}));
}

TEST(ManifestValidation, TooManyExtents) {
  ManifestBuilder builder;
  const std::uint32_t blob = builder.add_made_up_blob(1, 1);
  // k_max_manifest_extents + 1 one-byte extents of the same blob. The file size equals their sum,
  // so only the extent count is wrong.
  builder.add_file("a", k_max_manifest_extents + 1, builder.blobs()[blob].key,
                   std::vector<Extent>(k_max_manifest_extents + 1, Extent{blob, 0, 1}));
  EXPECT_EQ(outcome(validate_manifest(builder.build())), refused("too many extents"));
}

// A release with no files still has the three groups, an empty fetch sequence and no stages.
TEST(ManifestValidation, EmptyReleaseIsValid) {
  const Manifest manifest = ManifestBuilder().build();
  EXPECT_EQ(manifest.groups.size(), 3u);
  EXPECT_TRUE(manifest.stages.empty());
  // The sequence hash of zero positions is the BLAKE3 of no bytes.
  EXPECT_EQ(manifest.seq_b3, blake3({}).bytes);
  EXPECT_EQ(read_outcome(manifest), "ok");

  Manifest with_stage = manifest;
  // Even a stage with empty ranges is refused when there are no positions.
  with_stage.stages.push_back(StageEntry{1, "part 1", {0, 0}, 0, 0, {0, 0}});
  EXPECT_EQ(read_outcome(with_stage), refused("stages must be empty when there is nothing to fetch"));
}

TEST(ManifestValidation, WithoutCoreFilesAnyStageBoundaryIsAccepted) {
  ManifestBuilder builder;
  builder.header().stage_target = k_mib;
  builder.header().snap = 0;
  builder.add_made_up_file("rez/a.pak", 4 * k_mib);
  Manifest manifest = builder.build();
  // The only file is a 4 MiB rez/ file, so it is in base and no position belongs to core.
  ASSERT_EQ(build_fetch_sequence(manifest).core_end, 0u);
  // Cut the four positions at 1 instead of where the rule would.
  manifest.stages.resize(2);
  // The z and raw values imply the made-up blobs here store half their raw size: one blob gives
  // 512 KiB and 1 MiB, three give three times that. Both stages list file range {0,1} because the
  // single file spans all four positions.
  manifest.stages[0] = StageEntry{1, "first", {0, 1}, k_mib / 2, k_mib, {0, 1}};
  manifest.stages[1] = StageEntry{2, "rest", {1, 4}, 3 * (k_mib / 2), 3 * k_mib, {0, 1}};
  EXPECT_EQ(read_outcome(manifest), "ok");
}

TEST(ManifestValidation, CollisionIsFoundBeforeTheInstallOrder) {
  Manifest manifest = sample_manifest();
  // Out of install order as well as colliding: the collision of pass 3 is reported.
  manifest.files[2].path = "BIN/readme.txt";
  std::swap(manifest.files[2], manifest.files[0]);
  EXPECT_EQ(read_outcome(manifest),
            refused("files[2] (bin/readme.txt) collides with files[0] (BIN/readme.txt) on a case-insensitive file "
                    "system"));
}

TEST(ManifestValidation, FileLabelCutsAndMasksThePath) {
  Manifest manifest = sample_manifest();
  // A legal path of 130 bytes: the label shows its first 120.
  const std::string long_name = "bin/" + std::string(126, 'z');
  manifest.files[2].path = long_name;
  // 7 sets a bit beyond the two known flags, so validation reaches the label.
  manifest.files[2].flags = 7;
  EXPECT_EQ(outcome(validate_manifest(manifest)),
            refused("files[2] (" + long_name.substr(0, 120) + ") has unknown flags 7"));
}

TEST(ManifestValidation, NamesTheLauncherKeepsAreRefusedInAnyLetterCase) {
  const struct {
    const char* path;
    bool reserved;
    const char* comment;
  } cases[] = {
      {".vxupdate/installed.json", true, "inside the working folder"},
      {".VXUPDATE/installed.json", true, "upper case"},
      {".VxUpdate/manifests/a.json.zst", true, "mixed case, deeper"},
      {".vxupdate", true, "a plain file named like the working folder"},
      {"bin/.vxupdate/x", false, "the working folder is only at the root"},
      {".vxupdated/a", false, "a longer first segment"},
      {"a.vxupdate", false, "not a suffix the launcher uses"},
      {"bin/game.exe.vxpart", true, "a part file beside a game file"},
      {"x.VXPART", true, "part suffix in upper case"},
      {"a.VxBad", true, "bad suffix in mixed case"},
      {".vxbad", true, "the suffix alone"},
      {"bin/game.vxpart.txt", false, "the suffix not at the end"},
      {"bin.vxpart/game.exe", false, "only the last segment is judged"},
      {"x.vxpar", false, "a shorter suffix"},
  };
  for (const auto& c : cases) {
    // Checks the predicate itself and then that validation refuses the same paths with the
    // reserved-name message.
    EXPECT_EQ(is_reserved_release_path(c.path), c.reserved) << c.comment;
    ManifestBuilder builder;
    builder.add_made_up_file(c.path, 1000);
    const std::string expected =
        c.reserved ? refused("files[0] (" + std::string(c.path) + ") is a name the launcher keeps for its own files")
                   : "ok";
    EXPECT_EQ(outcome(validate_manifest(builder.build())), expected) << c.comment;
  }
}

TEST(ManifestValidation, StoredBoundAtItsEdges) {
  const struct {
    std::uint32_t raw;
    std::uint32_t stored;
    bool valid;
    const char* comment;
  } cases[] = {
      {100, 163, true, "100 + 0 + (131072 - 100) / 2048"},
      {100, 164, false, "one past"},
      {131072, 131584, true, "no small-input allowance at 128 KiB"},
      {131072, 131585, false, "one past"},
      {8388608, 8421376, true, "8 MiB + 8 MiB / 256"},
      {1, 1, true, "smallest blob"},
  };
  for (const auto& c : cases) {
    ManifestBuilder builder;
    const std::uint32_t blob = builder.add_made_up_blob(c.raw, c.stored);
    // A single file covering the whole blob keeps every other check satisfied, so only the stored
    // bound can fail.
    builder.add_file("a.bin", c.raw, builder.blobs()[blob].key, {Extent{blob, 0, c.raw}});
    const std::string result = read_outcome(builder.build());
    if (c.valid) {
      EXPECT_EQ(result, "ok") << c.comment;
    } else {
      // Only the prefix up to "1.." is compared, so this test pins the refusal without restating
      // the computed upper bound.
      EXPECT_NE(result.find("blobs[0] stored size " + std::to_string(c.stored) + " is outside 1.."), std::string::npos)
          << c.comment << ": " << result;
    }
  }
}

// Reading: one changed document per message of the member accessors and the reader's own checks.
TEST(ManifestReading, EveryMessage) {
  // The sample as a JSON tree, copied fresh for each case.
  const json base = testing::manifest_json(sample_manifest());
  // 64 valid hex digits, but in upper case, which the reader refuses.
  const std::string upper_hex(64, 'A');
  const struct {
    const char* comment;
    std::function<void(json&)> mutate;
    std::string detail;
  } cases[] = {
      {"not an object", [](json& d) { d = json::array(); }, "the document must be an object"},
      {"format missing", [](json& d) { d.erase("format"); }, "format is missing"},
      {"format 3", [](json& d) { d["format"] = 3; }, "format 3 is not supported (expected 2)"},
      {"format 3 is refused before later members are read",
       [](json& d) {
         // Removing version as well shows that format is checked before version is read.
         d["format"] = 3;
         d.erase("version");
       },
       "format 3 is not supported (expected 2)"},
      {"format as text", [](json& d) { d["format"] = "2"; }, "format must be a non-negative integer"},
      {"version negative", [](json& d) { d["version"] = -1; }, "version must be a non-negative integer"},
      {"version beyond 32 bits", [](json& d) { d["version"] = 4294967296u; }, "version is out of range"},
      {"prev without prefix", [&](json& d) { d["prev"] = std::string(64, 'a'); },
       "prev must be \"b3:\" followed by 64 lowercase hex digits"},
      {"prev not a string", [](json& d) { d["prev"] = 1; }, "prev must be a string"},
      {"chunker missing", [](json& d) { d.erase("chunker"); }, "chunker is missing"},
      {"chunker an array", [](json& d) { d["chunker"] = json::array(); }, "chunker must be an object"},
      {"chunker.alg missing", [](json& d) { d["chunker"].erase("alg"); }, "chunker.alg is missing"},
      {"chunker.alg a number", [](json& d) { d["chunker"]["alg"] = 1; }, "chunker.alg must be a string"},
      {"chunker.max negative", [](json& d) { d["chunker"]["max"] = -1; }, "chunker.max must be a non-negative integer"},
      {"layout missing", [](json& d) { d.erase("layout"); }, "layout is missing"},
      {"layout.snap missing", [](json& d) { d["layout"].erase("snap"); }, "layout.snap is missing"},
      {"layout.stage_target fractional", [](json& d) { d["layout"]["stage_target"] = 1.5; },
       "layout.stage_target must be a non-negative integer"},
      {"layout.band_pct beyond 32 bits", [](json& d) { d["layout"]["band_pct"] = 4294967296u; },
       "layout.band_pct is out of range"},
      {"layout.seq_b3 upper case", [&](json& d) { d["layout"]["seq_b3"] = upper_hex; },
       "layout.seq_b3 must be 64 lowercase hex digits"},
      {"layout.seq_b3 with prefix", [](json& d) { d["layout"]["seq_b3"] = "b3:" + std::string(64, 'a'); },
       "layout.seq_b3 must be 64 lowercase hex digits"},
      {"groups missing", [](json& d) { d.erase("groups"); }, "groups is missing"},
      {"four groups", [](json& d) { d["groups"].push_back(d["groups"][0]); }, "groups has too many items (4)"},
      {"group not an object", [](json& d) { d["groups"][1] = 1; }, "groups[] must be an object"},
      {"group id missing", [](json& d) { d["groups"][2].erase("id"); }, "groups[].id is missing"},
      {"group range backwards",
       [](json& d) {
         // file_range is [first, end). A range ending before it begins is refused during reading,
         // before validation.
         d["groups"][0]["file_range"] = json::array({2, 1});
       },
       "groups[].file_range ends before it begins"},
      {"group range of one item", [](json& d) { d["groups"][0]["file_range"] = json::array({2}); },
       "groups[].file_range must have 2 items"},
      {"blobs an object", [](json& d) { d["blobs"] = json::object(); }, "blobs must be an array"},
      {"blob an object", [](json& d) { d["blobs"][1] = json::object(); }, "blobs[1] must be an array"},
      {"blob of four items", [](json& d) { d["blobs"][1].push_back(1); }, "blobs[1] has too many items (4)"},
      {"blob of two items", [](json& d) { d["blobs"][1].erase(2); }, "blobs[1] must be [key, raw, stored]"},
      {"blob key in b3 form", [](json& d) { d["blobs"][1][0] = "b3:" + d["blobs"][1][0].get<std::string>(); },
       "blobs[1][0] must be 64 lowercase hex digits"},
      {"blob raw beyond 32 bits", [](json& d) { d["blobs"][1][1] = 4294967296u; }, "blobs[1][1] is out of range"},
      {"blob stored negative", [](json& d) { d["blobs"][12][2] = -1; }, "blobs[12][2] must be a non-negative integer"},
      {"files missing", [](json& d) { d.erase("files"); }, "files is missing"},
      {"file an array", [](json& d) { d["files"][2] = json::array(); }, "files[2] must be an object"},
      {"path missing", [](json& d) { d["files"][2].erase("p"); }, "files[2].p is missing"},
      {"path a number", [](json& d) { d["files"][2]["p"] = 5; }, "files[2].p must be a string"},
      {"size as text", [](json& d) { d["files"][2]["s"] = "1"; }, "files[2].s must be a non-negative integer"},
      {"hash without prefix", [&](json& d) { d["files"][2]["h"] = std::string(64, 'a'); },
       "files[2].h must be \"b3:\" followed by 64 lowercase hex digits"},
      {"flags beyond 32 bits", [](json& d) { d["files"][2]["f"] = 4294967296u; }, "files[2].f is out of range"},
      {"flags true", [](json& d) { d["files"][2]["f"] = true; }, "files[2].f must be a non-negative integer"},
      {"extents missing", [](json& d) { d["files"][2].erase("x"); }, "files[2].x is missing"},
      {"extents an object", [](json& d) { d["files"][2]["x"] = json::object(); }, "files[2].x must be an array"},
      {"extent a number", [](json& d) { d["files"][2]["x"][1] = 5; }, "files[2].x[1] must be an array"},
      {"extent of four items", [](json& d) { d["files"][2]["x"][1].push_back(0); },
       "files[2].x[1] has too many items (4)"},
      {"extent of two items", [](json& d) { d["files"][2]["x"][1].erase(2); },
       "files[2].x[1] must be [blob, offset, length]"},
      {"extent length negative", [](json& d) { d["files"][2]["x"][1][2] = -1; },
       "files[2].x[1] must be a non-negative integer"},
      {"extent blob fractional", [](json& d) { d["files"][2]["x"][1][0] = 1.0; },
       "files[2].x[1] must be a non-negative integer"},
      {"extent offset beyond 32 bits", [](json& d) { d["files"][2]["x"][1][1] = 4294967296u; },
       "files[2].x[1] is out of range"},
      {"stages missing", [](json& d) { d.erase("stages"); }, "stages is missing"},
      {"stage a string", [](json& d) { d["stages"][0] = "s"; }, "stages[0] must be an object"},
      {"stage number missing", [](json& d) { d["stages"][1].erase("n"); }, "stages[1].n is missing"},
      {"stage name a number", [](json& d) { d["stages"][0]["name"] = 1; }, "stages[0].name must be a string"},
      {"stage sequence range short", [](json& d) { d["stages"][0]["seq_range"] = json::array({1}); },
       "stages[0].seq_range must have 2 items"},
      {"stage z negative", [](json& d) { d["stages"][0]["z"] = -1; }, "stages[0].z must be a non-negative integer"},
      {"stage raw missing", [](json& d) { d["stages"][0].erase("raw"); }, "stages[0].raw is missing"},
      {"stage file range long",
       [](json& d) {
         // Ranges must have exactly two items. Three is reported as too many, while one gets the
         // "must have 2 items" wording.
         d["stages"][0]["file_range"] = json::array({1, 2, 3});
       },
       "stages[0].file_range has too many items (3)"},
      {"members are read in order",
       [](json& d) {
         // Two faults at once: blobs is read before files, so the blob fault is the one reported.
         d["files"][0].erase("p");
         d["blobs"][0] = 1;
       },
       "blobs[0] must be an array"},
  };
  // Each case changes its own copy of the base tree.
  for (const auto& c : cases) {
    json document = base;
    c.mutate(document);
    EXPECT_EQ(read_outcome(document), refused(c.detail)) << c.comment;
  }
}

TEST(ManifestReading, OptionalAndUnknownMembers) {
  json document = testing::manifest_json(sample_manifest());
  // Unknown members at any level are ignored rather than refused.
  document["extra"] = json::array({1, 2});
  document["files"][0]["extra"] = "x";
  document["layout"]["extra"] = json::object();
  // An explicit f of 0 reads the same as an absent f, so the result still equals the untouched
  // sample.
  document["files"][0]["f"] = 0;
  const Result<Manifest> read = read_manifest(document.dump());
  ASSERT_EQ(outcome(read), "ok");
  EXPECT_EQ(read.value(), sample_manifest());
}

TEST(ManifestReading, ArrayCeilings) {
  const struct {
    const char* member;
    std::size_t count;
    json item;
  } cases[] = {
      {"blobs", k_max_manifest_blobs + 1, 0},
      {"files", k_max_manifest_files + 1, 0},
      {"stages", k_max_manifest_stages + 1, 0},
  };
  for (const auto& c : cases) {
    json document = testing::manifest_json(sample_manifest());
    // An array of count zeros. The item count is refused before any item's type is examined.
    document[c.member] = json(c.count, c.item);
    EXPECT_EQ(read_outcome(document),
              refused(std::string(c.member) + " has too many items (" + std::to_string(c.count) + ")"));
  }
}

TEST(ManifestReading, StrictParseFailuresKeepTheirOwnWording) {
  const std::string document = testing::manifest_document(sample_manifest());
  // Duplicate keys and excess nesting have their own wording, without the "Manifest: " prefix or
  // the trailing period.
  EXPECT_EQ(outcome(read_manifest("{\"format\":2,\"format\":2}")),
            "VX-UPD-004: Manifest has a duplicate key \"format\"");
  // 17 levels of nesting are refused by the parser. 16 are parsed and then refused only because
  // the top level is not an object.
  EXPECT_EQ(outcome(read_manifest(std::string(17, '[') + std::string(17, ']'))),
            "VX-UPD-004: Manifest is nested too deeply");
  EXPECT_EQ(outcome(read_manifest(std::string(16, '[') + std::string(16, ']'))),
            refused("the document must be an object"));
  // Trailing non-white-space text fails the parse. Only the message prefix is compared, since the
  // parser's detail follows it.
  EXPECT_EQ(outcome(read_manifest(document + " x")).rfind("VX-UPD-004: Manifest is not valid JSON (", 0), 0u);
}

TEST(ManifestReading, DocumentLargerThan32MiB) {
  std::string document = testing::manifest_document(sample_manifest());
  // Trailing spaces pad the document to exactly the limit, which is still accepted. One more byte
  // crosses it.
  document.resize(k_max_manifest_document_bytes, ' ');
  EXPECT_EQ(outcome(read_manifest(document)), "ok") << "white space up to exactly 32 MiB";
  document.push_back(' ');
  EXPECT_EQ(outcome(read_manifest(document)), refused("it is larger than 32 MiB"));
}

TEST(ManifestReading, EveryTruncationIsRefused) {
  const std::string document = testing::manifest_document(sample_manifest());
  // Every proper prefix, starting with the empty one, must fail with the manifest code and never
  // be read as a smaller valid document.
  for (std::size_t length = 0; length < document.size(); ++length) {
    const Result<Manifest> result = read_manifest(std::string_view(document).substr(0, length));
    ASSERT_FALSE(result.ok()) << length;
    ASSERT_EQ(result.failure().code, "VX-UPD-004") << length;
  }
}

TEST(ManifestReading, EveryFlippedByteIsReadOrRefused) {
  const std::string document = testing::manifest_document(sample_manifest());
  for (std::size_t at = 0; at < document.size(); ++at) {
    std::string changed = document;
    // Flipping the low bit can leave a valid document (one digit becomes another, for example), so
    // the test only requires that each refusal has the manifest code and a non-empty detail.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const Result<Manifest> result = read_manifest(changed);
    if (!result.ok()) {
      ASSERT_EQ(result.failure().code, "VX-UPD-004") << at;
      ASSERT_FALSE(result.failure().detail.empty()) << at;
    }
  }
}

// The intake of the compressed object.
class ManifestIntake : public ::testing::Test {
 protected:
  // Passes the object's own size and hash, so the pointer checks always pass and only the frame
  // and document checks remain.
  Result<Manifest> open(std::span<const std::uint8_t> object) {
    return open_manifest(object, object.size(), blake3(object));
  }

  // Members are initialized in declaration order: document_ needs manifest_, and object_ needs
  // document_.
  const Manifest manifest_ = sample_manifest();
  const std::string document_ = testing::manifest_document(manifest_);
  const std::vector<std::uint8_t> object_ = testing::compress_document(document_);
};

TEST_F(ManifestIntake, ValidObjectOpens) {
  const Result<Manifest> opened = open(object_);
  ASSERT_EQ(outcome(opened), "ok");
  EXPECT_EQ(opened.value(), manifest_);
}

TEST_F(ManifestIntake, SizeAndHashAreCheckedAgainstThePointerFirst) {
  const ContentKey key = blake3(object_);
  const std::string size = std::to_string(object_.size());
  // The size is compared first, so a mismatch in size alone is reported with code 001.
  EXPECT_EQ(
      outcome(open_manifest(object_, object_.size() + 1, key)),
      "VX-UPD-001: The manifest is " + size + " bytes, the pointer says " + std::to_string(object_.size() + 1) + ".");
  // Eight bytes whose size matches the pointer but whose hash does not. The hash is refused before
  // the bytes are ever looked at as a frame.
  const std::vector<std::uint8_t> not_zstd = bytes_of("not zstd");
  EXPECT_EQ(outcome(open_manifest(not_zstd, 8, key)),
            "VX-UPD-001: The manifest hash does not match the signed pointer.")
      << "the hash comes before the frame";
}

TEST_F(ManifestIntake, FrameRefusals) {
  // The uncompressed JSON text is not a zstd frame at all.
  EXPECT_EQ(outcome(open(bytes_of(document_))), "VX-UPD-004: The manifest is not a zstd frame with a content size.");

  // A frame written without its size.
  std::vector<std::uint8_t> unsized(ZSTD_compressBound(document_.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // Turning off the content size flag leaves the declared size out of the frame header, which
  // open_manifest requires.
  ASSERT_EQ(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0), 0u);
  const std::size_t written =
      ZSTD_compress2(context, unsized.data(), unsized.size(), document_.data(), document_.size());
  ZSTD_freeCCtx(context);
  ASSERT_FALSE(ZSTD_isError(written));
  unsized.resize(written);
  EXPECT_EQ(outcome(open(unsized)), "VX-UPD-004: The manifest is not a zstd frame with a content size.");

  // A header declaring one byte more than 32 MiB (magic, descriptor: 8-byte size, window byte, size).
  std::vector<std::uint8_t> huge = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x68};
  for (int k = 0; k < 8; ++k) {
    // The 8-byte size field, least significant byte first.
    huge.push_back(static_cast<std::uint8_t>((k_max_manifest_document_bytes + 1) >> (8 * k)));
  }
  EXPECT_EQ(outcome(open(huge)), "VX-UPD-004: The manifest is larger than 32 MiB.");

  std::vector<std::uint8_t> cut = object_;
  // Dropping the last byte leaves a header that passes but a frame that cannot be completed.
  cut.pop_back();
  EXPECT_EQ(
      outcome(open(cut)).rfind("VX-UPD-004: The manifest could not be decompressed: The zstd frame is truncated", 0),
      0u)
      << outcome(open(cut));

  // A valid frame holding "[]" reaches the reader, which refuses it as not an object.
  const std::vector<std::uint8_t> bad_document = testing::compress_document("[]");
  EXPECT_EQ(outcome(open(bad_document)), refused("the document must be an object"));
}

TEST_F(ManifestIntake, EveryTruncationAndFlippedByteIsRefusedOrRead) {
  for (std::size_t length = 0; length < object_.size(); ++length) {
    // Because open() recomputes the hash of each prefix, these failures come from the frame and
    // the document, never from the pointer.
    const Result<Manifest> result = open(std::span(object_).first(length));
    ASSERT_FALSE(result.ok()) << length;
    ASSERT_EQ(result.failure().code, "VX-UPD-004") << length;
  }
  for (std::size_t at = 0; at < object_.size(); ++at) {
    std::vector<std::uint8_t> changed = object_;
    // Flipping bit 4 of each byte may still leave a readable object, so only the code of any
    // refusal is checked.
    changed[at] ^= 0x10;
    const Result<Manifest> result = open(changed);
    if (!result.ok()) {
      ASSERT_EQ(result.failure().code, "VX-UPD-004") << at;
    }
  }
}

// Derived tables.

// A manifest of hand-made extents, in install order, with groups derived (stages are not needed here).
Manifest hand_made(std::vector<FileEntry> files, std::size_t blob_count) {
  Manifest manifest;
  for (std::size_t b = 0; b < blob_count; ++b) {
    // Every blob is 100 bytes raw and 50 stored. Keys differ by index.
    manifest.blobs.push_back(BlobEntry{ManifestBuilder::made_up_key(1, b), 100, 50});
  }
  manifest.files = std::move(files);
  // Groups come from the file paths and sizes, so callers must list files already in install
  // order.
  testing::derive_groups(manifest);
  return manifest;
}

// Each listed blob becomes one 10-byte extent at offset 0, and the size is their total. An empty
// list gives an empty file.
FileEntry file(std::string path, std::vector<std::uint32_t> blobs) {
  FileEntry entry;
  entry.path = std::move(path);
  for (const std::uint32_t blob : blobs) {
    entry.extents.push_back(Extent{blob, 0, 10});
    entry.size += 10;
  }
  return entry;
}

// A file of the large group: one extent of 9 MiB.
FileEntry large_file(std::string path, std::uint32_t blob) {
  FileEntry entry = file(std::move(path), {blob});
  // 9 MiB is above the 8 MiB base limit, so a rez/ path with this size falls into the large group.
  entry.size = 9 * k_mib;
  entry.extents[0].length = 9 * k_mib;
  return entry;
}

TEST(FetchSequence, OnlyConsecutiveRepeatsSharePositions) {
  // a: blobs 0 0 1; b: 1 2 0 (its first extent shares a's last position; 0 comes back after 2).
  const Manifest manifest = hand_made({file("a", {0, 0, 1}), file("b", {1, 2, 0})}, 3);
  const FetchSequence sequence = build_fetch_sequence(manifest);
  EXPECT_EQ(sequence.positions, (std::vector<std::uint32_t>{0, 1, 2, 0}));
  // b does not appear here because its first extent reuses a's last position. In the next test
  // every file opens a new position, and all four are listed.
  EXPECT_EQ(sequence.file_start_positions, (std::vector<std::uint32_t>{0}));
  // Ranges are [first, end) over positions, so a's [0,2) and b's [1,4) overlap at position 1.
  EXPECT_EQ(sequence.file_ranges, (std::vector<U32Range>{{0, 2}, {1, 4}}));
  EXPECT_EQ(sequence.core_end, 4u);

  const ExtentPositionsBuild build = build_extent_positions(manifest);
  EXPECT_EQ(build.sequence, sequence.positions);
  // Offsets index into positions, one entry per extent: a's three extents at positions 0 0 1, and
  // b's at 1 2 3.
  EXPECT_EQ(build.extent_positions.file_offsets, (std::vector<std::uint32_t>{0, 3, 6}));
  EXPECT_EQ(build.extent_positions.positions, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 3}));
  EXPECT_EQ(build.extent_positions.of_file(1).size(), 3u);
  EXPECT_EQ(build.extent_positions.of_file(1)[0], 1u);
}

TEST(FetchSequence, CoreEndCountsTheCoreFilesPositions) {
  const Manifest manifest = hand_made({file("a", {0}), file("b", {1, 2}), file("rez/c", {3}), file("rez/d", {4})}, 5);
  const FetchSequence sequence = build_fetch_sequence(manifest);
  // a takes position 0 and b takes 1 and 2. The rez/ files are base, so core ends at 3.
  EXPECT_EQ(sequence.core_end, 3u);
  EXPECT_EQ(sequence.file_start_positions, (std::vector<std::uint32_t>{0, 1, 3, 4}));

  Manifest no_groups = manifest;
  no_groups.groups.clear();
  // With no groups, core_end covers all 5 positions.
  EXPECT_EQ(build_fetch_sequence(no_groups).core_end, 5u) << "without groups every file counts as core";
}

TEST(FetchSequence, EmptyFilesTakeANeighboursPosition) {
  const struct {
    const char* comment;
    std::vector<FileEntry> files;
    std::vector<U32Range> ranges;
  } cases[] = {
      {"between two files: the next file's first position",
       {file("a", {0, 1}), file("b", {}), file("c", {2, 3})},
       {{0, 2}, {2, 3}, {2, 4}}},
      {"last of its group: the previous file's last position",
       {file("a", {0, 1}), file("b", {}), file("rez/c", {2})},
       {{0, 2}, {1, 2}, {2, 3}}},
      {"several in a row before a file", {file("a", {}), file("b", {}), file("c", {0})}, {{0, 1}, {0, 1}, {0, 1}}},
      {"a group of empty files only: min(start, total - 1)",
       {file("a", {0}), file("rez/b", {}), file("rez/c", {}), large_file("rez/large", 1)},
       {{0, 1}, {1, 2}, {1, 2}, {1, 2}}},
      {"an empty group at the end: the last position", {file("a", {0, 1}), file("rez/b", {})}, {{0, 2}, {1, 2}}},
      {"no positions at all", {file("a", {}), file("rez/b", {})}, {{0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    // Four blobs are enough for every case. Unused blobs do not matter, since only the sequence is
    // built.
    const Manifest manifest = hand_made(c.files, 4);
    EXPECT_EQ(build_fetch_sequence(manifest).file_ranges, c.ranges) << c.comment;
  }
}

TEST(FetchSequence, EmptyFilesStayInsideTheirGroup) {
  // The empty core file b has no core file with extents after it; it takes a's last position, not rez/c's first.
  const Manifest manifest = hand_made({file("a", {0}), file("b", {}), file("rez/c", {1})}, 2);
  // b's own group has no later file with extents, so it takes a's last position, 0, rather than
  // rez/c's first, 1.
  EXPECT_EQ(build_fetch_sequence(manifest).file_ranges[1], (U32Range{0, 1}));
}

TEST(SequenceHash, LittleEndianPositionsInChunks) {
  const std::uint32_t positions[] = {1, 0x01020304};
  // Each position is written as four little-endian bytes: 0x01020304 becomes 04 03 02 01.
  const std::uint8_t bytes[] = {1, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(sequence_hash(positions), blake3(bytes).bytes);
  EXPECT_EQ(sequence_hash({}), blake3({}).bytes);

  // More than one 4096-byte chunk, and a partial last one.
  std::vector<std::uint32_t> many(2500);
  std::vector<std::uint8_t> flat;
  for (std::uint32_t k = 0; k < many.size(); ++k) {
    // 2500 positions make 10000 bytes: two full 4096-byte chunks and 1808 more. Hashing in chunks
    // must equal hashing the flat bytes.
    many[k] = k * 2654435761u;
    for (int shift = 0; shift < 32; shift += 8) {
      flat.push_back(static_cast<std::uint8_t>(many[k] >> shift));
    }
  }
  EXPECT_EQ(sequence_hash(many), blake3(flat).bytes);
}

TEST(StageFileRanges, FilesOverlappingEachStage) {
  // Files: [0,2) [1,3) [3,3) (empty, ignored) [3,4) [4,6).
  const std::vector<U32Range> files = {{0, 2}, {1, 3}, {3, 3}, {3, 4}, {4, 6}};
  const std::vector<U32Range> stages = {{0, 1}, {1, 3}, {3, 5}, {5, 6}, {6, 8}};
  // Stage [1,3) overlaps files 0 and 1, giving [0,2). [3,5) skips the empty file 2 and takes files
  // 3 and 4. [6,8) overlaps nothing and gives {0,0}.
  EXPECT_EQ(stage_file_ranges(files, stages), (std::vector<U32Range>{{0, 1}, {0, 2}, {3, 5}, {4, 5}, {0, 0}}));
  EXPECT_TRUE(stage_file_ranges(files, {}).empty());
}

TEST(FileGroup, ByFirstFolderAndSize) {
  const struct {
    const char* path;
    std::uint64_t size;
    std::uint32_t group;
  } cases[] = {
      {"rez/a.pak", 8388608, 1}, {"rez/a.pak", 8388609, 2}, {"REZ/a", 1, 1}, {"ReZ/a", 1, 1},
      {"rezdata/a", 1, 1},       {"rez.txt", 1, 0},         {"re/a", 1, 0},  {"a/rez/b", 1, 0},
      {"rez", 9000000, 0},       {"/rez/a", 1, 0},          {"rzz/a", 1, 0},
  };
  // Group 1 needs a first folder whose name begins with "rez" in any case. A path without a folder
  // ("rez", "rez.txt") or a leading slash stays in group 0. Above 8 MiB such a file is in group 2.
  for (const auto& c : cases) {
    EXPECT_EQ(file_group(c.path, c.size), c.group) << c.path << " " << c.size;
  }
  // Class 0 is below 256 KiB, class 1 runs up to 8 MiB inclusive, and class 2 is above that.
  EXPECT_EQ(file_size_class(262143), 0u);
  EXPECT_EQ(file_size_class(262144), 1u);
  EXPECT_EQ(file_size_class(8388608), 1u);
  EXPECT_EQ(file_size_class(8388609), 2u);
}

TEST(InstallOrder, GroupThenClassThenFoldedPath) {
  const auto entry = [](std::string path, std::uint64_t size) {
    FileEntry f;
    f.path = std::move(path);
    f.size = size;
    return f;
  };
  const struct {
    FileEntry a;
    FileEntry b;
    const char* comment;
  } ascending[] = {
      {entry("z", 1), entry("rez/a", 1), "core before base"},
      {entry("rez/z", 8388608), entry("rez/a", 8388609), "base before large"},
      {entry("z", 262143), entry("a", 262144), "size class before path"},
      {entry("Apple", 1), entry("banana", 1), "A folds to a, before b"},
      {entry("a", 1), entry("ab", 1), "shorter first"},
      {entry("AB", 1), entry("ab", 1), "equal after folding: raw bytes, upper case first"},
      {entry("a_", 1), entry("aB", 1), "'_' (95) before 'b' (98) once B is folded"},
      {entry("a/b", 1), entry("a\xc3\xa9", 1), "bytes compared unsigned"},
  };
  for (const auto& c : ascending) {
    // Each pair must compare one way only, so the order is strict and asymmetric.
    EXPECT_TRUE(install_order_less(c.a, c.b)) << c.comment;
    EXPECT_FALSE(install_order_less(c.b, c.a)) << c.comment;
  }
  // Equal files compare false both ways, as a strict weak order for sorting requires.
  EXPECT_FALSE(install_order_less(entry("a", 1), entry("a", 1))) << "strict";
}

}  // namespace
}  // namespace vx::format
