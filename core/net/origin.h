// Download servers: the check and normalisation of a base URL into an Origin, and the request URL of an object
// path on a route. Pure functions; any thread. Object paths themselves are checked by format/object_path.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vx::core::net {

// One download server.
struct Origin {
  std::string url;         // normalised base URL: lower-case scheme, "://", host part, optional ":port", base path, '/'
  std::string scheme;      // "https" or "http"
  std::string host;        // lower case; for an IPv6 literal the text between the brackets
  std::uint16_t port = 0;  // explicit port, else 443 for https and 80 for http
  bool secure = false;     // true for https

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Checks and normalises one base URL: "https://" (or "http://" when `allow_http`), a host name, IPv4 address or
// bracketed IPv6 literal, an optional port, and a base path of a-z A-Z 0-9 - . _ / without "//" or dot segments
// ("/./", "/../", nor a trailing "/." or "/.." that the appended '/' would turn into one). No user info, query or
// fragment. Every failure has the code "VX-APP-099" and a detail naming the rule followed by the full input, e.g.
// "bad port in https://host:0/".
[[nodiscard]] format::Result<Origin> parse_base_url(std::string_view text, bool allow_http);

// The request URL of object path `path`: the origin's url followed by the path. Route k_route_primary uses
// origins[0]; k_route_alternate uses origins[0] and appends "?r=1"; k_route_mirror uses origins[1 + mirror_index],
// or origins[0] (plain) when there is no such origin. Any other route counts as primary. Empty when `origins` is
// empty. `path` is not checked here: the caller passes paths that satisfy format::is_valid_object_path.
[[nodiscard]] std::string object_url(std::span<const Origin> origins, std::string_view path, std::uint8_t route,
                                     std::uint32_t mirror_index);

}  // namespace vx::core::net
