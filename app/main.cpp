// VexaDownloader: parses the command line, loads the settings and runs one mode.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/console_runner.h"
#include "app/engine_factory.h"
#include "app/screenshot.h"
#include "app/settings.h"
#include "core/store/install_folder.h"
#include "core/text/messages.h"
#include "platform/console.h"
#include "platform/embedded_resource.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "ui/mock_engine.h"
#include "ui/window/window_app.h"

namespace {

constexpr std::int64_t k_instance_wait_ms = 15000;
constexpr std::int64_t k_denied_wait_ms = 2000;
constexpr std::int64_t k_instance_poll_ms = 100;
constexpr std::size_t k_max_settings_document_bytes = 1 << 20;

// The built-in defaults overlaid with the settings document embedded in this executable.
vx::app::LauncherSettings load_launcher_settings() {
  const std::optional<std::string> document =
      vx::platform::read_embedded_resource(vx::platform::k_settings_section, k_max_settings_document_bytes);
  return document ? vx::app::settings_from_document(*document) : vx::app::LauncherSettings{};
}

// The window (also for the demo), one per user: a second start hands the foreground to the running window.
int run_window_mode(const vx::core::Services& services, const vx::app::LauncherSettings& settings,
                    const vx::app::LaunchOptions& options) {
  using namespace vx;
  ui::open_display();
  std::optional<platform::SingleInstanceLock> instance;
  instance.emplace(0, services.clock);
  if (instance->result() == platform::InstanceLockResult::busy ||
      instance->result() == platform::InstanceLockResult::denied) {
    // Without a lock file of its own the holder can only be waited for briefly.
    const std::int64_t wait_ms =
        instance->result() == platform::InstanceLockResult::busy ? k_instance_wait_ms : k_denied_wait_ms;
    const std::int64_t deadline = services.clock.now_monotonic_ms() + wait_ms;
    for (;;) {
      if (ui::raise_running_window()) return 0;
      if (services.clock.now_monotonic_ms() >= deadline) {
        instance.reset();
        ui::show_message_box(ui::BoxKind::information, ui::BoxButtons::ok,
                             "Vexaworks is already running.\n\nError code: VX-APP-001");
        return 0;
      }
      (void)services.clock.sleep_ms(k_instance_poll_ms);
      instance.reset();
      instance.emplace(0, services.clock);
      if (instance->result() == platform::InstanceLockResult::owner ||
          instance->result() == platform::InstanceLockResult::unavailable) {
        break;
      }
    }
  }

  ui::MainWindowConfig config;
  config.options = options;
  config.settings = settings;
  if (const char* trace = std::getenv("VX_WINDOW_TRACE"); trace != nullptr && trace[0] != '\0') {
    config.trace_file = trace;
  }
  const core::EngineConfig engine_config = app::build_engine_config(services.environment, settings, options.overrides);
  config.make_engine = [&services, engine_config,
                        demo = options.demo](core::IEngineObserver& observer) -> std::unique_ptr<core::IEngine> {
    if (demo.demo) return std::make_unique<ui::MockEngine>(demo, &observer);
    return app::make_production_engine(services, engine_config, observer);
  };
  return ui::run_window(services, std::move(config));
}

int run(const std::vector<std::string>& arguments) {
  using namespace vx;
  const platform::ConsoleOutput output;
  const core::Services services = platform::system_services();

  app::LaunchOptions options;
  std::string error_text;
  if (!app::parse_command_line(arguments, options, error_text)) {
    output.write_line("Error: " + error_text);
    output.write_line(app::k_usage_hint);
    return ui::k_exit_usage;
  }
  if (options.help) {
    for (std::string_view line : app::usage_lines()) output.write_line(line);
    return 0;
  }

  const app::LauncherSettings settings = load_launcher_settings();

  // A test server must never write into the player's real game folder, however that folder is spelled.
  if (options.overrides.names_test_server() && options.overrides.install_dir) {
    const std::filesystem::path game_folder = app::resolve_install_dir(services, settings, app::TestOverrides{});
    if (!game_folder.empty() && core::store::same_folder(services, game_folder, *options.overrides.install_dir)) {
      output.write_line("Error: --install-dir is the game folder; use a separate folder for a test server.");
      return ui::k_exit_usage;
    }
  }

  if (options.screenshot.output_png) return ui::run_screenshot(options.screenshot);
  if (!options.console) return run_window_mode(services, settings, options);

  // Until the run holds the lock, Ctrl+C and the end of the session end the waiting process as usual.
  const platform::SingleInstanceLock instance(k_instance_wait_ms, services.clock);
  if (instance.result() == platform::InstanceLockResult::busy ||
      instance.result() == platform::InstanceLockResult::denied) {
    output.write_line("Error: " + core::error_text("VX-APP-001", true).value_or("") + " (VX-APP-001)");
    return ui::k_exit_other;
  }
  // From here on the console loop receives those signals; they are blocked before the engine starts its threads.
  platform::block_console_signals();
  return ui::run_console(services, settings, options.overrides, options.repair,
                         options.retry_wait_s.value_or(app::k_default_retry_wait_s), output,
                         [&services](const core::EngineConfig& config, core::IEngineObserver& observer) {
                           return app::make_production_engine(services, config, observer);
                         });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would hand its number to the next file, and every line
  // meant for the terminal would land in that file.
  vx::platform::open_missing_standard_streams();
  // A reader that goes away (a closed pipe) must not kill the run before it saves its progress; writes to it
  // fail instead and the run goes on.
  vx::platform::ignore_broken_pipes();
  std::vector<std::string> arguments(argv, argv + argc);
  return run(arguments);
}
