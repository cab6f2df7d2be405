// Download throughput and CPU time of the fetcher against `curl --parallel` on loopback. A set of blobs (zstd
// frames of seeded incompressible bytes, about 1 GiB by default) is written to a temporary folder and served by
// Debian's nginx on 127.0.0.1 over TLS, first with HTTP/2 and then with HTTP/1.1 alone. For each protocol the
// fetcher downloads every blob into a sink that only counts bytes, with every request submitted up front, and curl
// downloads the same URLs to /dev/null with --parallel-max 8 (the fetcher's default in-flight target) and 32.
// Every run is a child process of its own, so that its CPU time (user + system, from wait4) is its alone; each
// runs twice, alternating, and the run with the better wall time counts.
//
//   vx_bench_fetch [blob KiB] [blobs]        (default 4096 KiB x 256)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/net/fetcher.h"
#include "testing/net/nginx_server.h"
#include "testing/net/scripted_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vx::core::net::BlobRequest;

constexpr const char* k_curl = "/usr/bin/curl";
// The fetcher's session slots: high enough that the slot cap (slots - 2 in flight) never limits it, so that the
// fetcher's own target and lane limits decide its concurrency.
constexpr std::uint32_t k_slots = 64;
constexpr int k_repeats = 2;

struct BlobFile {
  std::string path;  // object path below the served folder
  std::uint64_t stored = 0;
  std::uint64_t decoded = 0;
};

// Ends the benchmark: main() reports it after the servers and the temporary folder are gone.
[[noreturn]] void die(const std::string& text) { throw std::runtime_error(text); }

// `count` zstd frames of `raw_size` seeded incompressible bytes each, written as c/xx/<16 hex>.bin below `root`.
std::vector<BlobFile> write_blobs(const fs::path& root, std::size_t raw_size, std::size_t count) {
  std::vector<BlobFile> blobs;
  std::vector<std::uint8_t> raw(raw_size);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(raw_size));
  for (std::size_t i = 0; i < count; ++i) {
    std::mt19937_64 random(i + 1);
    for (std::size_t at = 0; at < raw_size; at += 8) {
      const std::uint64_t word = random();
      std::memcpy(raw.data() + at, &word, std::min<std::size_t>(8, raw_size - at));
    }
    const std::size_t size = ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 1);
    if (ZSTD_isError(size)) die("ZSTD_compress failed");
    if (size > vx::core::net::k_max_blob_request_bytes) die("blob too large for the format; use smaller blobs");
    char name[64];
    std::snprintf(name, sizeof name, "c/%02zx/%016llx.bin", i % 256,
                  static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ULL));
    const fs::path file = root / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(size));
    blobs.push_back(BlobFile{name, size, raw_size});
  }
  return blobs;
}

// What one run cost, measured by its parent.
struct Run {
  double wall_s = 0;
  double cpu_s = 0;         // user + system of the child and everything it waited for
  double server_cpu_s = 0;  // nginx's user + system during the run
  std::uint64_t bytes = 0;  // body bytes nginx sent
  std::size_t connections = 0;
  std::string protocols;
};

double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const std::size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Runs `body` in a forked child (its return value is the exit code) and measures it.
template <typename Body>
Run measure(const vx::testing::NginxServer& nginx, std::size_t expected_requests, std::uint64_t expected_bytes,
            const std::string& what, Body body) {
  const std::size_t log_before = nginx.requests().size();
  const double server_before = process_cpu_s(nginx.pid());
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // The child leaves through _exit alone: the parent's servers and folders are the parent's to remove.
    int code = 1;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), e.what());
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  Run run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.server_cpu_s = process_cpu_s(nginx.pid()) - server_before;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(what + " failed (wait status " + std::to_string(status) + ")");

  // nginx's log tells what really went over the wire.
  const auto log = nginx.wait_for_requests(log_before + expected_requests);
  std::set<int> connections;
  std::set<std::string> protocols;
  for (std::size_t i = log_before; i < log.size(); ++i) {
    if (log[i].status != 200) die(what + ": nginx answered " + std::to_string(log[i].status) + " for " + log[i].path);
    run.bytes += log[i].body_bytes_sent;
    connections.insert(log[i].connection);
    protocols.insert(log[i].protocol);
  }
  run.connections = connections.size();
  for (const std::string& p : protocols) run.protocols += (run.protocols.empty() ? "" : "+") + p;
  if (log.size() - log_before != expected_requests || run.bytes != expected_bytes) {
    die(what + ": nginx served " + std::to_string(log.size() - log_before) + " requests, " + std::to_string(run.bytes) +
        " bytes; expected " + std::to_string(expected_requests) + ", " + std::to_string(expected_bytes));
  }
  return run;
}

// Counts what the sinks receive and when every request has ended.
class Tally {
 public:
  void add(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  void end(bool ok, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ended_;
    if (!ok) {
      ++failed_;
      if (first_failure_.empty()) first_failure_ = detail;
    }
    cv_.notify_all();
  }
  // False when not every request ended within `timeout`.
  bool wait(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= count; });
  }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(); }
  [[nodiscard]] std::size_t failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  [[nodiscard]] std::string first_failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_failure_;
  }

 private:
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t ended_ = 0;
  std::size_t failed_ = 0;
  std::string first_failure_;
};

// Keeps nothing: counts the bytes and tracks the offset it would hold.
class NullSink final : public vx::core::net::ITransferSink {
 public:
  explicit NullSink(Tally& tally) : tally_(tally) {}
  std::uint64_t on_begin(const vx::core::net::BeginInfo& info) override {
    if (info.restart) held_ = 0;
    held_ = std::min(held_, info.offset);
    return held_;
  }
  bool on_data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    held_ = offset + bytes.size();
    tally_.add(bytes.size());
    return false;
  }
  void on_complete(const vx::core::net::Completion&) override { tally_.end(true, {}); }
  void on_failed(const vx::core::net::FetchFailure& failure) override { tally_.end(false, failure.detail); }

 private:
  Tally& tally_;
  std::uint64_t held_ = 0;
};

// The child's work for a fetcher run: exit code 0 when every blob arrived whole.
int fetcher_child(const std::string& base_url, const std::string& ca_file, const std::vector<BlobFile>& blobs,
                  std::uint64_t expected_bytes) {
  vx::core::net::FetcherConfig config;
  config.base_url = base_url;
  config.tls.ca_file = ca_file;
  config.network_monitor = false;
  config.limits.slots = k_slots;
  auto created = vx::core::net::Fetcher::create(config, nullptr);
  if (!created.ok()) {
    std::fprintf(stderr, "fetcher: %s\n", created.failure().text().c_str());
    return 1;
  }
  std::unique_ptr<vx::core::net::Fetcher> fetcher = std::move(created).value();
  Tally tally;
  std::vector<std::unique_ptr<NullSink>> sinks;
  sinks.reserve(blobs.size());
  for (const BlobFile& blob : blobs) {
    sinks.push_back(std::make_unique<NullSink>(tally));
    BlobRequest request;
    request.path = blob.path;
    request.stored_size = blob.stored;
    request.decoded_size = blob.decoded;
    request.sink = sinks.back().get();
    if (!fetcher->submit(request).ok()) {
      std::fprintf(stderr, "fetcher: submit refused %s\n", blob.path.c_str());
      return 1;
    }
  }
  if (!tally.wait(blobs.size(), std::chrono::seconds(600))) {
    std::fprintf(stderr, "fetcher: not every request ended within 600 s\n");
    return 1;
  }
  const vx::core::net::NetStats stats = fetcher->stats();
  fetcher.reset();
  if (tally.failed() != 0 || tally.bytes() != expected_bytes) {
    std::fprintf(stderr, "fetcher: %zu failed (%s), %llu of %llu bytes\n", tally.failed(),
                 tally.first_failure().c_str(), static_cast<unsigned long long>(tally.bytes()),
                 static_cast<unsigned long long>(expected_bytes));
    return 1;
  }
  std::printf("    (fetcher: target %u in flight, %u lanes x %u streams, %llu connections opened)\n",
              stats.target_inflight, stats.lanes_wanted, stats.streams_per_lane,
              static_cast<unsigned long long>(stats.connections_opened));
  return 0;
}

// The child's work for a curl run: curl itself, reading its URLs from `config`.
int curl_child(const fs::path& config, const std::string& ca_file, bool http2, int parallel) {
  const std::string max = std::to_string(parallel);
  const char* const argv[] = {
      k_curl,     "--no-progress-meter", "--parallel", "--parallel-max", max.c_str(), http2 ? "--http2" : "--http1.1",
      "--cacert", ca_file.c_str(),       "--config",   config.c_str(),   nullptr};
  execv(k_curl, const_cast<char* const*>(argv));
  std::perror("execv curl");
  return 127;
}

void print_run(const char* name, const Run& run) {
  std::printf("  %-22s %14llu %8.2f %9.1f %8.2f %10.2f %6zu  %s\n", name, static_cast<unsigned long long>(run.bytes),
              run.wall_s, static_cast<double>(run.bytes) / 1e6 / run.wall_s, run.cpu_s, run.server_cpu_s,
              run.connections, run.protocols.c_str());
}

void print_ratio(const Run& fetcher, const Run& curl, int parallel) {
  const double throughput = curl.wall_s / fetcher.wall_s;  // same bytes: the ratio of the rates
  const double cpu = fetcher.cpu_s / curl.cpu_s;
  const bool met = throughput >= 0.9 && cpu <= 1.0;
  std::printf("  fetcher/curl(%d): throughput %.2f, CPU %.2f  (target >= 0.90 and <= 1.00: %s)\n", parallel, throughput,
              cpu, met ? "met" : "missed");
}

}  // namespace

int run_benchmark(int argc, char** argv) {
  const std::size_t blob_kib = argc > 1 ? std::stoul(argv[1]) : 4096;
  const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 256;
  if (blob_kib == 0 || count == 0) die("usage: vx_bench_fetch [blob KiB] [blobs]");
  if (const std::string missing = vx::testing::NginxServer::missing_prerequisites(); !missing.empty()) die(missing);
  if (access(k_curl, X_OK) != 0) die(std::string(k_curl) + " is missing");
  signal(SIGPIPE, SIG_IGN);

  vx::testing::TempDir work;
  const fs::path root = work / "root";
  const std::vector<BlobFile> blobs = write_blobs(root, blob_kib * 1024, count);
  std::uint64_t total = 0;
  for (const BlobFile& blob : blobs) total += blob.stored;
  const auto certificates = vx::testing::make_test_certificates(work / "tls");
  const std::string ca_file = certificates.ca_file.string();
  std::printf("blobs: %zu x %zu KiB raw, %.1f MB stored; fetcher limits.slots %u; each run %d times, best wall\n",
              count, blob_kib, static_cast<double>(total) / 1e6, k_slots, k_repeats);

  for (const bool http2 : {true, false}) {
    auto nginx = vx::testing::NginxServer::start(root, certificates.cert_file.string(), certificates.key_file.string(),
                                                 vx::testing::NginxServer::Options{.http2 = http2});
    const fs::path config = work / (http2 ? "curl-h2.cfg" : "curl-h1.cfg");
    {
      std::ofstream out(config);
      for (const BlobFile& blob : blobs) {
        out << "url = \"" << nginx->base_url() << blob.path << "\"\noutput = \"/dev/null\"\n";
      }
    }
    // Everything read once, so that every run finds the files in the page cache.
    for (const BlobFile& blob : blobs) {
      std::ifstream in(root / blob.path, std::ios::binary);
      std::vector<char> sink(1 << 16);
      while (in.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {
      }
    }

    std::optional<Run> fetcher;
    std::optional<Run> curl8;
    std::optional<Run> curl32;
    const auto keep_best = [](std::optional<Run>& best, const Run& run) {
      if (!best || run.wall_s < best->wall_s) best = run;
    };
    std::printf("%s\n", http2 ? "HTTP/2" : "HTTP/1.1");
    for (int repeat = 0; repeat < k_repeats; ++repeat) {
      keep_best(fetcher, measure(*nginx, blobs.size(), total, "fetcher",
                                 [&] { return fetcher_child(nginx->base_url(), ca_file, blobs, total); }));
      keep_best(curl8,
                measure(*nginx, blobs.size(), total, "curl", [&] { return curl_child(config, ca_file, http2, 8); }));
      keep_best(curl32,
                measure(*nginx, blobs.size(), total, "curl", [&] { return curl_child(config, ca_file, http2, 32); }));
    }
    std::printf("  %-22s %14s %8s %9s %8s %10s %6s  %s\n", "run", "bytes", "wall s", "MB/s", "CPU s", "server CPU",
                "conns", "protocol");
    print_run("fetcher", *fetcher);
    print_run("curl --parallel-max 8", *curl8);
    print_run("curl --parallel-max 32", *curl32);
    print_ratio(*fetcher, *curl8, 8);
    print_ratio(*fetcher, *curl32, 32);
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run_benchmark(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx_bench_fetch: %s\n", e.what());
    return 1;
  }
}
