/*
 * Checks one base URL piece by piece and rebuilds it in normal form, and joins an origin's URL
 * with an object path for a route. parse_base_url reads the scheme, rejects banned characters
 * anywhere after it, splits authority from path, reads a bracketed IPv6 literal or a host name and
 * an optional port, checks the path, then assembles the URL from the lower-cased parts. object_url
 * picks an origin by route and index, falling back to the first. Both work only on their
 * arguments.
 */
#include "core/net/origin.h"

#include <cstddef>
#include <utility>

#include "core/net/types.h"

namespace vx::core::net {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text side is lowered, so every prefix passed in must already be lower case.
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

format::Failure fail(std::string_view message, std::string_view input, std::string_view after = {}) {
  std::string detail;
  detail.reserve(message.size() + input.size() + after.size());
  detail.append(message).append(input).append(after);
  return format::make_failure("VX-APP-099", std::move(detail));
}

}  // namespace

format::Result<Origin> parse_base_url(std::string_view text, bool allow_http) {
  Origin origin;
  std::string_view rest;
  if (text.size() >= 8 && starts_with_no_case(text, "https://")) {
    origin.scheme = "https";
    origin.port = 443;
    origin.secure = true;
    rest = text.substr(8);
  } else if (starts_with_no_case(text, "http://")) {
    if (!allow_http) return fail("plain http is not allowed for ", text, "; https is required");
    origin.scheme = "http";
    origin.port = 80;
    rest = text.substr(7);
  } else {
    return fail("unsupported URL scheme: ", text);
  }

  // This scan covers the path as well as the authority, so '?' or a space anywhere after the
  // scheme fails.
  if (rest.find_first_of("?#@\\ ") != std::string_view::npos) {
    return fail("base URL must not contain user info, query or fragment: ", text);
  }

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  const bool ipv6 = !authority.empty() && authority.front() == '[';
  std::string_view host;
  std::string_view port_text;
  if (ipv6) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad IPv6 literal in ", text);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("bad authority in ", text);
      port_text = authority.substr(close + 2);
    }
    // The host is lowered below, but the URL copies the bracketed authority as written, so hex
    // digits keep their case there.
    host = authority.substr(1, close - 1);
    for (const char c : host) {
      if (!is_hex(c) && c != ':' && c != '.') return fail("bad IPv6 literal in ", text);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }

  if (host.empty() || host.size() > 253) return fail("missing host in ", text);
  origin.host.reserve(host.size());
  for (const char c : host) origin.host.push_back(lower(c));
  if (!ipv6) {
    for (const char c : origin.host) {
      if (!is_host_char(c)) return fail("bad host name in ", text);
    }
  }

  if (!port_text.empty()) {
    std::uint64_t port = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') return fail("bad port in ", text);
      port = port * 10 + static_cast<std::uint64_t>(c - '0');
      // Stops long digit runs before the value can overflow; "99999999999" fails here rather than
      // wrapping.
      if (port > 0xffffffffULL) return fail("bad port in ", text);
    }
    // "0" fails, while "080" passes as port 80 and the URL keeps the text "080".
    if (port < 1 || port > 65535) return fail("bad port in ", text);
    origin.port = static_cast<std::uint16_t>(port);
  }

  for (const char c : path) {
    if (!is_path_char(c)) return fail("bad character in base path of ", text);
  }
  // The size guards only skip short paths that cannot hold the pattern, e.g. "/." has no "/./".
  if ((path.size() > 1 && path.find("//") != std::string_view::npos) ||
      (path.size() > 2 && path.find("/./") != std::string_view::npos) ||
      (path.size() > 3 && path.find("/../") != std::string_view::npos)) {
    return fail("bad base path in ", text);
  }

  origin.url = origin.scheme;
  origin.url += "://";
  if (ipv6) {
    origin.url += authority;
  } else {
    origin.url += origin.host;
    if (!port_text.empty()) {
      origin.url += ':';
      origin.url += port_text;
    }
  }
  origin.url += path;
  // A path such as "/a" becomes "/a/"; a path already ending in '/' gets nothing added.
  if (origin.url.back() != '/') origin.url += '/';
  return origin;
}

std::string object_url(std::span<const Origin> origins, std::string_view path, std::uint8_t route,
                       std::uint32_t mirror_index) {
  if (origins.empty()) return {};
  const Origin* origin = &origins[0];
  // Routes other than alternate and mirror fall through to origins[0] without a query.
  bool alternate = route == k_route_alternate;
  if (route == k_route_mirror) {
    const std::size_t index = std::size_t{1} + mirror_index;
    // A mirror index past the list leaves origins[0], used plainly with no "?r=1".
    if (index < origins.size()) origin = &origins[index];
  }
  std::string url;
  url.reserve(origin->url.size() + path.size() + 4);
  url.append(origin->url).append(path);
  if (alternate) url += "?r=1";
  return url;
}

}  // namespace vx::core::net
