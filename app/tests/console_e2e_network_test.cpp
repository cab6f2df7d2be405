// A release replaced during the download, a replayed older release, busy answers with Retry-After, a connection
// cut in the middle of a blob and a server that goes away for a while, seen from outside the launcher.
#include "console_e2e.h"

namespace vx::app::e2e {
namespace {

using vx::testing::Behaviour;
using vx::testing::RequestRecord;

// The scripted server's view of a run: the release it serves and the requests it saw.
class ConsoleE2eNetworkTest : public ConsoleE2eTest {
 protected:
  void SetUp() override {
    ConsoleE2eTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string missing = ScriptedServer::missing_prerequisites(); !missing.empty()) GTEST_SKIP() << missing;
    server_ = ScriptedServer::start();
    ca_file_ = server_->ca_file();
  }

  std::string engine_log() const { return read_bytes(home_ / "data/Vexaworks/Launcher/test-server/logs/engine.log"); }

  // The largest blob among `sizes` (server paths and sizes).
  static std::string largest_blob(const std::map<std::string, std::uint64_t>& sizes) {
    std::string largest;
    for (const auto& [path, size] : sizes) {
      if (is_blob_path(path) && (largest.empty() || size > sizes.at(largest))) largest = path;
    }
    return largest;
  }

  // The requests for `path` among `seen`.
  static std::vector<RequestRecord> requests_for(const std::vector<RequestRecord>& seen, const std::string& path) {
    std::vector<RequestRecord> out;
    for (const RequestRecord& r : seen) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // The blobs the server has sent whole (200, no range, every byte) among `seen`.
  static std::set<std::string> whole_blobs(const std::vector<RequestRecord>& seen,
                                           const std::map<std::string, std::uint64_t>& sizes) {
    std::set<std::string> out;
    for (const RequestRecord& r : seen) {
      const auto size = sizes.find(r.path);
      if (is_blob_path(r.path) && size != sizes.end() && r.range.empty() && r.status == 200 &&
          r.bytes_sent == size->second) {
        out.insert(r.path);
      }
    }
    return out;
  }

  // Options that call `act` with the launcher's output so far whenever it prints and at least every 100 ms while it
  // runs, so that a test changes what the server does at a moment the server's log or the output shows. The
  // signal is never sent.
  static ProcessOptions watching(std::function<void(const std::string& out)> act) {
    ProcessOptions options;
    options.signal = SIGINT;
    options.signal_when = [act = std::move(act)](const std::string& out) {
      act(out);
      return false;
    };
    return options;
  }

  static std::string describe(const std::vector<RequestRecord>& seen) {
    std::string out;
    for (const RequestRecord& r : seen) {
      out += std::to_string(r.time) + " " + r.path + " #" + std::to_string(r.attempt) + " range \"" + r.range +
             "\" status " + std::to_string(r.status) + " sent " + std::to_string(r.bytes_sent) + "\n";
    }
    return out;
  }

  std::unique_ptr<ScriptedServer> server_;
};

// Version 2 is published into the served root while version 1 downloads (a large blob of version 1 crawls): the
// download's periodic pointer re-check finds it, the run plans again for version 2 and ends with version 2 installed.
// The publisher puts the pointer last, so the launcher never asks for an object the server lacks.
TEST_F(ConsoleE2eNetworkTest, AReleasePublishedDuringTheDownloadIsInstalledByTheSameRun) {
  const Tree v1 = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(v1, 1));
  const std::map<std::string, std::uint64_t> v1_objects = serve_release(*server_);
  const Tree v2 = make_update(v1);
  ASSERT_NO_FATAL_FAILURE(publish(v2, 2));
  // What publishing version 2 added to the root, in the order a server receives it: objects first, pointer last.
  std::vector<std::pair<std::string, std::string>> added;
  std::set<std::string> v2_only_blobs;
  for (const auto& entry : fs::recursive_directory_iterator(release_)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + fs::relative(entry.path(), release_).generic_string();
    if (v1_objects.count(path) != 0) continue;
    added.emplace_back(path, read_bytes(entry.path()));
    if (is_blob_path(path)) v2_only_blobs.insert(path);
  }
  added.emplace_back("/ch/live.json", read_bytes(release_ / "ch/live.json"));
  ASSERT_FALSE(v2_only_blobs.empty());

  const std::string slow_blob = largest_blob(v1_objects);
  ASSERT_FALSE(slow_blob.empty());
  Behaviour crawl;
  crawl.throttle_bps = 96 * 1024;
  server_->script(slow_blob, 1, crawl);

  std::optional<std::uint64_t> slow_sent_at_publication;
  std::size_t requests_before_publication = 0;
  const ProcessOptions options = watching([&](const std::string&) {
    if (slow_sent_at_publication) return;
    const std::vector<RequestRecord> seen = server_->requests();
    const std::vector<RequestRecord> slow = requests_for(seen, slow_blob);
    if (slow.empty() || slow.front().bytes_sent == 0) return;
    for (const auto& [path, bytes] : added) {
      server_->put(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                   path.ends_with(".json") ? "application/json" : "application/octet-stream");
    }
    // The pointer is in place now; the crawling blob is still on its way.
    slow_sent_at_publication = requests_for(server_->requests(), slow_blob).front().bytes_sent;
    requests_before_publication = seen.size();
  });
  const ProcessResult r = launch(console_args(server_->base_url()), options);
  ASSERT_EQ(r.exit_code, 0) << details(r);
  expect_ready_output(r, server_->base_url());
  EXPECT_EQ(tree_difference(v2, read_tree(install_)), "");
  // Version 1's plan had written this file before version 2, which drops it, replaced the plan.
  EXPECT_FALSE(fs::exists(install_ / "data/5/item5.json"));
  ASSERT_TRUE(slow_sent_at_publication) << details(r);
  EXPECT_LT(*slow_sent_at_publication, v1_objects.at(slow_blob)) << "version 1 was complete before version 2 came";

  const std::string log = engine_log();
  EXPECT_NE(log.find("new release: version 2 (VX-UPD-003)"), std::string::npos) << details(r);
  const std::vector<RequestRecord> seen = server_->requests();
  std::size_t pointer_after = 0;
  std::set<std::string> fetched_v2_only;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].status, 404) << seen[i].path;
    if (i >= requests_before_publication && seen[i].path == "/ch/live.json") ++pointer_after;
    if (v2_only_blobs.count(seen[i].path) != 0) fetched_v2_only.insert(seen[i].path);
  }
  EXPECT_GE(pointer_after, 1U) << describe(seen);
  EXPECT_EQ(fetched_v2_only, v2_only_blobs) << describe(seen);
}

// The same when version 2 is published while the download of version 1 is paused (Ctrl+C): the next run replaces
// the stored plan with one for version 2 and deletes the files only version 1 has before it stores the new plan,
// so that a run killed right after leaves none of them; the run after that ends with version 2's tree.
TEST_F(ConsoleE2eNetworkTest, AReleasePublishedWhileTheDownloadIsPausedReplacesItsPlanInTheNextRun) {
  const Tree v1 = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(v1, 1));
  const std::map<std::string, std::uint64_t> v1_objects = serve_release(*server_);
  const std::string slow_blob = largest_blob(v1_objects);
  ASSERT_FALSE(slow_blob.empty());
  Behaviour crawl;
  crawl.throttle_bps = 96 * 1024;
  server_->script(slow_blob, 1, crawl);

  // Ctrl+C once the small files are in place (the blobs but the crawling one came whole a second ago).
  std::optional<Clock::time_point> others_whole_at;
  ProcessOptions options;
  options.signal = SIGINT;
  options.signal_when = [&](const std::string&) {
    if (!others_whole_at) {
      std::size_t blobs = 0;
      for (const auto& entry : v1_objects) blobs += is_blob_path(entry.first) ? 1 : 0;
      if (whole_blobs(server_->requests(), v1_objects).size() + 1 < blobs) return false;
      others_whole_at = Clock::now();
    }
    return Clock::now() >= *others_whole_at + std::chrono::seconds(1);
  };
  const ProcessResult paused = launch(console_args(server_->base_url()), options);
  ASSERT_EQ(paused.exit_code, 5) << details(paused);
  ASSERT_TRUE(fs::exists(install_ / "data/5/item5.json")) << details(paused);

  const Tree v2 = make_update(v1);
  ASSERT_NO_FATAL_FAILURE(publish(v2, 2));
  serve_release(*server_);
  server_->reset();
  // Killed as soon as the new plan is stored: the file only version 1 had is already gone.
  ProcessOptions kill;
  kill.signal = SIGKILL;
  kill.signal_when = [&](const std::string&) {
    return engine_log().find("plan: install for version 2") != std::string::npos;
  };
  const ProcessResult killed = launch(console_args(server_->base_url()), kill);
  EXPECT_TRUE(killed.term_signal == SIGKILL || killed.exit_code == 0) << details(killed);
  EXPECT_FALSE(fs::exists(install_ / "data/5/item5.json")) << details(killed);

  const ProcessResult r = launch(console_args(server_->base_url()));
  ASSERT_EQ(r.exit_code, 0) << details(r);
  expect_ready_output(r, server_->base_url());
  EXPECT_EQ(tree_difference(v2, read_tree(install_)), "");
  EXPECT_NE(engine_log().find("deleted data/5/item5.json (not in the new version)"), std::string::npos) << details(r);
}

// Every file below `dir` (the install's state folder included) with its size and modification time: a file written,
// replaced or removed shows as a difference.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(entry.path(), dir).generic_string();
    if (!entry.is_regular_file()) {
      out[path] = "folder";
      continue;
    }
    out[path] = std::to_string(entry.file_size()) + " bytes, written " +
                std::to_string(entry.last_write_time().time_since_epoch().count());
  }
  return out;
}

std::string state_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [path, what] : want) {
    const auto it = got.find(path);
    if (it == got.end()) {
      out += "removed: " + path + "\n";
    } else if (it->second != what) {
      out += "changed: " + path + " (" + it->second + ", was " + what + ")\n";
    }
  }
  for (const auto& [path, what] : got) {
    if (want.count(path) == 0) out += "added: " + path + "\n";
  }
  return out;
}

// A server that offers an older release again, under an older pointer that the publisher's key signed validly, is
// refused as a rollback (VX-UPD-001). The floor is the highest sequence number accepted before: the per-user
// pointer state, or without it the installed record. An installed game stays as it is and playable, so the run
// ends ready (exit 0) without asking for anything but the pointer; with nothing installed the refusal ends the run
// with exit 2. No file of the game folder is written or removed.
TEST_F(ConsoleE2eNetworkTest, AnOlderPointerIsRefusedAndChangesNothing) {
  const Tree v1 = make_game(2);
  ASSERT_NO_FATAL_FAILURE(publish(v1, 1));
  const std::string v1_pointer = read_bytes(release_ / "ch/live.json");
  const Tree v2 = make_update(v1);
  ASSERT_NO_FATAL_FAILURE(publish(v2, 2));
  serve_release(*server_);
  const ProcessResult installed = launch(console_args(server_->base_url()));
  ASSERT_EQ(installed.exit_code, 0) << details(installed);
  ASSERT_EQ(tree_difference(v2, read_tree(install_)), "");
  fs::path pointer_state;
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    if (entry.path().filename() == "pointer-live.json") pointer_state = entry.path();
  }
  ASSERT_FALSE(pointer_state.empty()) << "no pointer state below " << home_;
  const fs::path installed_folder = install_;
  server_->put("/ch/live.json", std::vector<std::uint8_t>(v1_pointer.begin(), v1_pointer.end()), "application/json");

  struct Case {
    const char* comment;
    bool keep_pointer_state;
    bool installed;  // runs on the installed folder, else on a new one
    int exit_code;
  };
  const Case cases[] = {
      {"the pointer state holds the floor", true, true, 0},
      {"without the pointer state, the installed record holds the floor", false, true, 0},
      {"nothing installed: the pointer state holds the floor", true, false, 2},
  };
  const std::string saved_state = read_bytes(pointer_state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    if (c.keep_pointer_state) {
      write_bytes(pointer_state, saved_state);
    } else {
      fs::remove(pointer_state);
    }
    install_ = c.installed ? installed_folder : work_ / "new-install";
    const std::map<std::string, std::string> before = folder_state(install_);
    server_->reset();
    const std::size_t log_before = engine_log().size();
    const ProcessResult r = launch(console_args(server_->base_url()));
    EXPECT_EQ(r.exit_code, c.exit_code) << details(r);
    EXPECT_NE(engine_log().find("pointer rejected: VX-UPD-001: Pointer: seq 1 is older than the last accepted seq 2.",
                                log_before),
              std::string::npos)
        << details(r);
    if (c.exit_code == 0) {
      expect_ready_output(r, server_->base_url());
      EXPECT_EQ(tree_difference(v2, read_tree(install_)), "");
    } else {
      EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\[\d\d:\d\d\] Error: .* \(VX-UPD-001\)\n)"))) << r.out;
      EXPECT_NE(r.out.find("\nDetails: "), std::string::npos) << r.out;
    }
    EXPECT_EQ(state_difference(before, folder_state(install_)), "");
    const std::vector<RequestRecord> seen = server_->requests();
    ASSERT_FALSE(seen.empty());
    for (const RequestRecord& request : seen) EXPECT_EQ(request.path, "/ch/live.json");
  }
}

// A blob answered with 503 or 429 and Retry-After is asked for again no earlier than the seconds the server named
// (a retry without the header comes after at most a second), and the install completes.
TEST_F(ConsoleE2eNetworkTest, RetryAfterOnABlobIsHonoured) {
  const Tree game = make_game(2);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::map<std::string, std::uint64_t> sizes = serve_release(*server_);
  const std::string blob = largest_blob(sizes);
  ASSERT_FALSE(blob.empty());
  // The launcher's clock counts whole milliseconds.
  constexpr double k_clock_slack_s = 0.002;

  struct Case {
    const char* comment;
    int status;
  };
  const Case cases[] = {
      {"503 Service Unavailable: the server is busy", 503},
      {"429 Too Many Requests: the client is rate-limited", 429},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    home_ = work_ / ("home" + std::to_string(index));
    install_ = work_ / ("install" + std::to_string(index));
    ++index;
    server_->reset();
    Behaviour busy;
    busy.status = c.status;
    busy.retry_after = "2";
    server_->script(blob, 1, busy);

    const ProcessResult r = launch(console_args(server_->base_url()));
    ASSERT_EQ(r.exit_code, 0) << details(r);
    expect_ready_output(r, server_->base_url());
    EXPECT_EQ(tree_difference(game, read_tree(install_)), "");
    const std::vector<RequestRecord> seen = server_->requests();
    const std::vector<RequestRecord> tries = requests_for(seen, blob);
    ASSERT_GE(tries.size(), 2U) << describe(seen);
    EXPECT_EQ(tries[0].status, c.status);
    EXPECT_EQ(tries[1].status, 200) << describe(seen);
    EXPECT_GE(tries[1].time - tries[0].time, 2.0 - k_clock_slack_s) << describe(seen);
  }
}

// A connection reset after 1 MiB of a large blob: the launcher asks for the rest with a range that starts within
// what it had received (at least the 64 KiB below which it starts again from 0), so that the server sends well
// under twice the blob, and the tree installs.
TEST_F(ConsoleE2eNetworkTest, ABlobCutAfterOneMiBResumesWithARange) {
  const Tree game = make_game(2);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::map<std::string, std::uint64_t> sizes = serve_release(*server_);
  const std::string blob = largest_blob(sizes);
  ASSERT_FALSE(blob.empty());
  const std::uint64_t size = sizes.at(blob);
  ASSERT_GE(size, 2 * k_mib) << blob;
  Behaviour cut;
  cut.close_after_bytes = k_mib;
  server_->script(blob, 1, cut);

  const ProcessResult r = launch(console_args(server_->base_url()));
  ASSERT_EQ(r.exit_code, 0) << details(r);
  expect_ready_output(r, server_->base_url());
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");

  const std::vector<RequestRecord> seen = server_->requests();
  const std::vector<RequestRecord> tries = requests_for(seen, blob);
  ASSERT_GE(tries.size(), 2U) << describe(seen);
  EXPECT_EQ(tries[0].range, "");
  EXPECT_EQ(tries[0].bytes_sent, k_mib);
  std::smatch from;
  ASSERT_TRUE(std::regex_match(tries[1].range, from, std::regex(R"(bytes=(\d+)-)"))) << describe(seen);
  const std::uint64_t start = std::stoull(from[1]);
  EXPECT_GE(start, 65536U);
  EXPECT_LE(start, k_mib);
  EXPECT_EQ(tries[1].status, 206);
  std::uint64_t sent = 0;
  for (const RequestRecord& request : tries) sent += request.bytes_sent;
  EXPECT_LE(sent, size + k_mib) << describe(seen);
  EXPECT_LT(sent, 2 * size) << describe(seen);
}

// The server goes away in the middle of the download: after some blobs came whole, every request (pointer
// re-checks included) is answered by closing the connection, and the open connections are reset. The run keeps
// trying and shows "Reconnecting..." without ending (a retry wait is set but no error ends the run); once the
// server answers again the run completes with the exact tree, fetches none of the whole blobs again and resumes
// the blob that was on its way.
TEST_F(ConsoleE2eNetworkTest, AServerThatGoesAwayAndComesBackLetsTheRunFinish) {
  const Tree game = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::map<std::string, std::uint64_t> sizes = serve_release(*server_);
  // The largest blob comes slowly, so that it is on its way when the server goes.
  const std::string slow_blob = largest_blob(sizes);
  ASSERT_FALSE(slow_blob.empty());
  Behaviour crawl;
  crawl.throttle_bps = 256 * 1024;
  server_->script(slow_blob, 1, crawl);
  constexpr std::uint64_t k_slow_sent = 512 * 1024;

  enum class Phase { up, going, gone, back };
  Phase phase = Phase::up;
  std::set<std::string> whole_before;
  std::size_t requests_at_going = 0;
  std::size_t requests_at_drop = 0;
  std::size_t out_at_drop = 0;
  Clock::time_point going_at;
  Clock::time_point dropped_at;
  std::vector<RequestRecord> before_back;
  const ProcessOptions options = watching([&](const std::string& out) {
    switch (phase) {
      case Phase::up: {
        const std::vector<RequestRecord> seen = server_->requests();
        const std::set<std::string> whole = whole_blobs(seen, sizes);
        const std::vector<RequestRecord> slow = requests_for(seen, slow_blob);
        if (whole.size() < 2 || slow.empty() || slow.front().bytes_sent < k_slow_sent) return;
        whole_before = whole;
        requests_at_going = seen.size();
        Behaviour gone;
        gone.close_without_answer = true;
        for (const auto& entry : sizes) server_->script(entry.first, 0, gone);
        going_at = Clock::now();
        phase = Phase::going;
        return;
      }
      case Phase::going:
        // A second for the launcher to take in the blobs that came whole; then the open connections go too.
        if (Clock::now() < going_at + std::chrono::seconds(1)) return;
        server_->drop_connections();
        requests_at_drop = server_->requests().size();
        out_at_drop = out.size();
        dropped_at = Clock::now();
        phase = Phase::gone;
        return;
      case Phase::gone: {
        // The server comes back once the launcher has shown that it is reconnecting and has tried a few more
        // times, or after a minute whatever it did.
        const std::vector<RequestRecord> seen = server_->requests();
        const bool shown = out.find("] Reconnecting...", out_at_drop) != std::string::npos ||
                           out.find("\nWaiting up to 120 s", out_at_drop) != std::string::npos;
        if ((!shown || seen.size() < requests_at_drop + 4) && Clock::now() < dropped_at + std::chrono::minutes(1)) {
          return;
        }
        before_back = seen;
        server_->reset();
        phase = Phase::back;
        return;
      }
      case Phase::back:
        return;
    }
  });
  std::vector<std::string> args = console_args(server_->base_url());
  args.back() = "120";
  const ProcessResult r = launch(args, options);
  ASSERT_EQ(phase, Phase::back) << details(r) << describe(server_->requests());
  const std::vector<RequestRecord> after_back = server_->requests();
  const std::string seen_text = describe(before_back) + "--- the server is back\n" + describe(after_back);
  ASSERT_EQ(r.exit_code, 0) << details(r) << seen_text;
  expect_ready_output(r, server_->base_url());
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");

  // What the player saw: the progress line turned to "Reconnecting...", or, when connections were also cut during
  // their TLS handshake (three TLS errors without a secure answer make secure connections count as failing,
  // VX-NET-004), the network's error line and the retry wait's line; either way the run went on.
  const std::string during = r.out.substr(out_at_drop);
  const bool reconnecting_shown =
      std::regex_search(during, std::regex(R"((^|\n)\[\d\d:\d\d\] Reconnecting\.\.\.( \xC2\xB7 [^\n]*)?\n)"));
  const bool error_shown = std::regex_search(
      during, std::regex(R"((^|\n)\[\d\d:\d\d\] Error: [^\n]* \(VX-NET-\d{3}\)\n)"
                         R"(Waiting up to 120 s for the download to recover by itself \(--retry-wait\)\.\n)"));
  EXPECT_TRUE(reconnecting_shown || error_shown) << r.out;
  EXPECT_EQ(r.out.find("Stopped:"), std::string::npos) << r.out;
  const std::string log = engine_log();
  const std::size_t reconnecting = log.find("network: reconnecting");
  EXPECT_NE(reconnecting, std::string::npos) << details(r);
  EXPECT_NE(log.find("network: online", reconnecting), std::string::npos) << details(r);

  // While it was gone the server answered nothing.
  ASSERT_GE(before_back.size(), requests_at_drop + 4) << seen_text;
  for (std::size_t i = requests_at_drop; i < before_back.size(); ++i) {
    EXPECT_EQ(before_back[i].status, 0) << before_back[i].path;
  }
  // No blob that had come whole is asked for again, and the blob that was on its way resumes.
  for (std::size_t i = requests_at_going; i < before_back.size(); ++i) {
    EXPECT_EQ(whole_before.count(before_back[i].path), 0U) << before_back[i].path << "\n" << seen_text;
  }
  for (const RequestRecord& request : after_back) {
    EXPECT_EQ(whole_before.count(request.path), 0U) << request.path << "\n" << seen_text;
  }
  const std::vector<RequestRecord> slow_after = requests_for(after_back, slow_blob);
  ASSERT_FALSE(slow_after.empty()) << seen_text;
  std::smatch from;
  ASSERT_TRUE(std::regex_match(slow_after.front().range, from, std::regex(R"(bytes=(\d+)-)"))) << seen_text;
  EXPECT_GE(std::stoull(from[1]), k_slow_sent);
}

}  // namespace
}  // namespace vx::app::e2e
