// The real session under the engine host while the game runs: a release made by the real vx-publish, served by the
// scripted server on 127.0.0.1 with blobs that crawl, installed through the engine's start command, and the game's
// start and end posted as engine events. The download pauses for the game (reason 0x2) and asks the server for
// nothing while paused; the game's end resumes it. When the player resumes over the game pause, the download goes
// on in game mode (a smaller window, the fetcher told that the game runs, a speed cap) and leaves it when the game
// exits, also across a new release that the channel offers meanwhile. Every install ends with the published files
// byte for byte.
// The same setting, with a file system that refuses journal writes, shows a session that met a full disk in a
// commit hand over to a new session once space is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/engine_impl.h"
#include "core/net/fetcher.h"
#include "core/session/session.h"
#include "format/trusted_key.h"
#include "platform/system.h"
#include "testing/engine_harness.h"
#include "testing/fake_system.h"
#include "testing/memory_file_system.h"
#include "testing/net/scripted_server.h"
#include "testing/process.h"
#include "testing/release_fixture.h"
#include "testing/temp_dir.h"

namespace vx::core::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::EngineImpl;
using engine::GameNotice;
using vx::testing::Behaviour;
using vx::testing::RecordingObserver;
using vx::testing::RequestRecord;
using vx::testing::ScriptedServer;
using vx::testing::TempDir;

const std::string k_publisher = VX_PUBLISH_BINARY;

// Each blob crawls at this rate, so that every blob is still arriving when the game starts. Eight blobs at once
// stay below 1 MiB/s, so the automatic game cap (half the measured speed, at least 512 KiB/s) is its minimum.
constexpr std::uint64_t k_crawl_bps = 48 * 1024;
constexpr std::uint64_t k_min_game_cap = 524288;
constexpr auto k_timeout = 60s;

const char* const k_game_mode_line = "downloading while the game runs: background priority and a speed cap";
const char* const k_game_exit_line = "the game exited: normal download speed";

// The priority every worker thread of the session last switched itself to, through the session's priority seam.
class PrioritySwitches {
 public:
  static void record(bool background) noexcept {
    const std::lock_guard lock(mutex_);
    threads_[std::this_thread::get_id()] = background;
  }
  static void reset() {
    const std::lock_guard lock(mutex_);
    threads_.clear();
  }
  // Threads that ever switched, and how many of them are in the background now.
  static std::pair<std::size_t, std::size_t> counts() {
    const std::lock_guard lock(mutex_);
    const auto background = std::count_if(threads_.begin(), threads_.end(), [](const auto& t) { return t.second; });
    return {threads_.size(), static_cast<std::size_t>(background)};
  }

 private:
  static inline std::mutex mutex_;
  static inline std::map<std::thread::id, bool> threads_;
};

using Tree = std::map<std::string, std::string>;

// Eight files of their own blob each (above the small-file size) and two small files that share one.
Tree make_game() {
  Tree tree;
  for (std::uint32_t i = 0; i < 8; ++i) {
    tree["rez/pack" + std::to_string(i) + ".bin"] = vx::testing::seeded_bytes(300 * 1024 + i * 37, 10 + i);
  }
  tree["data/a.json"] = vx::testing::seeded_bytes(5000, 30);
  tree["data/b.json"] = vx::testing::seeded_bytes(7000, 31);
  return tree;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_tree(const fs::path& dir, const Tree& tree) {
  for (const auto& [path, bytes] : tree) {
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// The game files below `dir`, without the install's state folder.
Tree read_tree(const fs::path& dir) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() == 0 && it->path().filename() == ".vxupdate") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      tree[fs::relative(it->path(), dir).generic_string()] = read_bytes(it->path());
    }
  }
  return tree;
}

// Polls `done` until it holds or `timeout` passes; returns whether it holds.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = k_timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t blob_requests(const std::vector<RequestRecord>& requests) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                [](const RequestRecord& r) { return r.path.rfind("/c/", 0) == 0; }));
}

// What the session asked of its fetcher's game settings (window, game running, speed cap), in call order, and the
// real fetcher's own view of its speed cap while it exists. Any thread.
class FetcherCalls {
 public:
  void add(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void attach(const net::IFetcher* fetcher) {
    const std::lock_guard lock(mutex_);
    fetcher_ = fetcher;
  }
  // Whether the real fetcher applies a speed cap; nothing when no fetcher exists.
  [[nodiscard]] std::optional<bool> speed_cap_active() const {
    const std::lock_guard lock(mutex_);
    if (fetcher_ == nullptr) return std::nullopt;
    return fetcher_->stats().speed_cap_active;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  const net::IFetcher* fetcher_ = nullptr;
};

// The real fetcher, with the session's game settings recorded on their way to it.
class RecordingFetcher final : public net::IFetcher {
 public:
  RecordingFetcher(std::unique_ptr<net::Fetcher> real, FetcherCalls& calls) : real_(std::move(real)), calls_(calls) {
    calls_.attach(real_.get());
  }
  ~RecordingFetcher() override { calls_.attach(nullptr); }
  RecordingFetcher(const RecordingFetcher&) = delete;
  RecordingFetcher& operator=(const RecordingFetcher&) = delete;

  format::Result<net::Submitted> submit(const net::BlobRequest& request) override { return real_->submit(request); }
  void cancel(std::uint64_t id) override { real_->cancel(id); }
  void set_urgent(std::uint64_t id, bool urgent) override { real_->set_urgent(id, urgent); }
  bool pause_and_wait(std::int64_t timeout_ms) override { return real_->pause_and_wait(timeout_ms); }
  void resume() override { real_->resume(); }
  void suspend() override { real_->suspend(); }
  void resumed_from_sleep() override { real_->resumed_from_sleep(); }
  void retry_now() override { real_->retry_now(); }
  void set_slots(std::uint32_t slots) override {
    calls_.add("slots " + std::to_string(slots));
    real_->set_slots(slots);
  }
  void set_game_running(bool running) override {
    calls_.add(running ? "game running" : "game ended");
    real_->set_game_running(running);
  }
  void set_speed_cap(std::uint64_t bytes_per_s) override {
    calls_.add("speed cap " + std::to_string(bytes_per_s));
    real_->set_speed_cap(bytes_per_s);
  }
  void set_disk_bound(bool disk_bound) override { real_->set_disk_bound(disk_bound); }
  void set_endgame(bool endgame) override { real_->set_endgame(endgame); }
  void set_remote(const format::NetConfig& net, const std::vector<std::string>& mirrors) override {
    real_->set_remote(net, mirrors);
  }
  [[nodiscard]] net::FetchCapacity capacity() const override { return real_->capacity(); }
  [[nodiscard]] net::NetStats stats() const override { return real_->stats(); }

 private:
  std::unique_ptr<net::Fetcher> real_;
  FetcherCalls& calls_;
};

class SessionGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = ScriptedServer::missing_prerequisites();
    if (!missing.empty()) GTEST_SKIP() << missing;

    const vx::testing::ProcessResult key = vx::testing::run_process({k_publisher, "keygen", "--kid", "1", key_file_});
    ASSERT_EQ(key.exit_code, 0) << key.err;
    const auto trusted = format::parse_trusted_key(key.out.substr(0, key.out.find('\n')));
    ASSERT_TRUE(trusted) << key.out;
    trusted_ = *trusted;

    ASSERT_NO_FATAL_FAILURE(publish(game_, 1, release_));
    server_ = ScriptedServer::start();
    serve(release_);
    ASSERT_GE(blob_paths_.size(), 9U);

    environment_.set("SSL_CERT_FILE", server_->ca_file());
    environment_.set_boot_id("5e55104e-0000-4000-8000-000000000001");
  }

  // Publishes `tree` as `version` into the release root `root`.
  void publish(const Tree& tree, std::uint32_t version, const fs::path& root) {
    const fs::path game = work_ / ("game" + std::to_string(version));
    write_tree(game, tree);
    vx::testing::ProcessOptions options;
    options.timeout = 2min;
    const vx::testing::ProcessResult published =
        vx::testing::run_process({k_publisher, "publish", "--key", key_file_, "--version", std::to_string(version),
                                  "--level", "3", "--threads", "1", game.string(), root.string()},
                                 options);
    ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  }

  // Puts every object of the release root `root` on the server, the channel's pointer last, and lets every new
  // blob crawl.
  void serve(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) paths.push_back("/" + fs::relative(entry.path(), root).generic_string());
    }
    std::stable_partition(paths.begin(), paths.end(),
                          [](const std::string& path) { return path.rfind("/ch/", 0) != 0; });
    Behaviour crawl;
    crawl.throttle_bps = k_crawl_bps;
    for (const std::string& path : paths) {
      const std::string bytes = read_bytes(root / path.substr(1));
      server_->put(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                   path.ends_with(".json") ? "application/json" : "application/octet-stream");
      if (path.rfind("/c/", 0) == 0 && blob_paths_.insert(path).second) server_->script(path, 0, crawl);
    }
  }

  // A machine whose available memory gives the download window `window`.
  void set_window(std::uint32_t window) {
    environment_.set_machine({8ULL << 30U, std::uint64_t{window} * 89128960ULL + 1000, 4});
  }

  // An engine on this machine's file system against the scripted server, with the real session around a
  // recording fetcher.
  std::unique_ptr<EngineImpl> make_engine(std::uint64_t game_speed_cap) {
    EngineConfig config;
    config.base_url = server_->base_url();
    config.trusted_keys = {trusted_};
    config.data_dir = work_ / "data";
    config.game_speed_cap = game_speed_cap;
    config.pause_while_game_runs = true;
    config.watch_battery = false;
    config.keep_awake = false;
    config.watch_system = false;
    config.direct_connection = true;
    config.network_monitor = false;
    SessionDeps session;
    session.sockets = &platform::sockets();
    PrioritySwitches::reset();
    session.thread_priority = &PrioritySwitches::record;
    session.make_fetcher = [this](const net::FetcherConfig& fetch,
                                  net::INetObserver* observer) -> format::Result<std::unique_ptr<net::IFetcher>> {
      auto real = net::Fetcher::create(fetch, observer);
      if (!real) return real.failure();
      return std::unique_ptr<net::IFetcher>(std::make_unique<RecordingFetcher>(std::move(*real), fetcher_calls_));
    };
    engine::EngineDeps deps;
    deps.session_factory = make_session_factory(session);
    return std::make_unique<EngineImpl>(config, &observer_, services_, std::move(deps));
  }

  [[nodiscard]] std::string log_text() const { return read_bytes(work_ / "data/logs/engine.log"); }
  [[nodiscard]] bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }

  [[nodiscard]] std::optional<EngineState> last_state() const {
    std::optional<EngineState> state;
    for (const RecordingObserver::Call& call : observer_.calls()) {
      if (call.kind == RecordingObserver::Kind::state) state = call.state;
    }
    return state;
  }
  [[nodiscard]] std::string last_phase() const {
    const std::vector<core::EngineStatus> statuses = observer_.statuses();
    return statuses.empty() ? std::string() : statuses.back().phase;
  }
  [[nodiscard]] std::size_t blob_requests_seen() const { return blob_requests(server_->requests()); }

  // Starts the install and waits until the first blob is being fetched.
  void start_install(EngineImpl& engine) {
    engine.start(install_);
    ASSERT_TRUE(wait_for([&] { return blob_requests_seen() > 0; })) << details();
  }

  // Posts that the game runs and waits until the engine reports the download paused for it.
  void start_game(EngineImpl& engine) {
    engine.post(GameNotice{true});
    ASSERT_TRUE(wait_for([&] { return last_state() == EngineState::paused && last_phase() == "paused_game"; }))
        << details();
  }

  // Waits for the engine's "ready" and compares the installed files with `tree`.
  void expect_installed(const Tree& tree) {
    ASSERT_TRUE(wait_for([&] { return last_state() == EngineState::ready; })) << details();
    EXPECT_EQ(read_tree(install_), tree);
  }

  [[nodiscard]] std::string details() const {
    const std::string trace = observer_.trace();
    const std::string log = log_text();
    return "observer (end): " + trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0) +
           "\n--- engine.log (end)\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  TempDir work_;
  const std::string key_file_ = (work_ / "publisher.key").string();
  const fs::path release_ = work_ / "release";
  const fs::path install_ = work_ / "install";
  const Tree game_ = make_game();
  format::TrustedKey trusted_{};
  std::unique_ptr<ScriptedServer> server_;
  std::set<std::string> blob_paths_;
  vx::testing::FakeEnvironment environment_;
  vx::testing::FaultyFileSystem faulty_fs_{platform::local_file_system()};
  const Services services_{faulty_fs_, platform::system_volumes(), platform::system_clock(), environment_};
  RecordingObserver observer_{platform::system_clock()};
  FetcherCalls fetcher_calls_;
};

TEST_F(SessionGameTest, GameStartPausesTheDownloadWithoutRequestsAndItsEndResumesIt) {
  set_window(16);
  const std::unique_ptr<EngineImpl> engine = make_engine(0);
  ASSERT_NO_FATAL_FAILURE(start_install(*engine));
  ASSERT_NO_FATAL_FAILURE(start_game(*engine));
  EXPECT_TRUE(logged("pause (reasons 0x2)")) << details();

  // While paused the scheduler still steps and reports its status (every 250 ms at most): over a dozen of those
  // reports, every one says "paused_game" and the server is asked for no blob.
  const std::size_t settled = observer_.statuses().size() + 2;
  ASSERT_TRUE(wait_for([&] { return observer_.statuses().size() >= settled; })) << details();
  const std::size_t requests_paused = blob_requests_seen();
  ASSERT_TRUE(wait_for([&] { return observer_.statuses().size() >= settled + 12; })) << details();
  EXPECT_EQ(blob_requests_seen(), requests_paused) << details();
  const std::vector<core::EngineStatus> statuses = observer_.statuses();
  for (std::size_t i = settled; i < statuses.size(); ++i) EXPECT_EQ(statuses[i].phase, "paused_game") << i;
  EXPECT_EQ(last_state(), EngineState::paused);

  engine->post(GameNotice{false});
  ASSERT_TRUE(wait_for([&] { return blob_requests_seen() > requests_paused; })) << details();
  ASSERT_NO_FATAL_FAILURE(expect_installed(game_));
  EXPECT_TRUE(logged("] resume\r\n")) << details();
  // Without the player's resume the download never ran in game mode.
  EXPECT_FALSE(logged(k_game_mode_line)) << details();
  EXPECT_EQ(PrioritySwitches::counts().first, 0U) << "no worker left normal priority";
  EXPECT_EQ(fetcher_calls_.calls(), std::vector<std::string>{"slots 16"});
}

struct ContinueCase {
  const char* name;
  const char* comment;
  std::uint32_t window;       // the download window before the game
  std::uint64_t configured;   // EngineConfig::game_speed_cap
  std::uint32_t game_window;  // the window while the game runs
  std::uint64_t cap;          // the speed cap while the game runs
};

void PrintTo(const ContinueCase& c, std::ostream* out) { *out << c.name << ": " << c.comment; }

class SessionGameContinueTest : public SessionGameTest, public ::testing::WithParamInterface<ContinueCase> {};

TEST_P(SessionGameContinueTest, PlayerContinuesWhileTheGameRunsInGameModeUntilTheGameExits) {
  const ContinueCase& c = GetParam();
  SCOPED_TRACE(c.comment);
  set_window(c.window);
  const std::unique_ptr<EngineImpl> engine = make_engine(c.configured);
  ASSERT_NO_FATAL_FAILURE(start_install(*engine));
  ASSERT_NO_FATAL_FAILURE(start_game(*engine));

  // The player's resume over the game pause: the download goes on in game mode.
  const std::size_t requests_paused = blob_requests_seen();
  engine->resume();
  ASSERT_TRUE(wait_for([&] { return logged(k_game_mode_line); })) << details();
  ASSERT_TRUE(wait_for([&] { return fetcher_calls_.speed_cap_active() == true; })) << details();
  EXPECT_EQ(fetcher_calls_.calls(),
            (std::vector<std::string>{"slots " + std::to_string(c.window), "slots " + std::to_string(c.game_window),
                                      "game running", "speed cap " + std::to_string(c.cap)}));
  // The transfers the pause stopped go on under the cap.
  ASSERT_TRUE(wait_for([&] { return blob_requests_seen() > requests_paused; })) << details();
  ASSERT_TRUE(wait_for([&] { return last_state() == EngineState::downloading; })) << details();
  // Every decode and class-B worker (at least one of each) moves its disk requests to the background.
  ASSERT_TRUE(wait_for([] {
    const auto [threads, background] = PrioritySwitches::counts();
    return threads >= 2 && background == threads;
  })) << details();

  engine->post(GameNotice{false});
  ASSERT_TRUE(wait_for([&] { return logged(k_game_exit_line); })) << details();
  ASSERT_TRUE(wait_for([] { return PrioritySwitches::counts().second == 0; })) << details();
  ASSERT_TRUE(wait_for([&] { return fetcher_calls_.speed_cap_active() == false; })) << details();
  EXPECT_EQ(fetcher_calls_.calls(),
            (std::vector<std::string>{"slots " + std::to_string(c.window), "slots " + std::to_string(c.game_window),
                                      "game running", "speed cap " + std::to_string(c.cap),
                                      "slots " + std::to_string(c.window), "game ended", "speed cap 0"}));
  ASSERT_NO_FATAL_FAILURE(expect_installed(game_));
  // The game was never a reason to pause again: one pause for the game, nothing after the player continued.
  const std::string log = log_text();
  EXPECT_EQ(log.find("pause (reasons"), log.rfind("pause (reasons")) << details();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionGameContinueTest,
    ::testing::Values(
        ContinueCase{"ConfiguredCap",
                     "a configured cap applies as it is, even below the automatic minimum; K 16 halves to 8", 16,
                     400000, 8, 400000},
        ContinueCase{"AutomaticCap", "no configured cap: half the measured speed, at least 512 KiB/s; K 8 becomes 4", 8,
                     0, 4, k_min_game_cap}),
    [](const ::testing::TestParamInfo<ContinueCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vx::core::session

namespace vx::core::session {
namespace {

// The player plays on and the channel moves to a new release meanwhile: the session plans the new release and
// downloads it still in game mode, with the game's window, until the game exits.
TEST_F(SessionGameTest, NewReleaseFoundWhilePlayingOnKeepsGameMode) {
  Tree update = game_;
  update["rez/pack0.bin"] = vx::testing::seeded_bytes(310 * 1024, 50);
  update["rez/extra.bin"] = vx::testing::seeded_bytes(290 * 1024, 51);
  const fs::path next_release = work_ / "release2";
  fs::copy(release_, next_release, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(publish(update, 2, next_release));

  set_window(16);
  const std::unique_ptr<EngineImpl> engine = make_engine(400000);
  ASSERT_NO_FATAL_FAILURE(start_install(*engine));
  ASSERT_NO_FATAL_FAILURE(start_game(*engine));
  // Published while the download waits for the game; the resume re-checks the pointer and finds it.
  serve(next_release);
  engine->resume();
  ASSERT_TRUE(wait_for([&] { return logged("new release: version 2 (VX-UPD-003)"); })) << details();
  ASSERT_TRUE(wait_for([&] { return fetcher_calls_.calls().size() >= 5; })) << details();
  EXPECT_EQ(fetcher_calls_.calls(),
            (std::vector<std::string>{"slots 16", "slots 8", "game running", "speed cap 400000", "slots 8"}));
  EXPECT_TRUE(logged(k_game_mode_line)) << details();

  engine->post(GameNotice{false});
  ASSERT_TRUE(wait_for([&] { return logged(k_game_exit_line); })) << details();
  EXPECT_EQ(fetcher_calls_.calls(), (std::vector<std::string>{"slots 16", "slots 8", "game running", "speed cap 400000",
                                                              "slots 8", "slots 16", "game ended", "speed cap 0"}));
  ASSERT_NO_FATAL_FAILURE(expect_installed(update));
}

}  // namespace
}  // namespace vx::core::session

namespace vx::core::session {
namespace {

// A journal write that meets a full disk (a copy-on-write file system needs room even to overwrite the journal's
// slots) leaves the journal refusing every later commit. The session waits for space as for any full disk; once
// space is back it ends, and the next session reopens the store from its last commit and finishes the install.
// Without that the session would resume, fail its next commit at once and wait for space again, forever.
TEST_F(SessionGameTest, ACommitThatMeetsAFullDiskEndsTheSessionOnceSpaceIsBackAndTheNextOneFinishes) {
  set_window(16);
  faulty_fs_.fail_path(vx::testing::FsCall::file_write, "journal.bin", 112);  // ERROR_DISK_FULL
  const std::unique_ptr<EngineImpl> engine = make_engine(0);
  engine->start(install_);

  ASSERT_TRUE(wait_for([&] { return logged("the store reopens"); })) << details();
  faulty_fs_.clear_rules();
  for (const std::string& path : blob_paths_) server_->script(path, 0, Behaviour{});
  const std::string log = log_text();
  EXPECT_NE(log.find("disk full: VX-DISK-002"), std::string::npos) << details();
  EXPECT_NE(log.find("session error VX-DISK-002"), std::string::npos) << details();
  // The wait for space ended in the reopening, never in a resume of the session whose journal refuses commits.
  EXPECT_EQ(log.find("disk space available again\r\n"), std::string::npos) << details();
  ASSERT_NO_FATAL_FAILURE(expect_installed(game_));
}

}  // namespace
}  // namespace vx::core::session
