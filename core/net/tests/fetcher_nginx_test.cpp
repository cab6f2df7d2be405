// The fetcher against a real static server: a release made by the real vx-publish, served by Debian's nginx on
// 127.0.0.1 with TLS and HTTP/2, fetched the way a launcher fetches it (the signed pointer, the manifest it
// names, every blob the manifest lists) and compared byte for byte with the files nginx serves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <set>

#include "core/net/fetcher.h"
#include "format/manifest.h"
#include "format/pointer.h"
#include "format/trusted_key.h"
#include "testing/net/nginx_server.h"
#include "testing/net/scripted_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::core::net {
namespace {

using namespace std::chrono_literals;

// Collects one request's bytes and wakes take() when the fetcher reports an end. A mutex guards
// every member because the fetcher calls in from its own thread while the test thread waits.
class BufferSink final : public ITransferSink {
 public:
  explicit BufferSink(std::vector<std::uint8_t> held = {}) : bytes_(std::move(held)) {}

  // A restart drops everything held; otherwise held bytes beyond the offset are cut. The returned
  // size is what the fetcher continues from: 1000 held at offset 400 gives 400.
  std::uint64_t on_begin(const BeginInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info.restart) bytes_.clear();
    if (bytes_.size() > info.offset) bytes_.resize(info.offset);
    return bytes_.size();
  }
  bool on_data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cutting to the offset before appending makes a repeated delivery overwrite bytes instead of
    // doubling them.
    bytes_.resize(std::min<std::uint64_t>(offset, bytes_.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return false;
  }
  void on_complete(const Completion&) override { end(true, {}); }
  void on_failed(const FetchFailure& failure) override { end(false, failure.detail); }

  // The bytes once the request ended well; a failure fails the calling test.
  std::vector<std::uint8_t> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout or a failure records a test failure, but the bytes held so far are still returned.
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] { return ended_; }));
    EXPECT_TRUE(ok_) << detail_;
    return bytes_;
  }

 private:
  // Sets the outcome under the lock before notifying, so take() never sees ended_ without ok_ and
  // detail_.
  void end(bool ok, std::string detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ok_ = ok;
    detail_ = std::move(detail);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> bytes_;
  bool ended_ = false;
  bool ok_ = false;
  std::string detail_;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_seeded(const std::filesystem::path& path, std::size_t size, std::uint32_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 random(seed);
  std::vector<char> data(size);
  // In each 4096-byte block the first 2048 bytes are random and the rest 'x', so the published
  // blobs compress only partly.
  for (std::size_t i = 0; i < size; ++i) data[i] = i % 4096 < 2048 ? static_cast<char>(random()) : 'x';
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

vx::testing::ProcessResult publish_tool(const std::vector<std::string>& args) {
  // The publish tool's path comes from the VX_PUBLISH_BINARY macro as argv[0]; each run may take
  // up to two minutes.
  std::vector<std::string> argv{VX_PUBLISH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  vx::testing::ProcessOptions options;
  options.timeout = std::chrono::minutes(2);
  return vx::testing::run_process(argv, options);
}

TEST(FetcherNginxTest, FetchesAPublishedReleaseOverHttp2AndResumesWithARange) {
  // Skips unless both the nginx and the scripted-server prerequisites are present.
  std::string missing = vx::testing::NginxServer::missing_prerequisites();
  if (missing.empty()) missing = vx::testing::ScriptedServer::missing_prerequisites();
  if (!missing.empty()) GTEST_SKIP() << missing;

  vx::testing::TempDir work;
  const auto game = work / "game";
  const auto release = work / "release";
  // 40 files from 5000 to 278,000 bytes plus one of 12,000,000, so the manifest lists many blobs
  // and one large enough to resume.
  for (int i = 0; i < 40; ++i) write_seeded(game / "data" / ("f" + std::to_string(i) + ".dat"), 5000 + i * 7000, i);
  write_seeded(game / "big/video.bik", 12'000'000, 99);
  const auto keygen = publish_tool({"keygen", "--kid", "1", (work / "publisher.key").string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  // The trusted key is parsed from the first 66 characters of the keygen output.
  const auto trusted = format::parse_trusted_key(keygen.out.substr(0, 66));
  ASSERT_TRUE(trusted.has_value()) << keygen.out;
  const auto published = publish_tool(
      {"publish", "--key", (work / "publisher.key").string(), "--version", "3", game.string(), release.string()});
  ASSERT_EQ(published.exit_code, 0) << published.err;

  const auto certificates = vx::testing::make_test_certificates(work / "tls");
  auto nginx =
      vx::testing::NginxServer::start(release, certificates.cert_file.string(), certificates.key_file.string());
  FetcherConfig config;
  config.base_url = nginx->base_url();
  config.tls.ca_file = certificates.ca_file.string();
  config.network_monitor = false;
  // A list keeps each sink at a fixed address as more are added; submitted requests hold raw
  // pointers to them, which a growing vector would leave dangling.
  std::list<BufferSink> sinks;  // every sink outlives the fetcher
  auto created = Fetcher::create(config, nullptr);
  ASSERT_TRUE(created.ok()) << created.failure().text();
  Fetcher& fetcher = *created.value();

  BufferSink& pointer_sink = sinks.emplace_back();
  BlobRequest pointer_request;
  pointer_request.kind = k_kind_pointer;
  pointer_request.path = "ch/live.json";
  pointer_request.sink = &pointer_sink;
  ASSERT_TRUE(fetcher.submit(pointer_request).ok());
  const std::vector<std::uint8_t> envelope = pointer_sink.take();
  // The envelope must verify against the one trusted key with floor {0, 0, "live"}.
  const auto pointer = format::verify_pointer(envelope, std::span(&*trusted, 1), format::PointerFloor{0, 0, "live"});
  ASSERT_TRUE(pointer.ok()) << pointer.failure().text();

  BufferSink& manifest_sink = sinks.emplace_back();
  BlobRequest manifest_request;
  manifest_request.kind = k_kind_manifest;
  manifest_request.path = pointer->manifest_key;
  manifest_request.stored_size = pointer->manifest_size;
  manifest_request.sink = &manifest_sink;
  ASSERT_TRUE(fetcher.submit(manifest_request).ok());
  // The manifest is opened with the size and hash the verified pointer gave for it.
  const auto manifest = format::open_manifest(manifest_sink.take(), pointer->manifest_size, pointer->manifest_b3);
  ASSERT_TRUE(manifest.ok()) << manifest.failure().text();

  std::vector<BufferSink*> blob_sinks;
  // Every blob request goes in before any is awaited, so the fetcher runs them side by side.
  for (const format::BlobEntry& blob : manifest->blobs) {
    blob_sinks.push_back(&sinks.emplace_back());
    BlobRequest request;
    request.path = format::blob_object_path(blob.key);
    request.stored_size = blob.stored;
    request.decoded_size = blob.raw;
    request.sink = blob_sinks.back();
    ASSERT_TRUE(fetcher.submit(request).ok());
  }
  std::uint64_t largest = 0;
  std::size_t largest_index = 0;
  // Each blob is compared with nginx's own file; the blob with the largest stored size is kept for
  // the resume check.
  for (std::size_t i = 0; i < blob_sinks.size(); ++i) {
    const auto path = format::blob_object_path(manifest->blobs[i].key);
    EXPECT_EQ(blob_sinks[i]->take(), read_file(release / path)) << path;
    if (manifest->blobs[i].stored > largest) {
      largest = manifest->blobs[i].stored;
      largest_index = i;
    }
  }

  // A sink that already holds the first part of a blob gets the rest through a range request.
  const format::BlobEntry& big = manifest->blobs[largest_index];
  const auto whole = read_file(release / format::blob_object_path(big.key));
  // A third of the blob is already held, which must reach k_min_resume_bytes for the fetcher to
  // send a range at all.
  const std::size_t held = whole.size() / 3;
  ASSERT_GE(held, k_min_resume_bytes);
  BufferSink& resumed =
      sinks.emplace_back(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(held)));
  BlobRequest resume_request;
  resume_request.path = format::blob_object_path(big.key);
  resume_request.stored_size = big.stored;
  resume_request.decoded_size = big.raw;
  resume_request.resume_offset = held;
  resume_request.sink = &resumed;
  ASSERT_TRUE(fetcher.submit(resume_request).ok());
  EXPECT_EQ(resumed.take(), whole);

  // One request each for the pointer and the manifest, one per blob, and the resumed one.
  const auto requests = nginx->wait_for_requests(3 + manifest->blobs.size());
  ASSERT_EQ(requests.size(), 3 + manifest->blobs.size());
  std::set<int> connections;
  for (const auto& request : requests) {
    EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
    connections.insert(request.connection);
  }
  // The server may see one connection more than the lanes the fetcher finally wants.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(fetcher.stats().lanes_wanted + 1));
  const auto& last = requests.back();
  // The last request is the resume: it asks from the held size on, gets 206 and carries only the
  // missing bytes.
  EXPECT_EQ(last.range, "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.body_bytes_sent, whole.size() - held);
}

}  // namespace
}  // namespace vx::core::net
