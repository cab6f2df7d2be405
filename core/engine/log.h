// The engine log: one plain-text, append-only file ("engine.log") that support asks for.
//
// Owner: EngineImpl creates one Log per engine and destroys it after the engine thread has ended.
// Threads: write() and its shorthands may be called from any thread; lines stay whole and in call order.
// Failures: every failure (folder, rotation, open, write) is silent; the log then writes nowhere, and the
// program carries on. Only a regular file is written: a link, a pipe or anything else in the log's place means
// no log file. A line that was written is on its way to the disk: there is no buffering in user space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/file_system.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace vx::core::engine {

// A log file larger than this is moved to "<name>.1.log" when the next log is created on it.
inline constexpr std::uintmax_t k_log_rotate_above_bytes = 8'388'608;

// Set to a value starting with '1' to copy every line to standard error (the engine reads it once, when it
// creates its log).
inline constexpr const char* k_log_mirror_variable = "VX_ENGINE_LOG_STDERR";

class Log {
 public:
  // Creates the folder of `path` (with parents) through `fs`, rotates an oversized file and opens it for
  // appending. An empty path gives a log that writes no file. Every line is also appended to `mirror` when one
  // is given (standard error). `clock` provides the UTC time of each line; `clock` and `mirror` must outlive
  // this log and every logger returned by spdlog_logger().
  Log(store::IFileSystem& fs, const std::filesystem::path& path, const store::IClock& clock,
      store::IAppendFile* mirror = nullptr);
  ~Log();

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends "YYYY-MM-DDTHH:MM:SS.mmmZ [level] text" and CR LF, with one write per line. Trailing CR and LF
  // characters of `text` are dropped, so a message never ends a line twice; other control characters are shown
  // escaped (base/text.h), so a message never spans two lines.
  void write(std::string_view level, std::string_view text);
  void info(std::string_view text) { write("info", text); }
  void warn(std::string_view text) { write("warn", text); }
  void error(std::string_view text) { write("error", text); }

  // The spdlog logger "vxcore" (level info, not registered with spdlog) whose only sink writes into this log
  // with spdlog's level names. Created on the first call; every call returns the same logger. Lines logged
  // through it after this Log is destroyed are dropped.
  std::shared_ptr<spdlog::logger> spdlog_logger();

  // Whether a file is open (false for an empty path or a failed open).
  [[nodiscard]] bool has_file() const;
  [[nodiscard]] bool mirrors_to_stderr() const;

  // The file name a log on `path` is rotated to: the extension replaced by ".1.log".
  static std::filesystem::path rotated_path(const std::filesystem::path& path);

 private:
  // The open file and its lock, shared with the spdlog sink so that a logger kept past this Log is harmless.
  class Writer;

  std::shared_ptr<Writer> writer_;
  std::mutex logger_mutex_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vx::core::engine
