// Checks a release root the way launchers will read it: the channel's pointer against trusted keys, the manifest it
// names, every blob the manifest lists and every file put together from its extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "format/trusted_key.h"

namespace vx::publish {

struct ReleaseCheck {
  std::string pointer_path;  // "ch/<channel>.json"
  std::uint64_t seq = 0;
  std::uint32_t version = 0;
  std::size_t files = 0;
  std::size_t blobs = 0;
  // One line per damaged or missing blob ("<object path>: <what>"), or, when every blob is sound, per file whose
  // extents do not hash to its recorded hash ("<file path>: <what>").
  std::vector<std::string> problems;
  std::size_t bad_blobs = 0;
  std::size_t bad_files = 0;

  [[nodiscard]] bool valid() const { return problems.empty(); }
};

// Reads everything through `fs`. A pointer or manifest that launchers would refuse is the failure; damaged blobs and
// files are listed in the result. Nothing is written.
format::Result<ReleaseCheck> check_release(core::store::IFileSystem& fs, const std::filesystem::path& root,
                                           std::string_view channel, std::span<const format::TrustedKey> keys,
                                           std::int64_t now_unix_s);

}  // namespace vx::publish
