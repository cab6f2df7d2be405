// The command line: LaunchOptions, the parser with its fixed refusal messages, the usage text, and the rule that
// test overrides may only point at a server on this PC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Window states a screenshot can show, with the numbers used by the renderer.
enum class ScreenshotState { not_installed = 0, downloading = 1, paused = 2, verifying = 3, error = 4, ready = 5 };

// Hit targets a screenshot can show hovered.
enum class HoverTarget { none = 0, settings = 1, minimize = 2, close = 3, primary = 4, repair = 5, folder = 6 };

// The simulated engine's settings: the command line sets the first three; the release it simulates is fixed.
struct DemoSettings {
  bool demo = false;
  double speed_bytes_per_s = 600'000'000.0;     // --speed MB/s x 1,000,000
  double verify_bytes_per_s = 2'500'000'000.0;  // simulated checking speed
  bool demo_error = false;                      // one simulated network error during the download
  std::uint64_t release_download_bytes = 18'100'000'000;
  std::uint64_t release_install_bytes = 26'000'000'000;  // installed size (disk total)
  std::uint32_t release_parts = 15;
  std::uint32_t release_files = 16546;
};

// Command-line overrides that point a run at a test server on this PC.
struct TestOverrides {
  std::vector<std::string> base_urls;
  std::vector<std::string> trusted_keys;
  bool allow_http = false;
  std::optional<std::filesystem::path> install_dir;

  [[nodiscard]] bool names_test_server() const { return !base_urls.empty() || !trusted_keys.empty(); }
};

struct ScreenshotOptions {
  std::optional<std::filesystem::path> output_png;
  std::optional<ScreenshotState> state;
  float scale = 1.0F;
  std::optional<double> progress;
  HoverTarget hover = HoverTarget::none;
  bool frame = true;
  bool win7_fonts = false;
  bool first_install = false;
};

struct LaunchOptions {
  bool help = false;
  bool console = false;
  bool repair = false;
  std::optional<std::int32_t> retry_wait_s;
  DemoSettings demo;
  TestOverrides overrides;
  ScreenshotOptions screenshot;
};

inline constexpr std::int32_t k_default_retry_wait_s = 120;
// --speed values above this are clamped, so that later integer conversions cannot overflow.
inline constexpr double k_max_demo_speed_bytes_per_s = 1e12;

// Parses `arguments` (the program name first, then the options). Returns true when they are acceptable (or help
// was asked for); false with `error_text` set to the refusal message otherwise. `options` must hold its defaults.
bool parse_command_line(std::span<const std::string> arguments, LaunchOptions& options, std::string& error_text);

// The refusal message for test overrides that do not name a local test server, or empty when they are fine.
std::string check_test_overrides(const TestOverrides& overrides);

// The host part of a URL as the override check sees it (see the .cpp for the exact rule).
std::string url_host(std::string_view url);
bool is_local_test_host(std::string_view host);

// The usage text, one entry per output line.
std::span<const std::string_view> usage_lines();

inline constexpr std::string_view k_usage_hint = "Run VexaDownloader --help for the options.";

}  // namespace vx::app
