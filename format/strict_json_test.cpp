#include "format/strict_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::format {
namespace {

using nlohmann::json;

constexpr const char* k_code = "VX-UPD-004";
constexpr const char* k_document = "Manifest";
constexpr const char* k_bom = "\xEF\xBB\xBF";

// The parse outcome as one comparable text: "ok" or the failure's code and message.
std::string parse_outcome(std::string_view bytes, std::size_t max_depth = 16) {
  const Result<json> result = read_document([&] { return parse_strict_json(bytes, k_code, k_document, max_depth); });
  return result.ok() ? "ok" : result.failure().text();
}

std::string refused(std::string_view message) { return std::string(k_code) + ": " + std::string(message); }

struct ParseCase {
  std::string input;
  std::size_t max_depth;
  std::string expected;  // "ok", or the failure text
  const char* comment;
};

TEST(StrictJsonParse, DuplicateKeysAndNesting) {
  const std::string key100(100, 'k');
  const ParseCase cases[] = {
      {R"({"a":1,"a":1})", 16, refused(R"(Manifest has a duplicate key "a")"), "same key twice"},
      {R"({"a":1,"a":"x"})", 16, refused(R"(Manifest has a duplicate key "a")"), "different values"},
      {R"({"a":{"a":1},"b":{"a":2}})", 16, "ok", "same key in different objects"},
      {R"({"a":[{"c":1},{"c":2}]})", 16, "ok", "same key in sibling objects"},
      {R"({"a":[{"c":1,"c":2}]})", 16, refused(R"(Manifest has a duplicate key "c")"), "duplicate deep inside"},
      {"{\"" + key100 + "\":1,\"" + key100 + "\":2}", 16,
       refused("Manifest has a duplicate key \"" + std::string(64, 'k') + "\""), "key quoted cut to 64 bytes"},
      {R"({"a\u0062":1,"ab":2})", 16, refused(R"(Manifest has a duplicate key "ab")"), "keys compared unescaped"},
      {"[[[[]]]]", 4, "ok", "four containers at a limit of four"},
      {"[[[[[]]]]]", 4, refused("Manifest is nested too deeply"), "five containers at a limit of four"},
      {R"({"a":{"b":{"c":{"d":1}}}})", 4, "ok", "four objects"},
      {R"({"a":{"b":{"c":{"d":{}}}}})", 4, refused("Manifest is nested too deeply"), "five objects"},
      {R"({"a":[{"b":[]}]})", 4, "ok", "mixed containers at the limit"},
      {R"([[],[],[[[]]]])", 4, "ok", "siblings do not add up"},
      {"1", 0, "ok", "a scalar needs no container"},
      {"[]", 0, refused("Manifest is nested too deeply"), "no container allowed"},
      {std::string(100000, '['), 16, refused("Manifest is nested too deeply"), "refused at the limit, not at the end"},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_outcome(c.input, c.max_depth), c.expected) << c.comment;
  }
}

// Syntax errors: the detail is the library's description, so only the frame of the message is fixed here.
TEST(StrictJsonParse, InvalidDocumentsAreRefused) {
  const struct {
    std::string input;
    const char* comment;
  } cases[] = {
      {R"({"x":1} {})", "a second value"},
      {R"({"x":1} // c)", "a trailing comment"},
      {"// c\n{\"x\":1}", "a leading comment"},
      {R"(/* c */ {"x":1})", "a block comment"},
      {std::string(R"({"x":1})") + '\0', "a NUL byte after the value"},
      {std::string(R"({"x":1} )") + '\0' + "{} garbage", "bytes hidden behind a NUL"},
      {std::string(R"({"x":)") + '\0' + "1}", "a NUL byte inside the value"},
      {std::string("\0{}"), "a NUL byte before the value"},
      {std::string(R"({"x":"a)") + '\0' + "b\"}", "a NUL byte inside a string"},
      {"", "empty input"},
      {"   \n", "only white space"},
      {R"({"x":1,})", "trailing comma"},
      {R"({'x':1})", "single quotes"},
      {"NaN", "not a JSON literal"},
      {"1e400", "number too large for a double"},
      {"{\"x\":1", "unterminated object"},
      {"\"\xFF\"", "invalid UTF-8 byte"},
      {"\"\xC0\xAF\"", "overlong UTF-8"},
      {"\"\xE2\x82\"", "truncated UTF-8 sequence"},
      {"\"\xED\xA0\x80\"", "UTF-8 encoded surrogate"},
      {R"("\ud800")", "lone surrogate escape"},
      {"\"a\x01\"", "unescaped control character"},
      {"\"a\tb\"", "unescaped tab"},
      {std::string(k_bom) + k_bom + "{}", "two byte-order marks"},
      {"\xEF\xBB{}", "incomplete byte-order mark"},
      {k_bom, "byte-order mark alone"},
  };
  for (const auto& c : cases) {
    const std::string outcome = parse_outcome(c.input);
    EXPECT_TRUE(outcome.starts_with("VX-UPD-004: Manifest is not valid JSON (") && outcome.ends_with(")"))
        << c.comment << ": " << outcome;
  }
}

TEST(StrictJsonParse, SyntaxErrorCarriesTheLibraryDescriptionWithoutItsIdentifier) {
  EXPECT_EQ(parse_outcome(R"({"x":1} {})"),
            refused("Manifest is not valid JSON (parse error at line 1, column 9: syntax error while parsing value - "
                    "unexpected '{'; expected end of input)"));
}

TEST(StrictJsonParse, NulAfterTheValueIsNotTakenForTheEnd) {
  EXPECT_EQ(parse_outcome(std::string(R"({"x":1} )") + '\0' + "{}"),
            refused("Manifest is not valid JSON (NUL byte at offset 8; expected end of input)"));
}

TEST(StrictJsonParse, AcceptedDocumentsKeepTheirValues) {
  const struct {
    std::string input;
    json expected;
    const char* comment;
  } cases[] = {
      {"{\"x\":1}  \n\n\t \r\n", json{{"x", 1u}}, "white space after the value"},
      {std::string(k_bom) + R"({"x":1})", json{{"x", 1u}}, "leading byte-order mark"},
      {"\n  [true, false, null]", json{true, false, nullptr}, "white space before the value"},
      {R"({"b":[1,-2,2.5,"s\u00e9"],"a":{}})", json{{"a", json::object()}, {"b", {1u, -2, 2.5, "s\xC3\xA9"}}},
       "mixed values"},
      {"\"\xE2\x82\xAC\xF0\x9F\x8E\xAE\"", json("\xE2\x82\xAC\xF0\x9F\x8E\xAE"), "multi-byte UTF-8"},
      {R"("\ud83c\udfae")", json("\xF0\x9F\x8E\xAE"), "surrogate pair escape"},
      {"18446744073709551615", json(std::uint64_t{18446744073709551615u}), "largest unsigned"},
      {"-9223372036854775808", json(std::int64_t{-9223372036854775807 - 1}), "smallest signed"},
  };
  for (const auto& c : cases) {
    const Result<json> result = read_document([&] { return parse_strict_json(c.input, k_code, k_document, 16); });
    ASSERT_TRUE(result.ok()) << c.comment << ": " << result.failure().text();
    EXPECT_EQ(*result, c.expected) << c.comment;
  }
}

TEST(StrictJsonParse, NumberKindsFollowTheLiteral) {
  const struct {
    const char* input;
    json::value_t kind;
    const char* comment;
  } cases[] = {
      {"0", json::value_t::number_unsigned, "non-negative literal"},
      {"-0", json::value_t::number_integer, "a minus sign makes it signed, even for zero"},
      {"-1", json::value_t::number_integer, ""},
      {"1.0", json::value_t::number_float, "a fraction"},
      {"1e3", json::value_t::number_float, "an exponent"},
      {"18446744073709551616", json::value_t::number_float, "beyond 64 bits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict_json(std::string_view(c.input), k_code, k_document, 16).type(), c.kind) << c.comment;
  }
}

TEST(StrictJsonParse, ByteSpanInputMatchesText) {
  const std::vector<std::uint8_t> bytes = {'[', '1', ',', '2', ']'};
  EXPECT_EQ(parse_strict_json(std::span<const std::uint8_t>(bytes), k_code, k_document, 1), json({1u, 2u}));
}

TEST(StrictJsonParse, FailureCarriesTheDocumentsCode) {
  const Result<json> result = read_document([] { return parse_strict_json("[", "VX-UPD-001", "Pointer", 4); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().code, "VX-UPD-001");
  EXPECT_TRUE(result.failure().detail.starts_with("Pointer is not valid JSON (")) << result.failure().detail;
}

// Every accessor's outcome as one comparable text: its value, or the failure text.
using Accessor = std::function<std::string(const ReadContext&, const json&)>;

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += k_digits[b >> 4];
    text += k_digits[b & 15];
  }
  return text;
}

const Accessor k_u32 = [](const ReadContext& c, const json& v) { return std::to_string(get_u32(c, v, "n")); };
const Accessor k_u64 = [](const ReadContext& c, const json& v) { return std::to_string(get_u64(c, v, "n")); };
const Accessor k_i64 = [](const ReadContext& c, const json& v) { return std::to_string(get_i64(c, v, "n")); };
const Accessor k_bool = [](const ReadContext& c, const json& v) {
  return std::string(get_bool(c, v, "flag") ? "true" : "false");
};
const Accessor k_string = [](const ReadContext& c, const json& v) { return get_string(c, v, "name"); };
const Accessor k_object = [](const ReadContext& c, const json& v) { return get_object(c, v, "net").dump(); };
const Accessor k_array3 = [](const ReadContext& c, const json& v) {
  return std::to_string(get_array(c, v, "mirrors[]", 3).size()) + " items";
};
const Accessor k_range = [](const ReadContext& c, const json& v) {
  const U32Range range = get_range(c, v, "parts");
  return std::to_string(range.first) + ".." + std::to_string(range.end);
};
const Accessor k_hex32 = [](const ReadContext& c, const json& v) { return hex(get_hex32(c, v, "sig")); };
const Accessor k_b3 = [](const ReadContext& c, const json& v) { return hex(get_b3_key(c, v, "key").bytes); };

struct AccessCase {
  const Accessor* accessor;
  std::string input;  // JSON text
  std::string expected;
  const char* comment;
};

std::string access_outcome(const AccessCase& c) {
  const json value = parse_strict_json(c.input, k_code, k_document, 16);
  const ReadContext ctx{k_code, k_document};
  const Result<std::string> result = read_document([&] { return (*c.accessor)(ctx, value); });
  return result.ok() ? *result : result.failure().text();
}

const std::string k_hex_digits = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

TEST(StrictJsonAccess, NumbersAndBooleans) {
  const AccessCase cases[] = {
      {&k_u32, "0", "0", ""},
      {&k_u32, "4294967295", "4294967295", "largest u32"},
      {&k_u32, "4294967296", refused("Manifest: n is out of range."), "one above"},
      {&k_u32, "-0", refused("Manifest: n must be a non-negative integer."), "signed zero"},
      {&k_u32, "-1", refused("Manifest: n must be a non-negative integer."), ""},
      {&k_u32, "1.0", refused("Manifest: n must be a non-negative integer."), "a fraction is not an integer"},
      {&k_u32, "1e3", refused("Manifest: n must be a non-negative integer."), "an exponent is not an integer"},
      {&k_u32, R"("5")", refused("Manifest: n must be a non-negative integer."), "a string"},
      {&k_u32, "null", refused("Manifest: n must be a non-negative integer."), ""},
      {&k_u64, "4294967296", "4294967296", "fine for 64 bits"},
      {&k_u64, "18446744073709551615", "18446744073709551615", "largest u64"},
      {&k_u64, "18446744073709551616", refused("Manifest: n must be a non-negative integer."), "read as a double"},
      {&k_u64, "-0", refused("Manifest: n must be a non-negative integer."), "signed zero"},
      {&k_u64, "2.5", refused("Manifest: n must be a non-negative integer."), ""},
      {&k_i64, "-9223372036854775808", "-9223372036854775808", "smallest i64"},
      {&k_i64, "9223372036854775807", "9223372036854775807", "largest i64, read unsigned"},
      {&k_i64, "9223372036854775808", refused("Manifest: n is out of range."), "one above"},
      {&k_i64, "-0", "0", "signed zero is an integer"},
      {&k_i64, "1.0", refused("Manifest: n must be an integer."), ""},
      {&k_i64, "1e3", refused("Manifest: n must be an integer."), ""},
      {&k_i64, "true", refused("Manifest: n must be an integer."), ""},
      {&k_bool, "true", "true", ""},
      {&k_bool, "false", "false", ""},
      {&k_bool, "0", refused("Manifest: flag must be true or false."), ""},
      {&k_bool, R"("true")", refused("Manifest: flag must be true or false."), ""},
  };
  for (const AccessCase& c : cases) {
    EXPECT_EQ(access_outcome(c), c.expected) << c.input << " " << c.comment;
  }
}

TEST(StrictJsonAccess, StringsObjectsArraysAndRanges) {
  const AccessCase cases[] = {
      {&k_string, R"("h\u00e9llo")", "h\xC3\xA9llo", "returned as UTF-8"},
      {&k_string, R"("")", "", ""},
      {&k_string, "1", refused("Manifest: name must be a string."), ""},
      {&k_string, "null", refused("Manifest: name must be a string."), ""},
      {&k_object, R"({"conns":4})", R"({"conns":4})", ""},
      {&k_object, "[]", refused("Manifest: net must be an object."), ""},
      {&k_array3, "[]", "0 items", ""},
      {&k_array3, "[1,2,3]", "3 items", "at the limit"},
      {&k_array3, "[1,2,3,4]", refused("Manifest: mirrors[] has too many items (4)."), ""},
      {&k_array3, "{}", refused("Manifest: mirrors[] must be an array."), ""},
      {&k_range, "[5,5]", "5..5", "empty range accepted"},
      {&k_range, "[0,4294967295]", "0..4294967295", ""},
      {&k_range, "[6,5]", refused("Manifest: parts ends before it begins."), ""},
      {&k_range, "[1,2,3]", refused("Manifest: parts has too many items (3)."), ""},
      {&k_range, "[1]", refused("Manifest: parts must have 2 items."), ""},
      {&k_range, "[]", refused("Manifest: parts must have 2 items."), ""},
      {&k_range, R"({"0":1})", refused("Manifest: parts must be an array."), ""},
      {&k_range, "[-1,2]", refused("Manifest: parts[0] must be a non-negative integer."), "first item"},
      {&k_range, "[1,4294967296]", refused("Manifest: parts[1] is out of range."), "second item"},
  };
  for (const AccessCase& c : cases) {
    EXPECT_EQ(access_outcome(c), c.expected) << c.input << " " << c.comment;
  }
}

TEST(StrictJsonAccess, HexDigestsAndContentKeys) {
  std::string upper = k_hex_digits;
  upper[20] = 'A';
  const std::string hex_error = refused("Manifest: sig must be 64 lowercase hex digits.");
  const std::string key_error = refused("Manifest: key must be \"b3:\" followed by 64 lowercase hex digits.");
  const AccessCase cases[] = {
      {&k_hex32, '"' + k_hex_digits + '"', k_hex_digits, "decoded and encoded back"},
      {&k_hex32, '"' + upper + '"', hex_error, "upper case refused"},
      {&k_hex32, '"' + k_hex_digits.substr(1) + '"', hex_error, "63 digits"},
      {&k_hex32, '"' + k_hex_digits + "0\"", hex_error, "65 digits"},
      {&k_hex32, '"' + k_hex_digits.substr(0, 63) + "g\"", hex_error, "not a hex digit"},
      {&k_hex32, "\"b3:" + k_hex_digits + '"', hex_error, "prefix not expected"},
      {&k_hex32, "12", refused("Manifest: sig must be a string."), ""},
      {&k_b3, "\"b3:" + k_hex_digits + '"', k_hex_digits, "decoded"},
      {&k_b3, "\"B3:" + k_hex_digits + '"', key_error, "prefix is lower case"},
      {&k_b3, "\"b3:" + upper + '"', key_error, "upper case digits"},
      {&k_b3, "\"b3:" + k_hex_digits.substr(1) + '"', key_error, "63 digits"},
      {&k_b3, '"' + k_hex_digits + '"', key_error, "no prefix"},
      {&k_b3, R"("b3:")", key_error, "prefix only"},
      {&k_b3, "null", refused("Manifest: key must be a string."), ""},
  };
  for (const AccessCase& c : cases) {
    EXPECT_EQ(access_outcome(c), c.expected) << c.input << " " << c.comment;
  }
}

TEST(StrictJsonAccess, RequireMemberNamesTheMissingField) {
  const json root = parse_strict_json(R"({"kid":7,"manifest":{"id":1}})", k_code, k_document, 16);
  const ReadContext ctx{k_code, k_document};
  const struct {
    const json* object;
    const char* field;
    const char* prefix;
    std::string expected;
    const char* comment;
  } cases[] = {
      {&root, "kid", "", "7", "top-level member"},
      {&root["manifest"], "id", "manifest", "1", "nested member"},
      {&root, "sig", "", refused("Manifest: sig is missing."), "missing top-level member"},
      {&root["manifest"], "key", "manifest", refused("Manifest: manifest.key is missing."), "missing nested member"},
      {&root["kid"], "key", "kid", refused("Manifest: kid.key is missing."), "a number has no members"},
  };
  for (const auto& c : cases) {
    const Result<std::string> result =
        read_document([&] { return require_member(ctx, *c.object, c.field, c.prefix).dump(); });
    EXPECT_EQ(result.ok() ? *result : result.failure().text(), c.expected) << c.comment;
  }
}

TEST(StrictJsonRead, ReadContextFailWordsTheMessage) {
  const ReadContext ctx{"VX-UPD-001", "Pointer"};
  try {
    ctx.fail("sig is missing");
    FAIL() << "fail returned";
  } catch (const detail::ParseFailure& failure) {
    EXPECT_EQ(failure.code, "VX-UPD-001");
    EXPECT_EQ(failure.message, "Pointer: sig is missing.");
  }
}

TEST(StrictJsonRead, ReadDocumentConvertsWhatEscapes) {
  const struct {
    std::function<int()> body;
    Result<int> expected;
    const char* comment;
  } cases[] = {
      {[] { return 42; }, 42, "value"},
      {[]() -> int {
         throw detail::ParseFailure{"VX-UPD-001", "Pointer is nested too deeply"};
       },
       make_failure("VX-UPD-001", "Pointer is nested too deeply"), "ParseFailure unchanged"},
      {[]() -> int { throw std::bad_alloc(); }, make_failure("VX-APP-099", "Out of memory while reading data."),
       "memory exhausted"},
      {[]() -> int { throw std::runtime_error("disk on fire"); },
       make_failure("VX-APP-099", "Unexpected error while reading data: disk on fire"), "other exception"},
      {[]() -> int { throw 7; }, make_failure("VX-APP-099", "Unexpected error while reading data."), "no description"},
  };
  for (const auto& c : cases) {
    const Result<int> result = read_document(c.body);
    ASSERT_EQ(result.ok(), c.expected.ok()) << c.comment;
    if (result.ok()) {
      EXPECT_EQ(*result, *c.expected) << c.comment;
    } else {
      EXPECT_EQ(result.failure(), c.expected.failure()) << c.comment;
    }
  }
}

TEST(StrictJsonRead, ReadDocumentPassesResultsAndVoidThrough) {
  const Result<int> failed = read_document([]() -> Result<int> { return make_failure("VX-UPD-004", "bad"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure(), make_failure("VX-UPD-004", "bad"));

  const Result<void> done = read_document([] {});
  EXPECT_TRUE(done.ok());

  // A library error from a reader that skipped a type check still ends as a Failure.
  const Result<int> misuse = read_document([] { return json::array().at("x").get<int>(); });
  ASSERT_FALSE(misuse.ok());
  EXPECT_EQ(misuse.failure().code, "VX-APP-099");
  EXPECT_TRUE(misuse.failure().detail.starts_with("Unexpected error while reading data: ")) << misuse.failure().detail;
}

}  // namespace
}  // namespace vx::format
