/*
 * Exercises reading, writing and time formatting of the installed record. valid_document gives the
 * JSON the writer produces and valid_record gives the struct it should parse into. The parse tests
 * apply one change to a fresh copy of that document and compare the outcome text with the expected
 * failure reason. Number members are spliced in as raw text through with_number, so literals such
 * as -0, 1e3 or 2^64 reach the parser exactly as written. The write tests check exact bytes, and
 * they check that serializing, parsing and serializing again gives the same record and the same
 * text.
 */
#include "format/installed_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace vx::format {
namespace {

using nlohmann::json;

// Sixty-four lowercase hex digits, the only form the reader accepts; the upper-case, 63-digit and
// prefixed variants below are all made from it.
const std::string k_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A valid record in the form the writer produces.
json valid_document() {
  // nlohmann::json keeps object keys sorted, so dump writes the members in the same order
  // serialize_installed_record uses.
  return json{
      {"channel", "live"},
      {"files", json::array({json{{"p", "bin/game.exe"}, {"s", 1000}, {"t", 133000000000000000ULL}},
                             json{{"p", "data/a.pak"}, {"s", 0}, {"t", 1}}})},
      {"format", 1},
      {"installed_at", "2024-02-29T23:59:59Z"},
      {"manifest", json{{"b3", k_hex}, {"key", "m/7-0011223344556677.json.zst"}, {"size", 4096}}},
      {"pointer_seq", 42},
      {"version", 7},
  };
}

// The struct valid_document should parse into; format is left at its default of 1, which matches
// the document's "format".
InstalledRecord valid_record() {
  InstalledRecord record;
  record.version = 7;
  record.manifest_b3 = *parse_key_hex(k_hex);
  record.manifest_size = 4096;
  record.manifest_key = "m/7-0011223344556677.json.zst";
  record.pointer_seq = 42;
  record.channel = "live";
  record.installed_at = "2024-02-29T23:59:59Z";
  // Each entry is {path, size, last_write}, in the same order as the document's "files" array,
  // because the reader keeps list order.
  record.files = {{"bin/game.exe", 1000, 133000000000000000ULL}, {"data/a.pak", 0, 1}};
  return record;
}

// "ok", or the failure's text.
std::string outcome(std::string_view bytes) {
  // Reduces a Result to one string so that each case needs only a single EXPECT_EQ and a failure
  // prints its reason.
  const Result<InstalledRecord> record = parse_installed_record(bytes);
  return record.ok() ? "ok" : record.failure().text();
}

// The full text a failure carries: the code, then the "installed.json: " prefix, then the reason.
std::string refused(const char* reason) { return std::string("VX-UPD-004: installed.json: ") + reason; }

const std::string k_not_object = refused("not a JSON object");
const std::string k_unknown_format = refused("unknown format");
const std::string k_bad_hash = refused("bad manifest hash");
const std::string k_bad_path = refused("bad file path");
const std::string k_mistyped = refused("missing or mistyped field");

// Numbers are spliced in as text, so that the literal reaches the reader exactly as written.
std::string with_number(json document, const std::function<json&(json&)>& member, const std::string& literal) {
  // A string placeholder stands in for the number, because storing the number in a json value
  // would turn -0, 1.0 or 1e3 into a typed value and could not hold 18446744073709551616 at all.
  member(document) = "@NUMBER@";
  std::string text = document.dump();
  // The length 10 covers "@NUMBER@" (8 characters) plus its two quotes, so the quotes are removed
  // along with it.
  text.replace(text.find("\"@NUMBER@\""), 10, literal);
  return text;
}

// comment is printed when a case fails; mutate runs on a fresh valid document; expected is "ok" or
// one of the refused texts.
struct DocumentCase {
  const char* comment;
  std::function<void(json&)> mutate;
  std::string expected;
};

// Each case changes one thing, or two for the ordering cases. In the dumped text "files" comes
// before "format", yet a bad format still wins, because the reader judges members in its fixed
// order and not in document order.
TEST(InstalledRecordParse, EachReasonFromAMutatedDocument) {
  const DocumentCase cases[] = {
      {"unchanged", [](json&) {}, "ok"},
      {"format 2, all else valid", [](json& d) { d["format"] = 2; }, k_unknown_format},
      {"format 0", [](json& d) { d["format"] = 0; }, k_unknown_format},
      {"format -1", [](json& d) { d["format"] = -1; }, k_unknown_format},
      {"format 1.0 is not the integer 1", [](json& d) { d["format"] = 1.0; }, k_unknown_format},
      {"format missing", [](json& d) { d.erase("format"); }, k_mistyped},
      {"format as text", [](json& d) { d["format"] = "1"; }, k_mistyped},
      {"format null", [](json& d) { d["format"] = nullptr; }, k_mistyped},
      {"version missing", [](json& d) { d.erase("version"); }, k_mistyped},
      {"version as text", [](json& d) { d["version"] = "7"; }, k_mistyped},
      {"pointer_seq missing", [](json& d) { d.erase("pointer_seq"); }, k_mistyped},
      {"channel missing", [](json& d) { d.erase("channel"); }, k_mistyped},
      {"channel a number", [](json& d) { d["channel"] = 1; }, k_mistyped},
      {"installed_at null", [](json& d) { d["installed_at"] = nullptr; }, k_mistyped},
      {"manifest missing", [](json& d) { d.erase("manifest"); }, k_mistyped},
      {"manifest an array", [](json& d) { d["manifest"] = json::array({k_hex}); }, k_mistyped},
      {"manifest.b3 missing", [](json& d) { d["manifest"].erase("b3"); }, k_mistyped},
      {"manifest.b3 a number", [](json& d) { d["manifest"]["b3"] = 5; }, k_mistyped},
      {"manifest.b3 upper case",
       [](json& d) { d["manifest"]["b3"] = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"; },
       k_bad_hash},
      {"manifest.b3 63 digits", [](json& d) { d["manifest"]["b3"] = k_hex.substr(1); }, k_bad_hash},
      {"manifest.b3 with prefix", [](json& d) { d["manifest"]["b3"] = "b3:" + k_hex; }, k_bad_hash},
      {"manifest.key missing", [](json& d) { d["manifest"].erase("key"); }, k_mistyped},
      {"manifest.size missing", [](json& d) { d["manifest"].erase("size"); }, k_mistyped},
      {"manifest.size as text", [](json& d) { d["manifest"]["size"] = "4096"; }, k_mistyped},
      {"files missing: valid, empty list", [](json& d) { d.erase("files"); }, "ok"},
      {"files an object", [](json& d) { d["files"] = json::object(); }, k_mistyped},
      {"files null", [](json& d) { d["files"] = nullptr; }, k_mistyped},
      {"files entry a number", [](json& d) { d["files"][1] = 5; }, k_mistyped},
      {"files entry an array",
       [](json& d) {
         // An array in a files slot is not entered as an entry; the whole list gets the mistyped
         // reason.
         d["files"][1] = json::array({"a", 1, 2});
       },
       k_mistyped},
      {"files entry without p", [](json& d) { d["files"][1].erase("p"); }, k_mistyped},
      {"files entry without s", [](json& d) { d["files"][1].erase("s"); }, k_mistyped},
      {"files entry without t", [](json& d) { d["files"][1].erase("t"); }, k_mistyped},
      {"files entry p a number", [](json& d) { d["files"][1]["p"] = 3; }, k_mistyped},
      {"files entry p an object", [](json& d) { d["files"][1]["p"] = json::object(); }, k_mistyped},
      {"files entry s as text", [](json& d) { d["files"][1]["s"] = "0"; }, k_mistyped},
      {"path ../x", [](json& d) { d["files"][1]["p"] = "../x"; }, k_bad_path},
      {"path a\\b", [](json& d) { d["files"][1]["p"] = "a\\b"; }, k_bad_path},
      {"path empty", [](json& d) { d["files"][1]["p"] = ""; }, k_bad_path},
      {"path absolute", [](json& d) { d["files"][1]["p"] = "/etc/passwd"; }, k_bad_path},
      {"path reserved name", [](json& d) { d["files"][1]["p"] = "data/aux.pak"; }, k_bad_path},
      // The first failing member in reading order decides.
      {"bad format before bad files", [](json& d) { d["format"] = 3, d["files"][0]["p"] = "../x"; }, k_unknown_format},
      {"mistyped version before bad hash", [](json& d) { d.erase("version"), d["manifest"]["b3"] = "x"; }, k_mistyped},
      {"bad hash before a missing key and size",
       [](json& d) {
         // Only b3 is present and it is bad. The hash is judged before key and size, so the reason
         // is the bad hash and not the missing members.
         d["manifest"] = json{{"b3", "X"}};
       },
       k_bad_hash},
      {"bad hash before a bad path", [](json& d) { d["manifest"]["b3"] = "x", d["files"][0]["p"] = "../x"; },
       k_bad_hash},
      {"missing size before a bad path", [](json& d) { d["manifest"].erase("size"), d["files"][0]["p"] = "../x"; },
       k_mistyped},
      {"mistyped entry before a bad path", [](json& d) { d["files"][0].erase("t"), d["files"][1]["p"] = "../x"; },
       k_mistyped},
      {"bad path before a mistyped entry", [](json& d) { d["files"][0]["p"] = "../x", d["files"][1] = 1; }, k_bad_path},
      {"unknown members ignored",
       [](json& d) {
         // The ignored member holds a negative and a fractional number, which any read field would
         // refuse; skipped members are never checked.
         d["extra"] = json{{"deep", json::array({1, -2.5, "x"})}};
       },
       "ok"},
      {"unknown entry and manifest members ignored",
       [](json& d) { d["files"][0]["h"] = json::array(), d["manifest"]["extra"] = -1; }, "ok"},
  };
  for (const DocumentCase& c : cases) {
    // A new copy for each case, so no change carries over into the next one.
    json document = valid_document();
    c.mutate(document);
    EXPECT_EQ(outcome(document.dump()), c.expected) << c.comment;
  }
}

// Every number member refuses what is not a non-negative integer that fits, instead of wrapping or rounding it.
TEST(InstalledRecordParse, NumbersMustBeNonNegativeIntegersInRange) {
  // is_u32 marks version, the one u32 field, whose upper limit differs from the u64 fields.
  struct Member {
    const char* name;
    std::function<json&(json&)> at;
    bool is_u32;
  };
  const Member members[] = {
      {"version", [](json& d) -> json& { return d["version"]; }, true},
      {"pointer_seq", [](json& d) -> json& { return d["pointer_seq"]; }, false},
      {"manifest.size", [](json& d) -> json& { return d["manifest"]["size"]; }, false},
      {"files[0].s", [](json& d) -> json& { return d["files"][0]["s"]; }, false},
      {"files[1].t", [](json& d) -> json& { return d["files"][1]["t"]; }, false},
  };
  // Negative zero, a fraction, an exponent and 1.0 are not plain unsigned integer literals.
  // 18446744073709551616 is 2^64 and -9223372036854775809 is one below the int64 minimum, so both
  // overflow every field.
  const char* always_refused[] = {"-1", "-0", "1.5", "1e3", "1.0", "18446744073709551616", "-9223372036854775809"};
  for (const Member& member : members) {
    for (const char* literal : always_refused) {
      EXPECT_EQ(outcome(with_number(valid_document(), member.at, literal)), k_mistyped)
          << member.name << " = " << literal;
    }
    // 4294967296 is 2^32, one past the u32 maximum, so only version refuses it.
    EXPECT_EQ(outcome(with_number(valid_document(), member.at, "4294967296")), member.is_u32 ? k_mistyped : "ok")
        << member.name;
    EXPECT_EQ(outcome(with_number(valid_document(), member.at, "18446744073709551615")),
              member.is_u32 ? k_mistyped : "ok")
        << member.name;
    // 4294967295, the u32 maximum, fits every number field.
    EXPECT_EQ(outcome(with_number(valid_document(), member.at, "4294967295")), "ok") << member.name;
  }
  const std::function<json&(json&)> format = [](json& d) -> json& { return d["format"]; };
  // Every literal here is a JSON number, so "format" is never mistyped. 1e0 reads as a float and
  // 4294967297 (2^32 + 1) is compared as a u64, not cut down to 1. 18446744073709551617 is too big
  // for a u64 and so is not unsigned either.
  for (const char* literal : {"4294967297", "18446744073709551617", "1e0", "-1", "1.5", "2"}) {
    EXPECT_EQ(outcome(with_number(valid_document(), format, literal)), k_unknown_format) << literal;
  }

  // members[1] is pointer_seq; this checks that the u64 maximum comes through unchanged, not just
  // that it is accepted.
  const Result<InstalledRecord> largest =
      parse_installed_record(with_number(valid_document(), members[1].at, "18446744073709551615"));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest.value().pointer_seq, 18446744073709551615ULL);
}

TEST(InstalledRecordParse, DocumentsThatAreNotJsonObjects) {
  const std::string valid = valid_document().dump();
  // Every input fails the first check in take: either the parser refuses the bytes or the top
  // level is not an object. A NUL byte is refused before parsing. The unclosed nesting is counted
  // by the handler, not stacked, and it ends as cut-short input.
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"   ", "white space only"},
      {"[]", "an array"},
      {"[" + valid + "]", "the record inside an array"},
      {"1", "a number"},
      {"\"x\"", "a string"},
      {"null", "null"},
      {"{", "cut short"},
      {valid.substr(0, valid.size() - 1), "last brace missing"},
      {valid + " {}", "a second value"},
      {valid + " // comment", "a comment"},
      {valid + std::string(1, '\0') + "x", "a NUL byte after the record"},
      {std::string(1, '\0') + valid, "a NUL byte before the record"},
      {R"({"format":1,})", "trailing comma"},
      {"{\"channel\":\"\xff\"}", "a string that is not UTF-8"},
      {std::string(200000, '['), "deeply nested, never closed"},
  };
  for (const auto& [bytes, comment] : cases) {
    EXPECT_EQ(outcome(bytes), k_not_object) << comment;
  }
}

TEST(InstalledRecordParse, OrdinaryJsonRules) {
  const std::string valid = valid_document().dump();
  // A repeated key keeps its last value, in every object of the record.
  std::string repeated = valid;
  // Replaces `"version":7` (11 characters). The -1 is overwritten before take looks at it, so only
  // the last value is judged.
  repeated.replace(repeated.find("\"version\":7"), 11, "\"version\":-1,\"version\":9");
  Result<InstalledRecord> record = parse_installed_record(repeated);
  ASSERT_TRUE(record.ok()) << record.failure().text();
  EXPECT_EQ(record.value().version, 9u);

  // substr(1) drops valid's opening brace so it continues the prefix. The second "files" clears
  // the first list's bad-path reason and its entries.
  const std::string two_lists = R"({"files":[{"p":"../bad"}],"files":[{"p":"a","s":1,"t":2}],)" + valid.substr(1);
  EXPECT_EQ(outcome(two_lists), "ok") << "the later list replaces the earlier one";
  std::string later_bad = valid;
  // Inserted before the closing brace, so this "files" comes last and its bad path decides.
  later_bad.insert(later_bad.size() - 1, R"(,"files":[{"p":"../x","s":1,"t":2}])");
  EXPECT_EQ(outcome(later_bad), k_bad_path);
  std::string later_scalar = valid;
  later_scalar.insert(later_scalar.size() - 1, R"(,"files":7)");
  // The scalar 7 replaces the earlier list; take then finds a non-array "files".
  EXPECT_EQ(outcome(later_scalar), k_mistyped) << "the list of an earlier \"files\" is dropped";
  std::string manifest_again = valid;
  // A new "manifest" resets key and size, so the second object, which has only b3, lacks members.
  manifest_again.insert(manifest_again.size() - 1, R"(,"manifest":{"b3":")" + k_hex + R"("})");
  EXPECT_EQ(outcome(manifest_again), k_mistyped) << "the members of an earlier \"manifest\" are dropped";
  std::string entry_member_twice = valid;
  // Replaces `"p":"data/a.pak"` (16 characters). Inside one entry the later "p" overwrites the
  // earlier one before the entry is checked at its closing brace.
  entry_member_twice.replace(entry_member_twice.find(R"("p":"data/a.pak")"), 16, R"("p":"../x","p":"data/b")");
  record = parse_installed_record(entry_member_twice);
  ASSERT_TRUE(record.ok()) << record.failure().text();
  EXPECT_EQ(record.value().files[1].path, "data/b");

  // Nesting is not limited for members that are ignored.
  std::string deep = valid;
  // 100000 levels under an ignored key are tracked only by the skip counter.
  deep.insert(deep.size() - 1, ",\"x\":" + std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(outcome(deep), "ok");

  // Byte-order mark and white space.
  EXPECT_EQ(outcome("\xEF\xBB\xBF" + valid), "ok");
  // Pretty-printed with two-space indent plus a trailing newline; white space between tokens is
  // ordinary JSON.
  EXPECT_EQ(outcome(valid_document().dump(2) + "\n"), "ok");
}

TEST(InstalledRecordParse, ValuesAndOrderKept) {
  // Checks that every field matches, including the order of the files.
  const Result<InstalledRecord> record = parse_installed_record(valid_document().dump());
  ASSERT_TRUE(record.ok()) << record.failure().text();
  EXPECT_EQ(record.value(), valid_record());

  // "files" is optional; without it the record has an empty list.
  json without_files = valid_document();
  without_files.erase("files");
  const Result<InstalledRecord> empty = parse_installed_record(without_files.dump());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().files.empty());
}

TEST(InstalledRecordWrite, ByteExact) {
  EXPECT_EQ(serialize_installed_record(valid_record()),
            R"({"channel":"live","files":[{"p":"bin/game.exe","s":1000,"t":133000000000000000},)"
            R"({"p":"data/a.pak","s":0,"t":1}],"format":1,"installed_at":"2024-02-29T23:59:59Z",)"
            R"("manifest":{"b3":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
            R"("key":"m/7-0011223344556677.json.zst","size":4096},"pointer_seq":42,"version":7})");

  // A default record still writes "files":[] and format 1; its all-zero key is written as 64 '0'
  // digits.
  const InstalledRecord fresh;
  EXPECT_EQ(serialize_installed_record(fresh),
            R"({"channel":"","files":[],"format":1,"installed_at":"","manifest":{"b3":")" + std::string(64, '0') +
                R"(","key":"","size":0},"pointer_seq":0,"version":0})");

  InstalledRecord escaped = valid_record();
  escaped.channel = "a\"b\\c\n\x01";
  // The UTF-8 multibyte characters stay as raw bytes because the writer does not force ASCII. s is
  // the u64 maximum and t is 2^32, so both show that numbers are written in full.
  escaped.files = {{"d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt", 18446744073709551615ULL, 4294967296ULL}};
  const std::string text = serialize_installed_record(escaped);
  EXPECT_TRUE(text.starts_with(
      "{\"channel\":\"a\\\"b\\\\c\\n\\u0001\",\"files\":[{\"p\":\"d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt\","
      "\"s\":18446744073709551615,\"t\":4294967296}],\"format\":1,"))
      << text;
  const Result<InstalledRecord> back = parse_installed_record(text);
  ASSERT_TRUE(back.ok()) << back.failure().text();
  EXPECT_EQ(back.value(), escaped);
}

TEST(InstalledRecordWrite, RoundTrip) {
  // The second record holds the extremes: the u32 maximum for version, the u64 maximum for
  // pointer_seq, and an empty file list.
  const InstalledRecord records[] = {valid_record(), [] {
                                       InstalledRecord r = valid_record();
                                       r.files.clear();
                                       r.version = 4294967295U;
                                       r.pointer_seq = 18446744073709551615ULL;
                                       return r;
                                     }()};
  for (const InstalledRecord& record : records) {
    const std::string text = serialize_installed_record(record);
    const Result<InstalledRecord> back = parse_installed_record(text);
    ASSERT_TRUE(back.ok()) << back.failure().text();
    EXPECT_EQ(back.value(), record);
    // Writing the parsed record again must give the same bytes, so the output is a fixed point.
    EXPECT_EQ(serialize_installed_record(back.value()), text);
  }
}

TEST(FormatUtc, CivilTime) {
  // 999 ms is still second zero because the seconds are truncated. 2000 is a leap year (divisible
  // by 400) while 2100 is not. 253402300800000 ms is year 10000, which %04llu widens to five
  // digits.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},           // seconds truncated
      {951782400000, "2000-02-29T00:00:00Z"},  // leap day of a 400-year
      {951868799999, "2000-02-29T23:59:59Z"},
      {1700000000123, "2023-11-14T22:13:20Z"},
      {1709251199000, "2024-02-29T23:59:59Z"},
      {4107542399000, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(format_utc(ms), text) << ms;
  }
}

}  // namespace
}  // namespace vx::format
