#include "core/engine/log.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/text.h"
#include "core/engine/log_sink.h"

namespace vx::core::engine {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string format_line(std::int64_t utc_ms, std::string_view level, std::string_view text) {
  using namespace std::chrono;
  const sys_time<milliseconds> when{milliseconds{utc_ms}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // One event, one line: outside text (a folder name, a server's message) cannot break a line or reach a
  // terminal that shows the log's copy with its control characters intact.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z [{}] {}\r\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count(), level,
                     core::escape_controls(text));
}

// Creates the folder, rotates an oversized file and opens the log; null when it cannot be opened.
std::unique_ptr<store::IAppendFile> open_log_file(store::IFileSystem& fs, const std::filesystem::path& path) {
  if (path.empty()) return nullptr;
  if (path.has_parent_path() && !store::create_folders(fs, path.root_path(), path.parent_path())) return nullptr;
  const auto info = fs.stat(path);
  if (info && info->exists && !info->is_directory && !info->is_reparse_point && info->size > k_log_rotate_above_bytes) {
    (void)fs.rename(path, Log::rotated_path(path), store::Replace::yes, store::WriteThrough::no);
  }
  auto file = fs.open_append(path);
  return file ? std::move(file).value() : nullptr;
}

}  // namespace

class Log::Writer {
 public:
  Writer(std::unique_ptr<store::IAppendFile> file, store::IAppendFile* mirror, const store::IClock& clock)
      : file_(std::move(file)), mirror_(mirror), clock_(&clock) {}
  ~Writer() { close(); }

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write(std::string_view level, std::string_view text) {
    std::lock_guard guard(mutex_);
    if (closed_ || (!file_ && mirror_ == nullptr)) return;
    // The time is read under the lock so that times never go backwards from one line to the next.
    const std::string line = format_line(clock_->now_wall_ms(), level, text);
    if (file_) (void)file_->append(bytes_of(line));
    if (mirror_ != nullptr) (void)mirror_->append(bytes_of(line));
  }

  void close() {
    std::lock_guard guard(mutex_);
    file_.reset();
    closed_ = true;
  }

  bool has_file() const {
    std::lock_guard guard(mutex_);
    return file_ != nullptr;
  }

  bool mirror() const { return mirror_ != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<store::IAppendFile> file_;
  store::IAppendFile* const mirror_;
  const store::IClock* clock_;
  bool closed_ = false;
};

Log::Log(store::IFileSystem& fs, const std::filesystem::path& path, const store::IClock& clock,
         store::IAppendFile* mirror)
    : writer_(std::make_shared<Writer>(open_log_file(fs, path), mirror, clock)) {}

Log::~Log() {
  // A logger handed out may live on; its lines are dropped from here on.
  writer_->close();
}

void Log::write(std::string_view level, std::string_view text) { writer_->write(level, text); }

std::shared_ptr<spdlog::logger> Log::spdlog_logger() {
  std::lock_guard guard(logger_mutex_);
  if (!logger_) {
    auto sink = std::make_shared<LogSink>(
        [writer = writer_](std::string_view level, std::string_view text) { writer->write(level, text); });
    // Constructed directly, not through spdlog's registry: every engine has its own "vxcore" logger.
    logger_ = std::make_shared<spdlog::logger>("vxcore", std::move(sink));
    logger_->set_level(spdlog::level::info);
  }
  return logger_;
}

bool Log::has_file() const { return writer_->has_file(); }

bool Log::mirrors_to_stderr() const { return writer_->mirror(); }

std::filesystem::path Log::rotated_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated.replace_extension(".1.log");
  return rotated;
}

LogSink::LogSink(WriteLine write_line) : write_line_(std::move(write_line)) {}

std::string_view LogSink::level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "trace";
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    case spdlog::level::err:
      return "error";
    case spdlog::level::critical:
      return "critical";
    default:
      return "off";
  }
}

void LogSink::sink_it_(const spdlog::details::log_msg& msg) {
  write_line_(level_name(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace vx::core::engine
