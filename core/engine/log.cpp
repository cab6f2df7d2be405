#include "core/engine/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/engine/log_sink.h"

namespace vx::core::engine {
namespace {

// Writes all of `data`; normally one system call. Gives up silently on an error.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string format_line(std::int64_t utc_ms, std::string_view level, std::string_view text) {
  using namespace std::chrono;
  const sys_time<milliseconds> when{milliseconds{utc_ms}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z [{}] {}\r\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count(), level, text);
}

bool mirror_requested() {
  const char* value = std::getenv(k_log_mirror_variable);
  return value != nullptr && value[0] == '1';
}

// Creates the folder, rotates an oversized file and opens the log; -1 when it cannot be opened.
int open_log_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > k_log_rotate_above_bytes) std::filesystem::rename(path, Log::rotated_path(path), ec);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

class Log::Writer {
 public:
  Writer(int fd, bool mirror, const store::IClock& clock) : fd_(fd), mirror_(mirror), clock_(&clock) {}
  ~Writer() { close(); }

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write(std::string_view level, std::string_view text) {
    std::lock_guard guard(mutex_);
    if (closed_ || (fd_ < 0 && !mirror_)) return;
    // The time is read under the lock so that times never go backwards from one line to the next.
    const std::string line = format_line(clock_->now_wall_ms(), level, text);
    if (fd_ >= 0) write_all(fd_, line);
    if (mirror_) write_all(STDERR_FILENO, line);
  }

  void close() {
    std::lock_guard guard(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  bool has_file() const {
    std::lock_guard guard(mutex_);
    return fd_ >= 0;
  }

  bool mirror() const { return mirror_; }

 private:
  mutable std::mutex mutex_;
  int fd_;
  const bool mirror_;
  const store::IClock* clock_;
  bool closed_ = false;
};

Log::Log(const std::filesystem::path& path, const store::IClock& clock)
    : writer_(std::make_shared<Writer>(path.empty() ? -1 : open_log_file(path), mirror_requested(), clock)) {}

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
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "critical";
    default: return "off";
  }
}

void LogSink::sink_it_(const spdlog::details::log_msg& msg) {
  write_line_(level_name(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace vx::core::engine
