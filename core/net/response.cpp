/*
 * Parses and sorts the header block of an HTTP answer without reading any clock. parse_header_line
 * fills a ResponseHeaders record one line at a time and reports when the final block is complete.
 * classify then reads that record against the request's kind, start offset and stored size to pick
 * a ResponseClass. parse_retry_after turns the kept Retry-After text into capped seconds, and
 * curl_error_class maps transport error codes, with every number read behind an overflow check.
 */
#include "core/net/response.h"

#include <array>
#include <cstddef>
#include <limits>

#include "core/net/types.h"

namespace vx::core::net {

namespace {

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

// ASCII only: bytes outside A to Z, including those above 127, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns an empty view when the text is all blanks, so find_last_not_of only runs when a
// non-blank exists.
std::string_view trim(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

constexpr std::string_view k_blanks = " \t";

// 1 to 20 decimal digits whose value fits in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying whenever value * 10 + digit would pass the maximum.
    // 1844674407370955161 followed by 5 gives exactly the maximum; followed by 6 it is refused.
    if (value > (k_u64_max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::int32_t parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK" gives 200 and "HTTP/2 404" gives 404. "HTTP/1.1 2000" has a fourth digit
  // where a space or the end must be, so it gives 0, as does any code below 100.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view code = line.substr(space + 1);
  if (code.size() < 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return 0;
  if (code.size() > 3 && code[3] != ' ') return 0;
  const std::int32_t status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return status >= 100 ? status : 0;
}

// "bytes first-last/total" that describes exactly the bytes from start_offset to the end of an object of
// stored_size bytes.
bool content_range_fits(std::string_view range, std::uint64_t start_offset, std::uint64_t stored_size) {
  if (range.size() < 5 || !equals_no_case(range.substr(0, 5), "bytes")) return false;
  std::string_view rest = range.substr(5);
  const std::size_t numbers = rest.find_first_not_of(k_blanks);
  if (numbers == 0 || numbers == std::string_view::npos) return false;
  rest = rest.substr(numbers);
  const std::size_t dash = rest.find('-');
  const std::size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const std::optional<std::uint64_t> first = parse_u64(rest.substr(0, dash));
  const std::optional<std::uint64_t> last = parse_u64(rest.substr(dash + 1, slash - dash - 1));
  const std::optional<std::uint64_t> total = parse_u64(rest.substr(slash + 1));
  if (!first || !last || !total || *last < *first || *total <= *last) return false;
  return *first == start_offset && *total == stored_size && *last == stored_size - 1;
}

bool media_type_allowed(std::string_view content_type, std::uint8_t kind) {
  std::string media;
  // Drops the parameters after the first semicolon and lowercases the rest, so "Application/JSON;
  // charset=utf-8" compares as "application/json".
  for (const char c : trim(content_type.substr(0, content_type.find(';')), k_blanks)) media.push_back(lower(c));
  if (kind == k_kind_pointer) return media == "application/json";
  return media == "application/octet-stream" || media == "binary/octet-stream" || media == "application/zstd" ||
         media == "application/x-zstd" || media == "application/json";
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar; months and days outside their
// usual ranges carry over into the next month or year.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Moves January and February to the end of the previous year, so a leap day is the last day of
  // its shifted year. For 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306,
  // day_of_era 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Two or four digits at `at`; -1 when any is not a digit.
std::int64_t digits_at(std::string_view text, std::size_t at, std::size_t count) {
  std::int64_t value = 0;
  // Indexes without bounds checks, so the caller must guarantee the range; parse_imf_fixdate fixes
  // the length at 29 before any call.
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Seconds since 1970-01-01 UTC of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> k_days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed length pins each field to a column: day at 5, month at 8, year at 12, hour at 17,
  // minute at 20, second at 23.
  if (text.size() != 29) return std::nullopt;
  bool day_name = false;
  for (const std::string_view name : k_days) day_name = day_name || text.substr(0, 3) == name;
  std::int64_t month = 0;
  for (std::size_t i = 0; i < k_months.size(); ++i) {
    if (text.substr(8, 3) == k_months[i]) month = static_cast<std::int64_t>(i) + 1;
  }
  if (!day_name || month == 0 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const std::int64_t day = digits_at(text, 5, 2);
  const std::int64_t year = digits_at(text, 12, 4);
  const std::int64_t hour = digits_at(text, 17, 2);
  const std::int64_t minute = digits_at(text, 20, 2);
  const std::int64_t second = digits_at(text, 23, 2);
  // A non-digit makes digits_at return -1, so these range checks also reject it.
  if (day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT" gives 9075 days * 86400 + 31777 seconds = 784111777.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::string_view class_name(std::uint8_t klass) {
  static constexpr std::array<std::string_view, 11> k_names = {
      "challenge",     "forbidden",    "proxy-auth", "rate-limited",  "server-error", "not-found",
      "range-anomaly", "interception", "unexpected", "size-mismatch", "body"};
  // Enum values 0 to 10 index this array in order; anything larger gives "?".
  return klass < k_names.size() ? k_names[klass] : std::string_view("?");
}

bool parse_header_line(ResponseHeaders& headers, std::string_view line) {
  line = trim(line, " \t\r\n");
  if (line.starts_with("HTTP/")) {
    // Headers read before a status line are dropped, so only the last response's headers remain.
    headers = ResponseHeaders{};
    headers.status = parse_status(line);
    return false;
  }
  if (line.empty()) {
    // Clearing sets status to 0, so this and any later empty line return false until the next
    // status line.
    if (headers.status >= 100 && headers.status <= 199) {
      headers = ResponseHeaders{};
      return false;
    }
    return headers.status != 0;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1), k_blanks);
  if (equals_no_case(name, "content-length")) {
    // An empty, non-numeric or too-large value is kept as UINT64_MAX rather than dropped, so
    // classify's length checks see a mismatch.
    headers.content_length = parse_u64(value).value_or(k_u64_max);
  } else if (equals_no_case(name, "content-type")) {
    headers.content_type = value;
  } else if (equals_no_case(name, "content-range")) {
    headers.content_range = value;
  } else if (equals_no_case(name, "content-encoding")) {
    headers.content_encoding = value;
  } else if (equals_no_case(name, "cf-mitigated")) {
    headers.cf_mitigated = value;
  } else if (equals_no_case(name, "cf-cache-status")) {
    headers.cf_cache_status = value;
  } else if (equals_no_case(name, "cf-ray")) {
    headers.cf_ray = value;
  } else if (equals_no_case(name, "retry-after")) {
    headers.retry_after = value;
  } else if (equals_no_case(name, "location")) {
    headers.location = value;
  }
  return false;
}

ClassResult classify(const ResponseHeaders& headers, std::uint8_t kind, std::uint64_t start_offset,
                     std::uint64_t stored_size) {
  const std::int32_t status = headers.status;
  const auto only = [](ResponseClass klass) { return ClassResult{klass, 0, false}; };
  // Checked before the status, so a challenge marker wins over any status, 200 included.
  if (equals_no_case(headers.cf_mitigated, "challenge")) return only(ResponseClass::challenge);
  if (status == 403) return only(ResponseClass::forbidden);
  if (status == 407) return only(ResponseClass::proxy_auth);
  if (status == 429) return only(ResponseClass::rate_limited);
  if (status >= 500 && status <= 599) return only(ResponseClass::server_error);
  if (status == 404) return only(ResponseClass::not_found);
  if (status == 416) return only(ResponseClass::range_anomaly);
  if (status >= 300 && status <= 399) return only(ResponseClass::interception);
  if (status == 206) {
    // Only an offset strictly inside a known size counts as asked, so with stored_size 0 every 206
    // is a range anomaly. start_offset 100, stored_size 1000, "bytes 100-999/1000" and
    // Content-Length 900 pass.
    const bool asked = start_offset > 0 && start_offset < stored_size;
    if (!asked || !content_range_fits(headers.content_range, start_offset, stored_size) ||
        (headers.content_length && *headers.content_length != stored_size - start_offset)) {
      return only(ResponseClass::range_anomaly);
    }
  }
  if (status >= 200 && status <= 299) {
    // A missing Content-Type or Content-Encoding passes; a present one must be allowed or be
    // identity.
    if (!headers.content_type.empty() && !media_type_allowed(headers.content_type, kind)) {
      return only(ResponseClass::interception);
    }
    if (!headers.content_encoding.empty() && !equals_no_case(headers.content_encoding, "identity")) {
      return only(ResponseClass::interception);
    }
  }
  if (status == 206) return ClassResult{ResponseClass::body, start_offset, true};
  if (status == 200) {
    // A missing Content-Length or an unknown stored size of 0 skips this check.
    if (stored_size > 0 && headers.content_length && *headers.content_length != stored_size) {
      return only(ResponseClass::size_mismatch);
    }
    return only(ResponseClass::body);
  }
  // Catches 0, 1xx, 4xx codes not named above such as 401, and a 204 whose headers passed.
  return only(ResponseClass::unexpected);
}

std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t wall_now_ms, std::int64_t max_s) {
  value = trim(value, k_blanks);
  const std::int64_t limit = max_s > 0 ? max_s : 0;
  if (!value.empty() && value.size() <= 20 && value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Saturating: a 20-digit value need not fit in 64 bits, and nothing above the limit matters.
    std::uint64_t seconds = 0;
    for (const char c : value) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // On overflow the value already exceeds any limit, so the cap is returned at once.
      if (seconds > (k_u64_max - digit) / 10) return limit;
      seconds = seconds * 10 + digit;
    }
    // With max_s 60, "120" gives 60 and "30" gives 30; a limit of 0 makes every wait 0.
    return seconds < static_cast<std::uint64_t>(limit) ? static_cast<std::int64_t>(seconds) : limit;
  }
  const std::optional<std::int64_t> date_s = parse_imf_fixdate(value);
  if (!date_s) return std::nullopt;
  std::int64_t wait_ms = 0;
  // GCC/Clang builtin. On overflow, a hugely negative wall time means the date lies far ahead, so
  // the wait saturates and the cap applies; a hugely positive one means it lies far behind, so the
  // wait is 0.
  if (__builtin_sub_overflow(*date_s * 1000, wall_now_ms, &wait_ms)) {
    wait_ms = wall_now_ms < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (wait_ms <= 0) return 0;
  // Rounds up: a date 1500 ms ahead gives 2 seconds, one exactly 2000 ms ahead also gives 2.
  const std::int64_t seconds = wait_ms / 1000 + (wait_ms % 1000 != 0 ? 1 : 0);
  return seconds < limit ? seconds : limit;
}

// Takes plain ints, so no libcurl type is needed; any code not listed, 0 included, is
// unclassified.
CurlErrorClass curl_error_class(int code) {
  switch (code) {
    case 2:
    case 3:
    case 4:
    case 43:
      return CurlErrorClass::invalid_use;
    case 16:
    case 18:
    case 28:
    case 52:
    case 55:
    case 56:
    case 92:
      return CurlErrorClass::connection;
    case 27:
      return CurlErrorClass::out_of_memory;
    case 35:
    case 58:
    case 59:
    case 60:
    case 66:
    case 77:
    case 80:
    case 82:
    case 83:
    case 90:
    case 91:
    case 98:
      return CurlErrorClass::tls;
    default:
      return CurlErrorClass::unclassified;
  }
}

}  // namespace vx::core::net
