/*
 * Checks the parser of the launcher's arguments from outside: parse_command_line() gets a full
 * argument list and either fills LaunchOptions or returns false with one error line. One table
 * pins the exact message for each refusal, including the combinations and test-server rules that
 * are judged only after the last argument. The other tests pin the values that are accepted and
 * what they become, and the url_host() and is_local_test_host() helpers that decide whether a URL
 * points at this PC.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace vx::app {
namespace {

// A key of the <kid>:<64 hex digits> shape that --trusted-key requires; the leading "7" is a key
// id, so the refusal cases that use it fail only for where the key is used, not for its form.
const std::string k_key = "7:" + std::string(64, 'a');

struct Parsed {
  bool ok;
  std::string error;
  LaunchOptions options;
};

// Puts a program name in front, as argv[0] would be, so each case lists only the options; the
// parser must skip it, or "--help" in a case would never be read as an option.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "VexaDownloader");
  Parsed p;
  p.ok = parse_command_line(args, p.options, p.error);
  return p;
}

TEST(CommandLine, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "--help" does not cut parsing short: an unknown option is refused whether it comes before or
  // after it. Each numeric bound is probed just past its edge, and a missing value gets the same
  // message as a bad one.
  const Case cases[] = {
      {{"--help", "--bogus"}, "Unknown option: --bogus"},
      {{"--bogus", "--help"}, "Unknown option: --bogus"},
      {{"--HELP"}, "Unknown option: --HELP"},
      {{"--console", "--retry-wait", "86401"}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--console", "--retry-wait", "-1"}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--console", "--retry-wait", "5s"}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--console", "--retry-wait", ""}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--console", "--retry-wait", "nan"}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--console", "--retry-wait"}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--base-url"}, "--base-url needs a URL"},
      {{"--base-url", ""}, "--base-url needs a URL"},
      {{"--server"}, "--server needs a URL"},
      {{"--trusted-key", "1:abc"}, "--trusted-key must be <kid>:<64 hex digits>"},
      {{"--trusted-key"}, "--trusted-key must be <kid>:<64 hex digits>"},
      {{"--install-dir", ""}, "--install-dir needs a folder"},
      {{"--speed", "0"}, "--speed needs a number of MB/s"},
      {{"--speed", "inf"}, "--speed needs a number of MB/s"},  // infinity and NaN are no speed
      {{"--speed", "nan"}, "--speed needs a number of MB/s"},
      {{"--speed", "-3"}, "--speed needs a number of MB/s"},
      {{"--screenshot"}, "--screenshot needs an output .png path"},
      {{"--state", "Paused"}, "--state must be not-installed, downloading, paused, verifying, error or ready"},
      {{"--scale", "0.49"}, "--scale must be between 0.5 and 4"},
      {{"--scale", "4.01"}, "--scale must be between 0.5 and 4"},
      {{"--progress", "1.5"}, "--progress must be 0..1"},
      {{"--hover", "none"}, "--hover must be primary, settings, minimize, close, repair or folder"},
      // Combinations, checked after the last argument.
      {{"--repair"}, "--repair and --retry-wait work with --console (the window has a Repair files link)"},
      {{"--retry-wait", "5"}, "--repair and --retry-wait work with --console (the window has a Repair files link)"},
      {{"--demo", "--install-dir", "/tmp/x"}, "--demo uses a simulated engine: no server, key or folder options"},
      {{"--console", "--demo"}, "--console cannot be combined with --demo or --screenshot"},
      {{"--console", "--screenshot", "a.png"}, "--console cannot be combined with --demo or --screenshot"},
      // Test overrides.
      {{"--base-url", "http://127.0.0.1:8080/", "--install-dir", "/t"},
       "--base-url with http:// needs --allow-http (tests only)"},
      {{"--server", "http://example.com/", "--install-dir", "/t"},
       "--allow-http works only with a test server on this PC (127.0.0.1, localhost or [::1])"},
      {{"--base-url", "https://example.com/", "--install-dir", "/t"},
       "--base-url works only with a test server on this PC in this build"},
      {{"--base-url", "https://user@127.0.0.1/", "--install-dir", "/t"}, "--base-url needs an http:// or https:// URL"},
      {{"--base-url", "ftp://127.0.0.1/", "--install-dir", "/t"}, "--base-url needs an http:// or https:// URL"},
      {{"--base-url", "https:///x", "--install-dir", "/t"}, "--base-url needs an http:// or https:// URL"},
      {{"--allow-http"}, "--allow-http needs --base-url"},
      {{"--trusted-key", k_key},
       "--trusted-key works only with a --base-url on this PC (127.0.0.1, localhost or [::1])"},
      {{"--base-url", "https://127.0.0.1/"}, "--base-url and --trusted-key need --install-dir <a test folder>"},
  };
  // The joined arguments go into each failure message, because a table row has no name of its own.
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_FALSE(p.ok) << joined;
    EXPECT_EQ(p.error, c.error) << joined;
  }
}

TEST(CommandLine, AcceptedValues) {
  // 86400 is the inclusive upper bound, while 86401 is refused above.
  Parsed p = parse({"--console", "--retry-wait", "86400"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.retry_wait_s, 86400);

  // 2.9 is read as a number and then cut to 2; it is not rounded to 3.
  p = parse({"--console", "--retry-wait", "2.9", "--repair"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.retry_wait_s, 2);  // truncated to whole seconds
  EXPECT_TRUE(p.options.repair);

  // An oversized speed is clamped to the maximum rather than refused, unlike 0, negative, inf or
  // nan.
  p = parse({"--demo", "--speed", "1e300"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.demo.speed_bytes_per_s, k_max_demo_speed_bytes_per_s);

  // Each bound is inclusive: a scale of 0.5 and a progress of 1 are accepted.
  p = parse({"--screenshot", "out.png", "--scale", "0.5", "--progress", "1", "--hover", "repair", "--no-frame"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.screenshot.state, ScreenshotState::downloading);  // the default with --screenshot
  EXPECT_EQ(p.options.screenshot.scale, 0.5F);
  EXPECT_EQ(p.options.screenshot.progress, 1.0);
  EXPECT_EQ(p.options.screenshot.hover, HoverTarget::repair);
  EXPECT_FALSE(p.options.screenshot.frame);

  // Screenshot options given before --screenshot still apply, and --state given twice keeps
  // "ready".
  p = parse({"--scale", "4", "--state", "error", "--screenshot", "x.png", "--state", "ready"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.screenshot.state, ScreenshotState::ready);  // the last value wins

  // A value is the next argument, whatever it is.
  p = parse({"--install-dir", "--console", "--help"});
  // --install-dir takes "--console" as its folder, so console stays off, and the "--help" after it
  // is still parsed as an option.
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.overrides.install_dir, std::filesystem::path("--console"));
  EXPECT_FALSE(p.options.console);

  // --demo and --screenshot go together; only --console is kept apart from them.
  p = parse({"--demo", "--screenshot", "a.png"});
  EXPECT_TRUE(p.ok) << p.error;

  p = parse({"/?"});
  EXPECT_TRUE(p.ok && p.options.help);
}

TEST(CommandLine, TestServerOverrides) {
  Parsed p = parse({"--console", "--server", "http://127.0.0.1:8080/", "--server", "http://[::1]:9/m/", "--trusted-key",
                    k_key, "--install-dir", "/tmp/test-game"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.overrides.base_urls.size(), 2U);
  EXPECT_TRUE(p.options.overrides.allow_http);
  EXPECT_EQ(p.options.overrides.trusted_keys, std::vector<std::string>{k_key});

  p = parse({"--base-url", "https://LOCALHOST:443/client/", "--install-dir", "/tmp/t"});
  EXPECT_TRUE(p.ok) << p.error;
  p = parse({"--base-url", "HTTP://localhost/", "--allow-http", "--install-dir", "/tmp/t"});
  EXPECT_TRUE(p.ok) << p.error;
}

TEST(CommandLine, UrlHost) {
  // The host ends at ':', '/', '?' or '#'. An IPv6 host keeps its brackets, even when the closing
  // one is missing. Any user information, a missing scheme or an empty host gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"https://127.0.0.1:8080/client/", "127.0.0.1"},
      {"http://[::1]:80/", "[::1]"},
      {"http://[::1", "[::1"},
      {"https://host?q", "host"},
      {"https://host#f", "host"},
      {"https://user@host/", ""},  // user information hides the real host
      {"127.0.0.1/", ""},
      {"https://", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
  // Only exact names pass: a longer name or a neighbouring address is not local.
  EXPECT_TRUE(is_local_test_host("LocalHost"));
  EXPECT_FALSE(is_local_test_host("localhost.example.com"));
  EXPECT_FALSE(is_local_test_host("127.0.0.2"));
  EXPECT_FALSE(is_local_test_host("[::2]"));
}

}  // namespace
}  // namespace vx::app
