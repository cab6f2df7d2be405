// Reading and validating manifests at the format's limits.
//
// A record at every count limit at once (100,000 files, 1,000,000 blobs, 4,000,000 extents) cannot be written as
// a document within the 32 MiB ceiling (a blob alone takes about 80 bytes of JSON), so the benchmarks measure:
//   - validation and the derived tables of that record at the limits, built in memory;
//   - reading (parse, conversion and validation) of the largest document that fits: 100,000 files and as many
//     blobs and extents as 32 MiB holds, both from the document and from its compressed object.
//   - documents at the 32 MiB ceiling whose bulk is one unknown member, which a reader must pass over: a list of
//     empty objects, an object of distinct keys and one long string, each read from a small compressed object;
//   - validation of blob keys chosen to collide under an unkeyed, invertible slot hash.
// Each benchmark also reports the peak resident memory of its timed part above what the setup holds
// ("extra_peak_MiB"), by resetting the kernel's high-water mark after the setup (Linux /proc/self/clear_refs).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "format/manifest.h"
#include "testing/manifest_fixture.h"

namespace {

using vx::format::Manifest;

// A /proc/self/status field in KiB (VmRSS, VmHWM).
std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Starts a new high-water mark at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Measures the peak of the timed iterations above the resident size when they began. The setup's freed memory is
// handed back to the system first, so that the timed part cannot hide in it.
class PeakMemory {
 public:
  PeakMemory() : base_kib_((malloc_trim(0), status_kib("VmRSS"))) { reset_peak(); }
  void report(benchmark::State& state) const {
    const double extra = static_cast<double>(status_kib("VmHWM") - base_kib_) / 1024.0;
    state.counters["extra_peak_MiB"] = extra;
    state.counters["rss_before_MiB"] = static_cast<double>(base_kib_) / 1024.0;
  }

 private:
  std::uint64_t base_kib_;
};

std::string numbered(const char* format, std::uint64_t a, std::uint64_t b) {
  char text[64];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  return text;
}

// `files` files; file i uses `blobs_per_file` fresh blobs of 64 KiB (stored at 32 KiB), each cut into
// `extents_per_blob` extents of equal length from its start. A fifth of the files are core, the rest base.
Manifest synthetic(std::uint32_t files, std::uint32_t blobs_per_file, std::uint32_t extents_per_blob) {
  constexpr std::uint32_t k_blob_raw = 65536;
  const std::uint32_t extent_length = k_blob_raw / extents_per_blob;
  vx::testing::ManifestBuilder builder;
  for (std::uint32_t i = 0; i < files; ++i) {
    std::vector<vx::format::Extent> extents;
    extents.reserve(std::size_t{blobs_per_file} * extents_per_blob);
    for (std::uint32_t b = 0; b < blobs_per_file; ++b) {
      const std::uint32_t blob = builder.add_made_up_blob(k_blob_raw, k_blob_raw / 2);
      for (std::uint32_t e = 0; e < extents_per_blob; ++e) {
        extents.push_back(vx::format::Extent{blob, e * extent_length, extent_length});
      }
    }
    const std::uint64_t size = std::uint64_t{extent_length} * extents_per_blob * blobs_per_file;
    const std::string path = i < files / 5 ? numbered("bin/d%03llu/f%06llu.dat", i % 100, i)
                                           : numbered("rez/p%03llu/f%06llu.pak", i % 100, i);
    builder.add_file(path, size, vx::testing::ManifestBuilder::made_up_key(99, i), std::move(extents));
  }
  return builder.build();
}

const Manifest& limits_record() {
  static const Manifest manifest = synthetic(100000, 10, 4);
  return manifest;
}

// The largest document of 100,000 files of this shape that stays within 32 MiB: one blob of 7 extents per file
// (about 32.6 MB; 8 extents would take 34.6 MB).
const std::string& largest_document() {
  static const std::string document = [] {
    std::string text = vx::testing::manifest_document(synthetic(100000, 1, 7));
    if (text.size() > vx::format::k_max_manifest_document_bytes) {
      std::fprintf(stderr, "the benchmark document is %zu bytes, above the ceiling\n", text.size());
      std::abort();
    }
    return text;
  }();
  return document;
}

void BM_ValidateAtLimits(benchmark::State& state) {
  const Manifest& manifest = limits_record();
  const PeakMemory peak;
  for (auto _ : state) {
    const auto result = vx::format::validate_manifest(manifest);
    if (!result.ok()) {
      state.SkipWithError(result.failure().text().c_str());
      break;
    }
  }
  peak.report(state);
  state.counters["files"] = static_cast<double>(manifest.files.size());
  state.counters["blobs"] = static_cast<double>(manifest.blobs.size());
  state.counters["extents"] = static_cast<double>(manifest.seq_count * 4);
}
BENCHMARK(BM_ValidateAtLimits)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FetchSequenceAtLimits(benchmark::State& state) {
  const Manifest& manifest = limits_record();
  const PeakMemory peak;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vx::format::build_fetch_sequence(manifest));
    benchmark::DoNotOptimize(vx::format::build_extent_positions(manifest));
  }
  peak.report(state);
}
BENCHMARK(BM_FetchSequenceAtLimits)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLargestDocument(benchmark::State& state) {
  const std::string& document = largest_document();
  const PeakMemory peak;
  std::size_t blobs = 0;
  for (auto _ : state) {
    const auto result = vx::format::read_manifest(document);
    if (!result.ok()) {
      state.SkipWithError(result.failure().text().c_str());
      break;
    }
    blobs = result.value().blobs.size();
  }
  peak.report(state);
  state.counters["document_MiB"] = static_cast<double>(document.size()) / 1048576.0;
  state.counters["blobs"] = static_cast<double>(blobs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ReadLargestDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLargestObject(benchmark::State& state) {
  const std::vector<std::uint8_t> object = vx::testing::compress_document(largest_document());
  const vx::format::ContentKey key = vx::format::blake3(object);
  const PeakMemory peak;
  for (auto _ : state) {
    const auto result = vx::format::open_manifest(object, object.size(), key);
    if (!result.ok()) {
      state.SkipWithError(result.failure().text().c_str());
      break;
    }
  }
  peak.report(state);
  state.counters["object_MiB"] = static_cast<double>(object.size()) / 1048576.0;
}
BENCHMARK(BM_OpenLargestObject)->Unit(benchmark::kMillisecond)->Iterations(3);

// A small valid manifest with one unknown member "zz" added at the end, its value `open` + `unit`... + `close`,
// repeated to bring the document to exactly 32 MiB. `unit(k)` writes the k-th item with its separator.
template <class Unit>
std::string with_ignored_member(const char* open, const char* close, Unit unit) {
  std::string text = vx::testing::manifest_document(synthetic(10, 1, 2));
  text.pop_back();
  text += ",\"zz\":";
  text += open;
  const std::size_t end = vx::format::k_max_manifest_document_bytes - std::strlen(close) - 1;
  std::string item;
  for (std::uint64_t k = 0;; ++k) {
    item.clear();
    unit(k, item);
    if (text.size() + item.size() > end) {
      break;
    }
    text += item;
  }
  text += close;
  text.append(vx::format::k_max_manifest_document_bytes - 1 - text.size(), ' ');
  text += '}';
  return text;
}

void open_hostile(benchmark::State& state, const std::string& document) {
  const std::vector<std::uint8_t> object = vx::testing::compress_document(document, 19);
  const vx::format::ContentKey key = vx::format::blake3(object);
  std::string outcome;
  const PeakMemory peak;
  for (auto _ : state) {
    const auto result = vx::format::open_manifest(object, object.size(), key);
    outcome = result.ok() ? "read" : result.failure().text();
  }
  peak.report(state);
  state.counters["object_KiB"] = static_cast<double>(object.size()) / 1024.0;
  state.counters["document_MiB"] = static_cast<double>(document.size()) / 1048576.0;
  state.SetLabel(outcome);
}

void BM_OpenIgnoredEmptyObjects(benchmark::State& state) {
  open_hostile(state, with_ignored_member("[{}", "]", [](std::uint64_t, std::string& out) { out += ",{}"; }));
}
BENCHMARK(BM_OpenIgnoredEmptyObjects)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenIgnoredDistinctKeys(benchmark::State& state) {
  open_hostile(state, with_ignored_member("{\"\":0", "}", [](std::uint64_t k, std::string& out) {
                 out += ",\"";
                 out += std::to_string(k);
                 out += "\":0";
               }));
}
BENCHMARK(BM_OpenIgnoredDistinctKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenIgnoredLongString(benchmark::State& state) {
  open_hostile(state, with_ignored_member("\"", "\"", [](std::uint64_t, std::string& out) { out.append(4096, 'a'); }));
}
BENCHMARK(BM_OpenIgnoredLongString)->Unit(benchmark::kMillisecond)->Iterations(1);

// The key whose unkeyed slot hash (the four words mixed by rotations and the 64-bit finaliser of MurmurHash3) is
// `h`: the finaliser run backwards, with the three other words zero.
vx::format::ContentKey key_with_unkeyed_hash(std::uint64_t h) {
  const auto inverse = [](std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int step = 0; step < 5; ++step) {
      x *= 2 - odd * x;
    }
    return x;
  };
  h ^= h >> 33;
  h *= inverse(0xc4ceb9fe1a85ec53ULL);
  h ^= h >> 33;
  h *= inverse(0xff51afd7ed558ccdULL);
  h ^= h >> 33;
  vx::format::ContentKey key;
  std::memcpy(key.bytes.data(), &h, sizeof(h));
  return key;
}

// 160,000 blobs whose keys share the low 32 bits of that hash. Validation stops after the blob pass (no file uses
// them), which is the part measured.
void BM_ValidateCraftedBlobKeys(benchmark::State& state) {
  Manifest manifest = vx::testing::ManifestBuilder().build();
  for (std::uint64_t k = 1; k <= 160000; ++k) {
    manifest.blobs.push_back(vx::format::BlobEntry{key_with_unkeyed_hash(k << 32), 1, 1});
  }
  std::string outcome;
  for (auto _ : state) {
    const auto result = vx::format::validate_manifest(manifest);
    outcome = result.ok() ? "valid" : result.failure().text();
  }
  state.SetLabel(outcome);
}
BENCHMARK(BM_ValidateCraftedBlobKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
