// Whole releases with real content for tests that install them: every blob's raw bytes, the manifest record, its
// compressed document and that document's key, built from a list of files and their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format/content_key.h"
#include "format/manifest.h"

namespace vx::testing {

struct ReleaseFile {
  std::string path;
  std::string content;
  std::uint32_t flags = 0;
};

struct Release {
  format::Manifest manifest;
  std::vector<std::uint8_t> object;              // the compressed manifest document
  format::ContentKey b3{};                       // its key
  std::vector<std::vector<std::uint8_t>> blobs;  // raw bytes by blob index
  std::map<std::string, std::string> contents;   // path -> content
};

// Cuts each file into blobs of at most `blob_raw` bytes (equal pieces share one blob, so releases that share
// content share blobs), each stored at half its size (at least 1 byte), and builds a valid manifest of `version`.
[[nodiscard]] Release make_release(const std::vector<ReleaseFile>& files, std::uint32_t blob_raw,
                                   std::uint32_t version = 1);

// `size` bytes that differ for every `seed`.
[[nodiscard]] std::string seeded_bytes(std::size_t size, std::uint32_t seed);

}  // namespace vx::testing
