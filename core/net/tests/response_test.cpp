/*
 * Tests the response side of a fetch in the order data flows. parse_header_line fills a
 * ResponseHeaders record one raw line at a time and reports when a final header block is complete.
 * classify then turns the finished record, the object kind, the requested start offset and the
 * stored size into a class, a body start and a partial flag. parse_retry_after turns a Retry-After
 * value into clamped whole seconds. curl_error_class and class_name are checked as lookup tables,
 * with unknown inputs falling to unclassified and "?".
 */
#include "core/net/response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/types.h"

namespace vx::core::net {
namespace {

// An unparseable Content-Length is stored as this value, so classify sees a length that can never
// match a stored size.
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
// Largest Retry-After limit, used to show that long numbers saturate instead of wrapping.
constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();

// Feeds `lines` in order; returns the index of the line that completed the block, or -1.
int feed(ResponseHeaders& headers, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Stops at the first completing line, so lines after a finished block are never fed.
    if (parse_header_line(headers, lines[i])) return static_cast<int>(i);
  }
  return -1;
}

// A status line needs a version, one space, exactly three digits from 100 to 999, then a space or
// the end of the line; anything else sets status 0. Either way the call returns false, since a
// status line never completes a block.
TEST(ParseHeaderLine, StatusLines) {
  struct Case {
    std::string line;
    std::int32_t status;
    std::string_view why;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200, "HTTP/1.1 with reason and CR LF"},
      {"HTTP/2 200\r\n", 200, "HTTP/2 without reason"},
      {"HTTP/2 206", 206, "no line end at all"},
      {"HTTP/1.0 404 Not Found", 404, "HTTP/1.0"},
      {"HTTP/1.1 999 Odd", 999, "highest three-digit status"},
      {"HTTP/1.1 100", 100, "lowest status"},
      {"  HTTP/1.1 503 Busy  \r\n", 503, "surrounding blanks are trimmed"},
      {"HTTP/1.1 099 Low", 0, "below 100"},
      {"HTTP/1.1 2000 OK", 0, "four digits"},
      {"HTTP/1.1 20 OK", 0, "two digits"},
      {"HTTP/1.1 20x OK", 0, "non-digit"},
      {"HTTP/1.1 200OK", 0, "no space after the code"},
      {"HTTP/1.1 200\tOK", 0, "tab after the code"},
      {"HTTP/1.1  200 OK", 0, "two spaces before the code"},
      {"HTTP/1.1", 0, "no space at all"},
      {"HTTP/1.1 ", 0, "nothing after the space (trimmed away)"},
      {"HTTP/1.1 -20 OK", 0, "sign"},
  };
  for (const Case& c : cases) {
    ResponseHeaders headers;
    // Preloaded so the check below proves that a status line resets the whole record, even one
    // whose status it fails to read.
    headers.content_type = "left over";
    EXPECT_FALSE(parse_header_line(headers, c.line)) << c.why;
    EXPECT_EQ(headers.status, c.status) << c.why;
    EXPECT_EQ(headers.content_type, "") << c.why << ": a status line clears the record";
  }
}

TEST(ParseHeaderLine, Blocks) {
  struct Case {
    std::vector<std::string> lines;
    int completed_at;
    std::int32_t status;
    std::string content_type;
    std::string_view why;
  };
  // A blank line completes a block only when its status is final. 1xx blocks are interim and their
  // headers are dropped, and status 0 leaves the block open. In the interim-then-200 case, indexes
  // 0 and 1 form the 100 block and the blank at index 3 completes the 200 block.
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Type: application/zstd\r\n", "\r\n"},
       2,
       200,
       "application/zstd",
       "plain block"},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, 3, 200, "", "interim 100 then 200"},
      {{"HTTP/1.1 103 Early Hints\r\n", "Content-Type: text/html\r\n", "\r\n", "HTTP/2 206\r\n", "\r\n"},
       4,
       206,
       "",
       "the interim block's headers are dropped"},
      {{"HTTP/1.1 100 Continue", "", "HTTP/1.1 101 Switching", "", "HTTP/1.1 404 Nope", "Content-Type: a", ""},
       6,
       404,
       "a",
       "two interim blocks"},
      {{"HTTP/1.1 2000 OK\r\n", "Content-Type: a\r\n", "\r\n"}, -1, 0, "a", "status 0 never completes"},
      {{"Content-Type: a\r\n", "\r\n"}, -1, 0, "a", "no status line"},
      {{"HTTP/1.1 200 OK", "Content-Type: a", "HTTP/1.1 304 Again", ""}, 3, 304, "", "a new status line restarts"},
      {{"HTTP/1.1 200 OK", " \t\r\n"}, 1, 200, "", "a line of blanks is empty"},
      {{"HTTP/1.1 200 OK", "\n"}, 1, 200, "", "a bare LF is empty"},
  };
  for (const Case& c : cases) {
    ResponseHeaders headers;
    // The status and content type are checked even when no line completed the block, showing what
    // a partial record holds.
    EXPECT_EQ(feed(headers, c.lines), c.completed_at) << c.why;
    EXPECT_EQ(headers.status, c.status) << c.why;
    EXPECT_EQ(headers.content_type, c.content_type) << c.why;
  }
}

TEST(ParseHeaderLine, HeaderFields) {
  ResponseHeaders headers;
  // Header names match in any case, values are trimmed of spaces and tabs, and the last
  // Content-Type wins. A line splits at its first ':', so the Location URL keeps its later colons.
  // Lines with no colon, an empty name or a blank before ':' are ignored.
  const std::vector<std::string> lines = {
      "HTTP/2 200\r\n",
      "content-type: text/plain\r\n",
      "CONTENT-TYPE:\t application/octet-stream ; x=1 \t\r\n",
      "Content-Range: bytes 1-2/3\r\n",
      "cOnTeNt-EnCoDiNg: identity\r\n",
      "CF-Mitigated: challenge\r\n",
      "cf-cache-status: HIT\r\n",
      "CF-RAY: 8f1e2d3c4b5a6978-FRA\r\n",
      "Retry-After: 120\r\n",
      "Location: https://portal.example/login?next=a:b\r\n",
      "X-Unknown: whatever\r\n",
      "no colon here\r\n",
      ": empty name\r\n",
      "Content-Length : 7\r\n",
      "\r\n",
  };
  // Index 14 is the closing blank line: the malformed lines before it neither complete the block
  // nor stop parsing.
  EXPECT_EQ(feed(headers, lines), 14);
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.content_type, "application/octet-stream ; x=1") << "later line replaces, value trimmed";
  EXPECT_EQ(headers.content_range, "bytes 1-2/3");
  EXPECT_EQ(headers.content_encoding, "identity");
  EXPECT_EQ(headers.cf_mitigated, "challenge");
  EXPECT_EQ(headers.cf_cache_status, "HIT");
  EXPECT_EQ(headers.cf_ray, "8f1e2d3c4b5a6978-FRA");
  EXPECT_EQ(headers.retry_after, "120");
  EXPECT_EQ(headers.location, "https://portal.example/login?next=a:b") << "split at the first ':' only";
  EXPECT_FALSE(headers.content_length.has_value()) << "a name with a blank before ':' is another name";
}

TEST(ParseHeaderLine, ContentLength) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
    std::string_view why;
  };
  // Up to 20 digits are read, leading zeros included. A value that is not plain digits, overflows,
  // or has 21 digits leaves content_length present but set to the largest u64, not empty.
  const Case cases[] = {
      {"0", 0, "zero"},
      {"12345", 12345, "digits"},
      {" 77 ", 77, "trimmed"},
      {"18446744073709551615", k_u64_max, "largest u64"},
      {"00000000000000000009", 9, "20 digits with leading zeros"},
      {"18446744073709551616", k_u64_max, "overflow: present with the largest value"},
      {"99999999999999999999", k_u64_max, "20 nines overflow"},
      {"000000000000000000009", k_u64_max, "21 digits"},
      {"", k_u64_max, "empty"},
      {"abc", k_u64_max, "garbage"},
      {"-1", k_u64_max, "negative"},
      {"+5", k_u64_max, "sign"},
      {"1 2", k_u64_max, "two numbers"},
      {"5, 5", k_u64_max, "list"},
      {"0x10", k_u64_max, "hex"},
  };
  for (const Case& c : cases) {
    ResponseHeaders headers;
    // A lone header line never completes a block, so false is expected.
    EXPECT_FALSE(parse_header_line(headers, "Content-Length: " + c.value + "\r\n")) << c.why;
    EXPECT_EQ(headers.content_length, c.expected) << c.why;
  }
}

// Builds a record without parsing. length defaults to absent, which classify treats as no
// Content-Length.
ResponseHeaders answer(std::int32_t status, std::optional<std::uint64_t> length = std::nullopt,
                       std::string content_type = {}, std::string content_range = {}, std::string content_encoding = {},
                       std::string cf_mitigated = {}) {
  ResponseHeaders headers;
  headers.status = status;
  headers.content_length = length;
  headers.content_type = std::move(content_type);
  headers.content_range = std::move(content_range);
  headers.content_encoding = std::move(content_encoding);
  headers.cf_mitigated = std::move(cf_mitigated);
  return headers;
}

TEST(Classify, EveryClassAndRule) {
  using C = ResponseClass;
  // kind picks the media rule. Blobs accept zstd, x-zstd, application/octet-stream and JSON, and a
  // manifest accepts binary/octet-stream. A pointer accepts JSON but refuses octet-stream and
  // zstd. "application/zstd-dictionary" is refused because the whole type must match, not a
  // prefix.
  struct Case {
    ResponseHeaders headers;
    std::uint8_t kind;
    // Byte offset asked for, 0 meaning no range. A 200 answer to a ranged request still classifies
    // as body, with body_start 0 and partial false.
    std::uint64_t start;
    // Known object size, 0 when unknown. A 200 whose Content-Length differs from it is a size
    // mismatch; with stored 0, any length passes.
    std::uint64_t stored;
    ClassResult expected;
    std::string_view why;
  };
  // A 206 fits only when first equals the requested start, last is the stored size minus one, and
  // total equals the stored size. For start 100 and stored 1000 that is "bytes 100-999/1000". A
  // Content-Length, if given, must then be 999 - 100 + 1 = 900.
  const std::string range = "bytes 100-999/1000";
  // The cases show the rule order. A cf-mitigated "challenge" in any case beats every status, 3xx
  // is interception, and 500 to 599 is server-error. A fitting 206 is still interception when its
  // type is HTML or its encoding is not identity. Start 0 or stored size 0 makes any 206 a range
  // anomaly.
  const Case cases[] = {
      // Challenge before everything.
      {answer(200, 1000, "application/zstd", "", "", "challenge"),
       k_kind_blob,
       0,
       1000,
       {C::challenge},
       "200 challenge"},
      {answer(403, {}, "", "", "", "Challenge"), k_kind_blob, 0, 1000, {C::challenge}, "challenge in any case"},
      {answer(200, 1000, "", "", "", "managed"), k_kind_blob, 0, 1000, {C::body}, "other cf-mitigated values"},
      // Statuses.
      {answer(403), k_kind_blob, 0, 1000, {C::forbidden}, "403"},
      {answer(407), k_kind_blob, 0, 1000, {C::proxy_auth}, "407"},
      {answer(429), k_kind_blob, 0, 1000, {C::rate_limited}, "429"},
      {answer(500), k_kind_blob, 0, 1000, {C::server_error}, "500"},
      {answer(503), k_kind_pointer, 0, 0, {C::server_error}, "503"},
      {answer(599), k_kind_blob, 0, 1000, {C::server_error}, "599"},
      {answer(404), k_kind_blob, 0, 1000, {C::not_found}, "404"},
      {answer(416), k_kind_blob, 100, 1000, {C::range_anomaly}, "416"},
      {answer(301), k_kind_blob, 0, 1000, {C::interception}, "301"},
      {answer(302), k_kind_pointer, 0, 0, {C::interception}, "302 to a login page"},
      {answer(304), k_kind_blob, 0, 1000, {C::interception}, "304"},
      {answer(399), k_kind_blob, 0, 1000, {C::interception}, "399"},
      // 206 must fit the request exactly.
      {answer(206, 900, "application/zstd", range), k_kind_blob, 100, 1000, {C::body, 100, true}, "fitting 206"},
      {answer(206, {}, "", "BYTES \t 100-999/1000"),
       k_kind_blob,
       100,
       1000,
       {C::body, 100, true},
       "unit in any case, spaces and tabs, no length, no type"},
      {answer(206, 901, "", range), k_kind_blob, 100, 1000, {C::range_anomaly}, "Content-Length one off"},
      {answer(206, k_u64_max, "", range), k_kind_blob, 100, 1000, {C::range_anomaly}, "garbage Content-Length"},
      {answer(206, {}, "", "bytes 0-999/1000"), k_kind_blob, 0, 1000, {C::range_anomaly}, "no range asked"},
      {answer(206, {}, "", "bytes 1000-999/1000"),
       k_kind_blob,
       1000,
       1000,
       {C::range_anomaly},
       "start at the stored size"},
      {answer(206, {}, "", "bytes 100-999/1000"), k_kind_blob, 100, 0, {C::range_anomaly}, "stored size unknown"},
      {answer(206, {}, "", "bytes 100-999/*"), k_kind_blob, 100, 1000, {C::range_anomaly}, "total '*'"},
      {answer(206, {}, "", "bytes 0-999/1000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "first differs"},
      {answer(206, {}, "", "bytes 100-998/1000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "last differs"},
      {answer(206, {}, "", "bytes 100-999/2000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "total differs"},
      {answer(206, {}, "", "bytes 100-999/999"), k_kind_blob, 100, 1000, {C::range_anomaly}, "total not above last"},
      {answer(206, {}, "", "bytes 100-99/1000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "last below first"},
      {answer(206, {}, "", "bytes100-999/1000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "no blank after unit"},
      {answer(206, {}, "", "items 100-999/1000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "other unit"},
      {answer(206, {}, "", ""), k_kind_blob, 100, 1000, {C::range_anomaly}, "no Content-Range"},
      {answer(206, {}, "", "bytes 100-999"), k_kind_blob, 100, 1000, {C::range_anomaly}, "no total"},
      {answer(206, {}, "", "bytes -999/1000"), k_kind_blob, 100, 1000, {C::range_anomaly}, "no first"},
      {answer(206, {}, "", "bytes 100-999/1000x"), k_kind_blob, 100, 1000, {C::range_anomaly}, "trailing junk"},
      {answer(206, {}, "", "bytes 100-999/00000000000000001000"),
       k_kind_blob,
       100,
       1000,
       {C::body, 100, true},
       "20-digit total"},
      {answer(206, {}, "", "bytes 100-999/000000000000000001000"),
       k_kind_blob,
       100,
       1000,
       {C::range_anomaly},
       "21-digit total"},
      {answer(206, {}, "", "bytes 100-18446744073709551616/1000"),
       k_kind_blob,
       100,
       1000,
       {C::range_anomaly},
       "overflowing last"},
      {answer(206, {}, "text/html", range), k_kind_blob, 100, 1000, {C::interception}, "fitting 206 but HTML"},
      {answer(206, {}, "", range, "gzip"), k_kind_blob, 100, 1000, {C::interception}, "fitting 206 but gzip"},
      // Media types and encodings of 2xx answers.
      {answer(200, {}, "text/html; charset=utf-8"), k_kind_blob, 0, 1000, {C::interception}, "HTML"},
      {answer(200, {}, "application/zstd; foo=bar"), k_kind_blob, 0, 1000, {C::body}, "zstd with a parameter"},
      {answer(200, {}, " Application/Octet-Stream ;x"), k_kind_blob, 0, 1000, {C::body}, "trimmed, any case"},
      {answer(200, {}, "binary/octet-stream"), k_kind_manifest, 0, 1000, {C::body}, "binary/octet-stream"},
      {answer(200, {}, "application/x-zstd"), k_kind_blob, 0, 1000, {C::body}, "application/x-zstd"},
      {answer(200, {}, "application/json"), k_kind_blob, 0, 1000, {C::body}, "JSON for a blob"},
      {answer(200, {}, "application/zstd-dictionary"), k_kind_blob, 0, 1000, {C::interception}, "prefix only"},
      {answer(200, {}, "application/json; charset=utf-8"), k_kind_pointer, 0, 0, {C::body}, "pointer as JSON"},
      {answer(200, {}, "application/octet-stream"), k_kind_pointer, 0, 0, {C::interception}, "pointer as octet-stream"},
      {answer(200, {}, "application/zstd"), k_kind_pointer, 0, 0, {C::interception}, "pointer as zstd"},
      {answer(200, {}, "", "", "identity"), k_kind_blob, 0, 1000, {C::body}, "identity encoding"},
      {answer(200, {}, "", "", "IDENTITY"), k_kind_blob, 0, 1000, {C::body}, "identity in any case"},
      {answer(200, {}, "", "", "gzip"), k_kind_blob, 0, 1000, {C::interception}, "gzip"},
      {answer(200, {}, "", "", "br"), k_kind_pointer, 0, 0, {C::interception}, "brotli"},
      {answer(204, {}, "text/html"), k_kind_blob, 0, 1000, {C::interception}, "the media rule covers every 2xx"},
      // 200 and its length.
      {answer(200), k_kind_blob, 0, 1000, {C::body}, "no Content-Length"},
      {answer(200, 1000), k_kind_blob, 0, 1000, {C::body}, "matching Content-Length"},
      {answer(200, 999), k_kind_blob, 0, 1000, {C::size_mismatch}, "one byte short"},
      {answer(200, 1001), k_kind_blob, 0, 1000, {C::size_mismatch}, "one byte long"},
      {answer(200, k_u64_max), k_kind_blob, 0, 1000, {C::size_mismatch}, "garbage Content-Length"},
      {answer(200, 5), k_kind_pointer, 0, 0, {C::body}, "no stored size: any length"},
      {answer(200, 1000), k_kind_blob, 400, 1000, {C::body, 0, false}, "range asked, whole body: starts at 0"},
      // Everything else.
      {answer(201), k_kind_blob, 0, 1000, {C::unexpected}, "201"},
      {answer(204), k_kind_blob, 0, 1000, {C::unexpected}, "204"},
      {answer(100), k_kind_blob, 0, 1000, {C::unexpected}, "1xx as a final status"},
      {answer(400), k_kind_blob, 0, 1000, {C::unexpected}, "400"},
      {answer(410), k_kind_blob, 0, 1000, {C::unexpected}, "410"},
      {answer(0), k_kind_blob, 0, 1000, {C::unexpected}, "no status"},
      {answer(600), k_kind_blob, 0, 1000, {C::unexpected}, "600"},
  };
  for (const Case& c : cases) {
    const ClassResult result = classify(c.headers, c.kind, c.start, c.stored);
    // Classes are compared through class_name, so a mismatch prints names rather than numbers.
    EXPECT_EQ(class_name(static_cast<std::uint8_t>(result.klass)),
              class_name(static_cast<std::uint8_t>(c.expected.klass)))
        << c.why;
    EXPECT_EQ(result.body_start, c.expected.body_start) << c.why;
    EXPECT_EQ(result.partial, c.expected.partial) << c.why;
  }
}

TEST(Classify, InterimThenFinalBlockIsClassifiedByTheFinal) {
  ResponseHeaders headers;
  ASSERT_EQ(feed(headers, {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "Content-Type: application/zstd\r\n", "Content-Length: 1000\r\n", "\r\n"}),
            5);
  // classify sees only the record left by the final block; the 100 Continue block leaves nothing
  // behind.
  EXPECT_EQ(classify(headers, k_kind_blob, 0, 1000).klass, ResponseClass::body);
}

TEST(Classify, ClassNames) {
  const std::string_view names[] = {"challenge",    "forbidden",     "proxy-auth",    "rate-limited",
                                    "server-error", "not-found",     "range-anomaly", "interception",
                                    "unexpected",   "size-mismatch", "body"};
  // class_name is indexed by the ResponseClass value, from 0 for challenge to 10 for body; 11
  // upward returns "?".
  for (std::uint8_t i = 0; i < 11; ++i) EXPECT_EQ(class_name(i), names[i]);
  EXPECT_EQ(class_name(static_cast<std::uint8_t>(ResponseClass::body)), "body");
  EXPECT_EQ(class_name(11), "?");
  EXPECT_EQ(class_name(255), "?");
}

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::int64_t k_now_ms = 784111777000;

TEST(ParseRetryAfter, Values) {
  struct Case {
    std::string value;
    std::int64_t now_ms;
    // Upper bound on the result in seconds; a negative limit acts as 0.
    std::int64_t max_s;
    // Absent when the value is neither plain digits nor an accepted date.
    std::optional<std::int64_t> expected;
    std::string_view why;
  };
  // Delta seconds accept up to 20 digits and saturate at max_s. A date must be exactly 29
  // characters in the fixed day, date, time and "GMT" layout, with case-sensitive names. The
  // result is the seconds from now_ms to the date, rounded up and never below 0. For example,
  // 08:50:37 with now 500 ms past 08:49:37 is 59.5 s, giving 60.
  const Case cases[] = {
      {"120", k_now_ms, 300, 120, "seconds"},
      {"0", k_now_ms, 300, 0, "zero"},
      {" \t45\t ", k_now_ms, 300, 45, "trimmed"},
      {"300", k_now_ms, 300, 300, "at the limit"},
      {"900", k_now_ms, 300, 300, "clamped to the limit"},
      {"00000000000000000007", k_now_ms, 300, 7, "20 digits with leading zeros"},
      {"99999999999999999999", k_now_ms, 300, 300, "20 digits saturate"},
      {"99999999999999999999", k_now_ms, k_i64_max, k_i64_max, "20 digits saturate at the largest limit"},
      {"9223372036854775808", k_now_ms, k_i64_max, k_i64_max, "just above i64"},
      {"18446744073709551616", k_now_ms, k_i64_max, k_i64_max, "just above u64"},
      {"10", k_now_ms, -5, 0, "negative limit counts as 0"},
      {"000000000000000000001", k_now_ms, 300, std::nullopt, "21 digits"},
      {"", k_now_ms, 300, std::nullopt, "empty"},
      {"-5", k_now_ms, 300, std::nullopt, "negative"},
      {"+5", k_now_ms, 300, std::nullopt, "sign"},
      {"5s", k_now_ms, 300, std::nullopt, "unit"},
      {"1.5", k_now_ms, 300, std::nullopt, "fraction"},
      {"soon", k_now_ms, 300, std::nullopt, "word"},
      // Dates.
      {"Sun, 06 Nov 1994 08:49:37 GMT", k_now_ms, 300, 0, "now"},
      {"Sun, 06 Nov 1994 08:50:37 GMT", k_now_ms, 300, 60, "a minute ahead"},
      {"Sun, 06 Nov 1994 08:50:37 GMT", k_now_ms + 500, 300, 60, "59.5 s rounds up"},
      {"Sun, 06 Nov 1994 09:49:37 GMT", k_now_ms, 300, 300, "an hour ahead is clamped"},
      {"Sat, 05 Nov 1994 08:49:37 GMT", k_now_ms, 300, 0, "a day in the past"},
      {"Sun, 06 Nov 1994 08:49:60 GMT", k_now_ms, 300, 23, "leap second"},
      {"Mon, 07 Nov 1994 00:00:00 GMT", k_now_ms, 100000, 54623, "across midnight"},
      {"Thu, 01 Jan 1970 00:00:00 GMT", -5000, 300, 5, "the epoch, from before it"},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 0, k_i64_max, 1709164800, "leap day"},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 0, k_i64_max, 253402300799, "the last four-digit year"},
      {"Sat, 01 Jan 0000 00:00:00 GMT", 0, 300, 0, "year 0 is in the past"},
      {"Thu, 01 Jan 1970 00:00:00 GMT", std::numeric_limits<std::int64_t>::min(), 300, 300,
       "a wall clock at the far past does not overflow"},
      {"Thu, 01 Jan 1970 00:00:00 GMT", k_i64_max, 300, 0, "a wall clock at the far future"},
      {"Mon, 06 Nov 1994 08:50:37 GMT", k_now_ms, 300, 60, "the day name is not checked against the date"},
      {"Sun, 6 Nov 1994 08:49:37 GMT", k_now_ms, 300, std::nullopt, "28 characters"},
      {"Sun, 06 Nov 1994 08:49:37  GMT", k_now_ms, 300, std::nullopt, "30 characters"},
      {"Sux, 06 Nov 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "bad day name"},
      {"sun, 06 Nov 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "day name in lower case"},
      {"Sun, 06 Nox 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "bad month name"},
      {"Sun, 06 NOV 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "month name in upper case"},
      {"Sun, 00 Nov 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "day 0"},
      {"Sun, 32 Nov 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "day 32"},
      {"Sun, 06 Nov 1994 24:00:00 GMT", k_now_ms, 300, std::nullopt, "hour 24"},
      {"Sun, 06 Nov 1994 08:60:00 GMT", k_now_ms, 300, std::nullopt, "minute 60"},
      {"Sun, 06 Nov 1994 08:50:61 GMT", k_now_ms, 300, std::nullopt, "second 61"},
      {"Sun, 06 Nov 19x4 08:50:37 GMT", k_now_ms, 300, std::nullopt, "letter in the year"},
      {"Sun, 06 Nov 1994 08:50:37 UTC", k_now_ms, 300, std::nullopt, "UTC instead of GMT"},
      {"Sun; 06 Nov 1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "semicolon after the day name"},
      {"Sun, 06-Nov-1994 08:50:37 GMT", k_now_ms, 300, std::nullopt, "dashes"},
      {"Sun, 06 Nov 1994 08.50.37 GMT", k_now_ms, 300, std::nullopt, "dots in the time"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k_now_ms, 300, std::nullopt, "the obsolete RFC 850 form"},
      {"Sun Nov  6 08:49:37 1994", k_now_ms, 300, std::nullopt, "the asctime form"},
  };
  for (const Case& c : cases) {
    // Worked dates: the leap second 08:49:60 lies 23 s after 08:49:37. Midnight after 08:49:37 is
    // 15 h 10 min 23 s away, 54623 s. From -5000 ms the epoch is 5 s ahead. The weekday is not
    // checked, so "Mon" on a Sunday date still parses.
    EXPECT_EQ(parse_retry_after(c.value, c.now_ms, c.max_s), c.expected) << c.why << ": " << c.value;
  }
}

TEST(CurlErrorClass, Table) {
  using E = CurlErrorClass;
  struct Case {
    int code;
    CurlErrorClass expected;
  };
  // The codes fall into invalid use, connection, out-of-memory and TLS groups. 0, codes in no
  // group, and values outside the table such as -1 and 1000 are unclassified.
  const Case cases[] = {
      {2, E::invalid_use},   {3, E::invalid_use},
      {4, E::invalid_use},   {43, E::invalid_use},
      {16, E::connection},   {18, E::connection},
      {28, E::connection},   {52, E::connection},
      {55, E::connection},   {56, E::connection},
      {92, E::connection},   {27, E::out_of_memory},
      {35, E::tls},          {58, E::tls},
      {59, E::tls},          {60, E::tls},
      {66, E::tls},          {77, E::tls},
      {80, E::tls},          {82, E::tls},
      {83, E::tls},          {90, E::tls},
      {91, E::tls},          {98, E::tls},
      {0, E::unclassified},  {1, E::unclassified},
      {5, E::unclassified},  {6, E::unclassified},
      {7, E::unclassified},  {42, E::unclassified},
      {97, E::unclassified}, {99, E::unclassified},
      {-1, E::unclassified}, {1000, E::unclassified},
  };
  for (const Case& c : cases) {
    // Both sides are cast to int so a mismatch prints numbers.
    EXPECT_EQ(static_cast<int>(curl_error_class(c.code)), static_cast<int>(c.expected)) << "code " << c.code;
  }
}

}  // namespace
}  // namespace vx::core::net
