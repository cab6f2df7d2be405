/*
 * Exercises pointer verification, payload reading, channel and path helpers, and the pointer-state
 * encoding through table-driven GoogleTest cases. Most tests build a payload from the fixture's
 * sample pointer and sign it with a fixture key. They wrap it in an envelope and pass it to
 * verify_pointer with a trusted-key list and a PointerFloor. outcome() flattens each Result to
 * "ok" or the failure text, so every table row compares a single string. Tables follow the
 * numbered verification steps, and many rows break two rules at once to pin which check runs
 * first, since only the first failure is reported. The last tests cover read_pointer_payload,
 * pointer_path, manifest_key and the strict-encode, lenient-decode PointerState round trip.
 */
#include "format/pointer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/pointer_fixture.h"

namespace vx::format {
namespace {

using nlohmann::json;
using testing::base64;
using testing::make_envelope;
using testing::make_pointer_payload;
using testing::sample_pointer;
using testing::sign_envelope;
using testing::sign_payload;
using testing::signed_pointer;
using testing::SigningKey;

// Default clock for every floor_at() floor. FloorChannelSeqAndExpiry shows the sample's expires_at
// is 1700086400, so default-floor tests only pass while this stays below it; at or above it they
// would fail with VX-UPD-002.
constexpr std::int64_t k_now = 1700000100;  // between the sample's published_at and expires_at

// Built once on first use and shared by every test, so each signature and trusted() use the same
// key material.
const SigningKey& signer() {
  static const SigningKey key = testing::make_signing_key(1, 11);
  return key;
}

// Made with the same first argument as signer() but a different second one. The tests expect it to
// carry kid 1 as well, so trusting it in place of signer() reaches the signature check rather than
// the unknown-kid check.
const SigningKey& other_signer() {
  static const SigningKey key = testing::make_signing_key(1, 22);
  return key;
}

// Default trust list holding only signer()'s key; tests that need no keys or two keys build their
// own vector.
std::vector<TrustedKey> trusted() { return {signer().trusted()}; }

// Defaults give a floor that accepts any seq (0), expects channel "live" and uses k_now. The
// braced initialiser fills min_seq, clock and channel in that order.
PointerFloor floor_at(std::uint64_t min_seq = 0, std::string channel = "live", std::int64_t now = k_now) {
  return PointerFloor{min_seq, now, std::move(channel)};
}

// "ok" or the failure's text form, so that a table compares one value.
std::string outcome(const Result<Pointer>& result) { return result.ok() ? "ok" : result.failure().text(); }

// Always verifies against trusted(), so a failure here comes from the envelope, the payload or the
// floor, not from key selection.
std::string verify_outcome(std::string_view envelope, const PointerFloor& floor = floor_at()) {
  return outcome(verify_pointer(envelope, trusted(), floor));
}

// Dot-terminated VX-UPD-001 text for size, kid, base64, signature, channel and seq failures.
// Syntax, depth and duplicate-key failures lack the "Pointer: " prefix and are spelled out in full
// where used.
std::string envelope_failure(std::string_view detail) { return "VX-UPD-001: Pointer: " + std::string(detail) + "."; }
// Same pattern with code VX-UPD-004, used for failures found while reading the decoded payload's
// members or applying its rules.
std::string payload_failure(std::string_view detail) {
  return "VX-UPD-004: Pointer payload: " + std::string(detail) + ".";
}

// Compact text from dump(), with no whitespace between tokens. The byte-level edits below rely on
// this, for example searching for "\"version\":42" or "\"seq\":1".
std::string payload_text() { return make_pointer_payload(sample_pointer()).dump(); }

// The sample payload with trailing blanks so that its length modulo 3 is `remainder`: 1 ends its base64 text in
// "==", 2 in "=".
std::string payload_with_remainder(std::size_t remainder) {
  std::string text = payload_text();
  // Each added blank is JSON whitespace after the closing brace, so the text still parses to the
  // same payload. Example: a 301-byte text (301 % 3 == 1) with remainder 0 gains two blanks to
  // reach 303.
  while (text.size() % 3 != remainder) {
    text += ' ';
  }
  return text;
}

// First checks that every field comes back unchanged. Then it checks a pointer at the edges: no
// mirrors, all-zero net settings, negative times and an empty floor channel.
TEST(PointerVerify, ValidPointerYieldsItsFields) {
  Pointer expected = sample_pointer(5);
  const Result<Pointer> result = verify_pointer(signed_pointer(signer(), expected), trusted(), floor_at());
  // ASSERT stops the test before value() is read from a failed result, and the streamed text names
  // the failure.
  ASSERT_TRUE(result.ok()) << result.failure().text();
  EXPECT_EQ(result.value(), expected);

  expected.mirrors = {};
  // All-zero net settings pass, so the step-12 net range check accepts zero for each of these
  // fields.
  expected.net = NetConfig{0, 0, 0, false};
  expected.published_at = -100;  // before 1970 is allowed
  expected.expires_at = -99;
  // The clock equals published_at and sits one second before expires_at. The empty floor channel
  // accepts the sample's "live".
  const Result<Pointer> edge = verify_pointer(signed_pointer(signer(), expected), trusted(), floor_at(0, "", -100));
  ASSERT_TRUE(edge.ok()) << edge.failure().text();
  EXPECT_EQ(edge.value(), expected);
}

// Extra members at the top level, inside manifest and net, and on the envelope itself must not
// cause a failure. Re-dumping the envelope leaves the payload string unchanged, so the signature
// still matches.
TEST(PointerVerify, UnknownMembersAreIgnored) {
  json payload = make_pointer_payload(sample_pointer());
  payload["extra"] = {{"deep", {1, 2, 3}}};
  payload["manifest"]["extra"] = true;
  payload["net"]["extra"] = "x";
  json envelope = json::parse(sign_envelope(signer(), payload.dump()));
  envelope["comment"] = "signed by the test";
  EXPECT_EQ(verify_outcome(envelope.dump()), "ok");
}

// Steps 1 to 4: the envelope itself.
TEST(PointerVerify, EnvelopeFailures) {
  // Shared encoded payload and signature for rows that vary only the kid. with() splices them
  // after the given members to make a complete envelope.
  const std::string good_payload = base64(payload_text());
  const std::string good_sig = sign_payload(signer(), payload_text());
  const auto with = [&](std::string_view members) {
    return "{" + std::string(members) + R"(,"payload":")" + good_payload + R"(","sig":")" + good_sig + "\"}";
  };
  // A valid envelope padded with trailing blanks to exactly k_max_pointer_bytes must pass, while
  // one more blank fails. This shows the limit counts raw input bytes, whitespace included.
  const std::string valid = signed_pointer(signer(), sample_pointer());
  const struct {
    std::string envelope;
    std::string expected;
    const char* comment;
  } cases[] = {
      {valid + std::string(k_max_pointer_bytes - valid.size(), ' '), "ok", "exactly 65536 bytes"},
      {valid + std::string(k_max_pointer_bytes + 1 - valid.size(), ' '), envelope_failure("it is too large"),
       "one byte over, though valid"},
      {std::string(k_max_pointer_bytes + 1, '['), envelope_failure("it is too large"), "size checked before parsing"},
      {"[]", envelope_failure("the pointer must be an object"), "an array"},
      {R"("text")", envelope_failure("the pointer must be an object"), "a string"},
      {R"({"a":{"b":{"c":{"d":1}}},"kid":1})", envelope_failure("payload is missing"), "four levels are allowed"},
      {R"({"a":{"b":{"c":{"d":{}}}}})", "VX-UPD-001: Pointer is nested too deeply", "five levels are not"},
      {R"({"kid":1,"kid":1})", "VX-UPD-001: Pointer has a duplicate key \"kid\"", "duplicate key"},
      {R"({"payload":"","sig":""})", envelope_failure("kid is missing"), "no kid"},
      {with(R"("kid":-1)"), envelope_failure("kid must be a non-negative integer"), "negative kid"},
      {with(R"("kid":"1")"), envelope_failure("kid must be a non-negative integer"), "kid as text"},
      {with(R"("kid":1.0)"), envelope_failure("kid must be a non-negative integer"), "fractional kid"},
      {with(R"("kid":4294967296)"), envelope_failure("kid is out of range"), "kid above 32 bits"},
      {R"({"kid":1,"sig":""})", envelope_failure("payload is missing"), "no payload"},
      {R"({"kid":1,"payload":5,"sig":""})", envelope_failure("payload must be a string"), "payload a number"},
      {R"({"kid":1,"payload":""})", envelope_failure("sig is missing"), "no sig"},
      {R"({"kid":1,"payload":"","sig":null})", envelope_failure("sig must be a string"), "sig null"},
      {R"({"kid":1,"payload":null,"sig":null})", envelope_failure("payload must be a string"), "payload before sig"},
      {R"({"kid":7,"payload":"!!!","sig":"?"})", envelope_failure("it is signed with an unknown key (kid 7)"),
       "the kid is checked before any base64"},
      {R"({"kid":7,"payload":"","sig":""})", envelope_failure("it is signed with an unknown key (kid 7)"),
       "unknown kid"},
  };
  // Rows pin the order of checks: size, then JSON syntax and depth, then object type, kid,
  // payload, sig and finally the trusted-kid lookup. For example, a null payload with a null sig
  // names the payload, and an unknown kid wins over unreadable base64.
  for (const auto& c : cases) {
    EXPECT_EQ(verify_outcome(c.envelope), c.expected) << c.comment;
  }
}

TEST(PointerVerify, TooLargeIsOneFailureForEveryReader) {
  // pointer_too_large() exposes the same failure so that other readers of pointer bytes can report
  // identical text.
  EXPECT_EQ(pointer_too_large().text(), envelope_failure("it is too large"));
  // An all-blank oversized input is refused by size, not by JSON syntax, which shows the size
  // check runs before parsing.
  EXPECT_EQ(verify_outcome(std::string(k_max_pointer_bytes + 1, ' ')), pointer_too_large().text());
}

TEST(PointerVerify, SyntaxErrorsNameTheEnvelope) {
  // Empty input, an unclosed object, a second value after a complete object and a trailing comment
  // are all refused. Only the prefix is compared because the parser's own detail follows it.
  for (const std::string_view envelope : {"", "{", R"({"kid":1} {})", "{\"kid\":1}\n// c"}) {
    const std::string text = verify_outcome(envelope);
    EXPECT_TRUE(text.starts_with("VX-UPD-001: Pointer is not valid JSON")) << envelope << " -> " << text;
  }
}

TEST(PointerVerify, NoTrustedKeysMeansEveryKidIsUnknown) {
  // With an empty trust list the kid lookup fails before any decoding or signature work, naming
  // kid 1.
  EXPECT_EQ(outcome(verify_pointer(signed_pointer(signer(), sample_pointer()), {}, floor_at())),
            envelope_failure("it is signed with an unknown key (kid 1)"));
}

TEST(PointerVerify, LastTrustedKeyWithTheKidWins) {
  const std::string envelope = signed_pointer(signer(), sample_pointer());
  // Both keys carry kid 1. The lookup keeps the last entry with that kid, so with signer() first,
  // other_signer() is used and the failure is a bad signature, not an unknown key.
  const std::vector<TrustedKey> right_last = {other_signer().trusted(), signer().trusted()};
  const std::vector<TrustedKey> right_first = {signer().trusted(), other_signer().trusted()};
  EXPECT_EQ(outcome(verify_pointer(envelope, right_last, floor_at())), "ok");
  EXPECT_EQ(outcome(verify_pointer(envelope, right_first, floor_at())), envelope_failure("the signature is not valid"));
}

// Step 6: only the canonical encoding of the payload is accepted. Every text here is a correctly signed payload
// in a non-canonical form, so nothing but the encoding can be refused.
TEST(PointerVerify, PayloadMustBeCanonicalBase64) {
  const std::string two_pad = base64(payload_with_remainder(1));
  const std::string one_pad = base64(payload_with_remainder(2));
  const std::string no_pad = base64(payload_with_remainder(0));
  // Guards the fixture's base64, so each row below really exercises the padding case it names.
  ASSERT_TRUE(two_pad.ends_with("==") && one_pad.ends_with("=") && !one_pad.ends_with("==") && !no_pad.ends_with("="));

  // The last data character with one of its unused (low) bits set.
  const auto dirty_bits = [](std::string text, std::size_t padding) {
    // In canonical text, the last character before padding has its unused bits clear, so its value
    // is a multiple of 4. Adding one to the character stays inside the alphabet and sets the
    // lowest unused bit; for example 'Q' (16) becomes 'R' (17).
    char& last = text[text.size() - padding - 1];
    last = last == 'A' ? 'B' : static_cast<char>(last + 1);
    return text;
  };
  const auto url_safe = [](std::string text) {
    for (char& c : text) {
      // Swaps only '+' and '/' for '-' and '_', so the row tests that the URL-safe alphabet is
      // refused.
      c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
  };
  std::string plus_slash = base64(std::string("\xfb\xff\xbf", 3));  // "+/+/"
  // These three bytes encode to text made only of '+' and '/', which gives url_safe() characters
  // to swap and gives the final check a standard-alphabet payload.
  ASSERT_EQ(plus_slash, "+/+/");

  const struct {
    std::string text;
    // The bytes a lenient decoder would produce from text. The signature is made over them, so a
    // decoder that tolerated the form would go on to verify successfully.
    std::string signed_bytes;
    const char* comment;
  } cases[] = {
      {two_pad.substr(0, two_pad.size() - 2), payload_with_remainder(1), "both '=' missing"},
      {two_pad.substr(0, two_pad.size() - 1), payload_with_remainder(1), "one of two '=' missing"},
      {one_pad.substr(0, one_pad.size() - 1), payload_with_remainder(2), "the '=' missing"},
      {no_pad + "=", payload_with_remainder(0), "padding where none is due (length 4n+1)"},
      {no_pad + "====", payload_with_remainder(0), "a whole group of padding"},
      {one_pad.substr(0, one_pad.size() - 1) + "==", payload_with_remainder(2), "two '=' where one is due"},
      {dirty_bits(two_pad, 2), payload_with_remainder(1), "unused bits set before '=='"},
      {dirty_bits(one_pad, 1), payload_with_remainder(2), "unused bits set before '='"},
      {no_pad.substr(0, 4) + "\n" + no_pad.substr(4), payload_with_remainder(0), "a line break"},
      {no_pad + "\n", payload_with_remainder(0), "a trailing line break"},
      {" " + no_pad, payload_with_remainder(0), "a leading blank"},
      {no_pad.substr(0, 8) + " " + no_pad.substr(8, no_pad.size() - 9), payload_with_remainder(0),
       "a blank in place of a character"},
      {one_pad + "QUJD", payload_with_remainder(2), "data after the padding"},
      {one_pad.substr(0, 4) + "=" + one_pad.substr(5), payload_with_remainder(2), "'=' inside the text"},
      {no_pad.substr(0, 5), payload_with_remainder(0), "length 5"},
      {url_safe(no_pad + plus_slash), payload_with_remainder(0) + "\xfb\xff\xbf", "URL-safe '-' and '_'"},
      {"====", "", "padding only"},
      {std::string("QUJD") + '\0' + "QUJ", "ABC", "a NUL byte"},
  };
  for (const auto& c : cases) {
    // make_envelope uses kid 1, so the trusted-kid lookup passes and the base64 check is the first
    // that can fail.
    const std::string envelope = make_envelope(1, c.text, sign_payload(signer(), c.signed_bytes));
    // Every row, whatever its non-canonical form, must produce this one failure text.
    EXPECT_EQ(verify_outcome(envelope), envelope_failure("payload is not valid base64")) << c.comment;
  }
  // The same payloads in their canonical form pass, with every padding length.
  for (const std::size_t remainder : {0, 1, 2}) {
    // Padded sample payloads for remainders 0, 1 and 2 give no, two and one '=' respectively, and
    // all three must verify.
    EXPECT_EQ(verify_outcome(sign_envelope(signer(), payload_with_remainder(remainder))), "ok") << remainder;
  }
  // The standard '+' and '/' decode; what follows is the payload's JSON, which these bytes are not.
  EXPECT_TRUE(verify_outcome(make_envelope(1, plus_slash, sign_payload(signer(), "\xfb\xff\xbf")))
                  .starts_with("VX-UPD-004: Pointer payload is not valid JSON"));
}

// The VX-UPD-004 code shows the failure comes from the payload reader, reached only after decoding
// and the signature both succeeded.
TEST(PointerVerify, EmptyPayloadDecodesToNoBytes) {
  // Canonical and correctly signed: only the payload's JSON can fail.
  EXPECT_TRUE(verify_outcome(make_envelope(1, "", sign_payload(signer(), "")))
                  .starts_with("VX-UPD-004: Pointer payload is not valid JSON"));
}

// Steps 7 to 9.
TEST(PointerVerify, PayloadSizeAndSignature) {
  std::string at_limit = payload_text();
  // Trailing blanks bring the compact payload to exactly k_max_pointer_payload_bytes. The blanks
  // are JSON whitespace, so the at-limit payload still verifies.
  at_limit.resize(k_max_pointer_payload_bytes, ' ');
  const std::string over_limit = at_limit + " ";
  const std::string payload = payload_text();
  const std::string sig = sign_payload(signer(), payload);

  std::string changed = payload;
  // Changing one digit in place keeps the payload parseable and the same length, so only the
  // signature can reject it. The replaced span of 12 is the length of "\"version\":42".
  const std::size_t version_at = changed.find("\"version\":42");
  // The ASSERT stops the test if the sample stops containing this text, since replace with npos as
  // the position would throw.
  ASSERT_NE(version_at, std::string::npos);
  changed.replace(version_at, 12, "\"version\":43");

  // The right length for an Ed25519 signature, so it passes the encoding check and fails only at
  // verification.
  std::vector<std::uint8_t> sig_bytes(64, 0);
  const struct {
    std::string envelope;
    std::string expected;
    const char* comment;
  } cases[] = {
      {sign_envelope(signer(), at_limit), "ok", "a payload of exactly 16384 bytes"},
      {sign_envelope(signer(), over_limit), envelope_failure("payload is too large"), "16385 bytes"},
      {make_envelope(1, base64(over_limit), "??"), envelope_failure("payload is too large"),
       "the size comes before the signature's encoding"},
      {make_envelope(1, "!", sig), envelope_failure("payload is not valid base64"),
       "the payload's encoding comes before the signature's"},
      {make_envelope(1, base64(payload), base64(std::vector<std::uint8_t>(63, 1))),
       envelope_failure("sig is not a base64 Ed25519 signature"), "63 bytes"},
      {make_envelope(1, base64(payload), base64(std::vector<std::uint8_t>(65, 1))),
       envelope_failure("sig is not a base64 Ed25519 signature"), "65 bytes"},
      {make_envelope(1, base64(payload), ""), envelope_failure("sig is not a base64 Ed25519 signature"), "empty"},
      {make_envelope(1, base64(payload), sig.substr(0, sig.size() - 2)),
       envelope_failure("sig is not a base64 Ed25519 signature"), "padding missing"},
      {make_envelope(1, base64(payload), sig + "\n"), envelope_failure("sig is not a base64 Ed25519 signature"),
       "a line break"},
      {make_envelope(1, base64(payload), base64(sig_bytes)), envelope_failure("the signature is not valid"),
       "64 zero bytes"},
      {make_envelope(1, base64(changed), sig), envelope_failure("the signature is not valid"),
       "one byte of the payload changed"},
      {make_envelope(1, base64(payload + " "), sig), envelope_failure("the signature is not valid"),
       "a byte appended to the payload"},
      {sign_envelope(other_signer(), payload), envelope_failure("the signature is not valid"),
       "signed by another key with the same kid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_outcome(c.envelope), c.expected) << c.comment;
  }
}

// Steps 10 to 12: each case changes one member of a correctly signed sample payload (a JSON pointer into the
// payload; no value removes the member).
TEST(PointerVerify, PayloadFailures) {
  const Pointer sample = sample_pointer();
  // The sample's manifest hash in lowercase hex. Rows derive an upper-case copy, a "b3:"-prefixed
  // form, a 63-digit form and keys built from its first 16 digits.
  const std::string b3 = to_hex(sample.manifest_b3);
  const std::string key = "\"" + sample.manifest_key + "\"";
  std::string upper_b3 = b3;
  for (char& c : upper_b3) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // JSON-quotes and escapes text so generated strings can serve as row values.
  const auto quoted = [](std::string_view text) { return json(text).dump(); };
  // Nine entries, which the reader refuses as too many.
  const std::string nine_mirrors = R"(["https://a.example/","https://b.example/","https://c.example/",
      "https://d.example/","https://e.example/","https://f.example/","https://g.example/","https://h.example/",
      "https://i.example/"])";

  const struct {
    std::string path;
    std::optional<std::string> value;  // JSON text; nothing removes the member
    std::string expected;
    const char* comment;
  } cases[] = {
      {"", "[]", payload_failure("the payload must be an object"), "an array"},
      {"", "7", payload_failure("the payload must be an object"), "a number"},
      {"/format", std::nullopt, payload_failure("format is missing"), ""},
      {"/format", "2", payload_failure("format 2 is not supported (expected 1)"), ""},
      {"/format", "0", payload_failure("format 0 is not supported (expected 1)"), ""},
      {"/format", "\"1\"", payload_failure("format must be a non-negative integer"), ""},
      {"/format", "4294967297", payload_failure("format is out of range"), ""},
      {"/channel", std::nullopt, payload_failure("channel is missing"), ""},
      {"/channel", "5", payload_failure("channel must be a string"), ""},
      {"/seq", std::nullopt, payload_failure("seq is missing"), ""},
      {"/seq", "-1", payload_failure("seq must be a non-negative integer"), ""},
      {"/seq", "1.0", payload_failure("seq must be a non-negative integer"), ""},
      {"/version", "4294967296", payload_failure("version is out of range"), ""},
      {"/version", "true", payload_failure("version must be a non-negative integer"), ""},
      {"/manifest", std::nullopt, payload_failure("manifest is missing"), ""},
      {"/manifest", "[]", payload_failure("manifest must be an object"), ""},
      {"/manifest/key", std::nullopt, payload_failure("manifest.key is missing"), ""},
      {"/manifest/key", "1", payload_failure("manifest.key must be a string"), ""},
      {"/manifest/size", std::nullopt, payload_failure("manifest.size is missing"), ""},
      {"/manifest/size", "\"1\"", payload_failure("manifest.size must be a non-negative integer"), ""},
      {"/manifest/b3", std::nullopt, payload_failure("manifest.b3 is missing"), ""},
      {"/manifest/b3", "null", payload_failure("manifest.b3 must be a string"), ""},
      {"/manifest/b3", quoted(upper_b3), payload_failure("manifest.b3 must be 64 lowercase hex digits"),
       "upper-case digits"},
      {"/manifest/b3", quoted("b3:" + b3), payload_failure("manifest.b3 must be 64 lowercase hex digits"),
       "the b3: form is not used here"},
      {"/manifest/b3", quoted(b3.substr(1)), payload_failure("manifest.b3 must be 64 lowercase hex digits"), "63"},
      {"/published_at", std::nullopt, payload_failure("published_at is missing"), ""},
      {"/published_at", "9223372036854775808", payload_failure("published_at is out of range"), ""},
      {"/published_at", "1.5", payload_failure("published_at must be an integer"), ""},
      {"/expires_at", std::nullopt, payload_failure("expires_at is missing"), ""},
      {"/expires_at", "\"soon\"", payload_failure("expires_at must be an integer"), ""},
      {"/net", std::nullopt, payload_failure("net is missing"), ""},
      {"/net", "1", payload_failure("net must be an object"), ""},
      {"/net/conns", std::nullopt, payload_failure("net.conns is missing"), ""},
      {"/net/streams", "-1", payload_failure("net.streams must be a non-negative integer"), ""},
      {"/net/max_inflight", "4294967296", payload_failure("net.max_inflight is out of range"), ""},
      {"/net/mirror_enabled", std::nullopt, payload_failure("net.mirror_enabled is missing"), ""},
      {"/net/mirror_enabled", "1", payload_failure("net.mirror_enabled must be true or false"), ""},
      {"/mirrors", std::nullopt, payload_failure("mirrors is missing"), ""},
      {"/mirrors", "{}", payload_failure("mirrors must be an array"), ""},
      {"/mirrors", nine_mirrors, payload_failure("mirrors has too many items (9)"), ""},
      {"/mirrors", "[\"https://a.example/\", 5]", payload_failure("mirrors[] must be a string"), ""},
      // The rules of step 12.
      {"/channel", "\"-live\"", payload_failure("channel is not a valid channel name"), "leading '-'"},
      {"/channel", "\"Live\"", payload_failure("channel is not a valid channel name"), "upper case"},
      {"/channel", "\"\"", payload_failure("channel is not a valid channel name"), "empty"},
      {"/channel", quoted(std::string(33, 'a')), payload_failure("channel is not a valid channel name"), "33"},
      {"/channel", "\"li ve\"", payload_failure("channel is not a valid channel name"), "a blank"},
      {"/channel", "\"../x\"", payload_failure("channel is not a valid channel name"), "a path"},
      {"/manifest/size", "0", payload_failure("manifest.size is out of range"), "empty manifest"},
      {"/manifest/size", "33685505", payload_failure("manifest.size is out of range"), "one above the limit"},
      {"/manifest/size", "33685504", "ok", "the limit"},
      {"/manifest/key", quoted("m/43-" + b3.substr(0, 16) + ".json.zst"),
       payload_failure("manifest.key does not match version and manifest.b3"), "another version"},
      {"/manifest/key", quoted("m/42-" + b3.substr(0, 15) + ".json.zst"),
       payload_failure("manifest.key does not match version and manifest.b3"), "15 digits"},
      {"/manifest/key", quoted("m/42-" + upper_b3.substr(0, 16) + ".json.zst"),
       payload_failure("manifest.key does not match version and manifest.b3"), "upper-case digits"},
      {"/version", "43", payload_failure("manifest.key does not match version and manifest.b3"), "version changed"},
      {"/expires_at", "1700000000", payload_failure("expires_at must be later than published_at"), "equal"},
      {"/expires_at", "-1", payload_failure("expires_at must be later than published_at"), "signed comparison"},
      {"/net/conns", "17", payload_failure("net settings are out of range"), ""},
      {"/net/streams", "17", payload_failure("net settings are out of range"), ""},
      {"/net/max_inflight", "1025", payload_failure("net settings are out of range"), ""},
      {"/net", R"({"conns":16,"streams":16,"max_inflight":1024,"mirror_enabled":false})", "ok", "the limits"},
      {"/mirrors", "[]", "ok", "no mirrors"},
      {"/mirrors", R"(["https://a"])", "ok", "9 bytes"},
      {"/mirrors", R"(["https://"])", payload_failure("mirror URLs must be printable https:// URLs"), "8 bytes"},
      {"/mirrors", "[" + quoted("https://" + std::string(504, 'a')) + "]", "ok", "512 bytes"},
      {"/mirrors", "[" + quoted("https://" + std::string(505, 'a')) + "]",
       payload_failure("mirror URLs must be printable https:// URLs"), "513 bytes"},
      {"/mirrors", R"(["https://a.example/", "http://b.example/"])",
       payload_failure("mirror URLs must be printable https:// URLs"), "plain http"},
      {"/mirrors", R"(["HTTPS://a.example/"])", payload_failure("mirror URLs must be printable https:// URLs"),
       "the scheme is compared byte for byte"},
      {"/mirrors", R"(["https://a.example/a b"])", payload_failure("mirror URLs must be printable https:// URLs"),
       "a blank"},
      {"/mirrors", R"(["https://a.example/\t"])", payload_failure("mirror URLs must be printable https:// URLs"),
       "a control character"},
      {"/mirrors", R"(["https://a.example/\u007f"])", payload_failure("mirror URLs must be printable https:// URLs"),
       "DEL"},
      {"/mirrors", R"(["https://a.example/\u00e9"])", payload_failure("mirror URLs must be printable https:// URLs"),
       "a byte above 126"},
  };
  // Each row starts from a fresh sample payload, so edits never accumulate. Re-signing after the
  // edit leaves payload reading and the step-12 rules as the only possible sources of failure.
  for (const auto& c : cases) {
    json payload = make_pointer_payload(sample);
    // The "" path addresses the whole payload, so those rows replace it. A removal row must name a
    // member, because the parent of "" does not exist; every removal row here does.
    const json::json_pointer at(c.path);
    if (!c.value) {
      // Erases the last path token from its parent object, for example "size" from "/manifest".
      payload[at.parent_pointer()].erase(at.back());
    } else {
      payload[at] = json::parse(*c.value);
    }
    EXPECT_EQ(verify_outcome(sign_envelope(signer(), payload.dump())), c.expected) << c.path << " " << c.comment;
  }
}

// When a payload breaks several rules, the first in the documented order is named.
TEST(PointerVerify, PayloadChecksRunInOrder) {
  // Signs whatever text it is given, so each failure below comes from payload reading or rules,
  // and only the first is reported.
  const auto first_failure = [](std::string_view text) { return verify_outcome(sign_envelope(signer(), text)); };
  json payload = make_pointer_payload(sample_pointer());
  payload["format"] = 2;
  payload.erase("channel");
  // Format is read before channel: with format wrong and channel missing, format is named.
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("format 2 is not supported (expected 1)"));

  payload = make_pointer_payload(sample_pointer());
  payload["channel"] = "-";
  payload["manifest"]["size"] = 0;
  payload["version"] = 43;
  payload["expires_at"] = 0;
  payload["net"]["conns"] = 17;
  payload["mirrors"] = {"x"};
  // Every step-12 rule is broken at once, then repaired one at a time. Each repair reveals the
  // next rule: channel name, manifest size, manifest key, expiry after publication, net limits,
  // mirror URLs.
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("channel is not a valid channel name"));
  payload["channel"] = "live";
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("manifest.size is out of range"));
  payload["manifest"]["size"] = 1;
  // A size of 1 is in range, so the next rule is the key check, failing because version 43 does
  // not match the key.
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("manifest.key does not match version and manifest.b3"));
  payload["version"] = 42;
  // With version back to 42, expires_at 0 lies before the sample's published_at of 1700000000.
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("expires_at must be later than published_at"));
  payload["expires_at"] = 1700000001;
  // expires_at is now one second after published_at, so the net limit check is reached.
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("net settings are out of range"));
  payload["net"]["conns"] = 16;
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("mirror URLs must be printable https:// URLs"));

  // Member reading comes before every rule.
  payload["channel"] = "-";
  // Channel is broken again, but the wrongly typed mirrors member is named instead, so member
  // types are checked before the channel rule.
  payload["mirrors"] = 5;
  EXPECT_EQ(first_failure(payload.dump()), payload_failure("mirrors must be an array"));
}

TEST(PointerVerify, PayloadJsonIsStrict) {
  const std::string text = payload_text();
  // Inserting a second "seq" ahead of the sample's own creates a duplicate key, which the payload
  // reader refuses instead of keeping one of the two values.
  EXPECT_EQ(verify_outcome(sign_envelope(signer(), "{\"seq\":1," + text.substr(1))),
            "VX-UPD-004: Pointer payload has a duplicate key \"seq\"");
  // The top object plus eight nested arrays makes nine levels, which is refused.
  EXPECT_EQ(verify_outcome(sign_envelope(signer(), R"({"a":[[[[[[[[]]]]]]]]})")),
            "VX-UPD-004: Pointer payload is nested too deeply");
  // One array fewer gives eight levels. That passes the depth check and fails only on the missing
  // format, a deeper limit than the envelope's four.
  EXPECT_EQ(verify_outcome(sign_envelope(signer(), R"({"a":[[[[[[[]]]]]]]})")), payload_failure("format is missing"))
      << "eight levels are allowed";
  // "-0" has to be written into the text: the JSON library would write the number back as "0".
  std::string minus_zero = text;
  // The span of 7 is the length of "\"seq\":1". Negative zero is refused like any other negative
  // seq.
  minus_zero.replace(minus_zero.find("\"seq\":1"), 7, "\"seq\":-0");
  EXPECT_EQ(verify_outcome(sign_envelope(signer(), minus_zero)), payload_failure("seq must be a non-negative integer"));
  // A stray character after the object is a syntax error; the parser's detail follows in
  // parentheses.
  EXPECT_TRUE(verify_outcome(sign_envelope(signer(), text + "x"))
                  .starts_with("VX-UPD-004: Pointer payload is not "
                               "valid JSON ("));
}

// Steps 13 to 16.
TEST(PointerVerify, FloorChannelSeqAndExpiry) {
  // The sample with seq 7 on channel "beta", signed once and checked against every floor below.
  const std::string beta_7 = signed_pointer(signer(), sample_pointer(7, "beta"));
  const std::int64_t expires = sample_pointer().expires_at;
  const struct {
    PointerFloor floor;
    std::string expected;
    const char* comment;
  } cases[] = {
      {floor_at(0, "beta"), "ok", "same channel"},
      {floor_at(0, "live"), envelope_failure(R"(it is for channel "beta", expected "live")"), "other channel"},
      {floor_at(0, "beta-"), envelope_failure(R"(it is for channel "beta", expected "beta-")"), "exact comparison"},
      {floor_at(0, ""), "ok", "an empty floor channel accepts any"},
      {floor_at(7, "beta"), "ok", "seq equal to the floor"},
      {floor_at(8, "beta"), envelope_failure("seq 7 is older than the last accepted seq 8"), "one below"},
      {floor_at(UINT64_MAX, "beta"), envelope_failure("seq 7 is older than the last accepted seq 18446744073709551615"),
       "unsigned comparison"},
      {floor_at(8, "live"), envelope_failure(R"(it is for channel "beta", expected "live")"), "channel before seq"},
      {floor_at(0, "beta", expires - 1), "ok", "one second before expiry"},
      {floor_at(0, "beta", expires), "VX-UPD-002: Pointer: it expired at 1700086400 (now 1700086400).",
       "now equal to expires_at"},
      {floor_at(0, "beta", INT64_MAX), "VX-UPD-002: Pointer: it expired at 1700086400 (now 9223372036854775807).",
       "far future"},
      {floor_at(8, "beta", expires), envelope_failure("seq 7 is older than the last accepted seq 8"),
       "seq before expiry"},
      {floor_at(0, "beta", INT64_MIN), "ok", "published_at is not compared with the clock"},
  };
  // Rows pin the order channel, seq, expiry. For example, floor 8 on "live" names the channel, and
  // floor 8 with the clock at expires_at names the seq. Expiry alone uses code VX-UPD-002, failing
  // once now reaches expires_at.
  for (const auto& c : cases) {
    EXPECT_EQ(verify_outcome(beta_7, c.floor), c.expected) << c.comment;
  }
}

// Whatever damage an envelope takes, the check ends in a value or one of its own failures.
TEST(PointerVerify, TruncatedOrFlippedEnvelopesNeverCrash) {
  const std::string envelope = signed_pointer(signer(), sample_pointer());
  // Success is allowed. A failure passes only if its code is one of the two verification codes,
  // not an exception or some other code.
  const auto expect_known = [](const Result<Pointer>& result, const std::string& comment) {
    if (!result.ok()) {
      const std::string& code = result.failure().code;
      EXPECT_TRUE(code == "VX-UPD-001" || code == "VX-UPD-004") << comment << ": " << result.failure().text();
    }
  };
  // Every strict prefix, including the empty string, must fail; the full envelope is not tried.
  for (std::size_t size = 0; size < envelope.size(); ++size) {
    const Result<Pointer> result = verify_pointer(envelope.substr(0, size), trusted(), floor_at());
    EXPECT_FALSE(result.ok()) << size;
    expect_known(result, "cut at " + std::to_string(size));
  }
  for (std::size_t at = 0; at < envelope.size(); ++at) {
    std::string flipped = envelope;
    // XOR 0x01 toggles the lowest bit of one byte at a time. The result is not required to fail,
    // only to end in a known code.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    expect_known(verify_pointer(flipped, trusted(), floor_at()), "flipped at " + std::to_string(at));
  }
}

TEST(PointerPayload, ReadsWithoutSignatureOrFloor) {
  const std::string text = payload_text();
  // Takes raw payload bytes with no envelope, signature or floor, and yields the same Pointer the
  // sample was built from.
  const Result<Pointer> result =
      read_pointer_payload(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(result.ok()) << result.failure().text();
  EXPECT_EQ(result.value(), sample_pointer());

  const std::vector<std::uint8_t> too_large(k_max_pointer_payload_bytes + 1, ' ');
  // This size limit reports the envelope code VX-UPD-001, the same text verify_pointer gives for
  // an oversized payload.
  EXPECT_EQ(outcome(read_pointer_payload(too_large)), envelope_failure("payload is too large"));
}

TEST(PointerPaths, ChannelNamesAndObjectPaths) {
  const struct {
    std::string channel;
    bool valid;
    const char* comment;
  } cases[] = {
      {"live", true, ""},
      {"a", true, "one letter"},
      {"live-", true, "trailing '-'"},
      {"0-9", true, "digits"},
      {std::string(32, 'z'), true, "32 characters"},
      {std::string(33, 'z'), false, "33 characters"},
      {"", false, "empty"},
      {"-live", false, "leading '-'"},
      {"Live", false, "upper case"},
      {"li_ve", false, "underscore"},
      {"a/b", false, "slash"},
      {"..", false, "dots"},
      {std::string("li\0ve", 5), false, "NUL"},
  };
  // Each row is checked twice. is_valid_channel_name gives the verdict, and pointer_path must
  // agree, returning "ch/<name>.json" on success and the VX-APP-099 failure otherwise.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_channel_name(c.channel), c.valid) << c.comment;
    const Result<std::string> path = pointer_path(c.channel);
    if (c.valid) {
      ASSERT_TRUE(path.ok()) << c.comment;
      EXPECT_EQ(path.value(), "ch/" + c.channel + ".json");
    } else {
      ASSERT_FALSE(path.ok()) << c.comment;
      EXPECT_EQ(path.failure().text(), "VX-APP-099: Invalid channel name (use 1-32 characters: a-z, 0-9 and '-').");
    }
  }

  ContentKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    // Fills byte i with 0xa0 + i, so the expected hex below is easy to read.
    key.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  // Only the first 8 key bytes appear, as 16 lowercase hex digits after "m/<version>-"; the
  // verifier's manifest.key rule in PayloadFailures expects the same layout.
  EXPECT_EQ(manifest_key(42, key), "m/42-a0a1a2a3a4a5a6a7.json.zst");
  EXPECT_EQ(manifest_key(0, ContentKey{}), "m/0-0000000000000000.json.zst");
  // The largest 32-bit version is written in full decimal.
  EXPECT_EQ(manifest_key(4294967295, key), "m/4294967295-a0a1a2a3a4a5a6a7.json.zst");
}

// Views the string's bytes as the unsigned span the decoders take, without copying. The viewed
// string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PointerState, EncodesCompactlyInOrder) {
  const Result<std::string> text = encode_pointer_state(PointerState{18446744073709551615u, "{\"kid\":1}\n\"é\""});
  ASSERT_TRUE(text.ok());
  // format 1 is written first, then min_seq and the pointer as a JSON string, with no whitespace.
  // Quotes and the newline are escaped, while é stays as raw UTF-8.
  EXPECT_EQ(text.value(), R"({"format":1,"min_seq":18446744073709551615,"pointer":"{\"kid\":1}\n\"é\""})");
  // Decoding the encoded text gives back the same state, including the largest 64-bit min_seq.
  EXPECT_EQ(decode_pointer_state(bytes_of(text.value())), (PointerState{18446744073709551615u, "{\"kid\":1}\n\"é\""}));

  // A lone 0xff byte is never valid UTF-8, so encoding fails instead of writing a JSON string.
  EXPECT_FALSE(encode_pointer_state(PointerState{1, "\xff"}).ok()) << "not UTF-8";
}

TEST(PointerState, DecodesLeniently) {
  std::string oversized = R"({"min_seq":5,"pointer":"x"})";
  // A small valid object padded with blanks to one byte over the limit. at_limit cuts it to the
  // limit, removing only a blank, so it still parses.
  oversized.resize(k_max_pointer_state_bytes + 1, ' ');
  std::string at_limit = oversized.substr(0, k_max_pointer_state_bytes);
  const struct {
    std::string text;
    PointerState expected;
    const char* comment;
  } cases[] = {
      {R"({"format":1,"min_seq":5,"pointer":"p"})", {5, "p"}, "as written"},
      {R"({"format":99,"min_seq":5,"pointer":"p"})", {5, "p"}, "format is not checked"},
      {R"({"min_seq":5})", {5, ""}, "no pointer"},
      {R"({"pointer":"p"})", {0, "p"}, "no min_seq"},
      {R"({"min_seq":-5,"pointer":"p"})", {0, "p"}, "negative"},
      {R"({"min_seq":5.0,"pointer":"p"})", {0, "p"}, "fractional"},
      {R"({"min_seq":"5","pointer":7})", {0, ""}, "wrong types"},
      {R"({"min_seq":5,"min_seq":6})", {6, ""}, "ordinary JSON: a repeated key is not refused"},
      {R"([5])", {}, "not an object"},
      {R"({"min_seq":5)", {}, "cut short"},
      {"", {}, "empty"},
      {at_limit, {5, "x"}, "1 MiB"},
      {oversized, {}, "above 1 MiB"},
      {std::string(100000, '['), {}, "deeply nested"},
  };
  for (const auto& c : cases) {
    // decode_pointer_state never fails. Unusable text yields a default state, and each wrongly
    // typed, negative or fractional member falls back to 0 or empty on its own while the other
    // member is kept.
    EXPECT_EQ(decode_pointer_state(bytes_of(c.text)), c.expected) << c.comment;
  }
}

}  // namespace
}  // namespace vx::format
