// Runs the real VexaDownloader binary and checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/command_line.h"
#include "testing/net/scripted_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::app {
namespace {

using vx::testing::ProcessOptions;
using vx::testing::ProcessResult;
using vx::testing::run_process;
using vx::testing::TempDir;

// The path of the program under test, supplied at build time.
const std::string k_binary = VX_LAUNCHER_BINARY;
// A well-formed key: kid 7 followed by 64 hex digits.
const std::string k_key = "7:" + std::string(64, 'a');

// Every run gets a home, per-user folder and runtime folder of its own.
class CliTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), k_binary);
    // HOME points into a temporary folder and the two data variables are given no value, so the
    // per-user folders derive from that home and never touch the real user's.
    options.env.emplace("HOME", home_.path().string());
    options.env.emplace("LOCALAPPDATA", std::nullopt);
    options.env.emplace("XDG_DATA_HOME", std::nullopt);
    options.env.emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    // A test that sets VX_ENGINE_LOG_STDERR before calling run keeps its own value, as
    // AClosedStandardErrorIsNotReused relies on.
    options.env.emplace("VX_ENGINE_LOG_STDERR", std::nullopt);
    return run_process(args, options);
  }
  TempDir home_;
  TempDir runtime_;
};

TEST_F(CliTest, HelpPrintsTheUsageTextExactly) {
  const std::string expected =
      "Usage:\n"
      "  VexaDownloader                         the launcher window\n"
      "  VexaDownloader --console [--repair] [--retry-wait <s>]\n"
      "      no window: installs, resumes or checks the game and prints progress (at most 2 lines/s).\n"
      "      --repair       verify every file of an installed game and re-download what is damaged\n"
      "      --retry-wait   seconds to wait for automatic recovery from an error (default 120; 0: stop at once)\n"
      "      Exit codes: 0 ready, 1 usage, 2 verification/data error, 3 network or server unreachable,\n"
      "      4 disk or folder error, 5 cancelled (Ctrl+C; the next run resumes), 6 other error.\n"
      "Testing and support (window or --console):\n"
      "  --install-dir <folder>       install here (not saved as the player's choice)\n"
      "  --base-url <url>             download server; repeat for mirrors\n"
      "  --allow-http                 allow an http:// --base-url on this PC (127.0.0.1, localhost, [::1])\n"
      "  --trusted-key <kid>:<hex>    trust this pointer signing key instead of the built-in ones; repeatable\n"
      "  --server <url>               same as --base-url <url> --allow-http\n"
      "Demo and screenshots:\n"
      "  --demo | --demo-error [--speed <MB/s>]   simulated engine (no files, no network)\n"
      "  --screenshot <out.png> --state <not-installed|downloading|paused|verifying|error|ready>\n"
      "      [--scale 1|1.25|1.5|2] [--progress 0.234] [--hover <primary|settings|minimize|close|repair|folder>]\n"
      "      [--no-frame] [--win7-fonts] [--first-install]\n";
  // All three spellings must print the same text on standard output and nothing on standard error.
  for (const char* flag : {"--help", "-h", "/?"}) {
    const ProcessResult r = run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, expected) << flag;
    EXPECT_EQ(r.err, "");
  }
}

// Exit code 1 from --bogus shows that the process wrote its error, saw the write fail and still
// returned normally instead of dying of SIGPIPE.
TEST_F(CliTest, AReaderThatWentAwayDoesNotKillTheProgram) {
  // Standard output is a pipe whose reading end is already closed: every write fails with EPIPE.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child clears any inherited signal mask and restores SIGPIPE's default action, so only
    // the program's own handling can keep it alive.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The pipe's write end becomes standard output.
    dup2(fds[1], 1);
    execl(k_binary.c_str(), k_binary.c_str(), "--bogus", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by SIGPIPE would show up here as a signal rather than an exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(CliTest, HelpWithStandardOutputClosedPrintsNothing) {
  ProcessOptions options;
  options.close_stdout = true;
  // With standard output closed, help must still exit 0, and no complaint may appear on standard
  // error.
  const ProcessResult r = run({"--help"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, RefusalsPrintTheErrorAndTheHint) {
  // Each case breaks one command-line rule; the first shows that an unknown option is refused even
  // next to --help.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help", "--bogus"}, "Unknown option: --bogus"},
      {{"--console", "--retry-wait", "86401"}, "--retry-wait needs a number of seconds (0 to 86400)"},
      {{"--speed", "inf", "--demo"}, "--speed needs a number of MB/s"},
      {{"--repair"}, "--repair and --retry-wait work with --console (the window has a Repair files link)"},
      {{"--console", "--demo"}, "--console cannot be combined with --demo or --screenshot"},
      {{"--console", "--base-url", "http://127.0.0.1:1/", "--install-dir", "/tmp/x"},
       "--base-url with http:// needs --allow-http (tests only)"},
      {{"--console", "--trusted-key", k_key},
       "--trusted-key works only with a --base-url on this PC (127.0.0.1, localhost or [::1])"},
  };
  for (const auto& [args, message] : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << message;
    // Refusals go to standard output, followed by the usage hint.
    EXPECT_EQ(r.out, "Error: " + message + "\nRun VexaDownloader --help for the options.\n");
  }
}

TEST_F(CliTest, TestServerMayNotUseThePlayersGameFolder) {
  const std::filesystem::path game = home_ / "Games/Vexaworks";
  // The marker file makes the built-in default folder under HOME look like an installed game, so
  // the default-folder lookup finds it.
  vx::testing::write_text_file(game / ".vxupdate/installed.json", "{}");
  // The trailing '/' checks that another spelling of the same folder is still caught.
  const ProcessResult r =
      run({"--console", "--server", "http://127.0.0.1:9/", "--install-dir", game.string() + "/", "--retry-wait", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error: --install-dir is the game folder; use a separate folder for a test server.\n");
}

// The check compares the folders, not their spellings: through a link to the game folder's parent it still
// refuses.
TEST_F(CliTest, TestServerMayNotUseThePlayersGameFolderThroughALink) {
  TempDir elsewhere;
  vx::testing::write_text_file(elsewhere / "Vexaworks/.vxupdate/installed.json", "{}");
  // HOME/Games becomes a link to elsewhere, so both paths tried below name the same folder that
  // the default lookup finds.
  std::filesystem::create_directory_symlink(elsewhere.path(), home_ / "Games");
  for (const std::filesystem::path& folder : {elsewhere / "Vexaworks", home_ / "Games/./Vexaworks"}) {
    const ProcessResult r =
        run({"--console", "--server", "http://127.0.0.1:9/", "--install-dir", folder.string(), "--retry-wait", "0"});
    EXPECT_EQ(r.exit_code, 1) << folder;
    EXPECT_EQ(r.out, "Error: --install-dir is the game folder; use a separate folder for a test server.\n");
  }
}

// A folder name with a line feed and terminal escapes cannot fake progress lines or steer the terminal.
TEST_F(CliTest, FolderNamesAreShownWithControlCharactersEscaped) {
  // The folder lies under /usr/lib, so the run stops at the folder check with exit 4, after the
  // folder line has been printed.
  const std::string folder = "/usr/lib/vx\n[00:01] Ready to play\x1b[2J";
  const ProcessResult r = run({"--console", "--install-dir", folder});
  EXPECT_EQ(r.exit_code, 4);
  // The line feed appears as a backslash and n, and the escape byte as \x1B, with no raw escape
  // byte in the output.
  EXPECT_NE(r.out.find("Install folder: /usr/lib/vx\\n[00:01] Ready to play\\x1B[2J\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// Runs that reach the engine: the engine log is opened, and the run ends at once with a network error, since the
// test server on this machine has no release (every path answers 404).
class CliEngineTest : public CliTest {
 protected:
  void SetUp() override {
    const std::string missing = vx::testing::ScriptedServer::missing_prerequisites();
    // The test is skipped, not failed, when the scripted server cannot run on this machine.
    if (!missing.empty()) GTEST_SKIP() << missing;
    server_ = vx::testing::ScriptedServer::start(vx::testing::ScriptedServer::Options{false, false, false});
  }
  std::filesystem::path log_file() const {
    // --server names a test server, so the log lies under the test-server data folder of the
    // temporary home.
    return home_ / ".local/share/Vexaworks/Launcher/test-server/logs/engine.log";
  }
  ProcessResult run_engine(ProcessOptions options = {}) {
    // A time limit keeps a hung run from stalling the suite.
    options.timeout = std::chrono::seconds(30);
    return run({"--console", "--server", server_->base_url(), "--trusted-key", k_key, "--install-dir",
                (home_ / "game").string(), "--retry-wait", "0"},
               options);
  }
  std::unique_ptr<vx::testing::ScriptedServer> server_;
};

// Only a regular file is a log: a pipe in its place must not hang the run (with the lock held and the signals
// taken), and a link must not send the lines into its target.
TEST_F(CliEngineTest, TheLogIsNeverAPipeOrALink) {
  std::filesystem::create_directories(log_file().parent_path());
  // A FIFO with no reader would block an open for writing indefinitely.
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  ProcessResult r = run_engine();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  // The run must leave the FIFO in place rather than replace it.
  EXPECT_TRUE(std::filesystem::is_fifo(log_file()));

  std::filesystem::remove(log_file());
  vx::testing::write_text_file(home_ / "target", "kept");
  // A link in the log's place points at a file whose content must survive the run.
  std::filesystem::create_symlink(home_ / "target", log_file());
  r = run_engine();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(vx::testing::read_text_file(home_ / "target"), "kept");

  std::filesystem::remove(log_file());
  r = run_engine();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  // With the path free, a regular log file is created and receives the engine's lines.
  EXPECT_NE(vx::testing::read_text_file(log_file()).find("[info] engine created: "), std::string::npos);
}

// With standard error closed, the log's copy to it must not land in the lock file, which would otherwise take
// descriptor 2.
TEST_F(CliEngineTest, AClosedStandardErrorIsNotReused) {
  ProcessOptions options;
  options.close_stderr = true;
  // The log is told to copy its lines to standard error, which is closed for this run.
  options.env.emplace("VX_ENGINE_LOG_STDERR", "1");
  const ProcessResult r = run_engine(options);
  EXPECT_EQ(r.exit_code, 3) << r.out;
  // The lock file must stay empty: no log line may go out through a lock descriptor that took
  // number 2.
  EXPECT_EQ(vx::testing::read_text_file(runtime_ / "Vexaworks.Launcher.SingleInstance.lock"), "");
  // The lines still reach the log file up to the end of the run.
  EXPECT_NE(vx::testing::read_text_file(log_file()).find("[info] engine stopped"), std::string::npos);
}

TEST_F(CliTest, ConsoleRefusesASystemFolder) {
  const ProcessResult r = run({"--console", "--install-dir", "/usr/lib/vexaworks-test"});
  EXPECT_EQ(r.exit_code, 4);
  // Only the last line is compared exactly; the earlier ones are checked only for the two
  // fragments below.
  const std::string expected_tail =
      "Error: Access to the install folder was denied. Choose a folder you can write to. (VX-FILE-003)\n";
  ASSERT_GE(r.out.size(), expected_tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expected_tail.size()), expected_tail);
  EXPECT_NE(r.out.find("Vexaworks Launcher 0.1.0 (console mode)\nInstall folder: /usr/lib/vexaworks-test\n"),
            std::string::npos);
  // The expected warning shows that the built-in settings carry no trusted key.
  EXPECT_NE(r.out.find("Warning: no trusted signing key is built in, so every release is rejected (VX-UPD-001).\n"),
            std::string::npos);
}

TEST_F(CliTest, SecondConsoleRunWaitsForTheFirstThenGivesUp) {
  // Hold the lock the way a running launcher does.
  const std::filesystem::path lock = runtime_ / "Vexaworks.Launcher.SingleInstance.lock";
  // The lock's name and place match what the program uses under XDG_RUNTIME_DIR.
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run({"--console", "--install-dir", (home_ / "game").string()});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.out, "Error: Vexaworks is already running. (VX-APP-001)\n");
  // The console run waits 15 s (k_instance_wait_ms) before giving up; 14.5 s leaves room for
  // timing differences.
  EXPECT_GE(waited, std::chrono::milliseconds(14500));
  close(fd);
}

TEST_F(CliTest, LockOfAKilledHolderIsFreeAtOnce) {
  const std::filesystem::path lock = runtime_ / "Vexaworks.Launcher.SingleInstance.lock";
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    // The child blocks in flock until it holds the lock, then sleeps until it is killed.
    flock(fd, LOCK_EX);
    pause();
    _exit(0);
  }
  // Wait until the child holds the lock, then kill it.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 tries, 10 ms apart (about 5 s), until a non-blocking flock fails, which means the
    // child holds the lock.
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A flock lock is released when the holder's descriptors close, which SIGKILL causes, so no
  // stale lock remains.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  const ProcessResult r = run({"--console", "--install-dir", "/usr/x"}, options);
  // Exit 4 from the folder check under /usr shows that the run got past the lock within the time
  // limit.
  EXPECT_EQ(r.exit_code, 4) << "the run went on to the folder check";
}

TEST_F(CliTest, EmbeddedSettingsCanBeReplacedWithoutRebuilding) {
  TempDir work;
  const std::filesystem::path copy = work / "VexaDownloader";
  // A copy is patched, so the binary under test stays unchanged.
  std::filesystem::copy_file(k_binary, copy);
  vx::testing::write_text_file(work / "settings.json",
                               R"({"base_urls": ["https://mirror.example/client/"], "channel": "beta",)"
                               R"( "trusted_keys": [{"kid": 3, "public_key": ")" +
                                   std::string(64, 'b') + R"("}]})");
  // objcopy replaces the .vx_settings section, the place the program reads its embedded settings
  // from, with the new JSON.
  const ProcessResult objcopy = run_process(
      {"/usr/bin/objcopy", "--update-section", ".vx_settings=" + (work / "settings.json").string(), copy.string()});
  ASSERT_EQ(objcopy.exit_code, 0) << objcopy.err;
  ProcessOptions options;
  options.env = {
      {"HOME", home_.path().string()}, {"LOCALAPPDATA", std::nullopt}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
  const ProcessResult r = run_process({copy.string(), "--console", "--install-dir", "/usr/x"}, options);
  EXPECT_NE(r.out.find("Download server: https://mirror.example/client/ (channel beta)\n"), std::string::npos) << r.out;
  // The key given as an object with kid 3 was accepted, so the warning about a missing signing key
  // does not appear.
  EXPECT_EQ(r.out.find("Warning: no trusted signing key"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vx::app
