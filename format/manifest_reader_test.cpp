// The manifest reader against a reference reading of the same bytes: the whole document parsed into a tree, then
// converted member by member in the reading order. Both must give the same record or the same refusal, word for
// word, whatever order the document's members come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "format/manifest.h"
#include "format/zstd_frame.h"
#include "testing/manifest_fixture.h"

namespace vx::format {
namespace {

using nlohmann::json;
using testing::ManifestBuilder;

constexpr std::uint32_t k_mib = 1048576;

// The conversion of a parsed tree, member by member in the reading order; every refusal goes through ctx.fail.
class TreeReader {
 public:
  explicit TreeReader(const ReadContext& ctx) : ctx_(ctx) {}

  // The order of the reads below decides which refusal a damaged document gets, and the streamed
  // reader must match it. Nothing after a ctx.fail call guards against the refused value, so each
  // call is relied on to end the reading.
  Manifest read(const json& root) {
    if (!root.is_object()) {
      ctx_.fail("the document must be an object");
    }
    Manifest m;
    // Format is checked as soon as it is read and before version, so "format 3" wins even when
    // version is erased and a stage member is missing.
    m.format = get_u32(ctx_, member(root, "format"), "format");
    if (m.format != 2) {
      ctx_.fail("format " + std::to_string(m.format) + " is not supported (expected 2)");
    }
    m.version = get_u32(ctx_, member(root, "version"), "version");
    // prev is optional; when it is absent, m.prev keeps its default. When it is present, it is
    // read after version, so a bad version beats a bad prev.
    if (const auto prev = root.find("prev"); prev != root.end()) {
      m.prev = get_b3_key(ctx_, *prev, "prev");
    }
    // The chunker members are read as alg, min, avg, max, so a non-string alg is reported ahead of
    // a non-integer max.
    const json& chunker = get_object(ctx_, member(root, "chunker"), "chunker");
    m.chunker_alg = get_string(ctx_, member(chunker, "alg", "chunker"), "chunker.alg");
    m.chunker_min = get_u64(ctx_, member(chunker, "min", "chunker"), "chunker.min");
    m.chunker_avg = get_u64(ctx_, member(chunker, "avg", "chunker"), "chunker.avg");
    m.chunker_max = get_u64(ctx_, member(chunker, "max", "chunker"), "chunker.max");
    const json& layout = get_object(ctx_, member(root, "layout"), "layout");
    m.order = get_string(ctx_, member(layout, "order", "layout"), "layout.order");
    m.stage_alg = get_string(ctx_, member(layout, "stage_alg", "layout"), "layout.stage_alg");
    m.stage_target = get_u64(ctx_, member(layout, "stage_target", "layout"), "layout.stage_target");
    m.snap = get_u64(ctx_, member(layout, "snap", "layout"), "layout.snap");
    m.band_pct = get_u32(ctx_, member(layout, "band_pct", "layout"), "layout.band_pct");
    m.seq_count = get_u64(ctx_, member(layout, "seq_count", "layout"), "layout.seq_count");
    m.seq_b3 = get_hex32(ctx_, member(layout, "seq_b3", "layout"), "layout.seq_b3");
    // The cap of 3 is checked by get_array before any item is looked at. With four groups whose
    // first is 1, the count refusal "groups has too many items (4)" wins.
    for (const json& item : get_array(ctx_, member(root, "groups"), "groups", 3)) {
      // The returned reference is discarded; the call is made only for its refusal. The name
      // "groups[]" carries no index, so group messages never say which group failed.
      get_object(ctx_, item, "groups[]");
      // Arguments in a braced initializer are evaluated left to right. So id is always refused
      // before file_range, matching the case where both are damaged.
      m.groups.push_back(GroupEntry{get_string(ctx_, member(item, "id", "groups[]"), "groups[].id"),
                                    get_range(ctx_, member(item, "file_range", "groups[]"), "groups[].file_range")});
    }
    const auto& blobs = get_array(ctx_, member(root, "blobs"), "blobs", k_max_manifest_blobs);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      const std::string name = "blobs[" + std::to_string(i) + "]";
      // The cap of 3 refuses longer lists inside get_array. Shorter ones reach the explicit check
      // below, so a blob with its second field erased gets "must be [key, raw, stored]".
      const auto& fields = get_array(ctx_, blobs[i], name, 3);
      if (fields.size() < 3) {
        ctx_.fail(name + " must be [key, raw, stored]");
      }
      BlobEntry blob;
      blob.key.bytes = get_hex32(ctx_, fields[0], name + "[0]");
      blob.raw = get_u32(ctx_, fields[1], name + "[1]");
      blob.stored = get_u32(ctx_, fields[2], name + "[2]");
      m.blobs.push_back(blob);
    }
    const auto& files = get_array(ctx_, member(root, "files"), "files", k_max_manifest_files);
    // Extents are counted across all files. Each file's list is capped by get_array, and the
    // running total is checked after each file against the same ceiling.
    std::size_t total_extents = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const json& item = files[i];
      const std::string name = "files[" + std::to_string(i) + "]";
      get_object(ctx_, item, name);
      FileEntry file;
      file.path = get_string(ctx_, member(item, "p", name), name + ".p");
      file.size = get_u64(ctx_, member(item, "s", name), name + ".s");
      file.hash = get_b3_key(ctx_, member(item, "h", name), name + ".h");
      if (const auto flags = item.find("f"); flags != item.end()) {
        file.flags = get_u32(ctx_, *flags, name + ".f");
      }
      const auto& extents = get_array(ctx_, member(item, "x", name), name + ".x", k_max_manifest_extents);
      total_extents += extents.size();
      if (total_extents > k_max_manifest_extents) {
        ctx_.fail("too many extents");
      }
      for (std::size_t j = 0; j < extents.size(); ++j) {
        const std::string extent = name + ".x[" + std::to_string(j) + "]";
        // All three numbers are read under the extent's own name, with no field index. A
        // fractional length in files[5].x[0] is therefore reported as "files[5].x[0] must be a
        // non-negative integer".
        const auto& numbers = get_array(ctx_, extents[j], extent, 3);
        if (numbers.size() < 3) {
          ctx_.fail(extent + " must be [blob, offset, length]");
        }
        // The braced initializer's left-to-right order makes the blob index refuse before offset,
        // and offset before length.
        file.extents.push_back(Extent{get_u32(ctx_, numbers[0], extent), get_u32(ctx_, numbers[1], extent),
                                      get_u32(ctx_, numbers[2], extent)});
      }
      m.files.push_back(std::move(file));
    }
    const auto& stages = get_array(ctx_, member(root, "stages"), "stages", k_max_manifest_stages);
    for (std::size_t i = 0; i < stages.size(); ++i) {
      const json& item = stages[i];
      const std::string name = "stages[" + std::to_string(i) + "]";
      get_object(ctx_, item, name);
      StageEntry stage;
      // Stage members are read as n, name, seq_range, z, raw, file_range. A one-item seq_range
      // therefore beats a negative z and a scalar file_range.
      stage.n = get_u32(ctx_, member(item, "n", name), name + ".n");
      stage.name = get_string(ctx_, member(item, "name", name), name + ".name");
      stage.seq_range = get_range(ctx_, member(item, "seq_range", name), name + ".seq_range");
      stage.z = get_u64(ctx_, member(item, "z", name), name + ".z");
      stage.raw = get_u64(ctx_, member(item, "raw", name), name + ".raw");
      stage.file_range = get_range(ctx_, member(item, "file_range", name), name + ".file_range");
      m.stages.push_back(std::move(stage));
    }
    // The record is returned unvalidated; tree_read validates it only once every member has been
    // converted.
    return m;
  }

 private:
  // The prefix names the enclosing object in the missing-member message. An empty prefix gives
  // "layout is missing"; the prefix "layout" gives "layout.snap is missing".
  const json& member(const json& object, std::string_view field, std::string_view prefix = {}) const {
    return require_member(ctx_, object, field, prefix);
  }

  const ReadContext& ctx_;
};

// Readers are compared by this text, so refusals must agree word for word, not just in being
// refusals.
std::string outcome(const Result<Manifest>& result) { return result.ok() ? "ok" : result.failure().text(); }

// The reference reading of `document`, with the reader's ceilings and validation.
Result<Manifest> tree_read(std::string_view document) {
  // The code and document name make the refusal prefix "VX-UPD-004: Manifest: ", which the
  // ordering test builds its expected texts from.
  const ReadContext ctx{"VX-UPD-004", "Manifest"};
  return read_document([&]() -> Result<Manifest> {
    // The size ceiling is checked before parsing, so an oversized document is refused without
    // being parsed at all.
    if (document.size() > k_max_manifest_document_bytes) {
      ctx.fail("it is larger than 32 MiB");
    }
    // The whole text is parsed before any member is converted. Duplicate keys, excessive nesting
    // and syntax errors therefore win over any member refusal, even one at the very first member.
    const json root = parse_strict_json(document, ctx.code, ctx.document, k_manifest_max_depth);
    Manifest manifest = TreeReader(ctx).read(root);
    // VX_TRY hands back validation's failure, if any. Validation runs only after reading succeeds,
    // so a reading refusal in stages[0].raw beats a band_pct of 99.
    VX_TRY(validate_manifest(manifest));
    return manifest;
  });
}

// Both readings of `document` agree; returns their outcome.
std::string agreed_outcome(std::string_view document, const std::string& comment) {
  // read_manifest is the reader under test; tree_read is the reference it must agree with.
  const Result<Manifest> streamed = read_manifest(document);
  const Result<Manifest> tree = tree_read(document);
  // The dump is cut to 2000 characters, because the limit tests feed documents of several MiB.
  EXPECT_EQ(outcome(streamed), outcome(tree)) << comment << "\n" << document.substr(0, 2000);
  // Values are compared only when both sides succeed. A success on one side and a refusal on the
  // other already fails the outcome check above.
  if (streamed.ok() && tree.ok()) {
    EXPECT_EQ(streamed.value(), tree.value()) << comment;
  }
  // The streamed outcome is returned, so callers can check it against an expected text or just
  // count refusals.
  return outcome(streamed);
}

// The ordering cases index up to groups[2], blobs[15], files[5] and stages[1], so the sample must
// keep at least that many of each. It has six files, including an empty one and one of 9 MiB. prev
// is set so that the optional member appears in the document.
Manifest sample_manifest() {
  ManifestBuilder builder;
  builder.header().stage_target = k_mib;
  builder.header().snap = k_mib / 2;
  builder.add_made_up_file("bin/game.exe", 3 * k_mib);
  builder.add_made_up_file("bin/readme.txt", 1000);
  builder.add_made_up_file("config/empty.cfg", 0);
  builder.add_made_up_file("rez/base/a.pak", 2 * k_mib);
  builder.add_made_up_file("rez/base/small.dat", 5000);
  builder.add_made_up_file("rez/large/b.pak", 9 * k_mib);
  Manifest manifest = builder.build();
  manifest.prev = ManifestBuilder::made_up_key(7, 7);
  return manifest;
}

// Writes `value` compactly with the members of every object in an order drawn from `random` (or kept, when
// `shuffle` is false); with probability `repeat_chance` a member is written twice.
void write_shuffled(const json& value, std::mt19937_64& random, bool shuffle, double repeat_chance, std::string& out) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, item] : value.items()) {
      keys.push_back(key);
    }
    if (shuffle) {
      std::shuffle(keys.begin(), keys.end(), random);
    }
    out += '{';
    bool first = true;
    for (const std::string& key : keys) {
      // A number is drawn for every key, even when repeat_chance is 0, so the random stream
      // advances the same way whether or not repeats are enabled.
      const int times = std::uniform_real_distribution<double>(0, 1)(random) < repeat_chance ? 2 : 1;
      for (int k = 0; k < times; ++k) {
        out += first ? "" : ",";
        first = false;
        // Dumping the key as a json string escapes it the same way value strings are escaped.
        out += json(key).dump();
        out += ':';
        write_shuffled(value.at(key), random, shuffle, repeat_chance, out);
      }
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      out += i == 0 ? "" : ",";
      write_shuffled(value[i], random, shuffle, repeat_chance, out);
    }
    out += ']';
  } else {
    out += value.dump();
  }
}

// Members are always shuffled here. Repeats stay off unless a chance is given.
std::string shuffled(const json& value, std::mt19937_64& random, double repeat_chance = 0) {
  std::string out;
  write_shuffled(value, random, true, repeat_chance, out);
  return out;
}

// Two refusals at once in different places: the one read first wins, wherever the document puts it.
TEST(ManifestReaderOrder, TheRefusalReadFirstWinsInAnyMemberOrder) {
  const json base = testing::manifest_json(sample_manifest());
  const struct {
    const char* comment;
    std::function<void(json&)> mutate;
    std::string detail;
  } cases[] = {
      {"format before everything",
       [](json& d) {
         d["format"] = 3;
         d["stages"][0].erase("n");
         d.erase("version");
       },
       "format 3 is not supported (expected 2)"},
      {"version before prev",
       [](json& d) {
         d["version"] = -1;
         d["prev"] = 1;
       },
       "version must be a non-negative integer"},
      {"a missing member in its place",
       [](json& d) {
         d.erase("layout");
         d["blobs"][0] = 1;
       },
       "layout is missing"},
      {"chunker members in their order",
       [](json& d) {
         d["chunker"]["max"] = "x";
         d["chunker"]["alg"] = 1;
       },
       "chunker.alg must be a string"},
      {"layout members in their order",
       [](json& d) {
         d["layout"]["seq_b3"] = 1;
         d["layout"].erase("snap");
       },
       "layout.snap is missing"},
      {"groups before blobs",
       [](json& d) {
         d["blobs"] = 1;
         d["groups"][2].erase("id");
       },
       "groups[].id is missing"},
      {"a group's members in their order",
       [](json& d) {
         d["groups"][0]["file_range"] = json::array({1, 2, 3});
         d["groups"][0]["id"] = 1;
       },
       "groups[].id must be a string"},
      {"the count of a list before its items",
       [](json& d) {
         d["groups"][0] = 1;
         d["groups"].push_back(1);
       },
       "groups has too many items (4)"},
      {"the first refused item",
       [](json& d) {
         // Two bad blobs: the lower index, blobs[3], is reported even though blobs[9] is damaged
         // worse.
         d["blobs"][9] = 1;
         d["blobs"][3][1] = -1;
       },
       "blobs[3][1] must be a non-negative integer"},
      {"blobs before files",
       [](json& d) {
         d["files"][0].erase("p");
         d["blobs"][15].erase(1);
       },
       "blobs[15] must be [key, raw, stored]"},
      {"a file's members in their order",
       [](json& d) {
         d["files"][2]["x"][0] = 1;
         d["files"][2]["f"] = -1;
         d["files"][2]["h"] = 1;
       },
       "files[2].h must be a string"},
      {"flags before extents",
       [](json& d) {
         d["files"][1]["x"] = 1;
         d["files"][1]["f"] = true;
       },
       "files[1].f must be a non-negative integer"},
      {"the count of extents before an extent",
       [](json& d) {
         // x[1] exceeds its three-item cap, but x[0] is reached first and refused as a non-array.
         d["files"][2]["x"][0] = 1;
         d["files"][2]["x"][1].push_back(0);
       },
       "files[2].x[0] must be an array"},
      {"an earlier file before a later one",
       [](json& d) {
         d["files"][4]["s"] = -1;
         d["files"][3].erase("x");
       },
       "files[3].x is missing"},
      {"files before stages",
       [](json& d) {
         d["stages"] = 1;
         d["files"][5]["x"][0][2] = 1.5;
       },
       "files[5].x[0] must be a non-negative integer"},
      {"a stage's members in their order",
       [](json& d) {
         d["stages"][1]["file_range"] = 1;
         d["stages"][1]["z"] = -1;
         d["stages"][1]["seq_range"] = {2};
       },
       "stages[1].seq_range must have 2 items"},
      {"reading before validation",
       [](json& d) {
         d["layout"]["band_pct"] = 99;
         d["stages"][0]["raw"] = "x";
       },
       "stages[0].raw must be a non-negative integer"},
      {"a range of many items is counted", [](json& d) { d["stages"][0]["seq_range"] = json(100000, 1); },
       "stages[0].seq_range has too many items (100000)"},
      {"unknown members never refuse",
       [](json& d) {
         // Unknown members, at the root or inside a file, are skipped whatever they hold, negative
         // values included.
         d["files"][0]["zz"] = {1, {{"a", -1}}};
         d["zz"] = json::object();
       },
       ""},
  };
  // A fixed seed makes every shuffled order reproducible when a case fails.
  std::mt19937_64 random(20240601);
  for (const auto& c : cases) {
    json document = base;
    c.mutate(document);
    // The expected text uses the "Manifest: " form that member refusals take. Parse refusals use a
    // different form, tested separately.
    const std::string expected = c.detail.empty() ? "ok" : "VX-UPD-004: Manifest: " + c.detail + ".";
    // dump writes members in the sorted key order of nlohmann::json's default object. The eight
    // shuffled writes then vary that order.
    EXPECT_EQ(agreed_outcome(document.dump(), c.comment), expected) << c.comment;
    for (int order = 0; order < 8; ++order) {
      EXPECT_EQ(agreed_outcome(shuffled(document, random), c.comment), expected) << c.comment << ", order " << order;
    }
  }
}

// A random change of the document's tree: a value replaced, a member or item removed, or an item or an unknown
// member added, at a place drawn from `random`.
void damage(json& document, std::mt19937_64& random) {
  // chance(n) is true with probability 1 in n.
  const auto chance = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random) == 0; };
  // The palette straddles the type boundaries the reader checks: null, boolean, negative,
  // fractional, 2^32 (one past the u32 range), the u64 maximum, short and 64-character strings,
  // arrays of zero to four items, and objects.
  const json palette[] = {nullptr,
                          true,
                          -1,
                          1.5,
                          0,
                          7,
                          4294967296u,
                          18446744073709551615u,
                          "x",
                          std::string(64, 'a'),
                          "b3:" + std::string(64, 'a'),
                          json::array(),
                          json::array({1}),
                          json::array({1, 2}),
                          json::array({1, 2, 3}),
                          json::array({1, 2, 3, 4}),
                          json::object(),
                          json::object({{"a", 1}})};
  json* node = &document;
  // Walk down to a random depth.
  while ((node->is_object() || node->is_array()) && !node->empty() && !chance(4)) {
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, node->size() - 1)(random);
    // Object members have no index, so the iterator is advanced pick steps; array items are
    // indexed directly.
    node = node->is_object() ? &std::next(node->begin(), static_cast<std::ptrdiff_t>(pick)).value() : &(*node)[pick];
  }
  // Actions 0 and 1 remove and add. Every other case, including 0 or 1 on a scalar or on an empty
  // container that has nothing to remove, replaces the node, so replacement is the most common
  // change.
  const int action = std::uniform_int_distribution<int>(0, 3)(random);
  const json& value = palette[std::uniform_int_distribution<std::size_t>(0, std::size(palette) - 1)(random)];
  if (action == 0 && node->is_object() && !node->empty()) {
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, node->size() - 1)(random);
    node->erase(std::next(node->begin(), static_cast<std::ptrdiff_t>(pick)).key());
  } else if (action == 0 && node->is_array() && !node->empty()) {
    node->erase(std::uniform_int_distribution<std::size_t>(0, node->size() - 1)(random));
  } else if (action == 1 && node->is_object()) {
    (*node)["zz" + std::to_string(random() % 3)] = value;
  } else if (action == 1 && node->is_array()) {
    // Half the time the last item is copied, so lists grow with well-formed items and reach their
    // count ceilings.
    node->push_back(node->empty() || chance(2) ? value : node->back());
  } else {
    *node = value;
  }
}

TEST(ManifestReaderOrder, RandomDamageIsReadOrRefusedAlike) {
  const json base = testing::manifest_json(sample_manifest());
  std::mt19937_64 random(7);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    json document = base;
    // One to three changes per round; the comparison works from the damaged tree, not from a
    // single edit.
    const int changes = std::uniform_int_distribution<int>(1, 3)(random);
    for (int k = 0; k < changes; ++k) {
      damage(document, random);
    }
    // Now and then a member is written twice, anywhere.
    const std::string text = shuffled(document, random, round % 10 == 0 ? 0.01 : 0.0);
    // The comparison adds 0 or 1 to the refusal count.
    refused += agreed_outcome(text, "round " + std::to_string(round)) != "ok";
  }
  // The damage must mostly hit something the reader or validation refuses, or the comparison says little.
  EXPECT_GT(refused, 2500);
}

// Nothing is expected of these outcomes except that both readers agree on them; agreed_outcome
// does the checking itself.
TEST(ManifestReaderOrder, EveryCutAndFlippedByteIsReadOrRefusedAlike) {
  std::mt19937_64 random(11);
  const std::string document = shuffled(testing::manifest_json(sample_manifest()), random);
  // Every prefix is tried, from the empty text up to one byte short of the whole document.
  for (std::size_t length = 0; length < document.size(); ++length) {
    agreed_outcome(std::string_view(document).substr(0, length), "cut at " + std::to_string(length));
  }
  for (std::size_t at = 0; at < document.size(); ++at) {
    std::string changed = document;
    // Flipping 0x20 toggles the case of ASCII letters and turns digits and punctuation into other
    // characters, while flipping 0x01 changes the character by one. Alternating the two spreads
    // the damage over more kinds of byte.
    changed[at] = static_cast<char>(changed[at] ^ (at % 2 == 0 ? 0x01 : 0x20));
    agreed_outcome(changed, "flipped at " + std::to_string(at));
  }
}

TEST(ManifestReaderOrder, ParseRefusalsComeBeforeEveryMember) {
  const std::string valid = testing::manifest_document(sample_manifest());
  // Seventeen nested arrays, placed only inside an unknown member, so the depth ceiling is seen to
  // apply to unknown content too.
  const std::string deep = std::string(17, '[') + std::string(17, ']');
  const struct {
    std::string document;
    std::string expected;
  } cases[] = {
      {R"({"format":3,"format":2})", "VX-UPD-004: Manifest has a duplicate key \"format\""},
      {R"({"format":3,"zz":{"a":{"b":1,"b":2}}})", "VX-UPD-004: Manifest has a duplicate key \"b\""},
      {R"({"files":[{"p":1,"zz":0,"zz":1}]})", "VX-UPD-004: Manifest has a duplicate key \"zz\""},
      {R"({"files":[{"p":1,"p":1}]})", "VX-UPD-004: Manifest has a duplicate key \"p\""},
      {"{\"format\":3,\"zz\":" + deep + "}", "VX-UPD-004: Manifest is nested too deeply"},
      {"[1,2] ", "VX-UPD-004: Manifest: the document must be an object."},
      {"\"text\"", "VX-UPD-004: Manifest: the document must be an object."},
      {valid.substr(0, valid.size() - 1) + ",\"zz\":[" + deep + "]}", "VX-UPD-004: Manifest is nested too deeply"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agreed_outcome(c.document, c.document), c.expected);
  }
  // A refused member and a syntax error after it: the syntax error, as the whole document is parsed first.
  EXPECT_EQ(
      agreed_outcome(R"({"format":3} x)", "syntax error last").rfind("VX-UPD-004: Manifest is not valid JSON (", 0),
      0u);
}

// The valid sample with one unknown member "zz" holding `value` (JSON text).
std::string with_unknown_member(const std::string& value) {
  // pop_back removes the closing brace, which relies on the generated document ending in '}' with
  // nothing after it.
  std::string document = testing::manifest_document(sample_manifest());
  document.pop_back();
  return document + ",\"zz\":" + value + "}";
}

// Each case places its value in an unknown member, so only the length ceiling can refuse it;
// nothing converts the value itself.
TEST(ManifestReaderLimits, StringsAndNumbersAreHeldToOneMiB) {
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {"\"" + std::string(k_mib, 'a') + "\"", "ok"},
      {"\"" + std::string(k_mib + 1, 'a') + "\"",
       "VX-UPD-004: Manifest has a string or number longer than 1048576 bytes"},
      {"\"" + std::string(k_mib / 2, 'a') + "\\n" + std::string(k_mib / 2 - 1, 'a') + "\"",
       "VX-UPD-004: Manifest has a string or number longer than 1048576 bytes"},
      {"[\"" + std::string(k_mib / 2, 'a') + "\",\"" + std::string(k_mib / 2, 'a') + "\"]", "ok"},
      {"0." + std::string(k_mib - 2, '0'), "ok"},
      {"-" + std::string(k_mib, '1'), "VX-UPD-004: Manifest has a string or number longer than 1048576 bytes"},
      {"1" + std::string(k_mib, '0') + "e1", "VX-UPD-004: Manifest has a string or number longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_manifest(with_unknown_member(c.value))), c.expected) << c.value.substr(0, 20);
  }
  // Escaped quotes do not end a string; an escaped backslash before a quote does not hide the quote.
  std::string escaped_quotes = "\"";
  // k_mib / 2 + 1 escaped quotes make 1048578 characters inside one string. If an escaped quote
  // ended the string, each piece would be short and the value would pass.
  for (std::size_t k = 0; k <= k_mib / 2; ++k) {
    escaped_quotes += "\\\"";
  }
  EXPECT_EQ(outcome(read_manifest(with_unknown_member(escaped_quotes + "\""))),
            "VX-UPD-004: Manifest has a string or number longer than 1048576 bytes");
  // Each item is the two-character text of an escaped backslash. If the closing quote after it
  // were taken as escaped, the items would run together into one string far past the ceiling.
  std::string backslashes = "[\"\\\\\"";
  for (std::size_t k = 0; k < k_mib / 2; ++k) {
    backslashes += ",\"\\\\\"";
  }
  EXPECT_EQ(outcome(read_manifest(with_unknown_member(backslashes + "]"))), "ok");
  // A long key is held to the same ceiling.
  EXPECT_EQ(outcome(read_manifest(with_unknown_member("{\"" + std::string(k_mib + 1, 'k') + "\":1}"))),
            "VX-UPD-004: Manifest has a string or number longer than 1048576 bytes");
}

// `count` members "k<n>":0 in one object, or spread over objects of at most `per_object` members each.
std::string many_keys(std::size_t count, std::size_t per_object) {
  // many_keys(5, 2) gives [{"k0":0,"k1":0},{"k2":0,"k3":0},{"k4":0}].
  std::string text = "[{";
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 0) {
      text += k % per_object == 0 ? "},{" : ",";
    }
    text += "\"k" + std::to_string(k) + "\":0";
  }
  return text + "}]";
}

TEST(ManifestReaderLimits, NamesOfUnknownMembersHeldAtOnceHaveABudget) {
  // 16 MiB at 96 bytes of upkeep and about 7 of name each: some 160,000 names fit.
  EXPECT_EQ(outcome(read_manifest(with_unknown_member(many_keys(150000, 150000)))), "ok");
  EXPECT_EQ(outcome(read_manifest(with_unknown_member(many_keys(170000, 170000)))),
            "VX-UPD-004: Manifest: unknown members have too many keys.");
  // A million names in objects of 100000 each pass, because the budget counts only names held at
  // the same time.
  EXPECT_EQ(outcome(read_manifest(with_unknown_member(many_keys(1000000, 100000)))), "ok")
      << "the names of closed objects are released";
  // The names held by the document object count too.
  std::string document = testing::manifest_document(sample_manifest());
  document.pop_back();
  // 170000 unknown members placed directly on the document object, next to its known members.
  for (std::size_t k = 0; k < 170000; ++k) {
    document += ",\"k" + std::to_string(k) + "\":0";
  }
  EXPECT_EQ(outcome(read_manifest(document + "}")), "VX-UPD-004: Manifest: unknown members have too many keys.");
}

// The intake as it was before the document was read while decoded: the whole frame decoded, then read.
Result<Manifest> open_whole(std::span<const std::uint8_t> object) {
  const std::optional<std::uint64_t> declared = frame_content_size(object);
  if (!declared) {
    return make_failure("VX-UPD-004", "The manifest is not a zstd frame with a content size.");
  }
  // Checking the declared size before decoding means the decoder is never asked for more than the
  // document ceiling.
  if (*declared > k_max_manifest_document_bytes) {
    return make_failure("VX-UPD-004", "The manifest is larger than 32 MiB.");
  }
  Result<std::vector<std::uint8_t>> document = decode_frame(object, *declared);
  if (!document.ok()) {
    return make_failure("VX-UPD-004", "The manifest could not be decompressed: " + document.failure().detail);
  }
  return read_manifest(document.value());
}

Result<Manifest> open_object(std::span<const std::uint8_t> object) {
  // The object's own size and blake3 hash are passed, so whatever open_manifest checks against
  // them matches, and the comparison turns on decoding and reading.
  return open_manifest(object, object.size(), blake3(object));
}

// The outcome with the zstd library's own description of damaged block data left out: it depends on the output
// room the library is given (format/zstd_frame.h).
std::string comparable(const Result<Manifest>& result) {
  // The text inside the parentheses is replaced by "...)." on both sides, so only the kind of
  // failure is compared.
  const std::string text = outcome(result);
  const std::string damaged =
      "VX-UPD-004: The manifest could not be decompressed: The zstd frame could not be decoded (";
  return text.starts_with(damaged) ? damaged + "...)." : text;
}

// A release of `files` files whose document spans many of the pieces the decoder hands out.
Manifest large_manifest(std::uint32_t files) {
  ManifestBuilder builder;
  for (std::uint32_t i = 0; i < files; ++i) {
    // Every third file goes under rez/d/ and the rest under bin/d/; sizes cycle from 1000 to 1006.
    builder.add_made_up_file((i % 3 == 0 ? "rez/d/" : "bin/d/") + std::to_string(i) + ".dat", 1000 + i % 7, 0, 600);
  }
  return builder.build();
}

TEST(ManifestIntakeStream, ReadsWhatTheWholeDocumentReads) {
  const Manifest manifest = large_manifest(3000);
  const std::string document = testing::manifest_document(manifest);
  // A document of more than four of the decoder's pieces makes the streamed reader carry values
  // and state across piece boundaries.
  ASSERT_GT(document.size(), 4 * ZstdFrameStream::k_chunk_bytes);
  const Result<Manifest> opened = open_object(testing::compress_document(document));
  ASSERT_EQ(outcome(opened), "ok");
  EXPECT_EQ(opened.value(), manifest);

  const struct {
    const char* comment;
    std::string document;
  } cases[] = {
      {"a NUL byte after the value", document + std::string(1, '\0') + "x"},
      {"a refusal in the last piece", document.substr(0, document.size() - 1) + ",\"format\":2}"},
      {"a string across pieces past the ceiling",
       document.substr(0, document.size() - 1) + ",\"zz\":\"" + std::string(k_mib + 1, 'a') + "\"}"},
      {"a cut document", document.substr(0, document.size() / 2)},
      {"white space to the ceiling", document + std::string(k_max_manifest_document_bytes - document.size(), ' ')},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> object = testing::compress_document(c.document);
    // Only outcomes are compared, because most of these cases are meant to be refused.
    EXPECT_EQ(outcome(open_object(object)), outcome(open_whole(object))) << c.comment;
  }
}

TEST(ManifestIntakeStream, DamageIsReportedBeforeAnEarlierRefusal) {
  // The document is refused at its first member; the frame is damaged near its end.
  std::string document = testing::manifest_document(large_manifest(3000));
  // Inserting right after the opening brace makes a duplicate key the document's first two
  // members.
  document.insert(1, "\"zz\":1,\"zz\":2,");
  std::vector<std::uint8_t> object = testing::compress_document(document);
  ASSERT_EQ(outcome(open_object(object)), "VX-UPD-004: Manifest has a duplicate key \"zz\"");
  // Damaging a byte near the frame's end must turn the result into a decompression failure. The
  // streamed intake therefore reports damage anywhere in the frame ahead of a refusal it met
  // earlier in the text.
  object[object.size() - 2] ^= 0x01;
  EXPECT_EQ(comparable(open_object(object)), comparable(open_whole(object)));
  EXPECT_EQ(outcome(open_object(object)).rfind("VX-UPD-004: The manifest could not be decompressed: ", 0), 0u);
}

TEST(ManifestIntakeStream, EveryCutAndFlippedByteOfTheObjectAsBefore) {
  const std::vector<std::uint8_t> object = testing::compress_document(testing::manifest_document(sample_manifest()));
  for (std::size_t length = 0; length < object.size(); ++length) {
    const std::span<const std::uint8_t> cut = std::span(object).first(length);
    // ASSERT stops at the first cut that disagrees, instead of reporting every later length.
    ASSERT_EQ(comparable(open_object(cut)), comparable(open_whole(cut))) << "cut at " << length;
  }
  for (std::size_t at = 0; at < object.size(); ++at) {
    // Three bit positions per byte change low, middle and high bits, in both header and block
    // bytes.
    for (const int bit : {0x01, 0x10, 0x80}) {
      std::vector<std::uint8_t> changed = object;
      changed[at] = static_cast<std::uint8_t>(changed[at] ^ bit);
      const Result<Manifest> streamed = open_object(changed);
      const Result<Manifest> whole = open_whole(changed);
      ASSERT_EQ(comparable(streamed), comparable(whole)) << "flipped at " << at;
      if (streamed.ok()) {
        // Reached only when both outcomes read "ok", since the ASSERT above has already stopped
        // any case where they differ.
        ASSERT_EQ(streamed.value(), whole.value()) << "flipped at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vx::format
