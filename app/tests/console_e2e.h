// The fixture of the black-box console tests: they install releases made by the real vx-publish with the real
// VexaDownloader --console from servers on 127.0.0.1 (nginx over TLS and HTTP/2, or the scripted server), and check
// what a player or a script sees from outside: the exit code, the lines printed, the installed files byte for byte
// and the requests the server saw. Each test program includes this header once.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/pointer.h"
#include "format/trusted_key.h"
#include "testing/net/nginx_server.h"
#include "testing/net/scripted_server.h"
#include "testing/pointer_fixture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::app::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vx::testing::NginxRequest;
using vx::testing::NginxServer;
using vx::testing::ProcessOptions;
using vx::testing::ProcessResult;
using vx::testing::run_process;
using vx::testing::ScriptedServer;
using vx::testing::TempDir;

inline const std::string k_launcher = VX_LAUNCHER_BINARY;
inline const std::string k_publisher = VX_PUBLISH_BINARY;

// The install folder's own state folder: not part of the game.
constexpr const char* k_state_folder = ".vxupdate";
constexpr std::size_t k_mib = 1024 * 1024;

// A game as relative paths and their bytes.
using Tree = std::map<std::string, std::string>;

enum class Mix { noise, half_text };

// `size` bytes that differ for every seed: noise does not compress; half_text alternates 4 KiB of noise with 4 KiB
// of text, so its blobs shrink to about half.
inline std::string seeded_bytes(std::size_t size, std::uint32_t seed, Mix mix) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (seed + 1);
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13U;
    state ^= state >> 7U;
    state ^= state << 17U;
    const bool text = mix == Mix::half_text && (i / 4096) % 2 == 1;
    bytes[i] = text ? static_cast<char>('a' + (i + seed) % 26) : static_cast<char>(state & 0xFFU);
  }
  return bytes;
}

// Two multi-MiB files (one incompressible), an incompressible MiB, 160 small files in eight folders and an empty
// file. `big_mib` sizes the largest file, and with it the number of blobs.
inline Tree make_game(std::size_t big_mib) {
  Tree tree;
  tree["bin/ironvale.bin"] = seeded_bytes(3 * k_mib + 123, 1, Mix::noise);
  tree["rez/world.pak"] = seeded_bytes(big_mib * k_mib, 2, Mix::half_text);
  tree["rez/music/theme.ogg"] = seeded_bytes(k_mib + 17, 3, Mix::noise);
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < 160; ++i) {
    tree["data/" + std::to_string(i % 8) + "/item" + std::to_string(i) + ".json"] =
        seeded_bytes(rng() % 24'000, 100 + i, Mix::half_text);
  }
  tree["data/empty.flag"] = "";
  return tree;
}

// Version 2 of make_game(): one small file changed, one large file replaced, one file dropped and one added.
inline Tree make_update(Tree tree) {
  tree["data/3/item3.json"] = seeded_bytes(9'000, 5003, Mix::half_text);
  tree["rez/music/theme.ogg"] = seeded_bytes(k_mib + 99, 5004, Mix::noise);
  tree.erase("data/5/item5.json");
  tree["data/new/patch.txt"] = seeded_bytes(2'000, 5005, Mix::half_text);
  return tree;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_tree(const fs::path& dir, const Tree& tree) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [path, bytes] : tree) write_bytes(dir / path, bytes);
}

// The game files below `dir`, without the install's state folder. Anything but a regular file or a folder shows
// as a marker that no tree holds.
inline Tree read_tree(const fs::path& dir) {
  Tree tree;
  if (!fs::exists(dir)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), dir).generic_string();
    if (it.depth() == 0 && it->path().filename() == k_state_folder) {
      it.disable_recursion_pending();
    } else if (it->is_symlink() || (!it->is_regular_file() && !it->is_directory())) {
      tree[relative] = "<not a regular file>";
    } else if (it->is_regular_file()) {
      tree[relative] = read_bytes(it->path());
    }
  }
  return tree;
}

// What differs between two trees, one path a line; empty when they are equal.
inline std::string tree_difference(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [path, bytes] : want) {
    const auto it = got.find(path);
    if (it == got.end()) {
      out += "missing: " + path + "\n";
    } else if (it->second != bytes) {
      out += "different: " + path + " (" + std::to_string(it->second.size()) + " bytes, want " +
             std::to_string(bytes.size()) + ")\n";
    }
  }
  for (const auto& [path, bytes] : got) {
    if (want.count(path) == 0) out += "unexpected: " + path + "\n";
  }
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool is_blob_path(const std::string& path) { return path.rfind("/c/", 0) == 0; }

// The blob paths among nginx's requests from `first` on.
inline std::vector<std::string> blob_requests(const std::vector<NginxRequest>& requests, std::size_t first = 0) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < requests.size(); ++i) {
    if (is_blob_path(requests[i].path)) out.push_back(requests[i].path);
  }
  return out;
}

inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += item + "\n";
  return out;
}

// A port on 127.0.0.1 that nothing listens on: bound and closed again.
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(address.sin_port);
}

inline std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const std::size_t value = k_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6U) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> static_cast<std::uint32_t>(count)) & 0xFFU));
    }
  }
  return out;
}

// The release root, the publisher's key, a home of its own for the launcher and the test CA for the servers.
class ConsoleE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = NginxServer::missing_prerequisites();
    if (!missing.empty()) GTEST_SKIP() << missing;
    certificates_ = vx::testing::make_test_certificates(work_ / "certs");
    ca_file_ = certificates_.ca_file.string();
    ASSERT_NO_FATAL_FAILURE(keygen(key_file_, trusted_key_));
  }

  // A new signing key of key id 1 in `file`; its public key text for --trusted-key in `trusted`.
  void keygen(const fs::path& file, std::string& trusted) {
    const ProcessResult r = run_process({k_publisher, "keygen", "--kid", "1", file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    trusted = r.out.substr(0, r.out.find('\n'));
    ASSERT_TRUE(format::parse_trusted_key(trusted)) << r.out;
  }

  // Publishes `tree` as `version` into `release_`.
  void publish(const Tree& tree, std::uint32_t version) {
    write_tree(game_, tree);
    ProcessOptions options;
    options.timeout = std::chrono::minutes(5);
    const ProcessResult r =
        run_process({k_publisher, "publish", "--key", key_file_.string(), "--version", std::to_string(version),
                     "--level", "3", "--threads", "2", game_.string(), release_.string()},
                    options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  std::unique_ptr<NginxServer> start_nginx(const fs::path& root) {
    return NginxServer::start(root, certificates_.cert_file.string(), certificates_.key_file.string());
  }

  // Every blob of the release root as the server path it has ("/c/ab/<64 hex>.bin").
  std::set<std::string> release_blobs(const fs::path& root) const {
    std::set<std::string> out;
    if (!fs::exists(root / "c")) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root / "c")) {
      if (entry.is_regular_file()) out.insert("/" + fs::relative(entry.path(), root).generic_string());
    }
    return out;
  }

  // The console run's arguments against `base_url` (with --retry-wait 0, so that the first error ends the run).
  std::vector<std::string> console_args(const std::string& base_url) const {
    return {"--console",       "--base-url",   base_url, "--trusted-key", trusted_key_, "--install-dir",
            install_.string(), "--retry-wait", "0"};
  }

  // Runs the launcher with a home, per-user folder and runtime folder of its own, trusting the test CA.
  ProcessResult launch(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), k_launcher);
    options.env.emplace("HOME", home_.string());
    options.env.emplace("LOCALAPPDATA", std::nullopt);
    options.env.emplace("XDG_DATA_HOME", (home_ / "data").string());
    options.env.emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    options.env.emplace("SSL_CERT_FILE", ca_file_);
    options.env.emplace("SSL_CERT_DIR", std::nullopt);
    options.env.emplace("VX_ENGINE_LOG_STDERR", std::nullopt);
    if (options.timeout == ProcessOptions{}.timeout) options.timeout = std::chrono::minutes(2);
    fs::create_directories(home_);
    return run_process(args, options);
  }

  bool run_and_kill(const NginxServer& nginx, std::size_t blobs, std::chrono::milliseconds max_delay,
                    std::mt19937& rng);

  // The engine log of the launcher's home.
  fs::path engine_log() const { return home_ / "data/Vexaworks/Launcher/test-server/logs/engine.log"; }

  // The run's output and the end of the engine log, for failure messages.
  std::string details(const ProcessResult& r) const {
    const std::string log = read_bytes(engine_log());
    const std::size_t tail = 6000;
    return "exit " + std::to_string(r.exit_code) + " signal " + std::to_string(r.term_signal) + "\n--- stdout\n" +
           r.out + "--- stderr\n" + r.err.substr(r.err.size() > tail ? r.err.size() - tail : 0) +
           "--- engine.log (end)\n" + log.substr(log.size() > tail ? log.size() - tail : 0);
  }

  // Expects the four header lines, and a last line that reads "Ready to play".
  void expect_ready_output(const ProcessResult& r, const std::string& base_url) const {
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5U) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Vexaworks Launcher \S+ \(console mode\))"))) << lines[0];
    EXPECT_EQ(lines[1], "Install folder: " + install_.string());
    EXPECT_EQ(lines[2], "Download server: " + base_url + " (channel live)");
    EXPECT_EQ(lines[3].rfind("Log file: ", 0), 0U) << lines[3];
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\[\d\d:\d\d\] Ready to play( \xC2\xB7 .*)?)")))
        << lines.back();
  }

  // Puts every object of the release root on `server`; returns each object's size by its server path.
  std::map<std::string, std::uint64_t> serve_release(ScriptedServer& server) const {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& entry : fs::recursive_directory_iterator(release_)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(entry.path(), release_).generic_string();
      const std::string bytes = read_bytes(entry.path());
      sizes[path] = bytes.size();
      server.put(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                 path.ends_with(".json") ? "application/json" : "application/octet-stream");
    }
    return sizes;
  }

  TempDir work_;
  TempDir runtime_;
  fs::path home_ = work_ / "home";
  fs::path game_ = work_ / "game";
  fs::path release_ = work_ / "release";
  fs::path install_ = work_ / "install";
  fs::path key_file_ = work_ / "publisher.key";
  std::string trusted_key_;
  vx::testing::TestCertificates certificates_;
  std::string ca_file_;  // the CA the launcher trusts: nginx's, or a scripted server's own
};

// The number of kill rounds: VX_E2E_KILL_ROUNDS, default 5.
inline int kill_rounds() {
  const char* text = std::getenv("VX_E2E_KILL_ROUNDS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 5;
}

// The number of SIGKILLs of the install kill test: VX_E2E_KILL_MOMENTS, default 20.
inline int kill_moments() {
  const char* text = std::getenv("VX_E2E_KILL_MOMENTS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 20;
}

// The blobs among `blobs` (server paths) that `log` says a commit counted whole: "blob <16 hex digits> committed",
// the first digits of the blob key that names the path.
inline std::set<std::string> committed_blobs(const std::string& log, const std::set<std::string>& blobs) {
  std::set<std::string> out;
  const std::regex line(R"(\] blob ([0-9a-f]{16}) committed\r?\n)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string prefix = "/" + (*it)[1].str().substr(0, 2) + "/" + (*it)[1].str();
    for (const std::string& blob : blobs) {
      if (blob.rfind("/c" + prefix, 0) == 0) out.insert(blob);
    }
  }
  return out;
}

// Runs the launcher against `nginx` and kills it with SIGKILL at a seeded moment: once nginx has logged a seeded
// number of blob requests (0 to `blobs`) of this run, after a further seeded delay (0 to `max_delay`). Returns
// whether the kill came before the run ended by itself (with 0).
inline bool ConsoleE2eTest::run_and_kill(const NginxServer& nginx, std::size_t blobs,
                                         std::chrono::milliseconds max_delay, std::mt19937& rng) {
  const std::size_t after_blobs = rng() % (blobs + 1);
  const auto delay = std::chrono::milliseconds(rng() % static_cast<std::uint32_t>(max_delay.count() + 1));
  SCOPED_TRACE("SIGKILL " + std::to_string(delay.count()) + " ms after " + std::to_string(after_blobs) + " of " +
               std::to_string(blobs) + " blobs");
  const std::size_t first = nginx.requests().size();
  std::optional<Clock::time_point> reached;
  ProcessOptions options;
  options.signal = SIGKILL;
  options.signal_when = [&](const std::string&) {
    if (!reached && blob_requests(nginx.requests(), first).size() >= after_blobs) reached = Clock::now();
    return reached && Clock::now() >= *reached + delay;
  };
  const ProcessResult r = launch(console_args(nginx.base_url()), options);
  // A run may finish before its moment comes.
  EXPECT_TRUE(r.term_signal == SIGKILL || r.exit_code == 0) << details(r);
  return r.term_signal == SIGKILL;
}

}  // namespace vx::app::e2e
