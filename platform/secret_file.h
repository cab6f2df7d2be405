// Files that hold a secret (the publisher's signing key): created readable by their owner only, never through a
// link, and read back only when nobody else can read them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vx::platform {

struct SecretFileResult {
  enum class Status {
    ok,
    exists,          // create: the file exists already (it is never overwritten)
    failed,          // the system refused; `system_text` says why
    not_a_file,      // read: a link, a folder or anything but a regular file
    open_to_others,  // read: others than the owner may read or write it
    too_large,       // read: larger than the limit
  };
  Status status = Status::ok;
  std::string system_text;
  std::vector<std::uint8_t> bytes;  // read: the content
};

// Creates `path` new with owner-only permissions, writes `bytes` and flushes them. On failure no file remains.
SecretFileResult create_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Reads at most `limit` bytes of a secret file written by create_secret_file.
SecretFileResult read_secret_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vx::platform
