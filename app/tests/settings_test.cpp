#include "app/settings.h"

#include <gtest/gtest.h>

#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace vx::app {
namespace {

using vx::testing::EnvGuard;
using vx::testing::TempDir;

const std::string k_hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// A per-user folder and home of the test's own, so that nothing of the real user is read or written.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("LOCALAPPDATA", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
  }
  EnvGuard env_;
  TempDir home_;
};

TEST(Settings, DocumentOverlay) {
  const LauncherSettings defaults;
  // Malformed or empty documents keep the defaults.
  for (const char* doc : {"", "[1]", "{", "{\"base_urls\": []}", "{\"channel\": \"\"} // c"}) {
    const LauncherSettings s = settings_from_document(doc);
    EXPECT_EQ(s.base_urls, defaults.base_urls) << doc;
    EXPECT_EQ(s.channel, defaults.channel) << doc;
  }
  const LauncherSettings s = settings_from_document(R"({
    "comment": "x", "user_agent_product": "y",
    "base_urls": ["https://a.example/client/", "https://b.example/client/"],
    "channel": "beta",
    "trusted_keys": ["1:)" + k_hex + R"(", {"kid": 2, "public_key": ")" + k_hex + R"("}, {"kid": -1, "public_key": "x"}, 5],
    "default_install_dirs": ["/games/vx"]
  })");
  EXPECT_EQ(s.base_urls, (std::vector<std::string>{"https://a.example/client/", "https://b.example/client/"}));
  EXPECT_EQ(s.channel, "beta");
  EXPECT_EQ(s.trusted_keys, (std::vector<std::string>{"1:" + k_hex, "2:" + k_hex}));
  EXPECT_EQ(s.default_install_dirs, std::vector<std::string>{"/games/vx"});
}

TEST(Settings, ParseTrustedKey) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> kid;  // nullopt: refused
  };
  const Case cases[] = {
      {"1:" + k_hex, 1},
      {"123456789:" + k_hex, 123456789},
      {k_hex, 1},                          // no ':' means key id 1
      {"1234567890:" + k_hex, {}},         // ten digits
      {":" + k_hex, {}},                   // empty key id
      {"x:" + k_hex, {}},
      {"1:" + k_hex.substr(1), {}},        // 63 hex digits
      {"1:" + k_hex + "0", {}},            // 65
      {"1:" + k_hex.substr(1) + "g", {}},  // not hex
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::optional<core::TrustedKey> key = parse_trusted_key(c.text);
    ASSERT_EQ(key.has_value(), c.kid.has_value()) << c.text;
    if (key) {
      EXPECT_EQ(key->kid, *c.kid);
    }
  }
  const core::TrustedKey key = *parse_trusted_key("9:" + k_hex);
  EXPECT_EQ(key.public_key[0], 0x00);
  EXPECT_EQ(key.public_key[1], 0x11);
  EXPECT_EQ(key.public_key[31], 0xff);
}

TEST_F(SettingsTest, PerUserFolders) {
  EXPECT_EQ(app_data_root(), home_.path() / ".local/share/Vexaworks");
  env_.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(app_data_root(), home_.path() / ".local/share/Vexaworks");
  env_.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(app_data_root(), std::filesystem::path("/xdg/Vexaworks"));
  env_.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(app_data_root(), std::filesystem::path("/local/Vexaworks"));
  EXPECT_EQ(launcher_json_path(), std::filesystem::path("/local/Vexaworks/launcher.json"));
  EXPECT_EQ(engine_data_dir(TestOverrides{}), std::filesystem::path("/local/Vexaworks/Launcher"));
  TestOverrides test;
  test.trusted_keys.push_back("1:" + k_hex);
  EXPECT_EQ(engine_data_dir(test), std::filesystem::path("/local/Vexaworks/Launcher/test-server"));
  EXPECT_EQ(engine_log_path(engine_data_dir(test)),
            std::filesystem::path("/local/Vexaworks/Launcher/test-server/logs/engine.log"));
  env_.set("LOCALAPPDATA", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  EXPECT_TRUE(app_data_root().empty());
  EXPECT_TRUE(launcher_json_path().empty());
  EXPECT_FALSE(save_install_dir("/x"));
}

TEST_F(SettingsTest, ExpandFolder) {
  env_.set("VX_TEST_GAMES", "/srv/games");
  env_.set("VX_TEST_UNSET", std::nullopt);
  EXPECT_EQ(expand_folder("%VX_TEST_GAMES%/Vexaworks"), "/srv/games/Vexaworks");
  EXPECT_EQ(expand_folder("/plain/folder"), "/plain/folder");
  EXPECT_EQ(expand_folder("%VX_TEST_UNSET%/Vexaworks"), "");  // undefined: skipped
  EXPECT_EQ(expand_folder("/a%b"), "");                       // a '%' remains
}

TEST_F(SettingsTest, SavingTheFolderKeepsOtherKeys) {
  EXPECT_FALSE(read_saved_install_dir());
  const std::filesystem::path path = launcher_json_path();
  vx::testing::write_text_file(path, R"({"window": {"x": 5}, "install_dir": "/old", "zeta": [1, 2]})");
  EXPECT_EQ(read_saved_install_dir(), std::filesystem::path("/old"));

  ASSERT_TRUE(save_install_dir("/games/Vexaworks \xC3\xA9"));
  EXPECT_EQ(read_saved_install_dir(), std::filesystem::path("/games/Vexaworks \xC3\xA9"));
  EXPECT_EQ(vx::testing::read_text_file(path),
            "{\n  \"install_dir\": \"/games/Vexaworks \xC3\xA9\",\n  \"window\": {\n    \"x\": 5\n  },\n"
            "  \"zeta\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // A folder name that is not UTF-8 cannot be stored; the old file stays.
  EXPECT_FALSE(save_install_dir("/games/\xff"));
  EXPECT_EQ(read_saved_install_dir(), std::filesystem::path("/games/Vexaworks \xC3\xA9"));

  for (const char* unusable : {"not json", "[\"install_dir\"]", "{\"install_dir\": 5}", "{\"install_dir\": \"\"}"}) {
    vx::testing::write_text_file(path, unusable);
    EXPECT_FALSE(read_saved_install_dir()) << unusable;
  }
  ASSERT_TRUE(save_install_dir("/new"));  // an unusable file counts as empty
  EXPECT_EQ(read_saved_install_dir(), std::filesystem::path("/new"));

  // A file too large to read is not replaced: its other keys would be lost.
  const std::string large = "{\"install_dir\": \"/big\", \"pad\": \"" + std::string(1 << 20, 'x') + "\"}";
  vx::testing::write_text_file(path, large);
  EXPECT_FALSE(save_install_dir("/other"));
  EXPECT_EQ(vx::testing::read_text_file(path), large);
}

TEST_F(SettingsTest, ResolveInstallDirOrder) {
  LauncherSettings settings;
  settings.default_install_dirs = {"%VX_TEST_UNSET%/x", "%HOME%/Games/Vexaworks", "%HOME%/.local/share/Vexaworks"};
  env_.set("VX_TEST_UNSET", std::nullopt);
  const std::filesystem::path first = home_ / "Games/Vexaworks";
  const std::filesystem::path second = home_ / ".local/share/Vexaworks";

  // Nothing installed anywhere: no game folder; a fresh install proposes the first usable default folder.
  EXPECT_TRUE(resolve_install_dir(settings, {}).empty());
  EXPECT_EQ(default_install_dir(settings), first);

  // An update in progress in the second default folder is found.
  vx::testing::write_text_file(second / ".vxupdate/journal.bin", "j");
  EXPECT_EQ(resolve_install_dir(settings, {}), second);
  // An installed record in the folder itself is not an install.
  vx::testing::write_text_file(first / "installed.json", "{}");
  EXPECT_EQ(resolve_install_dir(settings, {}), second);
  vx::testing::write_text_file(first / ".vxupdate/installed.json", "{}");
  EXPECT_EQ(resolve_install_dir(settings, {}), first);

  ASSERT_TRUE(save_install_dir(home_ / "chosen/./x/../"));
  EXPECT_EQ(resolve_install_dir(settings, {}), home_ / "chosen");

  TestOverrides overrides;
  overrides.install_dir = home_ / "test//folder/";
  EXPECT_EQ(resolve_install_dir(settings, overrides), home_ / "test/folder");
}

TEST_F(SettingsTest, DefaultInstallDirSkipsFoldersThatFailTheCheck) {
  LauncherSettings settings;
  settings.default_install_dirs = {"/usr/games/Vexaworks", "%HOME%/Games/Vexaworks"};
  EXPECT_EQ(default_install_dir(settings), home_ / "Games/Vexaworks");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Games")) << "the write probe leaves nothing behind";
  settings.default_install_dirs = {"/usr/games/Vexaworks"};
  EXPECT_EQ(default_install_dir(settings), std::filesystem::path("/usr/games/Vexaworks"));
  settings.default_install_dirs = {"%VX_TEST_UNSET%"};
  env_.set("VX_TEST_UNSET", std::nullopt);
  EXPECT_EQ(default_install_dir(settings), app_data_root());
}

TEST(Settings, BuildEngineConfig) {
  LauncherSettings settings;
  settings.channel = "beta";
  settings.trusted_keys = {"1:" + k_hex, "bad", "2:" + k_hex};
  TestOverrides none;
  core::EngineConfig config = build_engine_config(settings, none);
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
  config = build_engine_config(settings, test);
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
