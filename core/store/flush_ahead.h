// Keeps the install volume's written data on its way to the disk while a download writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_system.h"

namespace vx::core::store {

// A commit flushes every file it counts before it writes its record, on the session thread, which meanwhile
// writes nothing. Left to the commit, that flush finds everything written since the last one still in the page
// cache (and, on many drives, in the drive's write cache) and holds the whole download up while it drains. A
// thread of its own flushes the volume after every `every_bytes` written, so that the commit's flushes find
// little left. It only ever moves bytes to the disk earlier: what a record counts as durable is still made so by
// the commit's own flushes.
//
// A flush that fails means bytes written since may never reach the disk: the failure is kept for the next commit,
// which must not count them.
class FlushAhead {
 public:
  FlushAhead(IFileSystem& fs, std::filesystem::path volume_path, std::uint64_t every_bytes);
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;
  ~FlushAhead();  // waits for a flush in progress

  // `bytes` more were written to the volume (any thread).
  void written(std::uint64_t bytes);
  // While held, nothing is flushed ahead: the flushes would write at the drive's normal priority what the writers
  // leave to its idle time (the game is running).
  void hold(bool held);
  // The first failed flush since the last call, if any.
  [[nodiscard]] std::optional<IoError> take_failure();

 private:
  void run();

  IFileSystem& fs_;
  const std::filesystem::path volume_path_;
  const std::uint64_t every_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t pending_ = 0;
  bool stop_ = false;
  bool held_ = false;
  std::optional<IoError> failure_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vx::core::store
