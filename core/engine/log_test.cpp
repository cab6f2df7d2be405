#include "core/engine/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "testing/env_guard.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vx::core::engine {
namespace {

std::string read_head(const std::filesystem::path& path, std::size_t n) {
  std::string head(n, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns everything written meanwhile.
  std::string finish() {
    restore();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_fd_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int read_fd_ = -1;
  int saved_ = -1;
};

struct LineCase {
  std::int64_t utc_ms;
  std::string level;
  std::string text;
  std::string line;
};

TEST(LogTest, WritesOneUtcLinePerCallEndingInOneCrLf) {
  const LineCase cases[] = {
      {1'765'000'000'000, "info", "engine created", "2025-12-06T05:46:40.000Z [info] engine created\r\n"},
      {1'709'251'199'999, "warn", "leap day", "2024-02-29T23:59:59.999Z [warn] leap day\r\n"},
      {951'868'799'007, "error", "ends in CR LF\r\n", "2000-02-29T23:59:59.007Z [error] ends in CR LF\r\n"},
      {0, "info", "several line ends\n\r\n\n", "1970-01-01T00:00:00.000Z [info] several line ends\r\n"},
      {0, "info", "", "1970-01-01T00:00:00.000Z [info] \r\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    testing::TempDir folder;
    testing::FakeClock clock(5, c.utc_ms);
    {
      Log log(folder.path() / "engine.log", clock);
      log.write(c.level, c.text);
    }
    EXPECT_EQ(testing::read_text_file(folder.path() / "engine.log"), c.line);
  }
}

TEST(LogTest, AppendsToTheFileAndCreatesMissingFolders) {
  testing::TempDir folder;
  testing::FakeClock clock(0, 0);
  const auto path = folder.path() / "data" / "logs" / "engine.log";
  {
    Log log(path, clock);
    EXPECT_TRUE(log.has_file());
    log.info("first");
  }
  {
    Log log(path, clock);
    log.warn("second");
    log.error("third");
  }
  EXPECT_EQ(testing::read_text_file(path),
            "1970-01-01T00:00:00.000Z [info] first\r\n"
            "1970-01-01T00:00:00.000Z [warn] second\r\n"
            "1970-01-01T00:00:00.000Z [error] third\r\n");
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  constexpr int k_threads = 4;
  constexpr int k_lines = 200;
  testing::TempDir folder;
  testing::FakeClock clock(0, 0);
  const auto path = folder.path() / "engine.log";
  {
    Log log(path, clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < k_lines; ++i) log.info("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::istringstream in(testing::read_text_file(path));
  std::vector<int> next(k_threads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = 0;
    int i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "1970-01-01T00:00:00.000Z [info] thread %d line %d\r", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < k_threads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);  // each thread's lines in call order
  }
  EXPECT_EQ(count, k_threads * k_lines);
}

TEST(LogTest, RotatesOnlyAFileLargerThan8MiB) {
  struct Case {
    std::uintmax_t size;
    bool older_rotation_present;
    bool rotates;
  };
  const Case cases[] = {{8'388'609, false, true}, {8'388'609, true, true}, {8'388'608, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    testing::TempDir folder;
    testing::FakeClock clock(0, 0);
    const auto path = folder.path() / "engine.log";
    const auto rotated = folder.path() / "engine.1.log";
    testing::write_text_file(path, "old head");
    std::filesystem::resize_file(path, c.size);  // sparse: quick to make at any size
    if (c.older_rotation_present) testing::write_text_file(rotated, "older");
    {
      Log log(path, clock);
      log.info("new");
    }
    const std::string new_line = "1970-01-01T00:00:00.000Z [info] new\r\n";
    if (c.rotates) {
      EXPECT_EQ(testing::read_text_file(path), new_line);
      EXPECT_EQ(std::filesystem::file_size(rotated), c.size);
      EXPECT_EQ(read_head(rotated, 8), "old head");
    } else {
      EXPECT_EQ(std::filesystem::file_size(path), c.size + new_line.size());
      EXPECT_EQ(read_head(path, 8), "old head");
      EXPECT_FALSE(std::filesystem::exists(rotated));
    }
  }
}

TEST(LogTest, RotatedNameReplacesTheExtension) {
  EXPECT_EQ(Log::rotated_path("/d/logs/engine.log"), std::filesystem::path("/d/logs/engine.1.log"));
}

TEST(LogTest, MirrorsToStandardErrorOnlyWhenTheVariableStartsWithOne) {
  struct Case {
    std::optional<std::string> value;
    bool mirrors;
  };
  const Case cases[] = {{"1", true}, {"1yes", true}, {"0", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing::TempDir folder;
    testing::FakeClock clock(0, 0);
    testing::EnvGuard env;
    env.set(k_log_mirror_variable, c.value);
    StderrCapture capture;
    {
      Log log(folder.path() / "engine.log", clock);
      EXPECT_EQ(log.mirrors_to_stderr(), c.mirrors);
      log.info("to both");
    }
    const std::string line = "1970-01-01T00:00:00.000Z [info] to both\r\n";
    EXPECT_EQ(capture.finish(), c.mirrors ? line : "");
    EXPECT_EQ(testing::read_text_file(folder.path() / "engine.log"), line);
  }
}

TEST(LogTest, WithoutAPathWritesNoFileButStillMirrors) {
  testing::FakeClock clock(0, 0);
  testing::EnvGuard env;
  env.set(k_log_mirror_variable, "1");
  StderrCapture capture;
  {
    Log log({}, clock);
    EXPECT_FALSE(log.has_file());
    log.info("only here");
  }
  EXPECT_EQ(capture.finish(), "1970-01-01T00:00:00.000Z [info] only here\r\n");
}

TEST(LogTest, AFileThatCannotBeOpenedIsSilentlyIgnored) {
  testing::TempDir folder;
  testing::FakeClock clock(0, 0);
  testing::write_text_file(folder.path() / "not-a-folder", "x");
  Log log(folder.path() / "not-a-folder" / "engine.log", clock);
  EXPECT_FALSE(log.has_file());
  log.info("goes nowhere");
}

TEST(LogTest, SpdlogLinesUseSpdlogLevelNamesAndTheRawMessage) {
  testing::TempDir folder;
  testing::FakeClock clock(0, 0);
  const auto path = folder.path() / "engine.log";
  std::shared_ptr<spdlog::logger> kept;
  {
    Log log(path, clock);
    auto logger = log.spdlog_logger();
    EXPECT_EQ(logger, log.spdlog_logger());
    EXPECT_EQ(logger->name(), "vxcore");
    EXPECT_EQ(spdlog::get("vxcore"), nullptr);
    logger->trace("dropped");
    logger->debug("dropped");
    logger->info("[net] lane {} up", 2);
    logger->warn("slow");
    logger->error("failed\r\n");
    logger->critical("gone");
    kept = logger;
  }
  kept->info("after the log closed");  // dropped, harmlessly
  EXPECT_EQ(testing::read_text_file(path),
            "1970-01-01T00:00:00.000Z [info] [net] lane 2 up\r\n"
            "1970-01-01T00:00:00.000Z [warning] slow\r\n"
            "1970-01-01T00:00:00.000Z [error] failed\r\n"
            "1970-01-01T00:00:00.000Z [critical] gone\r\n");
}

}  // namespace
}  // namespace vx::core::engine
