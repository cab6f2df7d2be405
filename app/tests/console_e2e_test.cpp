// Installs, updates, repairs, interruptions and refused releases, seen from outside the launcher.
#include "console_e2e.h"

namespace vx::app::e2e {
namespace {

// A fresh install fetches every blob of the release once; a second run only re-reads the pointer.
TEST_F(ConsoleE2eTest, FreshInstallOverNginxThenASecondRunFetchesNoBlob) {
  const Tree game = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::unique_ptr<NginxServer> nginx = start_nginx(release_);

  const ProcessResult first = launch(console_args(nginx->base_url()));
  ASSERT_EQ(first.exit_code, 0) << details(first);
  expect_ready_output(first, nginx->base_url());
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");

  const std::vector<NginxRequest> seen = nginx->requests();
  std::set<std::string> fetched;
  for (const NginxRequest& r : seen) {
    EXPECT_TRUE(r.status == 200 || r.status == 206) << r.path << " " << r.status;
    if (is_blob_path(r.path)) fetched.insert(r.path);
  }
  EXPECT_EQ(fetched, release_blobs(release_));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const NginxRequest& r) { return r.path == "/ch/live.json"; }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const NginxRequest& r) { return r.protocol == "HTTP/2.0"; }));

  const ProcessResult second = launch(console_args(nginx->base_url()));
  ASSERT_EQ(second.exit_code, 0) << details(second);
  expect_ready_output(second, nginx->base_url());
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");
  const std::vector<NginxRequest> again = nginx->wait_for_requests(seen.size() + 1);
  ASSERT_GT(again.size(), seen.size());
  for (std::size_t i = seen.size(); i < again.size(); ++i) EXPECT_EQ(again[i].path, "/ch/live.json");
}

// An update fetches only blobs the installed version lacks and deletes the file the new version drops. A new file
// with the bytes of an installed one is copied from it, and the download's byte count leaves that copy out.
TEST_F(ConsoleE2eTest, UpdateFetchesOnlyNewBlobsAndDeletesTheDroppedFile) {
  const Tree v1 = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(v1, 1));
  const std::unique_ptr<NginxServer> nginx = start_nginx(release_);
  const ProcessResult install = launch(console_args(nginx->base_url()));
  ASSERT_EQ(install.exit_code, 0) << details(install);
  ASSERT_EQ(tree_difference(v1, read_tree(install_)), "");

  const std::set<std::string> old_blobs = release_blobs(release_);
  Tree v2 = make_update(v1);
  v2["rez/world-copy.pak"] = v1.at("rez/world.pak");
  ASSERT_NO_FATAL_FAILURE(publish(v2, 2));
  std::set<std::string> new_blobs;
  std::uintmax_t new_bytes = 0;
  for (const std::string& blob : release_blobs(release_)) {
    if (old_blobs.count(blob) == 0) {
      new_blobs.insert(blob);
      new_bytes += fs::file_size(release_ / blob.substr(1));
    }
  }
  ASSERT_FALSE(new_blobs.empty());

  const std::size_t before = nginx->wait_for_requests(1).size();
  const ProcessResult update = launch(console_args(nginx->base_url()));
  ASSERT_EQ(update.exit_code, 0) << details(update);
  expect_ready_output(update, nginx->base_url());
  EXPECT_EQ(tree_difference(v2, read_tree(install_)), "");
  EXPECT_FALSE(fs::exists(install_ / "data/5/item5.json"));

  const std::vector<std::string> fetched = blob_requests(nginx->requests(), before);
  EXPECT_FALSE(fetched.empty());
  for (const std::string& blob : fetched) EXPECT_EQ(new_blobs.count(blob), 1U) << blob << " was in version 1";
  EXPECT_NE(read_bytes(engine_log()).find("] download: " + std::to_string(new_bytes) + " bytes to fetch, "),
            std::string::npos)
      << details(update);
}

// A file the update leaves alone (the plan does not write it) goes missing while the update downloads: the
// release's end finds it gone, plans the release again and fetches it, and the run ends ready with the whole tree.
TEST_F(ConsoleE2eTest, AFileTheUpdateSkipsThatGoesMissingMidRunIsFetchedBeforeTheRunEnds) {
  if (const std::string missing = ScriptedServer::missing_prerequisites(); !missing.empty()) GTEST_SKIP() << missing;
  const Tree v1 = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(v1, 1));
  std::unique_ptr<ScriptedServer> server = ScriptedServer::start();
  ca_file_ = server->ca_file();
  serve_release(*server);
  const ProcessResult install = launch(console_args(server->base_url()));
  ASSERT_EQ(install.exit_code, 0) << details(install);

  const std::set<std::string> old_blobs = release_blobs(release_);
  const Tree v2 = make_update(v1);
  ASSERT_NO_FATAL_FAILURE(publish(v2, 2));
  serve_release(*server);
  // The new blobs crawl, so that the update is still downloading when the file goes.
  vx::testing::Behaviour crawl;
  crawl.throttle_bps = 256 * 1024;
  for (const std::string& blob : release_blobs(release_)) {
    if (old_blobs.count(blob) == 0) server->script(blob, 0, crawl);
  }

  const std::string skipped = "bin/ironvale.bin";  // the same in both versions
  ASSERT_EQ(v1.at(skipped), v2.at(skipped));
  bool removed = false;
  ProcessOptions options;
  options.signal = SIGINT;
  options.signal_when = [&](const std::string&) {  // never signals: removes the file once the plan is made
    if (!removed && read_bytes(engine_log()).find("plan: install for version 2") != std::string::npos) {
      removed = fs::remove(install_ / skipped);
    }
    return false;
  };
  const ProcessResult update = launch(console_args(server->base_url()), options);
  ASSERT_TRUE(removed) << details(update);
  ASSERT_EQ(update.exit_code, 0) << details(update);
  EXPECT_EQ(tree_difference(v2, read_tree(install_)), "");
  EXPECT_NE(read_bytes(engine_log()).find("plan rebuilt for version 2"), std::string::npos) << details(update);
}

// A flipped byte deep in a large file is repaired through the file's good prefix: only the blobs from the damaged
// one on are fetched, far fewer than the release has. A deleted small file is fetched again. The large file is
// large enough to be written past the page cache, by the install and by the repair.
TEST_F(ConsoleE2eTest, RepairKeepsTheGoodPrefixOfADamagedFileAndFetchesADeletedOne) {
  const Tree game = make_game(40);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::unique_ptr<NginxServer> nginx = start_nginx(release_);
  const ProcessResult install = launch(console_args(nginx->base_url()));
  ASSERT_EQ(install.exit_code, 0) << details(install);
  const std::size_t before = nginx->wait_for_requests(1).size();
  const std::size_t release_blob_count = release_blobs(release_).size();

  const std::size_t flipped_at = 36 * k_mib;
  {
    std::fstream pak(install_ / "rez/world.pak", std::ios::in | std::ios::out | std::ios::binary);
    pak.seekp(static_cast<std::streamoff>(flipped_at));
    pak.put(static_cast<char>(~game.at("rez/world.pak")[flipped_at]));
  }
  fs::remove(install_ / "data/2/item2.json");

  std::vector<std::string> args = console_args(nginx->base_url());
  args.emplace_back("--repair");
  const ProcessResult repair = launch(args);
  ASSERT_EQ(repair.exit_code, 0) << details(repair);
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");

  const std::string log = read_bytes(home_ / "data/Vexaworks/Launcher/test-server/logs/engine.log");
  std::smatch prefix;
  ASSERT_TRUE(
      std::regex_search(log, prefix, std::regex(R"(verify: rez/world\.pak is damaged \(good prefix (\d+) of )")))
      << details(repair);
  const std::uint64_t good = std::stoull(prefix[1]);
  EXPECT_GT(good, 0U);
  EXPECT_LE(good, flipped_at);
  const std::vector<std::string> fetched = blob_requests(nginx->requests(), before);
  EXPECT_FALSE(fetched.empty());
  // The 40 MiB file alone has several blobs; a repair without its prefix would fetch every one of them.
  EXPECT_LT(fetched.size() * 2, release_blob_count) << join(fetched);
}

// A blob whose bytes are wrong is never written: it is fetched again and then parked with VX-DATA-002, and the run
// goes on waiting with no wrong byte in any installed file; once the server sends the right bytes, the next run
// installs the tree.
class ConsoleE2eWrongBlobTest : public ConsoleE2eTest {
 protected:
  // Makes the server answer one of `blobs` (largest first) wrongly on every request; returns its path.
  using Spoil = std::function<std::string(ScriptedServer& server, const std::vector<std::string>& blobs)>;
  // `reason`: how the log names the refusal.
  void expect_wrong_blob_parked(const Spoil& spoil, const std::string& reason);
};

void ConsoleE2eWrongBlobTest::expect_wrong_blob_parked(const Spoil& spoil, const std::string& reason) {
  if (const std::string missing = ScriptedServer::missing_prerequisites(); !missing.empty()) GTEST_SKIP() << missing;
  const Tree game = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  std::unique_ptr<ScriptedServer> server = ScriptedServer::start();
  ca_file_ = server->ca_file();
  std::vector<std::pair<std::uint64_t, std::string>> sized;
  for (const auto& [path, size] : serve_release(*server)) {
    if (is_blob_path(path)) sized.emplace_back(size, path);
  }
  std::sort(sized.rbegin(), sized.rend());
  std::vector<std::string> blobs;
  for (const auto& entry : sized) blobs.push_back(entry.second);
  const std::string spoiled = spoil(*server, blobs);
  ASSERT_FALSE(spoiled.empty());

  const fs::path log_file = home_ / "data/Vexaworks/Launcher/test-server/logs/engine.log";
  ProcessOptions options;
  options.signal = SIGINT;
  options.signal_when = [&](const std::string&) {
    return read_bytes(log_file).find("(VX-DATA-002)") != std::string::npos;
  };
  const ProcessResult first = launch(console_args(server->base_url()), options);
  EXPECT_EQ(first.exit_code, 5) << details(first);
  const std::string log = read_bytes(log_file);
  EXPECT_NE(log.find("parked (VX-DATA-002), next try in"), std::string::npos) << details(first);
  EXPECT_NE(log.find(" rejected: " + reason), std::string::npos) << details(first);
  // Whatever is in place is the release's content; the file the blob feeds is not complete.
  const Tree installed = read_tree(install_);
  EXPECT_LT(installed.size(), game.size());
  for (const auto& [path, bytes] : installed) EXPECT_EQ(bytes, game.at(path)) << path;
  std::size_t tries = 0;
  for (const auto& r : server->requests()) tries += r.path == spoiled ? 1 : 0;
  EXPECT_GE(tries, 2U) << "fetched again before it was parked";

  server.reset();
  server = ScriptedServer::start();
  ca_file_ = server->ca_file();
  serve_release(*server);
  const ProcessResult second = launch(console_args(server->base_url()));
  ASSERT_EQ(second.exit_code, 0) << details(second);
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");
}

// Bytes that are not a zstd frame of the blob: refused before they are decoded.
TEST_F(ConsoleE2eWrongBlobTest, ABlobWithWrongBytesIsParkedAndNeverWritten) {
  expect_wrong_blob_parked(
      [](ScriptedServer& server, const std::vector<std::string>& blobs) {
        vx::testing::Behaviour inverted;
        inverted.wrong_body = true;
        for (int attempt = 0; attempt < 200; ++attempt) server.script(blobs.front(), attempt, inverted);
        return blobs.front();
      },
      "transfer: body is not a zstd frame");
}

const char* const k_zstd = "/usr/bin/zstd";

// A valid zstd frame of the blob's stored size whose content differs in one byte: it decodes cleanly, and only the
// content key refuses it. The frame is made with the zstd tool from a blob of noise, whose frame keeps its size.
TEST_F(ConsoleE2eWrongBlobTest, AValidFrameWithOtherContentIsParkedAndNeverWritten) {
  expect_wrong_blob_parked(
      [this](ScriptedServer& server, const std::vector<std::string>& blobs) -> std::string {
        const fs::path raw = work_ / "blob.raw";
        const fs::path spoiled = work_ / "blob.spoiled";
        for (const std::string& blob : blobs) {
          const fs::path stored = release_ / blob.substr(1);
          if (run_process({k_zstd, "-d", "-q", "-f", stored.string(), "-o", raw.string()}).exit_code != 0) continue;
          std::string content = read_bytes(raw);
          if (content.empty()) continue;
          content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x01);
          write_bytes(raw, content);
          if (run_process({k_zstd, "-q", "-f", raw.string(), "-o", spoiled.string()}).exit_code != 0) continue;
          const std::string frame = read_bytes(spoiled);
          if (frame.size() != read_bytes(stored).size()) continue;
          server.put(blob, std::vector<std::uint8_t>(frame.begin(), frame.end()), "application/octet-stream");
          return blob;
        }
        ADD_FAILURE() << "no blob could be spoiled with a frame of its own size";
        return {};
      },
      "BLAKE3 does not match the blob key");
}

// Ctrl+C during the download ends the run with 5 within a few seconds; the next run fetches none of the blobs the
// server had sent whole a second before the signal, resumes the blob that was on its way where it stopped, and
// installs the same tree.
TEST_F(ConsoleE2eTest, CtrlCPausesWithinSecondsAndTheNextRunKeepsWhatWasFetched) {
  if (const std::string missing = ScriptedServer::missing_prerequisites(); !missing.empty()) GTEST_SKIP() << missing;
  const Tree game = make_game(16);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::unique_ptr<ScriptedServer> server = ScriptedServer::start();
  ca_file_ = server->ca_file();
  std::map<std::string, std::uint64_t> sizes = serve_release(*server);
  // The largest blob crawls, so the download is still running when the others are complete.
  std::string slow_blob;
  for (const auto& [path, size] : sizes) {
    if (is_blob_path(path) && (slow_blob.empty() || size > sizes[slow_blob])) slow_blob = path;
  }
  ASSERT_FALSE(slow_blob.empty());
  ASSERT_GE(std::count_if(sizes.begin(), sizes.end(), [](const auto& entry) { return is_blob_path(entry.first); }), 3)
      << "the release needs several blobs";
  vx::testing::Behaviour crawl;
  crawl.throttle_bps = 128 * 1024;
  server->script(slow_blob, 0, crawl);

  const auto whole = [&](const vx::testing::RequestRecord& r) {
    const auto size = sizes.find(r.path);
    return is_blob_path(r.path) && size != sizes.end() && r.range.empty() && r.status == 200 &&
           r.bytes_sent == size->second;
  };
  std::set<std::string> whole_before_signal;
  std::optional<Clock::time_point> signalled_at;
  ProcessOptions options;
  options.signal = SIGINT;
  // The signal goes a second after the server has sent some blobs whole, while the slow one is still going: the
  // launcher has had the time to take in what it received.
  std::optional<Clock::time_point> first_whole_at;
  options.signal_when = [&](const std::string&) {
    const std::vector<vx::testing::RequestRecord> seen = server->requests();
    bool slow_going = false;
    std::set<std::string> done;
    for (const auto& r : seen) {
      if (r.path == slow_blob && r.bytes_sent > 0 && r.bytes_sent < sizes[slow_blob]) slow_going = true;
      if (whole(r)) done.insert(r.path);
    }
    if (!first_whole_at && !done.empty()) {
      first_whole_at = Clock::now();
      whole_before_signal = done;
    }
    if (!slow_going || !first_whole_at || Clock::now() < *first_whole_at + std::chrono::seconds(1)) return false;
    signalled_at = Clock::now();
    return true;
  };
  const ProcessResult stopped = launch(console_args(server->base_url()), options);
  const auto ended_at = Clock::now();
  ASSERT_TRUE(signalled_at) << details(stopped);
  EXPECT_EQ(stopped.exit_code, 5) << details(stopped);
  EXPECT_LT(ended_at - *signalled_at, std::chrono::seconds(10)) << details(stopped);
  EXPECT_NE(stopped.out.find("] Stopping: pausing the download and saving progress...\n"), std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("] Paused. Progress is saved; run the same command again to resume.\n"), std::string::npos)
      << stopped.out;

  server->reset();
  const ProcessResult resumed = launch(console_args(server->base_url()));
  ASSERT_EQ(resumed.exit_code, 0) << details(resumed);
  EXPECT_EQ(tree_difference(game, read_tree(install_)), "");
  // The blob that was on its way resumes where the first run stopped.
  const std::vector<vx::testing::RequestRecord> seen = server->requests();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& r) { return r.path == slow_blob; }));
  for (const auto& r : seen) {
    if (r.path == slow_blob) {
      EXPECT_TRUE(std::regex_match(r.range, std::regex(R"(bytes=[1-9]\d*-\d*)"))) << "range \"" << r.range << "\"";
    }
  }
  for (const auto& r : seen) {
    EXPECT_EQ(whole_before_signal.count(r.path), 0U) << r.path << " (range \"" << r.range << "\", " << r.bytes_sent
                                                     << " bytes sent) was fetched whole before Ctrl+C\n"
                                                     << details(stopped) << "\n=== resumed\n"
                                                     << details(resumed);
  }
}

// Releases the launcher must refuse: the run ends with the refusal's code before any game file is written, and
// no blob is fetched.
TEST_F(ConsoleE2eTest, RefusedReleasesEndWithTheirCodeAndWriteNoGameFile) {
  ASSERT_NO_FATAL_FAILURE(publish(make_game(2), 1));
  const vx::testing::SigningKey fixture_key = vx::testing::make_signing_key(9, 1);
  const std::string fixture_trusted = format::trusted_key_text(fixture_key.trusted());
  std::string foreign_trusted;
  ASSERT_NO_FATAL_FAILURE(keygen(work_ / "foreign.key", foreign_trusted));

  const std::string envelope_text = read_bytes(release_ / "ch/live.json");
  const nlohmann::json envelope = nlohmann::json::parse(envelope_text);
  const std::optional<std::vector<std::uint8_t>> payload = decode_base64(envelope.at("payload").get<std::string>());
  ASSERT_TRUE(payload);
  const format::Result<format::Pointer> published = format::read_pointer_payload(*payload);
  ASSERT_TRUE(published) << published.failure().text();
  const std::int64_t now = std::time(nullptr);
  fs::path manifest;
  for (const auto& entry : fs::directory_iterator(release_ / "m")) manifest = entry.path();

  struct Case {
    const char* comment;
    std::function<void(const fs::path& root)> spoil;
    std::string trusted;  // the --trusted-key
    std::string code;
    int exit_code;
  };
  const Case cases[] = {
      {"signed by a key the launcher does not trust", [](const fs::path&) {}, foreign_trusted, "VX-UPD-001", 2},
      {"expired a day ago, signed by a trusted key",
       [&](const fs::path& root) {
         format::Pointer p = *published;
         p.published_at = now - 2 * 86400;
         p.expires_at = now - 86400;
         write_bytes(root / "ch/live.json", vx::testing::signed_pointer(fixture_key, p));
       },
       fixture_trusted, "VX-UPD-002", 3},
      {"payload changed after it was signed",
       [&](const fs::path& root) {
         format::Pointer p = *published;
         p.version += 1;
         const std::string changed = vx::testing::make_pointer_payload(p).dump();
         write_bytes(root / "ch/live.json", vx::testing::make_envelope(1, vx::testing::base64(changed),
                                                                       envelope.at("sig").get<std::string>()));
       },
       "", "VX-UPD-001", 2},
      {"payload of an unknown format, signed by a trusted key",
       [&](const fs::path& root) {
         nlohmann::json changed = vx::testing::make_pointer_payload(*published);
         changed["format"] = 2;
         write_bytes(root / "ch/live.json", vx::testing::sign_envelope(fixture_key, changed.dump()));
       },
       fixture_trusted, "VX-UPD-004", 2},
      {"manifest bytes differ from the hash the pointer signs",
       [&](const fs::path& root) {
         const fs::path target = root / fs::relative(manifest, release_);
         std::string bytes = read_bytes(target);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
         write_bytes(target, bytes);
       },
       "", "VX-UPD-001", 2},
      {"manifest one byte longer than the pointer says",
       [&](const fs::path& root) {
         const fs::path target = root / fs::relative(manifest, release_);
         write_bytes(target, read_bytes(target) + "x");
       },
       "", "VX-UPD-001", 2},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const fs::path root = work_ / ("root" + std::to_string(index));
    home_ = work_ / ("home" + std::to_string(index));
    install_ = work_ / ("install" + std::to_string(index));
    ++index;
    fs::copy(release_, root, fs::copy_options::recursive);
    c.spoil(root);
    const std::unique_ptr<NginxServer> nginx = start_nginx(root);
    std::vector<std::string> args = console_args(nginx->base_url());
    if (!c.trusted.empty()) *(std::find(args.begin(), args.end(), "--trusted-key") + 1) = c.trusted;
    const ProcessResult r = launch(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << details(r);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\[\d\d:\d\d\] Error: .* \()" + c.code + R"(\)\n)"))) << r.out;
    EXPECT_NE(r.out.find("\nDetails: "), std::string::npos) << r.out;
    EXPECT_EQ(tree_difference({}, read_tree(install_)), "");
    EXPECT_EQ(join(blob_requests(nginx->requests())), "");
  }
}

// A server that cannot be reached: the run waits the --retry-wait seconds for recovery, then ends with the
// network's code and exit code 3, having written no game file.
TEST_F(ConsoleE2eTest, UnreachableServerEndsWithANetworkCodeAfterTheRetryWait) {
  const int port = closed_port();
  ASSERT_NE(port, 0);
  const std::string base_url = "https://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> args = console_args(base_url);
  args.back() = "5";
  const ProcessResult r = launch(args);
  EXPECT_EQ(r.exit_code, 3) << details(r);
  EXPECT_NE(r.out.find("\nWaiting up to 5 s for the download to recover by itself (--retry-wait).\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\n\[\d\d:\d\d\] Stopped: no recovery after 5 s\. Error code: (VX-NET-\d{3}|VX-UPD-002)\n)")))
      << r.out;
  EXPECT_EQ(tree_difference({}, read_tree(install_)), "");
}

// SIGKILL at seeded moments of an install (some rounds are killed twice), each round followed by a run to
// completion, always gives the published tree. No run fetches from its first byte a blob that a killed run before
// it had committed whole (its bytes written into the game's files, or all of them in its part file): resuming a
// partly received blob with a range is fine, fetching a checkpointed one again is not.
TEST_F(ConsoleE2eTest, KilledAtSeededMomentsTheNextRunInstallsTheSameTree) {
  const Tree game = make_game(12);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::unique_ptr<NginxServer> nginx = start_nginx(release_);
  const std::set<std::string> blobs = release_blobs(release_);
  std::mt19937 rng(20261213);
  int killed = 0;
  std::size_t committed_before_kills = 0;
  int moment = 0;
  for (int round = 0; moment < kill_moments(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    install_ = work_ / ("install" + std::to_string(round));
    std::set<std::string> committed;  // by the killed runs of this round
    std::size_t round_log_from = read_bytes(engine_log()).size();
    // The engine log from `from` on, or all of it when it was rotated since.
    const auto log_since = [&](std::size_t& from) {
      const std::string log = read_bytes(engine_log());
      if (log.size() < from) from = 0;
      return log.substr(from);
    };
    const auto expect_no_refetch = [&](std::size_t first, const std::string& run) {
      const std::vector<NginxRequest> seen = nginx->requests();
      for (std::size_t i = first; i < seen.size(); ++i) {
        const NginxRequest& r = seen[i];
        if (committed.count(r.path) == 0 || !(r.range.empty() || r.range.rfind("bytes=0-", 0) == 0)) continue;
        ADD_FAILURE() << run << " fetched " << r.path << " from its first byte (range \"" << r.range
                      << "\") although a killed run had committed it whole\n--- engine.log of the round\n"
                      << log_since(round_log_from);
      }
    };
    for (int kill = 0; kill < 1 + round % 2 && moment < kill_moments(); ++kill, ++moment) {
      std::size_t log_from = read_bytes(engine_log()).size();
      const std::size_t first = nginx->requests().size();
      if (run_and_kill(*nginx, blobs.size(), std::chrono::milliseconds(400), rng)) ++killed;
      expect_no_refetch(first, "killed run " + std::to_string(kill));
      const std::set<std::string> now = committed_blobs(log_since(log_from), blobs);
      committed.insert(now.begin(), now.end());
    }
    committed_before_kills += committed.size();
    const std::size_t first = nginx->requests().size();
    const ProcessResult complete = launch(console_args(nginx->base_url()));
    ASSERT_EQ(complete.exit_code, 0) << details(complete);
    ASSERT_EQ(tree_difference(game, read_tree(install_)), "");
    expect_no_refetch(first, "the run to completion");
    fs::remove_all(install_);
  }
  EXPECT_GT(killed, 0);
  EXPECT_GT(committed_before_kills, 0U) << "no killed run had committed a blob whole: the refetch check saw nothing";
}

// The same for an update: each round installs version 1 from a root that holds only it, is killed at a seeded
// moment of the update from a root that also holds version 2, and then completes the update, which always gives
// version 2's tree (the dropped file gone).
TEST_F(ConsoleE2eTest, KilledDuringAnUpdateTheNextRunInstallsTheNewTree) {
  const Tree v1 = make_game(6);
  ASSERT_NO_FATAL_FAILURE(publish(v1, 1));
  const fs::path root_v1 = work_ / "release-v1";
  fs::copy(release_, root_v1, fs::copy_options::recursive);
  const std::set<std::string> old_blobs = release_blobs(release_);
  Tree v2 = make_update(v1);
  // A larger change than make_update's, so that the update takes a while: the large file's second half is new.
  std::string& world = v2["rez/world.pak"];
  world.replace(world.size() / 2, world.size() - world.size() / 2,
                seeded_bytes(world.size() - world.size() / 2, 5300, Mix::noise));
  ASSERT_NO_FATAL_FAILURE(publish(v2, 2));
  const std::size_t new_blobs = release_blobs(release_).size() - old_blobs.size();
  const std::unique_ptr<NginxServer> nginx_v1 = start_nginx(root_v1);
  const std::unique_ptr<NginxServer> nginx_v2 = start_nginx(release_);
  std::mt19937 rng(20261214);
  int killed = 0;
  for (int round = 0; round < kill_rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts from its own per-user folder: version 1's pointer is older than what a finished round saw.
    home_ = work_ / ("home" + std::to_string(round));
    install_ = work_ / ("install" + std::to_string(round));
    const ProcessResult installed = launch(console_args(nginx_v1->base_url()));
    ASSERT_EQ(installed.exit_code, 0) << details(installed);
    ASSERT_EQ(tree_difference(v1, read_tree(install_)), "");
    for (int kill = 0; kill < 1 + round % 2; ++kill) {
      if (run_and_kill(*nginx_v2, new_blobs, std::chrono::milliseconds(800), rng)) ++killed;
    }
    const ProcessResult complete = launch(console_args(nginx_v2->base_url()));
    ASSERT_EQ(complete.exit_code, 0) << details(complete);
    ASSERT_EQ(tree_difference(v2, read_tree(install_)), "");
    fs::remove_all(install_);
    fs::remove_all(home_);
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace vx::app::e2e
