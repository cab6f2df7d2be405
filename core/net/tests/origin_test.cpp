/*
 * Checks parse_base_url, object_url and the route, outcome and network-state name functions with
 * table-driven cases. Each accepted base URL is compared field by field with an expected Origin.
 * It is then parsed again from its own url field, so the normal form must read back unchanged.
 * Each refused URL must fail with the shared code VX-APP-099 and a detail made of a fixed message
 * followed by the input. object_url is run over a three-origin list, and the name functions are
 * checked over their numbered range and past it, where they return "?".
 */
#include "core/net/origin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/types.h"

namespace vx::core::net {
namespace {

// One accepted input: the URL text, whether plain http is allowed, the whole Origin expected back,
// and a label printed when the case fails.
struct GoodCase {
  std::string_view input;
  bool allow_http;
  // Origin is brace-initialised as url, scheme, host, port, then a flag that is true in every
  // https case and false in every http case here.
  Origin expected;
  std::string_view why;
};

TEST(ParseBaseUrl, AcceptsAndNormalises) {
  // Port text and port number are kept apart. ":08080" keeps its leading zero in url while port
  // reads 8080. A bare ':' after an IPv6 literal stays in url while port falls back to 443. After
  // a name host, the bare ':' is dropped from url.
  const GoodCase cases[] = {
      {"https://cdn.example.com/client/",
       false,
       {"https://cdn.example.com/client/", "https", "cdn.example.com", 443, true},
       "already normal"},
      {"HTTPS://CDN.Example.COM/Client_A",
       false,
       {"https://cdn.example.com/Client_A/", "https", "cdn.example.com", 443, true},
       "scheme and host lower-cased, path case and '_' kept, '/' appended"},
      {"https://cdn.example.com",
       false,
       {"https://cdn.example.com/", "https", "cdn.example.com", 443, true},
       "no path: '/'"},
      {"https://cdn.example.com:/x",
       false,
       {"https://cdn.example.com/x/", "https", "cdn.example.com", 443, true},
       "a bare ':' keeps the default port and is dropped"},
      {"https://cdn.example.com:08080/",
       false,
       {"https://cdn.example.com:08080/", "https", "cdn.example.com", 8080, true},
       "port text kept as written"},
      {"https://cdn.example.com:65535/",
       false,
       {"https://cdn.example.com:65535/", "https", "cdn.example.com", 65535, true},
       "highest port"},
      {"https://[::1]:8443/a",
       false,
       {"https://[::1]:8443/a/", "https", "::1", 8443, true},
       "IPv6 literal with port kept verbatim"},
      {"https://[FE80::1]/",
       false,
       {"https://[FE80::1]/", "https", "fe80::1", 443, true},
       "IPv6 authority kept as written, host lower-cased"},
      {"https://[::ffff:1.2.3.4]:/",
       false,
       {"https://[::ffff:1.2.3.4]:/", "https", "::ffff:1.2.3.4", 443, true},
       "IPv6 with dots and a bare ':'"},
      {"http://127.0.0.1:8080/",
       true,
       {"http://127.0.0.1:8080/", "http", "127.0.0.1", 8080, false},
       "plain http when allowed"},
      {"HtTp://localhost", true, {"http://localhost/", "http", "localhost", 80, false}, "http default port 80"},
      {"https://a/b.c/..d/x..",
       false,
       {"https://a/b.c/..d/x../", "https", "a", 443, true},
       "dots inside segment names"},
  };
  for (const GoodCase& c : cases) {
    const format::Result<Origin> origin = parse_base_url(c.input, c.allow_http);
    // ASSERT_TRUE ends the whole test at the first refused input, so value() is never read from a
    // failed Result; the failure detail shows which rule refused it.
    ASSERT_TRUE(origin.ok()) << c.why << ": " << origin.failure().detail;
    EXPECT_EQ(origin.value(), c.expected) << c.why << ": " << c.input;
    // The normal form reads back as itself.
    const format::Result<Origin> again = parse_base_url(origin.value().url, c.allow_http);
    // The second parse uses the same allow_http flag; the http cases would be refused on this pass
    // without it.
    ASSERT_TRUE(again.ok()) << c.why;
    EXPECT_EQ(again.value(), c.expected) << c.why;
  }
}

// One refused input. input is a std::string rather than a view because one case is built at run
// time from a 254-character host.
struct BadCase {
  std::string input;
  bool allow_http;
  // Fixed prefix of the expected detail; the check loop appends the input text to it.
  std::string_view message;
  std::string_view why;
};

// The path rule reads the path as written, where a trailing "/.." is no "/../"; the normal form then holds one
// and is not itself a valid base URL.
TEST(ParseBaseUrl, ATrailingDotDotIsAcceptedAsWritten) {
  const format::Result<Origin> origin = parse_base_url("https://cdn.example.com/a/..", false);
  ASSERT_TRUE(origin.ok()) << origin.failure().detail;
  // By contrast, "/a/../b" in the refusal table has "/../" inside the written path and is refused.
  EXPECT_EQ(origin.value().url, "https://cdn.example.com/a/../");
}

// Some messages cover more than their wording. Backslash and space share the user info, query or
// fragment message. Every port problem shares "bad port in ": port 0, 65536, 32-bit overflow, a
// second colon and non-digits alike.
TEST(ParseBaseUrl, RefusesWithTheRuleAndTheInput) {
  // 254 is one more than the 253-character host accepted by HostOf253CharactersIsAccepted; the
  // overlong host is reported as a missing host, not as a bad host name.
  const std::string long_host(254, 'a');
  // Inputs too short to hold a scheme, including the empty string, are reported as an unsupported
  // scheme. "https:cdn" is refused that way even with allow_http set, because the "//" is
  // required.
  const BadCase cases[] = {
      {"ftp://cdn.example.com/", false, "unsupported URL scheme: ", "other scheme"},
      {"cdn.example.com/client/", false, "unsupported URL scheme: ", "no scheme"},
      {"", false, "unsupported URL scheme: ", "empty"},
      {"https:/", false, "unsupported URL scheme: ", "shorter than the scheme"},
      {"https:cdn", true, "unsupported URL scheme: ", "no '//'"},
      {"http://127.0.0.1:8080/", false, "plain http is not allowed for ", "http without allow-http"},
      {"https://user@cdn.example.com/", false, "base URL must not contain user info, query or fragment: ", "user info"},
      {"https://cdn.example.com/?a=1", false, "base URL must not contain user info, query or fragment: ", "query"},
      {"https://cdn.example.com/#x", false, "base URL must not contain user info, query or fragment: ", "fragment"},
      {"https://cdn.example.com\\x/", false, "base URL must not contain user info, query or fragment: ", "backslash"},
      {"https://cdn.example.com/a b/", false, "base URL must not contain user info, query or fragment: ", "space"},
      {"https://[::1/", false, "bad IPv6 literal in ", "no closing bracket"},
      {"https://[::g]/", false, "bad IPv6 literal in ", "non-hex character in brackets"},
      {"https://[::1]x/", false, "bad authority in ", "junk after the bracket"},
      {"https://[]/", false, "missing host in ", "empty brackets"},
      {"https:///client/", false, "missing host in ", "empty host"},
      {"https://:443/", false, "missing host in ", "port without host"},
      {"https://" + long_host + "/", false, "missing host in ", "254-character host"},
      {"https://cdn_example.com/", false, "bad host name in ", "'_' in host"},
      {"https://cdn.ex%61mple.com/", false, "bad host name in ", "escape in host"},
      {"https://cdn.example.com:0/", false, "bad port in ", "port 0"},
      {"https://cdn.example.com:65536/", false, "bad port in ", "port above 65535"},
      {"https://cdn.example.com:4294967296/", false, "bad port in ", "port overflowing 32 bits"},
      {"https://cdn.example.com:99999999999999999999999/", false, "bad port in ", "very long port"},
      {"https://cdn.example.com:8a/", false, "bad port in ", "non-digit port"},
      {"https://cdn.example.com:80:81/", false, "bad port in ", "two colons"},
      {"https://[::1]:x/", false, "bad port in ", "IPv6 with a non-digit port"},
      {"https://cdn.example.com/a%20b/", false, "bad character in base path of ", "escape in path"},
      {"https://cdn.example.com/~user/", false, "bad character in base path of ", "tilde in path"},
      {"https://cdn.example.com/a//b", false, "bad base path in ", "empty segment"},
      {"https://cdn.example.com//", false, "bad base path in ", "path of two slashes"},
      {"https://cdn.example.com/a/./b", false, "bad base path in ", "dot segment"},
      {"https://cdn.example.com/a/../b", false, "bad base path in ", "dot-dot segment"},
  };
  for (const BadCase& c : cases) {
    const format::Result<Origin> origin = parse_base_url(c.input, c.allow_http);
    // ASSERT_FALSE ends the test before failure() could be read from a success.
    ASSERT_FALSE(origin.ok()) << c.why << ": " << c.input;
    EXPECT_EQ(origin.failure().code, "VX-APP-099") << c.why;
    std::string expected = std::string(c.message) + c.input;
    if (c.message == "plain http is not allowed for ") expected += "; https is required";
    EXPECT_EQ(origin.failure().detail, expected) << c.why;
  }
}

TEST(ParseBaseUrl, HostOf253CharactersIsAccepted) {
  // 250 letters plus ".bc" make 253 characters, the longest host accepted here; one more
  // character, as in the refusal table, fails.
  const std::string host = std::string(250, 'a') + ".bc";
  const format::Result<Origin> origin = parse_base_url("https://" + host, false);
  ASSERT_TRUE(origin.ok());
  // The host comes back unchanged because it is already lower case.
  EXPECT_EQ(origin.value().host, host);
}

TEST(ObjectUrl, EachRoute) {
  // Index 0 is the primary origin and indexes 1 and 2 are the mirrors, so mirror_index n selects
  // origins[n + 1]: index 0 gives m1, index 1 gives m2.
  const std::vector<Origin> origins = {
      {"https://a.example/client/", "https", "a.example", 443, true},
      {"https://m1.example/", "https", "m1.example", 443, true},
      {"https://m2.example/x/", "https", "m2.example", 443, true},
  };
  struct Case {
    std::uint8_t route;
    std::uint32_t mirror_index;
    std::string_view expected;
    std::string_view why;
  };
  // A mirror index past the last mirror falls back to origin 0. That holds for index 2 and for
  // 0xffffffff alike. The alternate route is the primary URL with "?r=1" appended. Route 7 behaves
  // as primary.
  const Case cases[] = {
      {k_route_primary, 0, "https://a.example/client/c/ab/cd.bin", "primary"},
      {k_route_primary, 1, "https://a.example/client/c/ab/cd.bin", "primary ignores the mirror index"},
      {k_route_alternate, 0, "https://a.example/client/c/ab/cd.bin?r=1", "alternate: second cache key"},
      {k_route_mirror, 0, "https://m1.example/c/ab/cd.bin", "first mirror"},
      {k_route_mirror, 1, "https://m2.example/x/c/ab/cd.bin", "second mirror"},
      {k_route_mirror, 2, "https://a.example/client/c/ab/cd.bin", "no third mirror: origin 0"},
      {k_route_mirror, 0xffffffffU, "https://a.example/client/c/ab/cd.bin", "largest index does not wrap"},
      {7, 0, "https://a.example/client/c/ab/cd.bin", "unknown route counts as primary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(object_url(origins, "c/ab/cd.bin", c.route, c.mirror_index), c.expected) << c.why;
  }
  // With only the primary listed there is no mirror at index 0, so the mirror route uses the
  // primary.
  const std::vector<Origin> primary_only(origins.begin(), origins.begin() + 1);
  EXPECT_EQ(object_url(primary_only, "ch/live.json", k_route_mirror, 0), "https://a.example/client/ch/live.json");
  // An empty origin list yields an empty string rather than a URL.
  EXPECT_EQ(object_url({}, "ch/live.json", k_route_primary, 0), "");
}

TEST(Names, RoutesOutcomesAndStates) {
  EXPECT_EQ(route_name(k_route_primary), "primary");
  EXPECT_EQ(route_name(k_route_alternate), "alternate");
  EXPECT_EQ(route_name(k_route_mirror), "mirror");
  EXPECT_EQ(route_name(3), "?");
  const std::string_view outcomes[] = {"cancelled", "corrupt", "not-found", "parked", "deadline", "refused", "invalid"};
  // outcome_name is indexed by the FetchOutcome value: 0 through 6 run from cancelled to invalid,
  // and 7 upward returns "?".
  for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(outcome_name(i), outcomes[i]);
  // Because the names are distinct, this ties FetchOutcome::invalid to the value 6 used in the
  // loop above.
  EXPECT_EQ(outcome_name(static_cast<std::uint8_t>(FetchOutcome::invalid)), "invalid");
  EXPECT_EQ(outcome_name(7), "?");
  EXPECT_EQ(outcome_name(255), "?");
  const std::string_view states[] = {"online",      "paused",  "reconnecting", "offline",
                                     "server-busy", "blocked", "intercepted",  "proxy-auth"};
  // net_state_name covers 0 through 7, from online to proxy-auth; 8 returns "?".
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(net_state_name(i), states[i]);
  // Ties NetStateKind::proxy_auth to the value 7 used in the loop above.
  EXPECT_EQ(net_state_name(static_cast<std::uint8_t>(NetStateKind::proxy_auth)), "proxy-auth");
  EXPECT_EQ(net_state_name(8), "?");
}

}  // namespace
}  // namespace vx::core::net
