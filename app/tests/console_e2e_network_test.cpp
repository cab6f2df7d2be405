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

  // Options that call `act` whenever the launcher prints and at least every 100 ms while it runs, so that a test
  // changes what the server does at a moment the server's log shows. The signal is never sent.
  static ProcessOptions watching(std::function<void()> act) {
    ProcessOptions options;
    options.signal = SIGINT;
    options.signal_when = [act = std::move(act)](const std::string&) {
      act();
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
  const ProcessOptions options = watching([&] {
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

}  // namespace
}  // namespace vx::app::e2e
