// LogSink: the spdlog sink behind the engine log's "vxcore" logger (the network layer logs through spdlog).
// Kept apart from log.h so that only code that really uses spdlog includes it.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <mutex>
#include <string_view>

namespace vx::core::engine {

// Hands every message to `write_line` with spdlog's level name ("trace", "debug", "info", "warning", "error",
// "critical") and the raw message text; no spdlog pattern is applied. Thread-safe as long as `write_line` is.
class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using WriteLine = std::function<void(std::string_view level, std::string_view text)>;

  explicit LogSink(WriteLine write_line);

  static std::string_view level_name(spdlog::level::level_enum level);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  WriteLine write_line_;
};

}  // namespace vx::core::engine
