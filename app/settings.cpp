#include "app/settings.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/store/file_system.h"
#include "core/store/install_folder.h"
#include "platform/embedded_resource.h"

namespace vx::app {
namespace {

// launcher.json holds one folder name; anything much larger is not ours to parse.
constexpr std::size_t k_max_launcher_json_bytes = 1 << 20;
constexpr std::size_t k_max_settings_document_bytes = 1 << 20;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_absolute_text(const std::optional<std::string>& text) { return text && !text->empty() && text->front() == '/'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The document's strings, when `value` is a non-empty array of strings only.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

nlohmann::json read_launcher_json_object() {
  const std::filesystem::path path = launcher_json_path();
  if (path.empty()) return nlohmann::json::object();
  const auto bytes =
      core::store::read_whole_file(core::store::local_file_system(), path, k_max_launcher_json_bytes);
  if (!bytes) return nlohmann::json::object();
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

  if (auto urls = string_list(document, "base_urls")) settings.base_urls = std::move(*urls);
  if (const auto it = document.find("channel"); it != document.end() && it->is_string() &&
                                                !it->get_ref<const std::string&>().empty()) {
    settings.channel = it->get<std::string>();
  }
  // The document always decides the trusted keys: an absent list means none.
  settings.trusted_keys.clear();
  if (const auto it = document.find("trusted_keys"); it != document.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) {
        settings.trusted_keys.push_back(item.get<std::string>());
      } else if (item.is_object()) {
        const auto kid = item.find("kid");
        const auto key = item.find("public_key");
        if (kid != item.end() && kid->is_number_unsigned() && key != item.end() && key->is_string()) {
          settings.trusted_keys.push_back(std::to_string(kid->get<std::uint64_t>()) + ":" +
                                          key->get<std::string>());
        }
      }
    }
  }
  if (auto dirs = string_list(document, "default_install_dirs")) settings.default_install_dirs = std::move(*dirs);
  return settings;
}

LauncherSettings load_launcher_settings() {
  const std::optional<std::string> document = platform::read_embedded_resource(platform::k_settings_section, k_max_settings_document_bytes);
  return document ? settings_from_document(*document) : LauncherSettings{};
}

std::optional<core::TrustedKey> parse_trusted_key(std::string_view text) {
  core::TrustedKey key;
  key.kid = 1;
  const std::size_t colon = text.find(':');
  std::string_view hex = text;
  if (colon != std::string_view::npos) {
    const std::string_view id = text.substr(0, colon);
    if (id.empty() || id.size() > 9) return std::nullopt;
    std::uint32_t kid = 0;
    for (char c : id) {
      if (c < '0' || c > '9') return std::nullopt;
      kid = kid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    key.kid = kid;
    hex = text.substr(colon + 1);
  }
  if (hex.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.public_key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::filesystem::path app_data_root() {
  // LOCALAPPDATA first, so that a run can be pointed at another per-user folder the same way on every system.
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    const std::optional<std::string> value = env(name);
    if (is_absolute_text(value)) return std::filesystem::path(*value) / "Vexaworks";
  }
  const std::optional<std::string> home = env("HOME");
  if (is_absolute_text(home)) return std::filesystem::path(*home) / ".local" / "share" / "Vexaworks";
  return {};
}

std::filesystem::path launcher_json_path() {
  const std::filesystem::path root = app_data_root();
  return root.empty() ? root : root / "launcher.json";
}

std::filesystem::path engine_data_dir(const TestOverrides& overrides) {
  const std::filesystem::path root = app_data_root();
  if (root.empty()) return root;
  const std::filesystem::path launcher = root / "Launcher";
  return overrides.names_test_server() ? launcher / "test-server" : launcher;
}

std::filesystem::path engine_log_path(const std::filesystem::path& data_dir) {
  return data_dir.empty() ? data_dir : data_dir / "logs" / "engine.log";
}

std::optional<std::filesystem::path> read_saved_install_dir() {
  const nlohmann::json document = read_launcher_json_object();
  const auto it = document.find("install_dir");
  if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::filesystem::path(it->get<std::string>());
}

bool save_install_dir(const std::filesystem::path& folder) {
  const std::filesystem::path path = launcher_json_path();
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  // A file too large to read whole may still be the player's; replacing it would lose its other keys.
  const auto existing = core::store::local_file_system().stat(path);
  if (existing && existing->exists && existing->size > k_max_launcher_json_bytes) return false;
  try {
    nlohmann::json document = read_launcher_json_object();
    document["install_dir"] = folder.string();
    // A folder name that is not valid UTF-8 cannot be stored in JSON; replacing bytes would save another folder.
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    core::store::IFileSystem& fs = core::store::local_file_system();
    const auto written = core::store::write_file_atomically(
        fs, path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) (void)fs.remove_file(path.string() + ".tmp");  // the old launcher.json stays as it was
    return written.ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::string expand_folder(std::string_view entry) {
  std::string out;
  std::size_t i = 0;
  while (i < entry.size()) {
    const std::size_t open = entry.find('%', i);
    if (open == std::string_view::npos) {
      out.append(entry.substr(i));
      break;
    }
    out.append(entry.substr(i, open - i));
    const std::size_t close = entry.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(entry.substr(open));
      break;
    }
    const std::string name(entry.substr(open + 1, close - open - 1));
    const std::optional<std::string> value = name.empty() ? std::nullopt : env(name.c_str());
    if (!value) return {};  // an undefined variable: the entry is skipped
    out.append(*value);
    i = close + 1;
  }
  if (out.find('%') != std::string::npos) return {};
  return out;
}

std::filesystem::path resolve_install_dir(const LauncherSettings& settings, const TestOverrides& overrides) {
  if (overrides.install_dir) return core::store::plain_folder_path(*overrides.install_dir);
  if (std::optional<std::filesystem::path> saved = read_saved_install_dir()) {
    return core::store::plain_folder_path(*saved);
  }
  for (const std::string& entry : settings.default_install_dirs) {
    const std::string expanded = expand_folder(entry);
    if (expanded.empty()) continue;
    const std::filesystem::path folder = core::store::plain_folder_path(expanded);
    if (core::store::has_install_or_progress(folder)) return folder;
  }
  return {};
}

std::filesystem::path default_install_dir(const LauncherSettings& settings) {
  std::filesystem::path first;
  for (const std::string& entry : settings.default_install_dirs) {
    const std::string expanded = expand_folder(entry);
    if (expanded.empty()) continue;
    const std::filesystem::path folder = core::store::plain_folder_path(expanded);
    if (first.empty()) first = folder;
    if (!core::store::check_folder_choice(folder)) return folder;
  }
  return first.empty() ? app_data_root() : first;
}

core::EngineConfig build_engine_config(const LauncherSettings& settings, const TestOverrides& overrides) {
  core::EngineConfig config;
  config.channel = settings.channel;
  config.data_dir = engine_data_dir(overrides);

  std::vector<std::string> urls = overrides.base_urls.empty() ? settings.base_urls : overrides.base_urls;
  for (std::string& url : urls) {
    if (url.empty() || url.back() != '/') url.push_back('/');
  }
  if (!urls.empty()) {
    config.base_url = urls.front();
    config.mirrors.assign(urls.begin() + 1, urls.end());
  }

  const std::vector<std::string>& keys = overrides.trusted_keys.empty() ? settings.trusted_keys : overrides.trusted_keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::optional<core::TrustedKey> key = parse_trusted_key(keys[i])) {
      config.trusted_keys.push_back(*key);
    } else {
      std::fprintf(stderr, "VexaDownloader: trusted key %zu of %zu is not <kid>:<64 hex> and was ignored\n", i + 1,
                   keys.size());
    }
  }

  if (overrides.allow_http) {
    config.direct_connection = true;
    config.allow_http = true;
  }
  return config;
}

}  // namespace vx::app
