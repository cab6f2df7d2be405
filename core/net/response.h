// Reading a server's answer: the response header record filled line by line, its sorting into one of eleven
// response classes, the Retry-After value, and the classes of libcurl error codes. These read bytes that come
// from servers (or from whatever sits between): every input is accepted without crashing, numbers saturate
// instead of overflowing, and nothing here allocates beyond the header values it keeps.
//
// Pure functions, no clock reads (the wall-clock time is a parameter); any thread. The fetcher calls them on its
// network thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::core::net {

// The headers of one response. Cleared at each status line, so after an interim (1xx) block it describes the
// final answer only.
struct ResponseHeaders {
  std::int32_t status = 0;  // from the status line; 0 when none or unparseable
  // "content-length": 1 to 20 decimal digits without overflow; any other value is present as UINT64_MAX.
  std::optional<std::uint64_t> content_length;
  std::string content_type;      // "content-type"
  std::string content_range;     // "content-range"
  std::string content_encoding;  // "content-encoding"
  std::string cf_mitigated;      // "cf-mitigated"
  std::string cf_cache_status;   // "cf-cache-status"
  std::string cf_ray;            // "cf-ray"
  std::string retry_after;       // "retry-after"
  std::string location;          // "location"

  friend bool operator==(const ResponseHeaders&, const ResponseHeaders&) = default;
};

// The class of a response. Only `body` lets the body through.
enum class ResponseClass : std::uint8_t {
  challenge = 0,
  forbidden = 1,
  proxy_auth = 2,
  rate_limited = 3,
  server_error = 4,
  not_found = 5,
  range_anomaly = 6,
  interception = 7,
  unexpected = 8,
  size_mismatch = 9,
  body = 10
};

// "challenge", "forbidden", "proxy-auth", "rate-limited", "server-error", "not-found", "range-anomaly",
// "interception", "unexpected", "size-mismatch", "body"; "?" for any other value.
[[nodiscard]] std::string_view class_name(std::uint8_t klass);

// Feeds one header line into `headers`; returns true when the header block is complete (the empty line after a
// final status). The line is trimmed of spaces, tabs, CR and LF at both ends first, so libcurl's lines can be
// passed as they come. A line starting with "HTTP/" clears the record and sets the status (exactly three digits,
// 100 to 999, after the first space, followed by the end or a space; else 0). An empty line after a 1xx status
// clears the record and reading goes on; after status 0 it does not complete the block. Other lines are
// "name: value" headers; names match without regard to case, a later line replaces an earlier one, unknown
// names and lines without a name are ignored.
[[nodiscard]] bool parse_header_line(ResponseHeaders& headers, std::string_view line);

struct ClassResult {
  ResponseClass klass = ResponseClass::unexpected;
  std::uint64_t body_start = 0;  // object offset of the first body byte
  bool partial = false;          // the answer was a 206
};

// Sorts a complete header block, first match wins: cf-mitigated "challenge"; 403, 407, 429, 5xx, 404, 416; 3xx
// (interception); a 206 that does not fit the request exactly (range-anomaly); a 2xx with a foreign media type or
// a content encoding other than identity (interception); 206 (body at `start_offset`, partial); 200 (size-mismatch
// when `stored_size` is known and Content-Length differs, else body at 0); anything else (unexpected).
// `kind` is k_kind_*; `start_offset` is the object offset the request asked to start at (0 for no range);
// `stored_size` is the object's size, 0 when unknown.
[[nodiscard]] ClassResult classify(const ResponseHeaders& headers, std::uint8_t kind, std::uint64_t start_offset,
                                   std::uint64_t stored_size);

// The wait a Retry-After value asks for, in seconds, clamped to 0..max_s (a negative max_s counts as 0): 1 to 20
// digits (saturating, so any such value yields max_s at most), or an IMF-fixdate of exactly 29 characters
// ("Sun, 06 Nov 1994 08:49:37 GMT") measured from `wall_now_ms` (milliseconds since 1970-01-01 UTC) and rounded
// up to whole seconds. Nothing for any other text. The value is trimmed of spaces and tabs first.
[[nodiscard]] std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t wall_now_ms,
                                                            std::int64_t max_s);

// The classes of libcurl error codes (CURLcode values as plain ints; no libcurl header is needed here).
enum class CurlErrorClass : std::uint8_t { invalid_use, connection, out_of_memory, tls, unclassified };

// invalid_use: 2, 3, 4, 43; connection: 16, 18, 28, 52, 55, 56, 92; out_of_memory: 27; tls: 35, 58, 59, 60, 66,
// 77, 80, 82, 83, 90, 91, 98; unclassified: every other code.
[[nodiscard]] CurlErrorClass curl_error_class(int code);

}  // namespace vx::core::net
