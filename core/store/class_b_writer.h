// Writing a class-B file (a small file made of one extent): the whole file is written in one piece from its
// decoded blob. The bytes go through the page cache and are not flushed one file at a time: the store makes the
// whole volume durable in one call before a record names any of them, which costs one device flush per commit
// instead of one per file.
//
// Threads: class-B workers call write_class_b_file at the same time for different files. Two calls must never
// write the same file at once (the store's being-written set sees to that).
//
// What a failure leaves behind: a file at the written path whose content is not whole. A `direct` file then sits
// at its own path, and the next reconciliation finds it with the wrong content and deletes it; a `staged` file is
// only ever its ".vxpart", never renamed into place unless it was written and flushed completely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/store/link_guard.h"

namespace vx::core::store {

enum class ClassBMode : std::uint8_t {
  direct,  // write the file's own path, which held nothing when the plan was made
  staged,  // write "<path>.vxpart", then rename it over the path
};

struct ClassBTarget {
  std::filesystem::path install_folder;
  std::filesystem::path file_path;  // the game file's own (absolute) path
  ClassBMode mode = ClassBMode::direct;
  bool keep = false;  // an existing file at the path keeps its content (the part file is deleted)
  RenameRetry rename_retry;
};

enum class ClassBOutcome : std::uint8_t {
  written,  // the file now holds the content
  kept,     // a keep-flag file already existed and was left as it was
};

// Writes `content` as the whole file. Every path goes through the link guard; the parent folders are made. A
// staged file is flushed before it is renamed over the path, so a power cut can never leave a partly written
// file where a whole one stood. A direct file is not flushed: the caller makes the volume durable before a record
// names the file. Failures are the converted file-system failures.
[[nodiscard]] format::Result<ClassBOutcome> write_class_b_file(IFileSystem& fs, VerifiedFolders& folders, IClock& clock,
                                                               const ClassBTarget& target,
                                                               std::span<const std::uint8_t> content);

}  // namespace vx::core::store
