/*
 * Tests the engine log on an in-memory file system and a fake clock: line format and UTC dates,
 * appending across reopenings, whole lines under concurrent writers, rotation at the size limit,
 * the mirror, refusing links and folders, and the spdlog logger. Each case closes its Log in an
 * inner scope before reading the file.
 */
#include "core/engine/log.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/memory_file_system.h"

namespace vx::core::engine {
namespace {

using vx::testing::MemoryFileSystem;

// Collects what a log copies to its mirror.
class RecordingMirror final : public store::IAppendFile {
 public:
  // Locked because a log's writes can arrive from several threads.
  store::IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A clock time, a level and text passed to write(), and the exact file content expected.
struct LineCase {
  std::int64_t utc_ms;
  std::string level;
  std::string text;
  std::string line;
};

TEST(LogTest, WritesOneUtcLinePerCallEndingInOneCrLf) {
  // Worked dates: 1'765'000'000'000 ms is 20428 days plus 20800 s, so 2025-12-06T05:46:40. Two
  // leap days, including 2000, a century leap year. Trailing CR and LF runs collapse to one CR LF,
  // empty text still gives a line, and embedded control characters appear escaped.
  const LineCase cases[] = {
      {1'765'000'000'000, "info", "engine created", "2025-12-06T05:46:40.000Z [info] engine created\r\n"},
      {1'709'251'199'999, "warn", "leap day", "2024-02-29T23:59:59.999Z [warn] leap day\r\n"},
      {951'868'799'007, "error", "ends in CR LF\r\n", "2000-02-29T23:59:59.007Z [error] ends in CR LF\r\n"},
      {0, "info", "several line ends\n\r\n\n", "1970-01-01T00:00:00.000Z [info] several line ends\r\n"},
      {0, "info", "", "1970-01-01T00:00:00.000Z [info] \r\n"},
      {0, "warn", "folder \"/g\nfake\x1b[2J\"", "1970-01-01T00:00:00.000Z [warn] folder \"/g\\nfake\\x1B[2J\"\r\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh file system per case, so the expected line is the whole file.
    MemoryFileSystem fs;
    testing::FakeClock clock(5, c.utc_ms);
    {
      Log log(fs, "/d/engine.log", clock);
      log.write(c.level, c.text);
    }
    EXPECT_EQ(fs.file_text("/d/engine.log"), c.line);
  }
}

TEST(LogTest, AppendsToTheFileAndCreatesMissingFolders) {
  MemoryFileSystem fs;
  testing::FakeClock clock(0, 0);
  const std::filesystem::path path = "/home/u/data/logs/engine.log";
  {
    Log log(fs, path, clock);
    EXPECT_TRUE(log.has_file());
    log.info("first");
  }
  {
    // Reopens the same path: the file is appended to, not truncated, and the folders made by the
    // first Log already exist.
    Log log(fs, path, clock);
    log.warn("second");
    log.error("third");
  }
  EXPECT_EQ(fs.file_text(path),
            "1970-01-01T00:00:00.000Z [info] first\r\n"
            "1970-01-01T00:00:00.000Z [warn] second\r\n"
            "1970-01-01T00:00:00.000Z [error] third\r\n");
}

// Four threads of 200 lines each; a torn or interleaved line would fail the parse below.
TEST(LogTest, LinesFromManyThreadsStayWhole) {
  constexpr int k_threads = 4;
  constexpr int k_lines = 200;
  MemoryFileSystem fs;
  testing::FakeClock clock(0, 0);
  const std::filesystem::path path = "/engine.log";
  {
    Log log(fs, path, clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < k_lines; ++i) log.info("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::istringstream in(fs.file_text(path).value_or(""));
  std::vector<int> next(k_threads, 0);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = 0;
    int i = 0;
    // getline splits on LF and leaves the CR, hence the trailing \r in the pattern; sscanf returns
    // 2 only when both numbers were read from a line of this exact shape.
    ASSERT_EQ(std::sscanf(line.c_str(), "1970-01-01T00:00:00.000Z [info] thread %d line %d\r", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < k_threads);
    // next holds each thread's expected next index, proving its lines kept call order.
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);  // each thread's lines in call order
  }
  // 800 lines: none lost and none split in two.
  EXPECT_EQ(count, k_threads * k_lines);
}

TEST(LogTest, RotatesOnlyAFileLargerThan8MiB) {
  struct Case {
    std::uintmax_t size;
    bool older_rotation_present;
    bool rotates;
  };
  // The limit is 8'388'608 and the check is strictly greater, so one byte over rotates and exactly
  // the limit appends; an existing engine.1.log is replaced.
  const Case cases[] = {{8'388'609, false, true}, {8'388'609, true, true}, {8'388'608, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MemoryFileSystem fs;
    testing::FakeClock clock(0, 0);
    const std::filesystem::path path = "/logs/engine.log";
    const std::filesystem::path rotated = "/logs/engine.1.log";
    std::string old_text = "old head";
    // Padded with dots to exactly the case's size.
    old_text.resize(static_cast<std::size_t>(c.size), '.');
    fs.add_file(path, old_text);
    if (c.older_rotation_present) fs.add_file(rotated, "older");
    {
      Log log(fs, path, clock);
      log.info("new");
    }
    const std::string new_line = "1970-01-01T00:00:00.000Z [info] new\r\n";
    if (c.rotates) {
      EXPECT_EQ(fs.file_text(path), new_line);
      EXPECT_EQ(fs.file_text(rotated), old_text);
    } else {
      EXPECT_EQ(fs.file_text(path), old_text + new_line);
      EXPECT_FALSE(fs.exists(rotated));
    }
  }
}

TEST(LogTest, RotatedNameReplacesTheExtension) {
  EXPECT_EQ(Log::rotated_path("/d/logs/engine.log"), std::filesystem::path("/d/logs/engine.1.log"));
}

TEST(LogTest, CopiesEveryLineToItsMirror) {
  MemoryFileSystem fs;
  testing::FakeClock clock(0, 0);
  RecordingMirror mirror;
  {
    Log log(fs, "/engine.log", clock, &mirror);
    EXPECT_TRUE(log.mirrors_to_stderr());
    log.info("to both");
  }
  const std::string line = "1970-01-01T00:00:00.000Z [info] to both\r\n";
  EXPECT_EQ(mirror.text(), line);
  EXPECT_EQ(fs.file_text("/engine.log"), line);
}

TEST(LogTest, WithoutAPathWritesNoFileButStillMirrors) {
  MemoryFileSystem fs;
  testing::FakeClock clock(0, 0);
  RecordingMirror mirror;
  {
    // An empty path: nothing is created, yet the mirror still receives the line.
    Log log(fs, {}, clock, &mirror);
    EXPECT_FALSE(log.has_file());
    log.info("only here");
  }
  EXPECT_EQ(mirror.text(), "1970-01-01T00:00:00.000Z [info] only here\r\n");
  EXPECT_EQ(fs.tree(), std::vector<std::string>{});
}

// Only a regular file is ever written: a link in the log's place (it would send every line to its target) or a
// folder means no log, and the run goes on.
TEST(LogTest, LogsNowhereWhenTheFileCannotBeOpened) {
  struct Case {
    std::function<void(MemoryFileSystem&)> setup;
    const char* comment;
  };
  const Case cases[] = {
      {[](MemoryFileSystem& fs) { fs.add_file("/d/not-a-folder", "x"); }, "a file where the folder should be"},
      {[](MemoryFileSystem& fs) { fs.add_link("/d/logs/engine.log"); }, "a link in the log's place"},
      {[](MemoryFileSystem& fs) { fs.add_folder("/d/logs/engine.log"); }, "a folder in the log's place"},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    c.setup(fs);
    const std::vector<std::string> before = fs.tree();
    testing::FakeClock clock(0, 0);
    // The first case makes the parent folder a file, so creating folders fails; the others put a
    // link or folder at the log's own path.
    const std::filesystem::path path =
        fs.exists("/d/not-a-folder") ? "/d/not-a-folder/engine.log" : "/d/logs/engine.log";
    Log log(fs, path, clock);
    EXPECT_FALSE(log.has_file()) << c.comment;
    log.info("goes nowhere");
    // An unchanged tree shows nothing was created, written or rotated.
    EXPECT_EQ(fs.tree(), before) << c.comment;
  }
}

// spdlog formats "{}" before the sink, trace and debug fall below level info, and warn maps to
// "warning", unlike Log::warn's "warn".
TEST(LogTest, SpdlogLinesUseSpdlogLevelNamesAndTheRawMessage) {
  MemoryFileSystem fs;
  testing::FakeClock clock(0, 0);
  const std::filesystem::path path = "/engine.log";
  std::shared_ptr<spdlog::logger> kept;
  {
    Log log(fs, path, clock);
    auto logger = log.spdlog_logger();
    EXPECT_EQ(logger, log.spdlog_logger());
    EXPECT_EQ(logger->name(), "vxcore");
    // Not found in spdlog's registry.
    EXPECT_EQ(spdlog::get("vxcore"), nullptr);
    logger->trace("dropped");
    logger->debug("dropped");
    logger->info("[net] lane {} up", 2);
    logger->warn("slow");
    logger->error("failed\r\n");
    logger->critical("gone");
    kept = logger;
  }
  // The Log's destructor closed the shared writer, so this line reaches no file.
  kept->info("after the log closed");  // dropped, harmlessly
  EXPECT_EQ(fs.file_text(path),
            "1970-01-01T00:00:00.000Z [info] [net] lane 2 up\r\n"
            "1970-01-01T00:00:00.000Z [warning] slow\r\n"
            "1970-01-01T00:00:00.000Z [error] failed\r\n"
            "1970-01-01T00:00:00.000Z [critical] gone\r\n");
}

}  // namespace
}  // namespace vx::core::engine
