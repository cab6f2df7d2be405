/*
 * Parses the launcher's arguments into LaunchOptions in one left-to-right pass and stops at the
 * first bad option with a fixed message. It then runs the whole-line checks in check_combinations,
 * which end with check_test_overrides. Options with a value take the next argument through a
 * shared lookahead; numbers go through read_number and names through small lookup tables. url_host
 * and is_local_test_host feed the override check, which limits every base URL to a server on this
 * PC.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "app/settings.h"

namespace vx::app {
namespace {

// The program's name is as it is called here; the column of "the launcher window" stays where it is. A shell
// waits for any program, so the advice on waiting for a windowed one has no line here.
constexpr std::array<std::string_view, 19> k_usage = {
    "Usage:",
    "  VexaDownloader                         the launcher window",
    "  VexaDownloader --console [--repair] [--retry-wait <s>]",
    "      no window: installs, resumes or checks the game and prints progress (at most 2 lines/s).",
    "      --repair       verify every file of an installed game and re-download what is damaged",
    "      --retry-wait   seconds to wait for automatic recovery from an error (default 120; 0: stop at once)",
    "      Exit codes: 0 ready, 1 usage, 2 verification/data error, 3 network or server unreachable,",
    "      4 disk or folder error, 5 cancelled (Ctrl+C; the next run resumes), 6 other error.",
    "Testing and support (window or --console):",
    "  --install-dir <folder>       install here (not saved as the player's choice)",
    "  --base-url <url>             download server; repeat for mirrors",
    "  --allow-http                 allow an http:// --base-url on this PC (127.0.0.1, localhost, [::1])",
    "  --trusted-key <kid>:<hex>    trust this pointer signing key instead of the built-in ones; repeatable",
    "  --server <url>               same as --base-url <url> --allow-http",
    "Demo and screenshots:",
    "  --demo | --demo-error [--speed <MB/s>]   simulated engine (no files, no network)",
    "  --screenshot <out.png> --state <not-installed|downloading|paused|verifying|error|ready>",
    "      [--scale 1|1.25|1.5|2] [--progress 0.234] [--hover <primary|settings|minimize|close|repair|folder>]",
    "      [--no-frame] [--win7-fonts] [--first-install]",
};

// One message covers a missing value, a value that is no number and a number outside 0..86400.
constexpr std::string_view k_retry_wait_error = "--retry-wait needs a number of seconds (0 to 86400)";
// Used while parsing and again in check_test_overrides, so both refusals read the same.
constexpr std::string_view k_trusted_key_error = "--trusted-key must be <kid>:<64 hex digits>";

// A value reads as a number when a decimal floating-point conversion consumes every character.
std::optional<double> read_number(std::string_view text) {
  // from_chars accepts no leading blank and no '+', so " 5" and "+5" are refused; an empty value
  // is refused before any conversion.
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text fails the value: "12s" converts "12" but leaves "s", so nullopt comes back,
  // while "1e3" reads as 1000.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Linear search that returns a copy of the first entry whose key matches exactly, case included,
// so "Paused" finds nothing.
template <class T, std::size_t N>
std::optional<T> find_name(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, ScreenshotState>, 6> k_state_names = {{
    {"not-installed", ScreenshotState::not_installed},
    {"downloading", ScreenshotState::downloading},
    {"paused", ScreenshotState::paused},
    {"verifying", ScreenshotState::verifying},
    {"error", ScreenshotState::error},
    {"ready", ScreenshotState::ready},
}};

constexpr std::array<std::pair<std::string_view, HoverTarget>, 6> k_hover_names = {{
    {"settings", HoverTarget::settings},
    {"minimize", HoverTarget::minimize},
    {"close", HoverTarget::close},
    {"primary", HoverTarget::primary},
    {"repair", HoverTarget::repair},
    {"folder", HoverTarget::folder},
}};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The checks that need the whole command line, in their fixed order.
std::string check_combinations(LaunchOptions& options) {
  // Help skips every combination rule, and the screenshot state default below is not filled in.
  if (options.help) return {};
  // A screenshot without --state shows the downloading state.
  if (options.screenshot.output_png && !options.screenshot.state) {
    options.screenshot.state = ScreenshotState::downloading;
  }
  const TestOverrides& overrides = options.overrides;
  if (!options.console) {
    // retry_wait_s is tested for presence, so even --retry-wait 0 is refused without --console.
    if (options.repair || options.retry_wait_s) {
      return "--repair and --retry-wait work with --console (the window has a Repair files link)";
    }
    // names_test_server is true for any --base-url or any --trusted-key.
    if (options.demo.demo && (overrides.names_test_server() || overrides.install_dir)) {
      return "--demo uses a simulated engine: no server, key or folder options";
    }
  } else if (options.demo.demo || options.screenshot.output_png) {
    return "--console cannot be combined with --demo or --screenshot";
  }
  // Reached only when the window and console rules pass, so a run with several problems reports
  // the first one in this order.
  return check_test_overrides(overrides);
}

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const std::string_view> usage_lines() { return k_usage; }

std::string url_host(std::string_view url) {
  // Without "://" there is no host, and the override check refuses the URL.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Any user part before '@' yields no host, so such a URL is refused.
  if (rest.find('@') != std::string_view::npos) return {};
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  // Otherwise the port is dropped: "localhost:8080" gives "localhost".
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_local_test_host(std::string_view host) {
  if (host == "127.0.0.1" || host == "[::1]") return true;
  // Length 9 plus the prefix test make a case-insensitive match of exactly "localhost", so
  // "LOCALHOST" passes and "localhostx" does not.
  return host.size() == 9 && starts_with_ignoring_case(host, "localhost");
}

std::string check_test_overrides(const TestOverrides& overrides) {
  // Each base URL is checked in turn, and the first failure is returned.
  for (const std::string& url : overrides.base_urls) {
    const bool https = starts_with_ignoring_case(url, "https://");
    const bool http = starts_with_ignoring_case(url, "http://");
    const std::string host = url_host(url);
    if ((!https && !http) || host.empty()) return "--base-url needs an http:// or https:// URL";
    if (http) {
      if (!overrides.allow_http) return "--base-url with http:// needs --allow-http (tests only)";
      if (!is_local_test_host(host)) {
        return "--allow-http works only with a test server on this PC (127.0.0.1, localhost or [::1])";
      }
    }
    // https URLs must also name a local host, so in this build no base URL can point off this PC.
    if (!is_local_test_host(host)) return "--base-url works only with a test server on this PC in this build";
  }
  // Checked after the URL loop, so "--allow-http" given alone reaches this message.
  if (overrides.allow_http && overrides.base_urls.empty()) return "--allow-http needs --base-url";
  for (const std::string& key : overrides.trusted_keys) {
    if (!format::parse_trusted_key(key)) return std::string(k_trusted_key_error);
  }
  // A trusted key alone is refused; when base URLs are present, the loop above has already limited
  // them to this PC.
  if (!overrides.trusted_keys.empty() && overrides.base_urls.empty()) {
    return "--trusted-key works only with a --base-url on this PC (127.0.0.1, localhost or [::1])";
  }
  // Checked last, so a missing --install-dir is reported only when the URLs and keys are otherwise
  // acceptable.
  if (overrides.names_test_server() && !overrides.install_dir) {
    return "--base-url and --trusted-key need --install-dir <a test folder>";
  }
  return {};
}

// options is filled in place; after a refusal it may already hold the values of the options before
// the bad one.
bool parse_command_line(std::span<const std::string> arguments, LaunchOptions& options, std::string& error_text) {
  error_text.clear();
  // refuse stores the message and yields false, so each branch can return it directly.
  const auto refuse = [&](std::string_view message) {
    error_text = message;
    return false;
  };
  // Index 0 is the program name and is skipped; take_value can move i forward by one more.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // An option that takes a value takes the next argument, whatever it is.
    const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
    const auto take_value = [&] {
      // With no next argument the index stays put and nullptr comes back, which each option turns
      // into its own refusal; "--install-dir --console" makes "--console" the folder.
      if (value != nullptr) ++i;
      return value;
    };

    // Help only sets a flag and parsing continues, so a later unknown option is still refused.
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      options.help = true;
    } else if (arg == "--demo") {
      options.demo.demo = true;
    } else if (arg == "--demo-error") {
      // --demo-error implies --demo.
      options.demo.demo = true;
      options.demo.demo_error = true;
    } else if (arg == "--console") {
      options.console = true;
    } else if (arg == "--repair") {
      options.repair = true;
    } else if (arg == "--retry-wait") {
      const std::string* v = take_value();
      const std::optional<double> seconds = v ? read_number(*v) : std::nullopt;
      // The negated range test also refuses NaN; "30.7" passes and is truncated to 30 seconds
      // below.
      if (!seconds || !(*seconds >= 0.0 && *seconds <= 86400.0)) return refuse(k_retry_wait_error);
      options.retry_wait_s = static_cast<std::int32_t>(*seconds);
    } else if (arg == "--base-url" || arg == "--server") {
      const std::string* v = take_value();
      if (v == nullptr || v->empty())
        return refuse(arg == "--server" ? "--server needs a URL" : "--base-url needs a URL");
      // Repeated --base-url options append in order, as mirrors.
      options.overrides.base_urls.push_back(*v);
      if (arg == "--server") options.overrides.allow_http = true;
    } else if (arg == "--allow-http") {
      options.overrides.allow_http = true;
    } else if (arg == "--trusted-key") {
      const std::string* v = take_value();
      // Each key is checked here and again in check_test_overrides.
      if (v == nullptr || !format::parse_trusted_key(*v)) return refuse(k_trusted_key_error);
      options.overrides.trusted_keys.push_back(*v);
    } else if (arg == "--install-dir") {
      const std::string* v = take_value();
      if (v == nullptr || v->empty()) return refuse("--install-dir needs a folder");
      // A later --install-dir replaces an earlier one.
      options.overrides.install_dir = std::filesystem::path(*v);
    } else if (arg == "--speed") {
      const std::string* v = take_value();
      const std::optional<double> mb_per_s = v ? read_number(*v) : std::nullopt;
      // Infinity and NaN read as numbers but are no speed; huge values are clamped before any integer
      // conversion can overflow.
      if (!mb_per_s || !std::isfinite(*mb_per_s) || !(*mb_per_s > 0.0)) {
        return refuse("--speed needs a number of MB/s");
      }
      // Example: "--speed 250" gives 250,000,000 bytes/s, while "--speed 5e6" would give 5e12 and
      // is clamped to 1e12.
      options.demo.speed_bytes_per_s = std::min(*mb_per_s * 1'000'000.0, k_max_demo_speed_bytes_per_s);
    } else if (arg == "--screenshot") {
      const std::string* v = take_value();
      // Unlike --install-dir, an empty path is accepted here.
      if (v == nullptr) return refuse("--screenshot needs an output .png path");
      options.screenshot.output_png = std::filesystem::path(*v);
    } else if (arg == "--state") {
      const std::string* v = take_value();
      const std::optional<ScreenshotState> state = v ? find_name(k_state_names, *v) : std::nullopt;
      if (!state) return refuse("--state must be not-installed, downloading, paused, verifying, error or ready");
      options.screenshot.state = state;
    } else if (arg == "--scale") {
      const std::string* v = take_value();
      const std::optional<double> scale = v ? read_number(*v) : std::nullopt;
      // Any value from 0.5 to 4 is taken, not only the four values listed in the usage text.
      if (!scale || !(*scale >= 0.5 && *scale <= 4.0)) return refuse("--scale must be between 0.5 and 4");
      options.screenshot.scale = static_cast<float>(*scale);
    } else if (arg == "--progress") {
      const std::string* v = take_value();
      const std::optional<double> progress = v ? read_number(*v) : std::nullopt;
      if (!progress || !(*progress >= 0.0 && *progress <= 1.0)) return refuse("--progress must be 0..1");
      // The optional stays empty unless --progress is given.
      options.screenshot.progress = progress;
    } else if (arg == "--hover") {
      const std::string* v = take_value();
      const std::optional<HoverTarget> hover = v ? find_name(k_hover_names, *v) : std::nullopt;
      if (!hover) return refuse("--hover must be primary, settings, minimize, close, repair or folder");
      options.screenshot.hover = *hover;
    } else if (arg == "--no-frame") {
      options.screenshot.frame = false;
    } else if (arg == "--win7-fonts") {
      options.screenshot.win7_fonts = true;
    } else if (arg == "--first-install") {
      options.screenshot.first_install = true;
    } else {
      // The message names the argument exactly as typed.
      return refuse("Unknown option: " + arg);
    }
  }
  // The combination checks run only when every argument was accepted on its own.
  error_text = check_combinations(options);
  return error_text.empty();
}

}  // namespace vx::app
