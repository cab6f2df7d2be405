// Launcher settings: built-in defaults, the settings document embedded in the executable, launcher.json (the
// player's chosen folder), the per-user folders, and the EngineConfig a run is built with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "base/services.h"
#include "core/engine_api.h"

namespace vx::app {

struct LauncherSettings {
  std::vector<std::string> base_urls = {core::k_default_base_url};
  std::string channel = "live";
  std::vector<std::string> trusted_keys;  // each "<kid>:<64 hex>"
  std::vector<std::string> default_install_dirs = {"%HOME%/Games/Vexaworks", "%HOME%/.local/share/Vexaworks"};
};

// Everything here reaches the operating system only through the seams it is handed: `environment` for the
// per-user folders, `services` also for launcher.json and the folder checks.

// The built-in defaults overlaid with `document` (UTF-8 JSON, one object). A missing or malformed document
// leaves the defaults.
LauncherSettings settings_from_document(std::string_view document);

// Per-user folders; empty when no absolute home folder is known.
std::filesystem::path app_data_root(const core::IEnvironment& environment);
std::filesystem::path launcher_json_path(const core::IEnvironment& environment);
// "<app_data_root>/Launcher", or its "test-server" subfolder when the command line names a test server.
std::filesystem::path engine_data_dir(const core::IEnvironment& environment, const TestOverrides& overrides);

// The player's saved folder from launcher.json; nothing when the file is missing, unusable or has none.
std::optional<std::filesystem::path> read_saved_install_dir(const core::Services& services);

// Saves `folder` as the player's choice, keeping every other key of launcher.json. Crash-safe: on failure the
// old file is untouched and false is returned.
bool save_install_dir(const core::Services& services, const std::filesystem::path& folder);

// Expands %NAME% from the environment (%HOME% is the user's home folder); empty when a variable is undefined or
// empty, or when the result is not an absolute path (the entry is then skipped).
std::string expand_folder(const core::IEnvironment& environment, std::string_view entry);

// The game folder of this run, or empty when none is known (first install).
std::filesystem::path resolve_install_dir(const core::Services& services, const LauncherSettings& settings,
                                          const TestOverrides& overrides);

// The folder a fresh install proposes: the first default folder that passes the install-folder check, else the
// first usable default folder, else app_data_root().
std::filesystem::path default_install_dir(const core::Services& services, const LauncherSettings& settings);

core::EngineConfig build_engine_config(const core::IEnvironment& environment, const LauncherSettings& settings,
                                       const TestOverrides& overrides);

}  // namespace vx::app
