// The fetcher against the scripted server on 127.0.0.1: every transfer is real HTTP over a real socket (HTTP/1.1
// and HTTP/2, with TLS from a test CA), steered per path and attempt, and every assertion on the wire reads the
// server's own request log.
#include "core/net/fetcher.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system.h"
#include "testing/env_guard.h"
#include "testing/net/scripted_server.h"

namespace vx::core::net {
namespace {

using namespace std::chrono_literals;
using vx::testing::Behaviour;
using vx::testing::ScriptedServer;

// Receives one request's bytes as the blob sink would: truncates to the offset it is given, appends, and notes
// any delivery that does not continue exactly where the held bytes end.
class RecordingSink final : public ITransferSink {
 public:
  // Keeps every BeginInfo so tests can inspect each attempt's start.
  std::uint64_t on_begin(const BeginInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    begins_.push_back(info);
    if (info.restart) bytes_.clear();
    if (bytes_.size() > info.offset) bytes_.resize(info.offset);
    return bytes_.size();
  }
  bool on_data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notes any delivery that does not continue at the end of the held bytes, then stores it
    // anyway.
    if (offset != bytes_.size()) out_of_order_ = true;
    bytes_.resize(std::min<std::uint64_t>(offset, bytes_.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return false;
  }
  void on_complete(const Completion& completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = completion;
    ++ends_;
    cv_.notify_all();
  }
  void on_failed(const FetchFailure& failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    ++ends_;
    cv_.notify_all();
  }

  // Waits for the request's end; false when it did not end in time.
  bool wait(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts both completions and failures, so any end wakes the waiter.
    return cv_.wait_for(lock, timeout, [&] { return ends_ > 0; });
  }
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    // Polls every 10 ms, since on_data does not notify the condition variable.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (held() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::uint8_t> bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::size_t held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }
  std::optional<Completion> completion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completion_;
  }
  std::optional<FetchFailure> failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  int ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }
  bool out_of_order() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_of_order_;
  }
  std::vector<BeginInfo> begins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return begins_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> bytes_;
  std::vector<BeginInfo> begins_;
  std::optional<Completion> completion_;
  std::optional<FetchFailure> failure_;
  int ends_ = 0;
  bool out_of_order_ = false;
};

// The request ended with its whole object, and the sink holds exactly `expected`.
::testing::AssertionResult completed_with(RecordingSink& sink, const std::vector<std::uint8_t>& expected,
                                          std::chrono::milliseconds timeout = 30s) {
  // In this order: the end arrived, it was no failure, and the bytes match.
  if (!sink.wait(timeout)) return ::testing::AssertionFailure() << "the request did not end in time";
  if (const auto failure = sink.failure()) {
    return ::testing::AssertionFailure() << "the request failed: " << failure->detail;
  }
  if (sink.bytes() != expected) {
    return ::testing::AssertionFailure() << "the sink holds " << sink.held() << " bytes, not the " << expected.size()
                                         << " expected";
  }
  return ::testing::AssertionSuccess();
}

// Records every network state in order and counts slot notices; calls arrive from the fetcher's
// thread, hence the mutex.
class RecordingObserver final : public INetObserver {
 public:
  void on_network_state(const NetState& state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  void on_slots_available() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++slot_calls_;
  }
  int slot_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot_calls_;
  }

  std::optional<NetState> first_of_kind(NetStateKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const NetState& state : states_) {
      // The state stores its kind as a uint8_t, so the enum is cast to compare.
      if (state.kind == static_cast<std::uint8_t>(kind)) return state;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<NetState> states_;
  int slot_calls_ = 0;
};

// A blob as the publisher makes them: one zstd frame of `raw_size` seeded, incompressible bytes.
struct Blob {
  std::vector<std::uint8_t> frame;
  std::uint64_t decoded_size = 0;
};

Blob make_blob(std::size_t raw_size, std::uint32_t seed) {
  // Random bytes barely compress, so the frame is about as large as the raw data.
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> raw(raw_size);
  for (auto& byte : raw) byte = static_cast<std::uint8_t>(random());
  Blob blob;
  // ZSTD_compressBound is the most one frame can take, so compression cannot run out of room; the
  // buffer is then shrunk to the real size.
  blob.frame.resize(ZSTD_compressBound(raw_size));
  const std::size_t size = ZSTD_compress(blob.frame.data(), blob.frame.size(), raw.data(), raw.size(), 1);
  EXPECT_FALSE(ZSTD_isError(size));
  blob.frame.resize(size);
  blob.decoded_size = raw_size;
  return blob;
}

BlobRequest blob_request(const std::string& path, const Blob& blob, ITransferSink* sink) {
  BlobRequest request;
  // A blob request whose sizes come from the frame, as the manifest would give them.
  request.kind = k_kind_blob;
  request.path = path;
  request.stored_size = blob.frame.size();
  request.decoded_size = blob.decoded_size;
  request.sink = sink;
  return request;
}

std::vector<vx::testing::RequestRecord> requests_for(const ScriptedServer& server, const std::string& path) {
  std::vector<vx::testing::RequestRecord> found;
  for (const auto& record : server.requests()) {
    // The server logs paths with their leading slash.
    if (record.path == "/" + path) found.push_back(record);
  }
  return found;
}

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = ScriptedServer::missing_prerequisites();
    // Skipping in SetUp also skips the test body.
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  void start_server(ScriptedServer::Options options = {}) { server_ = ScriptedServer::start(options); }

  FetcherConfig config() const {
    FetcherConfig config;
    config.base_url = server_->base_url();
    // Plain HTTP is allowed only when the server runs without TLS.
    config.allow_http = config.base_url.rfind("http://", 0) == 0;
    config.tls.ca_file = server_->ca_file();
    config.network_monitor = false;
    // Direct mode, so proxy variables in the environment play no part.
    config.proxy_mode = k_proxy_direct;
    return config;
  }

  std::unique_ptr<Fetcher> make_fetcher(const FetcherConfig& config, INetObserver* observer = nullptr) {
    // The fixture's observer_ stands in when the test gives none.
    auto fetcher = Fetcher::create(config, observer != nullptr ? observer : &observer_);
    EXPECT_TRUE(fetcher.ok()) << (fetcher.ok() ? "" : fetcher.failure().text());
    // On failure the test has already recorded it, and the caller gets nullptr.
    return fetcher.ok() ? std::move(fetcher).value() : nullptr;
  }

  std::unique_ptr<ScriptedServer> server_;
  RecordingObserver observer_;
};

// ---------------------------------------------------------------------------------------------------------------

TEST(FetcherCreateTest, RefusesBadOriginsAndPointerPath) {
  struct Case {
    const char* base_url;
    std::vector<std::string> mirrors;
    const char* pointer_path;
    const char* detail_start;
  };
  // Each case breaks a different rule; all share the code VX-APP-099 and are told apart by the
  // start of the detail.
  const Case cases[] = {
      {"ftp://a.example/", {}, "ch/live.json", "unsupported URL scheme: "},
      {"https://a.example/", {"https://b_c.example/"}, "ch/live.json", "bad host name in "},
      {"https://a.example/", {}, "/ch/live.json", "invalid pointer path"},
  };
  for (const Case& c : cases) {
    FetcherConfig config;
    config.base_url = c.base_url;
    config.mirrors = c.mirrors;
    config.pointer_path = c.pointer_path;
    auto fetcher = Fetcher::create(config, nullptr);
    ASSERT_FALSE(fetcher.ok()) << c.base_url;
    EXPECT_EQ(fetcher.failure().code, "VX-APP-099");
    EXPECT_EQ(fetcher.failure().detail.rfind(c.detail_start, 0), 0u) << fetcher.failure().detail;
  }
}

TEST(FetcherCreateTest, SubmitChecksEveryRequestBeforeQueueingIt) {
  FetcherConfig config;
  // No request in this test reaches this address.
  config.base_url = "https://127.0.0.1:9/";
  RecordingSink sink;  // outlives the fetcher
  auto created = Fetcher::create(config, nullptr);
  ASSERT_TRUE(created.ok());
  Fetcher& fetcher = *created.value();
  struct Case {
    std::uint8_t kind;
    const char* path;
    std::uint64_t stored;
    std::uint64_t resume;
    bool with_sink;
    const char* detail;
  };
  // Each case fails exactly one check, and the detail names that check and, where it has one, the
  // path.
  const Case cases[] = {
      {k_kind_blob, "c/a.bin", 10, 0, false, "submit without a sink"},
      {k_kind_blob, "c//a.bin", 10, 0, true, "invalid object path: c//a.bin"},
      {k_kind_blob, "c/a.bin", 0, 0, true, "stored size required for c/a.bin"},
      {k_kind_manifest, "m/1.json.zst", 67'108'865, 0, true, "manifest too large: m/1.json.zst"},
      {k_kind_blob, "c/a.bin", 8'421'377, 0, true, "blob larger than the format allows: c/a.bin"},
      {k_kind_blob, "c/a.bin", 10, 11, true, "resume offset beyond the stored size: c/a.bin"},
  };
  for (const Case& c : cases) {
    BlobRequest request;
    request.kind = c.kind;
    request.path = c.path;
    request.stored_size = c.stored;
    request.resume_offset = c.resume;
    request.sink = c.with_sink ? &sink : nullptr;
    auto submitted = fetcher.submit(request);
    ASSERT_FALSE(submitted.ok()) << c.detail;
    EXPECT_EQ(submitted.failure(), format::make_failure("VX-APP-099", c.detail));
  }
  // Nothing was left behind: the first valid submit gets the first id.
  BlobRequest held;
  held.path = "c/a.bin";
  held.stored_size = 10;
  // resume_offset equal to stored_size means the sink already holds the whole blob.
  held.resume_offset = 10;
  held.sink = &sink;
  auto submitted = fetcher.submit(held);
  ASSERT_TRUE(submitted.ok());
  // Id 0 shows that none of the refused submits used up an id.
  EXPECT_EQ(submitted.value().id, 0u);
  // A blob the sink already holds whole completes without any request.
  ASSERT_TRUE(sink.wait(5s));
  ASSERT_TRUE(sink.completion().has_value());
  EXPECT_EQ(sink.completion()->size, 10u);
}

TEST(FetcherCreateTest, SlotsAndTheGameSetTheRequestsInFlight) {
  FetcherConfig config;
  config.base_url = "https://127.0.0.1:9/";
  auto created = Fetcher::create(config, nullptr);
  ASSERT_TRUE(created.ok());
  Fetcher& fetcher = *created.value();
  // The target is set on the fetcher's thread, so it is polled for up to 2 s.
  const auto target_becomes = [&](std::uint32_t expected) {
    for (int i = 0; i < 200 && fetcher.capacity().target_inflight != expected; ++i) std::this_thread::sleep_for(10ms);
    return fetcher.capacity().target_inflight;
  };
  EXPECT_EQ(target_becomes(8), 8u) << "standard tier, 16 slots";
  fetcher.set_game_running(true);  // the standard bounds halve to [1, 6]
  EXPECT_EQ(target_becomes(6), 6u);
  EXPECT_EQ(fetcher.stats().lanes_wanted, 2u);
  // One slot is raised to 3, and 3 slots allow one request on one lane.
  fetcher.set_slots(1);  // raised to 3, which leaves one request in flight
  EXPECT_EQ(target_becomes(1), 1u);
  EXPECT_EQ(fetcher.stats().lanes_wanted, 1u);
}

TEST(FetcherCreateTest, UserAgentNamesTheLauncherAndTheEngine) {
  // The launcher's name and version, with the engine's name and version in parentheses.
  EXPECT_EQ(user_agent("0.1.0"), "VexaLauncher/0.1.0 (vxcore/0.1.0)");
}

// ---------------------------------------------------------------------------------------------------------------

struct ProtocolCase {
  const char* name;
  bool tls;
  bool http2;
  const char* protocol;
};

class FetcherProtocolTest : public FetcherTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(FetcherProtocolTest, FetchesPointerManifestAndBlobsWithTheFixedHeaders) {
  const ProtocolCase& p = GetParam();
  // The options are {tls, http2}.
  start_server({p.tls, p.http2});
  const std::string pointer = R"({"payload":"e30=","sig":"x"})";
  server_->put("ch/live.json", std::vector<std::uint8_t>(pointer.begin(), pointer.end()), "application/json");
  const Blob manifest = make_blob(40000, 1);
  server_->put("m/7-0011223344556677.json.zst", manifest.frame);
  std::vector<Blob> blobs;
  for (std::uint32_t i = 0; i < 6; ++i) {
    blobs.push_back(make_blob(300000 + i * 1000, 10 + i));
    server_->put("c/0" + std::to_string(i) + "/blob.bin", blobs.back().frame);
  }
  RecordingSink pointer_sink;
  RecordingSink manifest_sink;
  std::vector<RecordingSink> blob_sinks(blobs.size());
  auto fetcher = make_fetcher(config());
  ASSERT_NE(fetcher, nullptr);

  BlobRequest pointer_request;
  pointer_request.kind = k_kind_pointer;
  pointer_request.path = "ch/live.json";
  pointer_request.sink = &pointer_sink;
  ASSERT_TRUE(fetcher->submit(pointer_request).ok());
  BlobRequest manifest_request;
  manifest_request.kind = k_kind_manifest;
  manifest_request.path = "m/7-0011223344556677.json.zst";
  manifest_request.sink = &manifest_sink;  // size unknown: the manifest's own ceiling applies
  ASSERT_TRUE(fetcher->submit(manifest_request).ok());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_TRUE(fetcher->submit(blob_request("c/0" + std::to_string(i) + "/blob.bin", blobs[i], &blob_sinks[i])).ok());
  }

  ASSERT_TRUE(pointer_sink.wait());
  ASSERT_TRUE(pointer_sink.completion().has_value()) << pointer_sink.failure()->detail;
  EXPECT_EQ(pointer_sink.bytes(), std::vector<std::uint8_t>(pointer.begin(), pointer.end()));
  ASSERT_TRUE(completed_with(manifest_sink, manifest.frame));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_TRUE(completed_with(blob_sinks[i], blobs[i].frame));
    EXPECT_EQ(blob_sinks[i].completion()->http_status, 200);
    EXPECT_FALSE(blob_sinks[i].out_of_order());
  }

  EXPECT_GT(observer_.slot_calls(), 0) << "a fetcher with free slots says so";
  const auto requests = server_->requests();
  // The pointer, the manifest and one request per blob, with no retry.
  ASSERT_EQ(requests.size(), 2 + blobs.size());
  for (const auto& record : requests) {
    EXPECT_EQ(record.protocol, p.protocol) << record.path;
    // Every request carries the same fixed headers: identity encoding, the priority value and no
    // range on a first attempt.
    EXPECT_EQ(record.headers.at("user-agent"), "VexaLauncher/0.1.0 (vxcore/0.1.0)");
    EXPECT_EQ(record.headers.at("accept-encoding"), "identity");
    EXPECT_EQ(record.headers.at("priority"), "u=3, i");
    EXPECT_TRUE(record.range.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, FetcherProtocolTest,
                         ::testing::Values(ProtocolCase{"Http2Tls", true, true, "HTTP/2"},
                                           ProtocolCase{"Http11Tls", true, false, "HTTP/1.1"},
                                           ProtocolCase{"Http11Plain", false, false, "HTTP/1.1"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------------------------

TEST_F(FetcherTest, ACutTransferResumesWithARangeAndServesLittleMoreThanTheBlob) {
  // Each protocol gets its own server and fetcher, both reset at the end of the loop so the next
  // round starts fresh.
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    start_server({true, http2});
    const Blob blob = make_blob(3'000'000, 7);
    const std::string path = "c/aa/resume.bin";
    server_->put(path, blob.frame);
    Behaviour cut;
    // The first attempt is cut after 1,572,864 bytes (1.5 MiB); only attempt 1 is scripted, so the
    // retry is served normally.
    cut.truncate_after_bytes = 1'572'864;
    server_->script(path, 1, cut);
    RecordingSink sink;
    auto fetcher = make_fetcher(config());
    ASSERT_TRUE(fetcher->submit(blob_request(path, blob, &sink)).ok());
    ASSERT_TRUE(completed_with(sink, blob.frame));
    EXPECT_FALSE(sink.out_of_order());

    const auto requests = requests_for(*server_, path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].range.empty());
    ASSERT_FALSE(requests[1].range.empty());
    // The resume offset is the number after "bytes=".
    const std::uint64_t resumed_at = std::stoull(requests[1].range.substr(std::strlen("bytes=")));
    EXPECT_GE(resumed_at, k_min_resume_bytes);
    // The resume starts at or above the threshold and no later than the bytes the first attempt
    // sent.
    EXPECT_LE(resumed_at, 1'572'864u);
    EXPECT_EQ(requests[1].status, 206);
    // Both attempts together send under 110 % of the frame, so the retry did not resend most of
    // it.
    EXPECT_LT(static_cast<double>(requests[0].bytes_sent + requests[1].bytes_sent),
              1.1 * static_cast<double>(blob.frame.size()));
    fetcher.reset();
    server_.reset();
  }
}

TEST_F(FetcherTest, ABodyCutBeforeTheResumeThresholdStartsAgainFromZero) {
  start_server();
  const Blob blob = make_blob(500'000, 8);
  const std::string path = "c/ab/short-cut.bin";
  server_->put(path, blob.frame);
  Behaviour cut;
  // The body is cut after 65,535 bytes, below the resume threshold, so the retry starts without a
  // range.
  cut.close_after_bytes = 65535;
  server_->script(path, 1, cut);
  RecordingSink sink;
  auto fetcher = make_fetcher(config());
  ASSERT_TRUE(fetcher->submit(blob_request(path, blob, &sink)).ok());
  ASSERT_TRUE(completed_with(sink, blob.frame));
  const auto requests = requests_for(*server_, path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].range.empty());
}

TEST_F(FetcherTest, ADuplicateSubmitIsMergedAndAFinishedPathIsNew) {
  start_server();
  const Blob blob = make_blob(100'000, 9);
  const std::string path = "c/ac/dup.bin";
  server_->put(path, blob.frame);
  Behaviour slow;
  // A 300 ms delay keeps the first request open while the second submit arrives.
  slow.delay_headers_ms = 300;
  server_->script(path, 1, slow);
  RecordingSink sink;
  RecordingSink other_sink;
  auto fetcher = make_fetcher(config());
  auto first = fetcher->submit(blob_request(path, blob, &sink));
  auto second = fetcher->submit(blob_request(path, blob, &other_sink));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(first.value().duplicate);
  EXPECT_TRUE(second.value().duplicate);
  EXPECT_EQ(second.value().id, first.value().id);
  ASSERT_TRUE(sink.wait());
  EXPECT_TRUE(sink.completion().has_value());
  // A merged submit gets no callbacks of its own: only the first sink ends.
  EXPECT_EQ(other_sink.ends(), 0);
  EXPECT_EQ(requests_for(*server_, path).size(), 1u);

  // Once the first request has ended the path is free again, and the same submit starts a new
  // request with a new id.
  auto third = fetcher->submit(blob_request(path, blob, &other_sink));
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third.value().duplicate);
  EXPECT_NE(third.value().id, first.value().id);
  ASSERT_TRUE(other_sink.wait());
  EXPECT_EQ(other_sink.bytes(), blob.frame);
}

TEST_F(FetcherTest, CancelEndsTheRequestOnceAndPauseResumeKeepsTheBytes) {
  start_server();
  const Blob stuck_blob = make_blob(50'000, 10);
  server_->put("c/ad/stuck.bin", stuck_blob.frame);
  Behaviour never;
  never.never_answer = true;
  // Attempt 0 applies the behaviour to every attempt, as the request counts in these tests show.
  server_->script("c/ad/stuck.bin", 0, never);
  const Blob slow_blob = make_blob(3'000'000, 11);
  server_->put("c/ad/slow.bin", slow_blob.frame);
  Behaviour throttled;
  // Only the first attempt is throttled to 2,000,000 B/s; after the pause the second runs at full
  // speed.
  throttled.throttle_bps = 2'000'000;
  server_->script("c/ad/slow.bin", 1, throttled);

  RecordingSink stuck;
  RecordingSink slow;
  auto fetcher = make_fetcher(config());
  auto submitted = fetcher->submit(blob_request("c/ad/stuck.bin", stuck_blob, &stuck));
  ASSERT_TRUE(submitted.ok());
  ASSERT_TRUE(fetcher->submit(blob_request("c/ad/slow.bin", slow_blob, &slow)).ok());

  // Cancel a transfer that really runs: the server holds its request.
  for (int i = 0; i < 100 && requests_for(*server_, "c/ad/stuck.bin").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(requests_for(*server_, "c/ad/stuck.bin").size(), 1u);
  fetcher->cancel(submitted.value().id);
  ASSERT_TRUE(stuck.wait());
  ASSERT_TRUE(stuck.failure().has_value());
  EXPECT_EQ(stuck.failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::cancelled));
  EXPECT_EQ(stuck.failure()->detail, "cancelled");
  fetcher->cancel(submitted.value().id);  // a finished request: nothing happens
  fetcher->cancel(12345);                 // an unknown one: nothing happens

  ASSERT_TRUE(slow.wait_for_bytes(200'000));
  // True once every transfer is paused; a second call with 0 ms returns at once.
  ASSERT_TRUE(fetcher->pause_and_wait(5000));
  EXPECT_TRUE(fetcher->pause_and_wait(0)) << "already paused";
  const std::size_t held_at_pause = slow.held();
  // A paused fetcher says it accepts nothing.
  EXPECT_FALSE(fetcher->capacity().accepting);
  EXPECT_TRUE(observer_.first_of_kind(NetStateKind::paused).has_value());
  // 300 ms with no change shows no bytes arrive while paused.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slow.held(), held_at_pause) << "bytes arrived while paused";
  EXPECT_EQ(slow.ends(), 0);
  fetcher->resume();
  ASSERT_TRUE(completed_with(slow, slow_blob.frame));
  EXPECT_EQ(stuck.ends(), 1);
  const auto requests = requests_for(*server_, "c/ad/slow.bin");
  ASSERT_EQ(requests.size(), 2u);
  // Pausing ended the first transfer; resuming sends a new request whose range starts at exactly
  // the bytes held at the pause.
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(held_at_pause) + "-");
}

TEST_F(FetcherTest, BodiesThatAreNotTheExpectedFrameAreCutOffEarly) {
  start_server();
  const Blob blob = make_blob(2'000'000, 12);
  // A real frame for 2,000,001 bytes, cut below to the expected stored size, so only the size it
  // declares gives it away.
  const Blob other = make_blob(2'000'001, 13);  // a valid frame that declares another size
  struct Case {
    const char* path;
    std::vector<std::uint8_t> served;
    const char* detail;
  };
  // Bytes without a zstd frame header, at the expected stored size.
  std::vector<std::uint8_t> not_zstd(blob.frame.size(), 0x41);
  std::vector<std::uint8_t> other_size = other.frame;
  other_size.resize(blob.frame.size());
  const Case cases[] = {
      {"c/ae/not-zstd.bin", not_zstd, "body is not a zstd frame of the expected size"},
      {"c/ae/other-size.bin", other_size, "body is not a zstd frame of the expected size"},
  };
  for (const Case& c : cases) server_->put(c.path, c.served);
  Behaviour slow;
  slow.throttle_bps = 1'000'000;  // the whole body would take two seconds
  for (const Case& c : cases) server_->script(c.path, 0, slow);
  std::vector<RecordingSink> sinks(std::size(cases));
  auto fetcher = make_fetcher(config());
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(fetcher->submit(blob_request(cases[i].path, blob, &sinks[i])).ok());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(sinks[i].wait()) << cases[i].path;
    ASSERT_TRUE(sinks[i].failure().has_value()) << cases[i].path;
    EXPECT_EQ(sinks[i].failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::corrupt));
    EXPECT_EQ(sinks[i].failure()->detail, cases[i].detail);
    // The frame check runs before any byte is handed over, so a wrong body never reaches the sink.
    EXPECT_EQ(sinks[i].held(), 0u) << "bytes of a wrong frame reached the sink";
    EXPECT_EQ(requests_for(*server_, cases[i].path).size(), 1u);
  }
  // Both ended long before their bodies could have arrived.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(FetcherTest, AHedgeAndItsPrimaryMergeIntoTheSameBytes) {
  start_server();
  const Blob blob = make_blob(4'000'000, 14);
  const std::string path = "c/af/hedged.bin";
  server_->put(path, blob.frame);
  Behaviour slow;
  slow.throttle_bps = 1'500'000;
  server_->script(path, 1, slow);  // the primary crawls; the hedge (attempt 2) runs at full speed
  RecordingSink sink;
  auto fetcher = make_fetcher(config());
  auto submitted = fetcher->submit(blob_request(path, blob, &sink));
  ASSERT_TRUE(submitted.ok());
  ASSERT_TRUE(sink.wait_for_bytes(300'000));
  // A test hook that starts a hedge at once instead of waiting for the fetcher to decide.
  fetcher->start_hedge_for_test(submitted.value().id);
  ASSERT_TRUE(completed_with(sink, blob.frame));
  EXPECT_FALSE(sink.out_of_order());
  const auto requests = requests_for(*server_, path);
  ASSERT_EQ(requests.size(), 2u);
  // The hedge goes out on another connection than its primary.
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_FALSE(requests[1].range.empty()) << "the hedge resumes from what the sink holds";
  EXPECT_EQ(fetcher->stats().hedges_started, 1u);
  // The hedge took the lead and the crawling primary was dropped before it sent the whole blob.
  EXPECT_LT(requests[0].bytes_sent, blob.frame.size());
}

TEST_F(FetcherTest, ASilentServerIsLeftWithinTheHeaderTimeoutAndTheRequestMovesToAnotherLane) {
  start_server();
  const Blob blob = make_blob(100'000, 15);
  const std::string path = "c/b0/silent.bin";
  server_->put(path, blob.frame);
  Behaviour never;
  never.never_answer = true;
  server_->script(path, 1, never);
  FetcherConfig settings = config();
  // With a 1 s header timeout the second request follows 0.9 to 2.5 s after the first.
  settings.timers.header_timeout_ms = 1000;
  RecordingSink sink;
  auto fetcher = make_fetcher(settings);
  ASSERT_TRUE(fetcher->submit(blob_request(path, blob, &sink)).ok());
  ASSERT_TRUE(completed_with(sink, blob.frame, 10s));
  const auto requests = requests_for(*server_, path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_GE(requests[1].time - requests[0].time, 0.9);
  EXPECT_LT(requests[1].time - requests[0].time, 2.5);
}

TEST_F(FetcherTest, ARequestPastItsDeadlineEnds) {
  start_server();
  const Blob blob = make_blob(1000, 16);
  server_->put("c/b1/late.bin", blob.frame);
  Behaviour never;
  never.never_answer = true;
  server_->script("c/b1/late.bin", 0, never);
  RecordingSink sink;
  auto fetcher = make_fetcher(config());
  BlobRequest request = blob_request("c/b1/late.bin", blob, &sink);
  // The failure's detail repeats this 400 ms.
  request.deadline_ms = 400;
  ASSERT_TRUE(fetcher->submit(request).ok());
  ASSERT_TRUE(sink.wait(10s));
  ASSERT_TRUE(sink.failure().has_value());
  EXPECT_EQ(sink.failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::deadline));
  EXPECT_EQ(sink.failure()->detail, "no answer within 400 ms");
}

// A request whose deadline comes before those of the requests already waiting ends on time, not when the first
// deadline the fetcher knew of comes; the earlier request still ends at its own deadline.
TEST_F(FetcherTest, ALaterRequestWithAnEarlierDeadlineEndsOnTime) {
  start_server();
  const Blob blob = make_blob(1000, 17);
  Behaviour never;
  never.never_answer = true;
  for (const std::string path : {"c/b2/patient.bin", "c/b2/hurried.bin"}) {
    server_->put(path, blob.frame);
    server_->script(path, 0, never);
  }
  auto fetcher = make_fetcher(config());
  RecordingSink patient;
  BlobRequest patient_request = blob_request("c/b2/patient.bin", blob, &patient);
  patient_request.deadline_ms = 5000;
  ASSERT_TRUE(fetcher->submit(patient_request).ok());
  // The first request is out: the network thread has run rounds knowing only its deadline.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (requests_for(*server_, "c/b2/patient.bin").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(requests_for(*server_, "c/b2/patient.bin").empty());
  RecordingSink hurried;
  BlobRequest hurried_request = blob_request("c/b2/hurried.bin", blob, &hurried);
  // 300 ms, far earlier than the first request's 5000.
  hurried_request.deadline_ms = 300;
  ASSERT_TRUE(fetcher->submit(hurried_request).ok());
  ASSERT_TRUE(hurried.wait(30s));
  ASSERT_TRUE(hurried.failure().has_value());
  EXPECT_EQ(hurried.failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::deadline));
  EXPECT_EQ(patient.ends(), 0);
  ASSERT_TRUE(patient.wait(30s));
  ASSERT_TRUE(patient.failure().has_value());
  EXPECT_EQ(patient.failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::deadline));
  EXPECT_EQ(patient.failure()->detail, "no answer within 5000 ms");
}

// While every slot is taken, a pointer ordered ahead of the waiting blobs still starts; the waiting blobs start by
// their order once a slot is free.
TEST_F(FetcherTest, APointerStartsWhileEverySlotIsTakenAndWaitingBlobsStartInOrder) {
  start_server();
  FetcherConfig limited = config();
  limited.limits.slots = 5;  // three requests in flight: two lanes of two streams
  // A 120 s silence timeout keeps the stalled holders from being cut while the test runs.
  limited.timers.silence_timeout_ms = 120000;
  Behaviour stall;
  stall.stall_after_bytes = 1000;  // the answer's headers arrive, so the lane knows it multiplexes
  const Blob blob = make_blob(200'000, 18);
  const std::vector<std::string> holding = {"c/d0/hold0.bin", "c/d1/hold1.bin", "c/d2/hold2.bin"};
  for (const std::string& path : holding) {
    server_->put(path, blob.frame);
    server_->script(path, 0, stall);
  }
  struct Queued {
    std::string path;
    std::int64_t order;
  };
  // Submitted in another sequence than their order values, so starting 1, 2, 3, 5 shows the
  // fetcher sorts by order.
  const std::vector<Queued> queued = {
      {"c/e0/late.bin", 5}, {"c/e1/first.bin", 1}, {"c/e2/third.bin", 3}, {"c/e3/second.bin", 2}};
  for (const Queued& q : queued) server_->put(q.path, blob.frame);
  const std::string pointer = R"({"payload":"e30=","sig":"x"})";
  server_->put("ch/live.json", std::vector<std::uint8_t>(pointer.begin(), pointer.end()), "application/json");
  std::vector<RecordingSink> holding_sinks(holding.size());
  std::vector<RecordingSink> queued_sinks(queued.size());
  RecordingSink pointer_sink;
  auto fetcher = make_fetcher(limited);
  ASSERT_NE(fetcher, nullptr);

  std::vector<std::uint64_t> holding_ids;
  for (std::size_t i = 0; i < holding.size(); ++i) {
    const auto submitted = fetcher->submit(blob_request(holding[i], blob, &holding_sinks[i]));
    ASSERT_TRUE(submitted.ok());
    holding_ids.push_back(submitted.value().id);
  }
  for (RecordingSink& sink : holding_sinks) ASSERT_TRUE(sink.wait_for_bytes(1000));
  // All three requests that 5 slots allow are running.
  ASSERT_EQ(fetcher->stats().running, 3u);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    BlobRequest request = blob_request(queued[i].path, blob, &queued_sinks[i]);
    request.order = queued[i].order;
    ASSERT_TRUE(fetcher->submit(request).ok());
  }
  BlobRequest pointer_request;
  pointer_request.kind = k_kind_pointer;
  pointer_request.path = "ch/live.json";
  pointer_request.order = 10;  // behind every waiting blob: a pointer goes out all the same
  pointer_request.sink = &pointer_sink;
  ASSERT_TRUE(fetcher->submit(pointer_request).ok());
  ASSERT_TRUE(pointer_sink.wait());
  ASSERT_TRUE(pointer_sink.completion().has_value()) << pointer_sink.failure()->detail;
  // The pointer went through while none of the waiting blobs started.
  for (const Queued& q : queued) EXPECT_TRUE(requests_for(*server_, q.path).empty()) << q.path;

  // One slot comes free: the waiting blobs go through it one after the other, by their order.
  fetcher->cancel(holding_ids[0]);
  for (RecordingSink& sink : queued_sinks) {
    ASSERT_TRUE(sink.wait());
    ASSERT_TRUE(sink.completion().has_value()) << sink.failure()->detail;
  }
  double previous = 0;
  for (const char* path : {"c/e1/first.bin", "c/e3/second.bin", "c/e2/third.bin", "c/e0/late.bin"}) {
    const double started = requests_for(*server_, path).front().time;
    EXPECT_LT(previous, started) << path;
    previous = started;
  }
  // The other holders stay stalled and untouched.
  EXPECT_EQ(holding_sinks[1].ends(), 0);
}

TEST_F(FetcherTest, TheServerSeesAsManyConnectionsAsTheFetcherHasLanes) {
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    start_server({true, http2});
    std::vector<Blob> blobs;
    for (std::uint32_t i = 0; i < 24; ++i) {
      blobs.push_back(make_blob(200'000, 100 + i));
      // Paths spread over ten directories.
      server_->put("c/c" + std::to_string(i % 10) + "/" + std::to_string(i) + ".bin", blobs.back().frame);
    }
    std::vector<RecordingSink> sinks(blobs.size());
    auto fetcher = make_fetcher(config());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      const std::string path = "c/c" + std::to_string(i % 10) + "/" + std::to_string(i) + ".bin";
      ASSERT_TRUE(fetcher->submit(blob_request(path, blobs[i], &sinks[i])).ok());
    }
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      ASSERT_TRUE(completed_with(sinks[i], blobs[i].frame));
    }
    const NetStats stats = fetcher->stats();
    std::set<int> connections;
    for (const auto& record : server_->requests()) connections.insert(record.connection);
    // Every connection in the server's log was one the fetcher counts as opened.
    EXPECT_EQ(static_cast<std::uint64_t>(connections.size()), stats.connections_opened);
    if (http2) {
      // Standard tier, 16 slots: 8 requests over 2 lanes of 4 streams.
      EXPECT_EQ(connections.size(), 2u);
      EXPECT_FALSE(stats.http11);
    } else {
      // An HTTP/1.1 answer where HTTP/2 was offered switches to one request per lane, up to 6 lanes (the two
      // lanes opened before the switch included).
      EXPECT_TRUE(stats.http11);
      EXPECT_LE(connections.size(), 8u);
      EXPECT_GE(connections.size(), 6u);
    }
    fetcher.reset();
    server_.reset();
  }
}

TEST_F(FetcherTest, ARateLimitingServerIsNotHammered) {
  start_server();
  const Blob blob = make_blob(10'000, 17);
  const std::string path = "c/b2/limited.bin";
  server_->put(path, blob.frame);
  Behaviour limited;
  limited.status = 429;
  limited.retry_after = "0";
  // More answers than the failures that park a request: a 429 is no failure.
  for (int attempt = 1; attempt <= 9; ++attempt) server_->script(path, attempt, limited);
  FetcherConfig settings = config();
  // Back-off base 100 ms and cap 200 ms, so nine retries fit in a few seconds.
  settings.timers.retry_backoff_base_ms = 100;
  settings.timers.retry_backoff_cap_ms = 200;
  RecordingSink sink;
  auto fetcher = make_fetcher(settings);
  ASSERT_TRUE(fetcher->submit(blob_request(path, blob, &sink)).ok());
  ASSERT_TRUE(sink.wait());
  ASSERT_TRUE(sink.completion().has_value()) << sink.failure()->detail;
  const auto requests = requests_for(*server_, path);
  // Nine scripted 429 answers, then the tenth request is served.
  ASSERT_EQ(requests.size(), 10u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Every wait is at least the back-off's floor of 100 ms, whatever "Retry-After: 0" says (the server's own
    // time stamps may shift a little under load; a tight loop would show gaps of a millisecond).
    EXPECT_GE(requests[i].time - requests[i - 1].time, 0.05) << "attempt " << i + 1;
  }
  const auto busy = observer_.first_of_kind(NetStateKind::server_busy);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->code, "VX-CDN-001");
  // Reports at least 1 s although the server sent Retry-After 0.
  EXPECT_GE(busy->retry_after_s, 1);
}

TEST_F(FetcherTest, PortalChallengeAndGzipAnswersGetTheirStatesAndCodes) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    NetStateKind kind;
    const char* code;
    const char* detail;
  };
  Behaviour portal;
  portal.portal = true;
  Behaviour challenge;
  challenge.challenge = true;
  Behaviour gzip;
  gzip.gzip = true;
  Behaviour redirect;
  // A redirect to another host is treated as an interception.
  redirect.redirect = "http://portal.example/login";
  const Case cases[] = {
      {"portal", portal, NetStateKind::intercepted, "VX-NET-009", "a network device intercepted the request"},
      {"challenge", challenge, NetStateKind::blocked, "VX-CDN-002", "blocked by a security check"},
      {"gzip", gzip, NetStateKind::intercepted, "VX-NET-009", "a network device intercepted the request"},
      {"redirect", redirect, NetStateKind::intercepted, "VX-NET-009", "a network device intercepted the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver observer;
    start_server();
    const std::string pointer = R"({"payload":"e30=","sig":"x"})";
    server_->put("ch/live.json", std::vector<std::uint8_t>(pointer.begin(), pointer.end()), "application/json");
    server_->script("ch/live.json", 0, c.behaviour);
    FetcherConfig settings = config();
    std::ostringstream log;
    // The log goes to a string stream; the pattern "%v" keeps only the message, so whole lines can
    // be matched.
    settings.logger = std::make_shared<spdlog::logger>("net", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    settings.logger->set_pattern("%v");
    RecordingSink sink;
    auto fetcher = make_fetcher(settings, &observer);
    BlobRequest request;
    request.kind = k_kind_pointer;
    request.path = "ch/live.json";
    request.sink = &sink;
    ASSERT_TRUE(fetcher->submit(request).ok());
    ASSERT_TRUE(sink.wait());
    ASSERT_TRUE(sink.failure().has_value());
    EXPECT_EQ(sink.failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::refused));
    EXPECT_EQ(sink.failure()->detail, c.detail);
    EXPECT_EQ(sink.held(), 0u);
    fetcher.reset();  // the last state is published before the thread ends
    const auto state = observer.first_of_kind(c.kind);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->code, c.code);
    const std::string blocked_line = "[net] downloads stopped: " + std::string(net_state_name(state->kind));
    if (c.kind == NetStateKind::blocked) {
      // For a blocked answer the state's detail is the failure's ray_id and appears in the log
      // line.
      EXPECT_FALSE(state->detail.empty()) << "the Ray ID is shown while blocked";
      EXPECT_EQ(sink.failure()->ray_id, state->detail);
      EXPECT_NE(log.str().find(blocked_line + " (Ray ID " + state->detail + ")\n"), std::string::npos) << log.str();
    } else {
      EXPECT_NE(log.str().find(blocked_line + "\n"), std::string::npos) << log.str();
    }
    EXPECT_NE(log.str().find("[net] transfer failed (refused): ch/live.json\n"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("[net] network state: " + std::string(net_state_name(state->kind)) + " " + c.code + "\n"),
              std::string::npos)
        << log.str();
    server_.reset();
  }
}

TEST_F(FetcherTest, DirectConnectionsIgnoreProxyVariables) {
  start_server();
  vx::testing::EnvGuard env;
  // Every proxy variable points at a port with no proxy; in direct mode the transfer must still
  // succeed.
  env.set("https_proxy", "http://127.0.0.1:9");
  env.set("HTTPS_PROXY", "http://127.0.0.1:9");
  env.set("ALL_PROXY", "http://127.0.0.1:9");
  const Blob blob = make_blob(1000, 18);
  server_->put("c/b3/direct.bin", blob.frame);
  RecordingSink sink;
  auto fetcher = make_fetcher(config());
  ASSERT_TRUE(fetcher->submit(blob_request("c/b3/direct.bin", blob, &sink)).ok());
  ASSERT_TRUE(sink.wait());
  ASSERT_TRUE(sink.completion().has_value()) << sink.failure()->detail;
}

TEST_F(FetcherTest, RoundTripsAreMeasuredAndDestroyingTheFetcherMidTransferStopsEveryCallback) {
  start_server();
  const Blob blob = make_blob(3'000'000, 19);
  server_->put("c/b4/big.bin", blob.frame);
  Behaviour slow;
  slow.throttle_bps = 1'000'000;
  server_->script("c/b4/big.bin", 0, slow);
  FetcherConfig settings = config();
  settings.sockets = &platform::sockets();
  RecordingSink sink;
  auto fetcher = make_fetcher(settings);
  ASSERT_TRUE(fetcher->submit(blob_request("c/b4/big.bin", blob, &sink)).ok());
  ASSERT_TRUE(sink.wait_for_bytes(100'000));
  // The connection's round trips are read once a second while it runs.
  for (int i = 0; i < 50 && fetcher->stats().rtt_min_ms == 0; ++i) std::this_thread::sleep_for(50ms);
  const NetStats stats = fetcher->stats();
  EXPECT_GE(stats.rtt_min_ms, 1);
  EXPECT_GE(stats.rtt_mean_ms, stats.rtt_min_ms);
  // The transfer must still be running so the reset below happens mid-transfer.
  ASSERT_EQ(sink.ends(), 0) << "the transfer must still run for the rest of this test";
  fetcher.reset();
  const std::size_t held = sink.held();
  // For 200 ms after the fetcher is gone, neither bytes nor an end may arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.held(), held);
  EXPECT_EQ(sink.ends(), 0);
}

TEST_F(FetcherTest, ASpeedCapHoldsTheTransferBack) {
  start_server();
  const Blob blob = make_blob(2'500'000, 20);
  server_->put("c/b5/capped.bin", blob.frame);
  RecordingSink sink;
  auto fetcher = make_fetcher(config());
  fetcher->set_speed_cap(1'000'000);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetcher->submit(blob_request("c/b5/capped.bin", blob, &sink)).ok());
  ASSERT_TRUE(completed_with(sink, blob.frame));
  // The frame at 1 MB/s: never much sooner than the cap allows (loopback alone takes a few milliseconds); the
  // limiter may let a first burst through, so only 60 % of the time is required.
  const auto least = std::chrono::milliseconds(blob.frame.size() * 600 / 1'000'000);
  EXPECT_GE(std::chrono::steady_clock::now() - started, least) << blob.frame.size() << " bytes";
  EXPECT_TRUE(fetcher->stats().speed_cap_active);
  // At 1,000,000 B/s the controller keeps one request in flight.
  EXPECT_EQ(fetcher->capacity().target_inflight, 1u) << "1 MB/s fills one request at a time";
}

TEST_F(FetcherTest, ARequestFailingOnThePrimaryMovesToTheMirrorTheFourthTime) {
  start_server({false, false});
  auto mirror = ScriptedServer::start({false, false});
  const Blob blob = make_blob(20'000, 21);
  const std::string path = "c/b6/mirrored.bin";
  server_->put(path, blob.frame);
  mirror->put(path, blob.frame);
  Behaviour failing;
  failing.status = 503;
  server_->script(path, 0, failing);
  FetcherConfig settings = config();
  settings.timers.retry_backoff_base_ms = 50;
  RecordingSink sink;
  auto fetcher = make_fetcher(settings);
  format::NetConfig net;
  net.mirror_enabled = true;
  // The first mirror has an unusable scheme and the second is the real one.
  fetcher->set_remote(net, {"ftp://not-a-mirror.example/", mirror->base_url()});
  // A later pointer cannot change the mirrors the running requests point into.
  fetcher->set_remote(net, {"http://127.0.0.1:9/"});
  ASSERT_TRUE(fetcher->submit(blob_request(path, blob, &sink)).ok());
  ASSERT_TRUE(completed_with(sink, blob.frame));
  EXPECT_EQ(sink.completion()->route, k_route_mirror);
  // Four requests fail on the primary before the fifth goes to the mirror.
  EXPECT_EQ(requests_for(*server_, path).size(), 4u);
  EXPECT_EQ(requests_for(*mirror, path).size(), 1u);
}

TEST_F(FetcherTest, TheCapacitySnapshotCountsWhatIsStillToCome) {
  start_server();
  const Blob manifest = make_blob(3'000'000, 22);
  server_->put("m/9-00aa.json.zst", manifest.frame);
  Behaviour slow;
  slow.throttle_bps = 2'000'000;
  server_->script("m/9-00aa.json.zst", 0, slow);
  const Blob blob = make_blob(3'000'000, 23);
  server_->put("c/b7/known.bin", blob.frame);
  server_->script("c/b7/known.bin", 0, slow);
  RecordingSink manifest_sink;
  RecordingSink blob_sink;
  auto fetcher = make_fetcher(config());
  BlobRequest unknown;
  unknown.kind = k_kind_manifest;
  unknown.path = "m/9-00aa.json.zst";
  unknown.sink = &manifest_sink;
  ASSERT_TRUE(fetcher->submit(unknown).ok());
  ASSERT_TRUE(manifest_sink.wait_for_bytes(300'000));
  // A manifest of unknown size counts as holding everything it has, however much arrives (the snapshot is
  // published every 100 ms).
  for (int i = 0; i < 5; ++i) {
    // A manifest of unknown size adds nothing to the outstanding bytes.
    EXPECT_EQ(fetcher->capacity().bytes_outstanding, 0u);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fetcher->submit(blob_request("c/b7/known.bin", blob, &blob_sink)).ok());
  ASSERT_TRUE(blob_sink.wait_for_bytes(300'000));
  // The blob counts what it still lacks, once a snapshot after its first bytes is out.
  FetchCapacity capacity = fetcher->capacity();
  for (int i = 0; i < 100 && capacity.bytes_outstanding >= blob.frame.size(); ++i) {
    std::this_thread::sleep_for(20ms);
    capacity = fetcher->capacity();
  }
  EXPECT_LT(capacity.bytes_outstanding, blob.frame.size());
  EXPECT_GT(capacity.bytes_outstanding, 0u);
  // The standard target of 8, both transfers active, and a byte budget of at least 8 x 8,400,000
  // while the fetcher still accepts work.
  EXPECT_EQ(capacity.target_inflight, 8u);
  EXPECT_EQ(capacity.active, 2u);
  EXPECT_GE(capacity.byte_budget, 8u * 8'400'000u);
  EXPECT_TRUE(capacity.accepting);
}

TEST_F(FetcherTest, AServerTheFetcherCannotTrustIsRetriedAsReconnectingUntilTheDeadline) {
  start_server();
  const Blob blob = make_blob(1000, 24);
  server_->put("c/b8/untrusted.bin", blob.frame);
  FetcherConfig settings = config();
  settings.tls.ca_file.clear();  // the system's roots do not know the test CA
  // Short reconnect back-offs fit many attempts into the 1.5 s deadline.
  settings.timers.reconnect_backoff_base_ms = 50;
  settings.timers.reconnect_backoff_cap_ms = 100;
  RecordingSink sink;
  auto fetcher = make_fetcher(settings);
  BlobRequest request = blob_request("c/b8/untrusted.bin", blob, &sink);
  request.deadline_ms = 1500;
  ASSERT_TRUE(fetcher->submit(request).ok());
  ASSERT_TRUE(sink.wait(10s));
  ASSERT_TRUE(sink.failure().has_value());
  EXPECT_EQ(sink.failure()->outcome, static_cast<std::uint8_t>(FetchOutcome::deadline));
  EXPECT_EQ(sink.failure()->failures, 0u) << "network trouble is not the request's fault";
  const auto reconnecting = observer_.first_of_kind(NetStateKind::reconnecting);
  ASSERT_TRUE(reconnecting.has_value());
  EXPECT_EQ(reconnecting->code, "VX-NET-004");
  EXPECT_NE(reconnecting->flags & k_flag_tls_trouble, 0u);
  EXPECT_TRUE(server_->requests().empty()) << "no request may cross an untrusted connection";
}

}  // namespace
}  // namespace vx::core::net
