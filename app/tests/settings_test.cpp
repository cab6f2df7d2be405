/*
 * Checks the launcher settings layer: a settings document laid over defaults, per-user folders
 * from the environment, folder entries with %NAME% variables, the install_dir key in
 * launcher.json, choosing the game folder and building the engine config. The fixture builds a
 * fake machine: a memory file system holding the home folder, one local volume at the root with
 * /usr as a system folder, a fake clock and a fake environment. services_ bundles all four and is
 * declared last, so it refers to members that already exist. DocumentOverlay needs none of this
 * and is a plain test.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/fake_system.h"
#include "testing/memory_file_system.h"

namespace vx::app {
namespace {

// Every trusted-key entry uses this same string, upper-case letters included, and the tests accept
// it as valid.
const std::string k_hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// A machine of the test's own: a home folder in a memory file system on one local drive, and an environment
// that holds only what a test sets.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    env_.set_home(home_);
    fs_.add_folder(home_);
    volumes_.set_volume("/", testing::local_volume("/"));
    // DefaultInstallDirSkipsFoldersThatFailTheCheck relies on /usr being a system folder.
    volumes_.set_system_folders({"/usr"});
  }

  const std::filesystem::path home_ = "/home/player";
  testing::MemoryFileSystem fs_;
  testing::FakeVolumes volumes_;
  testing::FakeClock clock_;
  testing::FakeEnvironment env_;
  const core::Services services_{fs_, volumes_, clock_, env_};
};

// Every malformed or empty document keeps the defaults for both base_urls and channel.
TEST(Settings, DocumentOverlay) {
  const LauncherSettings defaults;
  // Malformed or empty documents keep the defaults.
  for (const char* doc : {"", "[1]", "{", "{\"base_urls\": []}", "{\"channel\": \"\"} // c"}) {
    const LauncherSettings s = settings_from_document(doc);
    EXPECT_EQ(s.base_urls, defaults.base_urls) << doc;
    EXPECT_EQ(s.channel, defaults.channel) << doc;
  }
  // The trusted-key list mixes "kid:key" strings, objects with kid and public_key, an object with
  // a negative kid and a bare number.
  const LauncherSettings s = settings_from_document(R"({
    "comment": "x", "user_agent_product": "y",
    "base_urls": ["https://a.example/client/", "https://b.example/client/"],
    "channel": "beta",
    "trusted_keys": ["1:)" + k_hex + R"(", {"kid": 2, "public_key": ")" +
                                                    k_hex + R"("}, {"kid": -1, "public_key": "x"}, 5],
    "default_install_dirs": ["/games/vx"]
  })");
  EXPECT_EQ(s.base_urls, (std::vector<std::string>{"https://a.example/client/", "https://b.example/client/"}));
  EXPECT_EQ(s.channel, "beta");
  // The object entry becomes "2:" plus its key, while the negative kid and the number are dropped.
  EXPECT_EQ(s.trusted_keys, (std::vector<std::string>{"1:" + k_hex, "2:" + k_hex}));
  EXPECT_EQ(s.default_install_dirs, std::vector<std::string>{"/games/vx"});
}

// Precedence: LOCALAPPDATA, then an absolute XDG_DATA_HOME, then home/.local/share. Test trusted
// keys move engine data into a test-server subfolder. With none of these set, the paths are empty
// and saving fails.
TEST_F(SettingsTest, PerUserFolders) {
  EXPECT_EQ(app_data_root(env_), home_ / ".local/share/Vexaworks");
  env_.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(app_data_root(env_), home_ / ".local/share/Vexaworks");
  env_.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(app_data_root(env_), std::filesystem::path("/xdg/Vexaworks"));
  env_.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(app_data_root(env_), std::filesystem::path("/local/Vexaworks"));
  EXPECT_EQ(launcher_json_path(env_), std::filesystem::path("/local/Vexaworks/launcher.json"));
  EXPECT_EQ(engine_data_dir(env_, TestOverrides{}), std::filesystem::path("/local/Vexaworks/Launcher"));
  TestOverrides test;
  test.trusted_keys.push_back("1:" + k_hex);
  EXPECT_EQ(engine_data_dir(env_, test), std::filesystem::path("/local/Vexaworks/Launcher/test-server"));
  EXPECT_EQ(core::engine_log_path(engine_data_dir(env_, test)),
            std::filesystem::path("/local/Vexaworks/Launcher/test-server/logs/engine.log"));
  env_.unset("LOCALAPPDATA");
  env_.unset("XDG_DATA_HOME");
  env_.set_home(std::nullopt);
  EXPECT_TRUE(app_data_root(env_).empty());
  EXPECT_TRUE(launcher_json_path(env_).empty());
  EXPECT_FALSE(save_install_dir(services_, "/x"));
}

TEST_F(SettingsTest, ExpandFolder) {
  env_.set("VX_TEST_GAMES", "/srv/games");
  env_.set("VX_TEST_EMPTY", "");
  env_.set("VX_TEST_RELATIVE", "games");
  const struct {
    const char* entry;
    const char* expanded;
    const char* comment;
  } cases[] = {
      {"%VX_TEST_GAMES%/Vexaworks", "/srv/games/Vexaworks", "a variable"},
      {"/plain/folder", "/plain/folder", "no variable"},
      {"%HOME%/Games/Vexaworks", "/home/player/Games/Vexaworks", "the home folder"},
      {"%VX_TEST_UNSET%/Vexaworks", "", "undefined: skipped"},
      {"%VX_TEST_EMPTY%/Vexaworks", "", "empty counts as undefined, never the root folder"},
      {"%VX_TEST_RELATIVE%/Vexaworks", "", "never relative to wherever the program started"},
      {"relative/Vexaworks", "", "nor written relative"},
      {"/a%b", "", "a '%' remains"},
  };
  // A result is produced only when the expansion is absolute and contains no '%'.
  for (const auto& c : cases) EXPECT_EQ(expand_folder(env_, c.entry), c.expanded) << c.comment;
  env_.set_home(std::nullopt);
  EXPECT_EQ(expand_folder(env_, "%HOME%/Games/Vexaworks"), "") << "no home folder known";
}

// Saving rewrites the whole file but keeps every other key: here the keys come out in alphabetical
// order, indented by two spaces, with a final newline.
TEST_F(SettingsTest, SavingTheFolderKeepsOtherKeys) {
  EXPECT_FALSE(read_saved_install_dir(services_));
  const std::filesystem::path path = launcher_json_path(env_);
  fs_.add_file(path, R"({"window": {"x": 5}, "install_dir": "/old", "zeta": [1, 2]})");
  EXPECT_EQ(read_saved_install_dir(services_), std::filesystem::path("/old"));

  ASSERT_TRUE(save_install_dir(services_, "/games/Vexaworks \xC3\xA9"));
  EXPECT_EQ(read_saved_install_dir(services_), std::filesystem::path("/games/Vexaworks \xC3\xA9"));
  EXPECT_EQ(fs_.file_text(path),
            "{\n  \"install_dir\": \"/games/Vexaworks \xC3\xA9\",\n  \"window\": {\n    \"x\": 5\n  },\n"
            "  \"zeta\": [\n    1,\n    2\n  ]\n}\n");
  // The temporary file does not remain after a successful save.
  EXPECT_FALSE(fs_.exists(path.string() + ".tmp"));

  // A folder name that is not UTF-8 cannot be stored; the old file stays.
  EXPECT_FALSE(save_install_dir(services_, "/games/\xff"));
  EXPECT_EQ(read_saved_install_dir(services_), std::filesystem::path("/games/Vexaworks \xC3\xA9"));

  // Non-JSON text, a non-object, a non-string and an empty string all read as no saved folder.
  for (const char* unusable : {"not json", "[\"install_dir\"]", "{\"install_dir\": 5}", "{\"install_dir\": \"\"}"}) {
    fs_.add_file(path, unusable);
    EXPECT_FALSE(read_saved_install_dir(services_)) << unusable;
  }
  ASSERT_TRUE(save_install_dir(services_, "/new"));  // an unusable file counts as empty
  EXPECT_EQ(read_saved_install_dir(services_), std::filesystem::path("/new"));

  // A file too large to read is not replaced: its other keys would be lost.
  const std::string large = "{\"install_dir\": \"/big\", \"pad\": \"" + std::string(1 << 20, 'x') + "\"}";
  fs_.add_file(path, large);
  EXPECT_FALSE(save_install_dir(services_, "/other"));
  EXPECT_EQ(fs_.file_text(path), large);
}

// An override comes first, then the saved folder, then the first default folder holding an install
// record or an update journal under .vxupdate. With nothing found the result is empty. Paths are
// normalised: "chosen/./x/../" becomes "chosen" and "test//folder/" becomes "test/folder".
TEST_F(SettingsTest, ResolveInstallDirOrder) {
  LauncherSettings settings;
  settings.default_install_dirs = {"%VX_TEST_UNSET%/x", "%HOME%/Games/Vexaworks", "%HOME%/.local/share/Vexaworks"};
  const std::filesystem::path first = home_ / "Games/Vexaworks";
  const std::filesystem::path second = home_ / ".local/share/Vexaworks";

  // Nothing installed anywhere: no game folder; a fresh install proposes the first usable default folder.
  EXPECT_TRUE(resolve_install_dir(services_, settings, {}).empty());
  EXPECT_EQ(default_install_dir(services_, settings), first);

  // An update in progress in the second default folder is found.
  fs_.add_file(second / ".vxupdate/journal.bin", "j");
  EXPECT_EQ(resolve_install_dir(services_, settings, {}), second);
  // An installed record in the folder itself is not an install.
  fs_.add_file(first / "installed.json", "{}");
  EXPECT_EQ(resolve_install_dir(services_, settings, {}), second);
  fs_.add_file(first / ".vxupdate/installed.json", "{}");
  // The first default folder now has a real install record and wins over the second default's
  // journal.
  EXPECT_EQ(resolve_install_dir(services_, settings, {}), first);

  ASSERT_TRUE(save_install_dir(services_, home_ / "chosen/./x/../"));
  EXPECT_EQ(resolve_install_dir(services_, settings, {}), home_ / "chosen");

  TestOverrides overrides;
  overrides.install_dir = home_ / "test//folder/";
  EXPECT_EQ(resolve_install_dir(services_, settings, overrides), home_ / "test/folder");
}

// A default under the system folder /usr is passed over when a later entry is usable. If it is the
// only entry it is still returned. If no entry expands, the app data root is used.
TEST_F(SettingsTest, DefaultInstallDirSkipsFoldersThatFailTheCheck) {
  LauncherSettings settings;
  settings.default_install_dirs = {"/usr/games/Vexaworks", "%HOME%/Games/Vexaworks"};
  EXPECT_EQ(default_install_dir(services_, settings), home_ / "Games/Vexaworks");
  settings.default_install_dirs = {"/usr/games/Vexaworks"};
  EXPECT_EQ(default_install_dir(services_, settings), std::filesystem::path("/usr/games/Vexaworks"));
  settings.default_install_dirs = {"%VX_TEST_UNSET%"};
  EXPECT_EQ(default_install_dir(services_, settings), app_data_root(env_));
}

// Without overrides the default base URL is used with no mirrors, and "bad" is dropped from the
// keys. With overrides, the first test URL becomes the base URL with a trailing '/' added, the
// rest become mirrors, and the test keys replace the settings keys.
TEST_F(SettingsTest, BuildEngineConfig) {
  LauncherSettings settings;
  settings.channel = "beta";
  settings.trusted_keys = {"1:" + k_hex, "bad", "2:" + k_hex};
  TestOverrides none;
  core::EngineConfig config = build_engine_config(env_, settings, none);
  EXPECT_EQ(config.base_url, core::k_default_base_url);
  EXPECT_TRUE(config.mirrors.empty());
  EXPECT_EQ(config.channel, "beta");
  ASSERT_EQ(config.trusted_keys.size(), 2U);  // the invalid key is skipped
  EXPECT_EQ(config.trusted_keys[1].kid, 2U);
  EXPECT_FALSE(config.allow_http);
  EXPECT_FALSE(config.direct_connection);

  TestOverrides test;
  test.base_urls = {"http://127.0.0.1:9000/a", "http://localhost:9001/b/"};
  test.trusted_keys = {"5:" + k_hex};
  test.allow_http = true;
  config = build_engine_config(env_, settings, test);
  EXPECT_EQ(config.base_url, "http://127.0.0.1:9000/a/");
  EXPECT_EQ(config.mirrors, std::vector<std::string>{"http://localhost:9001/b/"});
  ASSERT_EQ(config.trusted_keys.size(), 1U);
  EXPECT_EQ(config.trusted_keys[0].kid, 5U);
  EXPECT_TRUE(config.allow_http);
  EXPECT_TRUE(config.direct_connection);
  EXPECT_EQ(config.client_version, "0.1.0");
}

}  // namespace
}  // namespace vx::app
