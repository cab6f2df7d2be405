// Installs onto an install drive that fills up while the download runs, seen from outside the launcher.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "console_e2e.h"

namespace vx::app::e2e {
namespace {

// The launcher starts a download only when the drive's free space covers the release plus a margin of 1 GiB and
// 320 MiB for its working files, and after a full disk it waits for 1 GiB to be free again: the drive is a little
// larger than that. A tmpfs takes memory only for the bytes written to it.
constexpr std::uint64_t k_disk_bytes = 1408 * k_mib;

// Files above this size are assembled in "<path>.vxpart" and renamed into place once whole; smaller ones are one
// blob each and written in one piece.
constexpr std::size_t k_one_blob_bytes = 8 * k_mib;

struct Space {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

Space space_of(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return {};
  const auto unit = static_cast<std::uint64_t>(vfs.f_frsize);
  return {static_cast<std::uint64_t>(vfs.f_blocks) * unit, static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

// Grows `file` until the file system that holds it has no free page left, so that the next write there that needs
// a new page fails with ENOSPC. Another process may take pages meanwhile; the step halves until even one page
// does not fit. Refuses a file system larger than `most_bytes`, so that a missing mount never fills the machine's
// disk. Returns what went wrong, empty when nothing did.
std::string fill(const fs::path& file, std::uint64_t most_bytes) {
  const fs::path folder = file.parent_path();
  if (const Space space = space_of(folder); space.total == 0 || space.total > most_bytes) {
    return "the file system of " + folder.string() + " holds " + std::to_string(space.total) + " bytes";
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "open: " + std::string(std::strerror(errno));
  off_t end = ::lseek(fd, 0, SEEK_END);
  std::string error = end < 0 ? "lseek: " + std::string(std::strerror(errno)) : "";
  constexpr std::uint64_t k_most_step = 64 * k_mib;
  for (std::uint64_t step = std::min(space_of(folder).free, k_most_step); error.empty() && step >= 4096;) {
    if (::fallocate(fd, 0, end, static_cast<off_t>(step)) == 0) {
      end += static_cast<off_t>(step);
      step = std::min(space_of(folder).free, k_most_step);
    } else if (errno == ENOSPC) {
      step /= 2;
    } else if (errno != EINTR) {  // a signal interrupts a long allocation: it is tried again
      error = "fallocate: " + std::string(std::strerror(errno));
    }
  }
  ::close(fd);
  return error;
}

// The install folder lies on a tmpfs of its own. The mount is made in a mount namespace of the test's thread
// (the launcher, started from that thread, inherits it), so it is never seen outside the test and cannot outlive
// the test's process; TearDown unmounts it all the same.
class ConsoleE2eDiskTest : public ConsoleE2eTest {
 protected:
  void SetUp() override {
    ConsoleE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make a mount namespace (" << std::strerror(errno)
                   << "): the full-disk tests mount a tmpfs and need root";
    }
    fs::create_directories(disk_);
    const std::string options = "size=" + std::to_string(k_disk_bytes) + ",mode=0755";
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs on " << disk_ << " (" << std::strerror(errno)
                   << "): the full-disk tests need root";
    }
    mounted_ = true;
    install_ = disk_ / "Vexaworks";
  }

  void TearDown() override {
    if (mounted_ && ::umount2(disk_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "cannot unmount " << disk_ << ": " << std::strerror(errno);
    }
    ConsoleE2eTest::TearDown();
  }

  fs::path disk_ = work_ / "disk";
  fs::path filler_ = disk_ / "filler.bin";
  bool mounted_ = false;
};

// The drive fills up while the blobs arrive: the console says VX-DISK-002 and keeps waiting (a long --retry-wait),
// no file is renamed into place with bytes it must not have, and once the filler is deleted the download resumes
// by itself and installs the published tree. Small files are written on the download's own thread on this tmpfs
// as it is, and by a pool of workers on a volume that the launcher takes for a trusted SSD.
TEST_F(ConsoleE2eDiskTest, ADiskThatFillsUpMidDownloadPausesAndResumesOnceSpaceIsBack) {
  if (const std::string missing = ScriptedServer::missing_prerequisites(); !missing.empty()) GTEST_SKIP() << missing;
  const Tree game = make_game(16);
  ASSERT_NO_FATAL_FAILURE(publish(game, 1));
  const std::unique_ptr<ScriptedServer> server = ScriptedServer::start();
  ca_file_ = server->ca_file();
  const std::map<std::string, std::uint64_t> objects = serve_release(*server);
  const std::regex disk_full_line(
      R"(\n\[\d\d:\d\d\] Error: The disk is full\. Free up .+ on drive .+\. The download resumes automatically\. )"
      R"(\(VX-DISK-002\)\n)");
  const std::string waiting_line = "\nWaiting up to 600 s for the download to recover by itself (--retry-wait).\n";

  struct Case {
    const char* comment;
    std::optional<std::string> volume;  // VX_TEST_VOLUME
  };
  const Case cases[] = {
      {"small files written on the download's thread", std::nullopt},
      {"small files written by a pool of workers", "trusted-ssd"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    home_ = work_ / ("home" + std::to_string(index));
    install_ = disk_ / ("Vexaworks" + std::to_string(index));
    ++index;
    // Every blob's first answer is slow, so that no body is whole before the drive is full; later answers (the
    // resumed ones) are not.
    server->reset();
    vx::testing::Behaviour slow;
    slow.throttle_bps = 512 * 1024;
    for (const auto& [path, size] : objects) {
      if (is_blob_path(path)) server->script(path, 1, slow);
    }

    enum class Stage { downloading, full, freed };
    Stage stage = Stage::downloading;
    std::optional<std::string> fill_error;  // set once the drive was filled: what went wrong, empty when nothing
    std::string renamed_while_full;
    ProcessOptions options;
    options.timeout = std::chrono::minutes(3);
    options.env.emplace("VX_TEST_VOLUME", c.volume);
    // The hook is asked only when a signal is set; it never asks for it. It fills the drive once the first blob is
    // on its way, and deletes the filler once the console has said that the disk is full and is waiting.
    options.signal = SIGKILL;
    options.signal_when = [&](const std::string& out) {
      if (stage == Stage::downloading) {
        const std::vector<vx::testing::RequestRecord> seen = server->requests();
        if (std::none_of(seen.begin(), seen.end(), [](const auto& r) { return is_blob_path(r.path); })) return false;
        fill_error = fill(filler_, k_disk_bytes);
        stage = Stage::full;
        return false;
      }
      if (stage != Stage::full) return false;
      // A file assembled in its ".vxpart" is renamed into place only whole and right, full disk or not.
      for (const auto& [path, bytes] : game) {
        if (bytes.size() <= k_one_blob_bytes || !fs::exists(install_ / path)) continue;
        if (read_bytes(install_ / path) != bytes) renamed_while_full += path + "\n";
      }
      if (!std::regex_search(out, disk_full_line) || out.find(waiting_line) == std::string::npos) return false;
      fs::remove(filler_);
      stage = Stage::freed;
      return false;
    };
    std::vector<std::string> args = console_args(server->base_url());
    args.back() = "600";
    const ProcessResult r = launch(args, options);

    ASSERT_TRUE(fill_error) << "no blob was fetched\n" << details(r);
    ASSERT_EQ(*fill_error, "") << details(r);
    ASSERT_EQ(stage, Stage::freed) << "the console never said that the disk is full and waited\n" << details(r);
    EXPECT_EQ(renamed_while_full, "");
    ASSERT_EQ(r.exit_code, 0) << details(r);
    expect_ready_output(r, server->base_url());
    EXPECT_EQ(tree_difference(game, read_tree(install_)), "");
    const std::string log = read_bytes(engine_log());
    const std::size_t full_at = log.find("] disk full: ");
    ASSERT_NE(full_at, std::string::npos) << details(r);
    EXPECT_NE(log.find("] pause (reasons 0x10)", full_at), std::string::npos) << details(r);
    EXPECT_NE(log.find("] disk space available again", full_at), std::string::npos) << details(r);
    // Each wait says once that the disk is full, however many writes met it, and once that it ended.
    const auto count = [&log](std::string_view line) {
      std::size_t n = 0;
      for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("] disk full: "), count("] disk space available again")) << details(r);
    EXPECT_FALSE(fs::exists(filler_));
    // The next case starts with the drive's space as this one found it.
    fs::remove_all(install_);
  }
}

}  // namespace
}  // namespace vx::app::e2e
