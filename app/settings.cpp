/*
 * Reads launcher settings from a JSON document, derives the per-user folders, reads and saves the
 * player's install folder in launcher.json, picks the game folder of a run and assembles the
 * engine configuration. Parsing never throws: both parse calls turn exceptions off, and anything
 * that is not a JSON object falls back to the defaults or to an empty object. Every folder starts
 * from app_data_root, so when it is empty launcher.json and the engine data folder are both
 * unavailable. resolve_install_dir tries the command-line folder, then the saved one, then the
 * default entries. It takes a default entry only when that entry expands to an absolute path that
 * already holds an install or progress.
 */
#include "app/settings.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "core/store/install_folder.h"

namespace vx::app {
namespace {

// launcher.json holds one folder name; anything much larger is not ours to parse.
constexpr std::size_t k_max_launcher_json_bytes = 1 << 20;

// Only a non-empty value beginning with '/' counts; a relative or empty variable is passed over.
bool is_absolute_text(const std::optional<std::string>& text) { return text && !text->empty() && text->front() == '/'; }

// The document's strings, when `value` is a non-empty array of strings only.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    // A single non-string element rejects the whole list, so a mixed array keeps the caller's
    // default rather than part of the list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

nlohmann::json read_launcher_json_object(const core::Services& services) {
  const std::filesystem::path path = launcher_json_path(services.environment);
  // With no per-user folder there is no launcher.json; an empty object behaves like a file with no
  // keys.
  if (path.empty()) return nlohmann::json::object();
  const auto bytes = core::store::read_whole_file(services.fs, path, k_max_launcher_json_bytes);
  if (!bytes) return nlohmann::json::object();
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // also becomes an empty object.
  nlohmann::json document = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false,
                                                  /*ignore_comments=*/false);
  return document.is_object() ? document : nlohmann::json::object();
}

}  // namespace

LauncherSettings settings_from_document(std::string_view text) {
  LauncherSettings settings;
  const nlohmann::json document =
      nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (!document.is_object()) return settings;

  // Each key replaces its default only when it is present and valid: for example, "base_urls": []
  // keeps the built-in URL.
  if (auto urls = string_list(document, "base_urls")) settings.base_urls = std::move(*urls);
  if (const auto it = document.find("channel");
      it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    // An empty or non-string channel is ignored, and "live" stays.
    settings.channel = it->get<std::string>();
  }
  // The document always decides the trusted keys: an absent list means none.
  settings.trusted_keys.clear();
  if (const auto it = document.find("trusted_keys"); it != document.end() && it->is_array()) {
    for (const auto& item : *it) {
      // Strings are kept as written; objects are turned into the same "<kid>:<key>" form, so
      // {"kid": 3, "public_key": "ab…"} becomes "3:ab…".
      if (item.is_string()) {
        settings.trusted_keys.push_back(item.get<std::string>());
      } else if (item.is_object()) {
        const auto kid = item.find("kid");
        const auto key = item.find("public_key");
        // A negative or fractional kid, or a missing field, drops that entry without a message;
        // the key text itself is checked later in build_engine_config.
        if (kid != item.end() && kid->is_number_unsigned() && key != item.end() && key->is_string()) {
          settings.trusted_keys.push_back(std::to_string(kid->get<std::uint64_t>()) + ":" + key->get<std::string>());
        }
      }
    }
  }
  if (auto dirs = string_list(document, "default_install_dirs")) settings.default_install_dirs = std::move(*dirs);
  return settings;
}

std::filesystem::path app_data_root(const core::IEnvironment& environment) {
  // LOCALAPPDATA first, so that a run can be pointed at another per-user folder the same way on every system.
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    const std::optional<std::string> value = environment.variable(name);
    // A variable is used only when its value is absolute; a relative value falls through to the
    // next name and then to the home folder.
    if (is_absolute_text(value)) return std::filesystem::path(*value) / "Vexaworks";
  }
  const std::optional<std::filesystem::path> home = environment.home_folder();
  if (home && home->is_absolute()) return *home / ".local" / "share" / "Vexaworks";
  // An empty result here also makes launcher_json_path and engine_data_dir empty, which their
  // callers treat as having no per-user folder.
  return {};
}

std::filesystem::path launcher_json_path(const core::IEnvironment& environment) {
  const std::filesystem::path root = app_data_root(environment);
  return root.empty() ? root : root / "launcher.json";
}

std::filesystem::path engine_data_dir(const core::IEnvironment& environment, const TestOverrides& overrides) {
  const std::filesystem::path root = app_data_root(environment);
  if (root.empty()) return root;
  const std::filesystem::path launcher = root / "Launcher";
  // A test server's engine data goes into a subfolder of its own, so it never mixes with the
  // player's.
  return overrides.names_test_server() ? launcher / "test-server" : launcher;
}

std::optional<std::filesystem::path> read_saved_install_dir(const core::Services& services) {
  const nlohmann::json document = read_launcher_json_object(services);
  const auto it = document.find("install_dir");
  // A non-string or empty install_dir counts as none, and resolve_install_dir then falls back to
  // the default entries.
  if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::filesystem::path(it->get<std::string>());
}

bool save_install_dir(const core::Services& services, const std::filesystem::path& folder) {
  const std::filesystem::path path = launcher_json_path(services.environment);
  if (path.empty()) return false;
  core::store::IFileSystem& fs = services.fs;
  // On a first save the folder of launcher.json may not exist yet.
  if (!core::store::create_folders(fs, path.root_path(), path.parent_path())) return false;
  // A file too large to read whole may still be the player's; replacing it would lose its other keys.
  const auto existing = fs.stat(path);
  if (existing && existing->exists && existing->size > k_max_launcher_json_bytes) return false;
  try {
    // The current keys are read back so that the rewrite keeps them; an unreadable or malformed
    // file starts from an empty object.
    nlohmann::json document = read_launcher_json_object(services);
    document["install_dir"] = folder.string();
    // A folder name that is not valid UTF-8 cannot be stored in JSON; replacing bytes would save another folder.
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    const auto written = core::store::write_file_atomically(
        fs, path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) (void)fs.remove_file(path.string() + ".tmp");  // the old launcher.json stays as it was
    return written.ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::string expand_folder(const core::IEnvironment& environment, std::string_view entry) {
  std::string out;
  std::size_t i = 0;
  while (i < entry.size()) {
    // Text is copied up to each '%': for example, "%HOME%/Games" with home /home/a yields
    // "/home/a/Games".
    const std::size_t open = entry.find('%', i);
    if (open == std::string_view::npos) {
      out.append(entry.substr(i));
      break;
    }
    out.append(entry.substr(i, open - i));
    const std::size_t close = entry.find('%', open + 1);
    if (close == std::string_view::npos) {
      // A '%' with no closing partner is copied as it stands, and the final check then decides
      // whether the result is usable.
      out.append(entry.substr(open));
      break;
    }
    const std::string name(entry.substr(open + 1, close - open - 1));
    std::optional<std::string> value;
    // HOME comes from the environment's home folder, not from the variable; "%%" has an empty
    // name, reads nothing, and so rejects the whole entry.
    if (name == "HOME") {
      if (const std::optional<std::filesystem::path> home = environment.home_folder()) value = home->string();
    } else if (!name.empty()) {
      value = environment.variable(name);
    }
    if (!value) return {};  // an undefined variable: the entry is skipped
    out.append(*value);
    i = close + 1;
  }
  // A folder relative to wherever the program was started is no place for the game.
  if (out.find('%') != std::string::npos || out.empty() || out.front() != '/') return {};
  return out;
}

std::filesystem::path resolve_install_dir(const core::Services& services, const LauncherSettings& settings,
                                          const TestOverrides& overrides) {
  // A command-line folder wins outright, then the saved choice; both are used even when the folder
  // holds nothing yet.
  if (overrides.install_dir) return core::store::plain_folder_path(*overrides.install_dir);
  if (std::optional<std::filesystem::path> saved = read_saved_install_dir(services)) {
    return core::store::plain_folder_path(*saved);
  }
  for (const std::string& entry : settings.default_install_dirs) {
    const std::string expanded = expand_folder(services.environment, entry);
    if (expanded.empty()) continue;
    const std::filesystem::path folder = core::store::plain_folder_path(expanded);
    // A default entry is taken only when it already holds an install or progress; otherwise the
    // run has no known folder and gets an empty path.
    if (core::store::has_install_or_progress(services.fs, folder)) return folder;
  }
  return {};
}

std::filesystem::path default_install_dir(const core::Services& services, const LauncherSettings& settings) {
  std::filesystem::path first;
  for (const std::string& entry : settings.default_install_dirs) {
    const std::string expanded = expand_folder(services.environment, entry);
    if (expanded.empty()) continue;
    const std::filesystem::path folder = core::store::plain_folder_path(expanded);
    if (first.empty()) first = folder;
    // The first entry for which check_folder_choice gives a false value is returned; the first
    // expanded entry is kept as the fallback even when every check objects.
    if (!core::store::check_folder_choice(services, folder)) return folder;
  }
  // With no usable entry at all, the per-user root itself is proposed, and that may be empty.
  return first.empty() ? app_data_root(services.environment) : first;
}

core::EngineConfig build_engine_config(const core::IEnvironment& environment, const LauncherSettings& settings,
                                       const TestOverrides& overrides) {
  core::EngineConfig config;
  config.channel = settings.channel;
  config.data_dir = engine_data_dir(environment, overrides);

  // URLs from the command line replace the settings' list entirely rather than adding to it.
  std::vector<std::string> urls = overrides.base_urls.empty() ? settings.base_urls : overrides.base_urls;
  for (std::string& url : urls) {
    // Each URL is made to end in '/': a URL ending in "client" gets "client/", and an empty one
    // becomes "/".
    if (url.empty() || url.back() != '/') url.push_back('/');
  }
  if (!urls.empty()) {
    // The first URL is the primary server and the rest are mirrors in order; an empty list leaves
    // the config's own defaults.
    config.base_url = urls.front();
    config.mirrors.assign(urls.begin() + 1, urls.end());
  }

  const std::vector<std::string>& keys =
      overrides.trusted_keys.empty() ? settings.trusted_keys : overrides.trusted_keys;
  // A key that cannot be parsed is reported by its 1-based position and skipped, so one bad key
  // does not stop the others.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::optional<core::TrustedKey> key = format::parse_trusted_key(keys[i])) {
      config.trusted_keys.push_back(*key);
    } else {
      std::fprintf(stderr, "VexaDownloader: trusted key %zu of %zu is not <kid>:<64 hex> and was ignored\n", i + 1,
                   keys.size());
    }
  }

  if (overrides.allow_http) {
    // Allowing http also turns on a direct connection.
    config.direct_connection = true;
    config.allow_http = true;
  }
  return config;
}

}  // namespace vx::app
