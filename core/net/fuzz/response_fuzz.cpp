// Feeds arbitrary bytes to the readers of what servers (and whatever sits between) send: the input, split into
// lines, is a header block read by parse_header_line and sorted by classify for every kind of request and a few
// ranges; the whole input is a Retry-After value and a base URL. Whatever the input, each must return without
// crashing, and the results must keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/net/origin.h"
#include "core/net/response.h"
#include "core/net/types.h"

namespace {

using vx::core::net::ClassResult;
using vx::core::net::ResponseClass;
using vx::core::net::ResponseHeaders;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_class(const ResponseHeaders& headers, std::uint8_t kind, std::uint64_t start, std::uint64_t stored) {
  const ClassResult result = vx::core::net::classify(headers, kind, start, stored);
  check(vx::core::net::class_name(static_cast<std::uint8_t>(result.klass)) != "?");
  if (result.klass == ResponseClass::body) {
    check(headers.status == 200 || headers.status == 206);
    check(result.partial == (headers.status == 206));
    // A partial body starts where the request asked and ends exactly at the stored size.
    check(result.body_start == (result.partial ? start : 0));
    if (result.partial) check(start > 0 && start < stored);
  } else {
    check(result.body_start == 0 && !result.partial);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  ResponseHeaders headers;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const bool complete = vx::core::net::parse_header_line(headers, input.substr(start, end - start));
    if (complete) {
      check(headers.status >= 200 && headers.status <= 999);
      const std::uint64_t length = headers.content_length.value_or(1000);
      for (const std::uint8_t kind :
           {vx::core::net::k_kind_blob, vx::core::net::k_kind_manifest, vx::core::net::k_kind_pointer}) {
        check_class(headers, kind, 0, 0);
        check_class(headers, kind, 0, 1000);
        check_class(headers, kind, 100, 1000);
        check_class(headers, kind, length, length + 1);
        check_class(headers, kind, 1, length);
      }
      const auto wait = vx::core::net::parse_retry_after(headers.retry_after, 784111777000, 300);
      check(!wait || (*wait >= 0 && *wait <= 300));
    } else {
      check(headers.status == 0 || (headers.status >= 100 && headers.status <= 999));
    }
    start = end;
  }

  for (const std::int64_t now_ms : {std::int64_t{0}, std::int64_t{784111777000}, INT64_MIN, INT64_MAX}) {
    const auto wait = vx::core::net::parse_retry_after(input, now_ms, 300);
    check(!wait || (*wait >= 0 && *wait <= 300));
  }

  // A normalised base URL reads back as itself, except where the path as written ends in "/." or "/..": the rule
  // reads the path as written, and the '/' the normal form appends turns that end into a dot segment.
  for (const bool allow_http : {false, true}) {
    const auto origin = vx::core::net::parse_base_url(input, allow_http);
    if (origin.ok()) {
      const std::string& url = origin.value().url;
      check(!url.empty() && url.back() == '/');
      const bool dot_end = url.ends_with("/./") || url.ends_with("/../");
      const auto again = vx::core::net::parse_base_url(url, allow_http);
      check(dot_end || (again.ok() && again.value() == origin.value()));
    } else {
      check(origin.failure().code == "VX-APP-099" && !origin.failure().detail.empty());
    }
  }
  return 0;
}
