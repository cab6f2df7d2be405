// The real launcher window on a real X server: Xvfb (with -noreset, so that the server outlives each client)
// and openbox as the window manager, driven with xdotool. Each test starts its own server on a free display and
// stops it afterwards; without Xvfb the tests skip.
//
// What the window did is read from the trace file it writes when VX_WINDOW_TRACE names one (view changes and
// actions), and from the engine log of the real engine.
#include <gtest/gtest.h>
// Xlib after GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/net/scripted_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "ui/scene/renderer.h"

// Pango parses the system's fontconfig configuration once per process, and fontconfig keeps a few bytes of that
// parse for good; only that parse is excused. The system libraries have no frame pointers, so the sanitizer must
// unwind the slow way to see where a leak began.
extern "C" const char* __lsan_default_suppressions() { return "leak:XML_ParseBuffer\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// Pango's configuration thread hands its result over through GLib's own locks, which the thread sanitizer cannot
// see in the uninstrumented system libraries.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libpangoft2-1.0.so.0\nrace:libfontconfig.so.1\n";
}

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both binaries come from macros the build defines; xdotool is addressed by its absolute path.
const std::string k_launcher = VX_LAUNCHER_BINARY;
const std::string k_publisher = VX_PUBLISH_BINARY;
const std::string k_xdotool = "/usr/bin/xdotool";

// A child process with its output in `output` (thrown away when empty), ended (and reaped) by the destructor.
class Child {
 public:
  // On fork failure pid_ stays -1, so started() is false and the destructor does nothing. In the
  // child, stdin reads /dev/null and stdout and stderr append to `output`, or also go to /dev/null
  // when it is empty.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const int out = output.empty() ? null : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Entries are added to, or replace, the inherited environment; an entry such as
      // "LOCALAPPDATA=" sets the variable to an empty value rather than removing it.
      for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  // SIGTERM first, then up to 50 polls of 20 ms (about one second) before SIGKILL and a blocking
  // wait, so the process is always reaped before the object goes.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && !exited(); ++i) std::this_thread::sleep_for(20ms);
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] bool started() const { return pid_ > 0; }
  // done_ caches the result: once waitpid has reaped the child, a second waitpid on the same pid
  // would fail and report it as still running.
  bool exited() {
    if (done_) return true;
    int status = 0;
    done_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (done_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return done_;
  }
  // The exit code once exited() said so; -1 after a signal.
  [[nodiscard]] int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int exit_code_ = -1;
};

// Polls every 50 ms and checks once more after the deadline, so a condition that became true
// during the last sleep still counts; `ready` may record what it saw, as the geometry waits do.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b"; text without a newline is returned
// whole, and empty text gives an empty string.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Prints as "440,288 1040x504", position first, in failure messages.
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.x << "," << g.y << " " << g.width << "x" << g.height;
}

class WindowX : public ::testing::Test {
 protected:
  // Display numbers fall in 100..899, derived from the pid so that test processes running side by
  // side try different ones; for pid 1234, attempt 0 gives :534 and attempt 1 gives :571. A
  // candidate that fails is stopped when `server` leaves scope, and the loop ends as soon as a
  // connection opens.
  void SetUp() override {
    for (int attempt = 0; attempt < 20 && !display_; ++attempt) {
      const int number = 100 + static_cast<int>((::getpid() + attempt * 37) % 800);
      if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      const std::string name = ":" + std::to_string(number);
      auto server = std::make_unique<Child>(
          std::vector<std::string>{"Xvfb", name, "-noreset", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"},
          std::vector<std::string>{});
      if (!server->started()) continue;
      Display* display = nullptr;
      // Xvfb accepts connections only after it has set up, so the connection is retried until it
      // opens or the server exits, for example because another server took the display.
      wait_for([&] { return server->exited() || (display = XOpenDisplay(name.c_str())) != nullptr; }, 20000ms);
      if (display == nullptr) continue;
      display_ = display;
      display_name_ = name;
      xvfb_ = std::move(server);
    }
    // GTEST_SKIP returns from SetUp, and the test body is then skipped.
    if (!display_) GTEST_SKIP() << "Xvfb could not start a display; the window tests need it";
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"},
                                  std::vector<std::string>{"DISPLAY=" + display_name_});
    // An EWMH window manager sets this property on the root window once it manages the screen, so
    // its presence shows that openbox is ready.
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(wait_for([&] { return root_property(check).has_value(); }, 10000ms)) << "openbox did not start";
    fs::create_directories(home());
    trace_ = dir_.path() / "trace.txt";
  }

  // The launcher goes first, while its display still exists, and Xvfb last. display_ is null when
  // a test has already closed the connection itself.
  void TearDown() override {
    launcher_.reset();
    wm_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    xvfb_.reset();
  }

  // Nothing comes back when the property is absent, since Xlib then returns no data; the length is
  // given in 32-bit units, so up to 4096 bytes are read.
  std::optional<std::string> root_property(Atom atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::string value(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
    XFree(data);
    return value;
  }

  // Xft.dpi as the desktop would publish it (xrdb): the resources on the root window.
  void set_dpi(int dpi) {
    // PropModeReplace overwrites every resource on the root window with this one line; XSync makes
    // sure the server has it before a launcher started next reads it.
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(display_, False);
  }

  fs::path home() const { return dir_.path() / "home"; }
  // The engine's log under HOME's .local/share, where the launcher writes it while LOCALAPPDATA
  // and XDG_DATA_HOME are empty.
  fs::path engine_log() const {
    return home() / ".local" / "share" / "Vexaworks" / "Launcher" / "test-server" / "logs" / "engine.log";
  }

  // In a sanitizer build the launcher would report what GTK, GLib, fontconfig and Xlib keep until the process
  // ends, and their hand-overs between their own threads through locks the thread sanitizer cannot see. Only the
  // system libraries are excused; other builds ignore the variables.
  std::vector<std::string> environment() const {
    const fs::path leaks = dir_.path() / "lsan.supp";
    const fs::path races = dir_.path() / "tsan.supp";
    // Both files are written on the first call in a test's folder and reused after; only the leak
    // file is checked for that.
    if (!fs::exists(leaks)) {
      std::ofstream(leaks) << "leak:XML_ParseBuffer\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
                              "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libX11.so\n"
                              "leak:libpango\nleak:libcairo.so\nleak:libgdk_pixbuf-2.0.so\n";
      std::ofstream(races) << "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libpangoft2-1.0.so.0\n"
                              "race:libfontconfig.so.1\nrace:libgtk-3.so.0\nrace:libgdk-3.so.0\n";
    }
    // LOCALAPPDATA and XDG_DATA_HOME are set empty, which the environment seam treats as
    // undefined, so the launcher's per-user folders fall back to HOME inside the test folder.
    std::vector<std::string> env = {"DISPLAY=" + display_name_,
                                    "HOME=" + home().string(),
                                    "XDG_RUNTIME_DIR=" + runtime_dir().string(),
                                    "VX_WINDOW_TRACE=" + trace_.string(),
                                    "LOCALAPPDATA=",
                                    "XDG_DATA_HOME=",
                                    "ASAN_OPTIONS=fast_unwind_on_malloc=0",
                                    "LSAN_OPTIONS=print_suppressions=0:suppressions=" + leaks.string(),
                                    "TSAN_OPTIONS=suppressions=" + races.string()};
    // The test server's own CA, when a test runs one.
    if (!ca_file_.empty()) env.push_back("SSL_CERT_FILE=" + ca_file_);
    return env;
  }
  // Created on every call and limited to the owner, the permissions an XDG runtime folder is
  // required to have.
  fs::path runtime_dir() const {
    const fs::path folder = dir_.path() / "runtime";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
  }

  // The real engine pointed at a port on this machine where nothing answers, with an empty test folder: it waits
  // idle until the player installs.
  std::vector<std::string> real_engine_args() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(sock);
    const fs::path folder = dir_.path() / "game";
    fs::create_directories(folder);
    return {k_launcher, "--server", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
            "--install-dir", folder.string()};
  }

  // Assigning over an earlier launcher destroys it, which ends that process; all launches of a
  // test append to the same output file.
  void launch(std::vector<std::string> argv) {
    launcher_ = std::make_unique<Child>(argv, environment(), dir_.path() / "launcher-output.txt");
  }
  std::string launcher_output() { return read_file(dir_.path() / "launcher-output.txt"); }

  testing::ProcessResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), k_xdotool);
    testing::ProcessOptions options;
    options.env["DISPLAY"] = display_name_;
    options.timeout = 20000ms;
    return testing::run_process(args, options);
  }

  // The launcher's top-level window (by its title), once it is mapped.
  std::string find_window() {
    std::string id;
    wait_for(
        [&] {
          const testing::ProcessResult found = xdotool({"search", "--onlyvisible", "--name", "^Vexaworks Launcher$"});
          id = found.out.substr(0, found.out.find('\n'));
          return found.exit_code == 0 && !id.empty();
        },
        20000ms);
    return id;
  }

  // The shell form prints KEY=value lines; keys other than these four are ignored, and a failed
  // query leaves every field at 0, giving 0,0 0x0.
  Geometry geometry(const std::string& window) {
    const testing::ProcessResult shell = xdotool({"getwindowgeometry", "--shell", window});
    Geometry g;
    std::istringstream lines(shell.out);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }

  // The coordinates are relative to the window's top-left corner, not to the screen.
  void move_to(const std::string& window, int x, int y) {
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  }

  // The text must be followed by a newline, so a line the launcher is still writing does not count
  // yet.
  bool trace_has(const std::string& line) { return read_file(trace_).find(line + "\n") != std::string::npos; }

  testing::TempDir dir_;
  Display* display_ = nullptr;
  std::string display_name_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> launcher_;
  fs::path trace_;
  std::string ca_file_;
};

TEST_F(WindowX, OpensCentredAtTheScaleOfTheDisplay) {
  struct Case {
    int dpi;
    Geometry expected;
  };
  // At 96 dpi the window is 1040x504, centred on 1920x1080 at ((1920-1040)/2, (1080-504)/2) =
  // (440, 288); at 144 it is 1.5 times that, 1560x756 at (180, 162); at 192 the scale is
  // 1920/1040, about 1.846, giving a height of 930 and y = (1080-930)/2 = 75.
  const Case cases[] = {
      {96, {440, 288, 1040, 504}},
      {144, {180, 162, 1560, 756}},
      // 200 % does not fit 1920 pixels: the width decides (1920 ÷ 1040).
      {192, {0, 75, 1920, 930}},
  };
  for (const Case& c : cases) {
    // The resource is set before the launch, so each case's window opens at its own scale.
    set_dpi(c.dpi);
    launch({k_launcher, "--demo"});
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << c.dpi << launcher_output();
    Geometry got;
    wait_for([&] { return (got = geometry(window)) == c.expected; }, 20000ms);
    EXPECT_EQ(got, c.expected) << "Xft.dpi " << c.dpi;
    // The launcher is ended before the next case so that find_window cannot return the previous
    // window.
    launcher_.reset();
  }
}

TEST_F(WindowX, ClickOnTheButtonInstallsReleasedOutsideDoesNothing) {
  launch(real_engine_args());
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(wait_for([&] { return trace_has("view 0 INSTALL enabled"); }, 10000ms));

  // The press lands on the button and the release well outside it; 500 ms then gives the launcher
  // time to act if it were going to.
  move_to(window, 900, 420);
  xdotool({"mousedown", "1"});
  move_to(window, 500, 300);
  xdotool({"mouseup", "1"});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(trace_has("action install")) << read_file(trace_);

  move_to(window, 900, 420);
  xdotool({"click", "1"});
  ASSERT_TRUE(wait_for([&] { return trace_has("action install"); }, 10000ms)) << read_file(trace_);
  // After the action the engine starts checking, which shows in the trace as the next view with
  // the button disabled.
  EXPECT_TRUE(wait_for([&] { return trace_has("view 1 INSTALL disabled"); }, 10000ms))
      << "the engine starts checking: " << read_file(trace_);
}

// The whole install from the window: a release that vx-publish made, served by the scripted test server over TLS,
// installed to the end after one click on the button; the button then offers PLAY and the files are the release's.
TEST_F(WindowX, ClickInstallsAPublishedReleaseFromTheTestServer) {
  if (const std::string missing = testing::ScriptedServer::missing_prerequisites(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path source = dir_.path() / "source";
  // The first file is 3 MiB (3 << 20 = 3145728 bytes) plus "end", and the others sit in nested
  // folders, so the install has to create subfolders.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ironvale.bin", std::string(3U << 20U, 'x') + "end"},
      {"data/items.json", R"({"items": [1, 2, 3]})"},
      {"rez/music/theme.ogg", std::string(70000, 'm')},
  };
  for (const auto& [path, bytes] : files) {
    fs::create_directories((source / path).parent_path());
    std::ofstream(source / path, std::ios::binary) << bytes;
  }
  const fs::path key = dir_.path() / "publisher.key";
  // The first line keygen prints is passed to the launcher as its trusted key.
  const testing::ProcessResult keygen = testing::run_process({k_publisher, "keygen", "--kid", "1", key.string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  const std::string trusted = keygen.out.substr(0, keygen.out.find('\n'));
  const fs::path release = dir_.path() / "release";
  const testing::ProcessResult published = testing::run_process(
      {k_publisher, "publish", "--key", key.string(), "--version", "1", source.string(), release.string()});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;

  const std::unique_ptr<testing::ScriptedServer> server = testing::ScriptedServer::start();
  // ca_file_ is set before the launch, so environment() adds SSL_CERT_FILE for the launcher.
  ca_file_ = server->ca_file();
  // Every file of the published release is served at its path relative to the release folder, such
  // as "/" followed by that path; names ending in .json get a JSON content type.
  for (const auto& entry : fs::recursive_directory_iterator(release)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    const std::string path = "/" + fs::relative(entry.path(), release).generic_string();
    server->put(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                path.ends_with(".json") ? "application/json" : "application/octet-stream");
  }
  const fs::path folder = dir_.path() / "game";
  fs::create_directories(folder);
  launch({k_launcher, "--base-url", server->base_url(), "--trusted-key", trusted, "--install-dir", folder.string()});
  const std::string window = find_window();
  ASSERT_FALSE(window.empty()) << launcher_output();
  ASSERT_TRUE(wait_for([&] { return trace_has("view 0 INSTALL enabled"); }, 10000ms)) << read_file(trace_);
  // The launcher must not ask the server for anything while it only shows the INSTALL button.
  EXPECT_TRUE(server->requests().empty()) << "nothing is asked for before the player installs";

  move_to(window, 900, 420);
  xdotool({"click", "1"});
  // The whole download and install happens after this one click, hence the longer limit.
  ASSERT_TRUE(wait_for([&] { return trace_has("view 6 PLAY enabled"); }, 60000ms))
      << read_file(trace_) << "\n--- engine.log\n"
      << read_file(engine_log());
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(folder / path), bytes) << path;
  std::size_t blobs = 0;
  // Requests under /c/ are counted to show that some blobs came over the network.
  for (const testing::RequestRecord& request : server->requests()) blobs += request.path.starts_with("/c/") ? 1 : 0;
  EXPECT_GT(blobs, 0U);
}

TEST_F(WindowX, EnterActsWhenTheKeyGoesUp) {
  launch(real_engine_args());
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(wait_for([&] { return trace_has("view 0 INSTALL enabled"); }, 10000ms));
  // The window needs the keyboard focus, or the key events would go elsewhere.
  xdotool({"windowactivate", "--sync", window});
  xdotool({"keydown", "Return"});
  // Holding the key makes the server send repeated key presses, none of which may act.
  std::this_thread::sleep_for(700ms);  // long enough for the server to repeat the key
  EXPECT_FALSE(trace_has("action install"));
  xdotool({"keyup", "Return"});
  ASSERT_TRUE(wait_for([&] { return trace_has("action install"); }, 10000ms)) << read_file(trace_);
  std::this_thread::sleep_for(300ms);
  const std::string trace = read_file(trace_);
  // The first and last positions agree only when "action install" appears exactly once.
  EXPECT_EQ(trace.find("action install"), trace.rfind("action install")) << "one action: " << trace;
}

TEST_F(WindowX, CloseStopsTheEngineAndEndsWithZero) {
  testing::ProcessResult result;
  // The launcher runs on its own thread so that this thread can click while run_process waits;
  // each KEY=value entry is split at its first '='.
  std::thread run([&] {
    testing::ProcessOptions options;
    for (const std::string& entry : environment()) {
      const std::size_t eq = entry.find('=');
      options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    options.timeout = 60000ms;
    result = testing::run_process(real_engine_args(), options);
  });
  const std::string window = find_window();
  // Without a window there is nothing to click; join then waits for the 60-second limit.
  if (!window.empty()) {
    wait_for([&] { return trace_has("view 0 INSTALL enabled"); }, 10000ms);
    // Near the right end of the top edge, where this test expects the window's close control.
    move_to(window, 1020, 18);
    xdotool({"click", "1"});
  }
  // The assertion comes only after the join, since leaving the test with the thread still joinable
  // would call std::terminate.
  run.join();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The engine must have stopped before the launcher ended, so "engine stopped" is the last thing
  // in its log.
  EXPECT_NE(last_line(read_file(engine_log())).find("engine stopped"), std::string::npos) << read_file(engine_log());
}

TEST_F(WindowX, EndOfSessionStopsTheEngineAndEndsWithZero) {
  testing::ProcessResult result;
  std::thread run([&] {
    testing::ProcessOptions options;
    for (const std::string& entry : environment()) {
      const std::size_t eq = entry.find('=');
      options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    options.timeout = 60000ms;
    options.signal = SIGTERM;
    // The launcher gets SIGTERM once the trace shows the idle INSTALL view, and it must still stop
    // the engine and end with 0.
    options.signal_when = [this](const std::string&) { return trace_has("view 0 INSTALL enabled"); };
    result = testing::run_process(real_engine_args(), options);
  });
  run.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(last_line(read_file(engine_log())).find("engine stopped"), std::string::npos) << read_file(engine_log());
}

TEST_F(WindowX, RefitsWhenTheDpiChanges) {
  set_dpi(96);
  launch({k_launcher, "--demo"});
  const std::string window = find_window();
  ASSERT_FALSE(window.empty()) << launcher_output();
  const Geometry first{440, 288, 1040, 504};
  Geometry got;
  ASSERT_TRUE(wait_for([&] { return (got = geometry(window)) == first; }, 20000ms)) << got;
  // The resource changes while the launcher runs; it must follow without a restart.
  set_dpi(144);
  // 1.5 times the size, moved left so that it stays inside the screen.
  const Geometry second{360, 288, 1560, 756};
  EXPECT_TRUE(wait_for([&] { return (got = geometry(window)) == second; }, 20000ms)) << got;
}

TEST_F(WindowX, DisplayGoingAwayStopsTheEngineAndEndsWithZero) {
  launch(real_engine_args());
  ASSERT_FALSE(find_window().empty()) << launcher_output();
  ASSERT_TRUE(wait_for([&] { return trace_has("view 0 INSTALL enabled"); }, 10000ms));
  // display_ is cleared so that TearDown does not close the connection a second time.
  XCloseDisplay(display_);
  display_ = nullptr;
  wm_.reset();
  // With the window manager and Xvfb gone, the launcher loses its display; it must notice and end
  // with 0.
  xvfb_.reset();
  ASSERT_TRUE(wait_for([&] { return launcher_->exited(); }, 20000ms));
  EXPECT_EQ(launcher_->exit_code(), 0) << launcher_output();
  EXPECT_NE(last_line(read_file(engine_log())).find("engine stopped"), std::string::npos) << read_file(engine_log());
}

// The non-empty lines of `text`.
std::vector<std::string> split_lines(const std::string& text) {
  // Empty lines are dropped, so empty xdotool output gives no ids at all.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST_F(WindowX, ChangeFolderWithThePickerAndTheQuestion) {
  // Where the link is drawn, from the same renderer the launcher uses.
  ui::Renderer renderer;
  ASSERT_EQ(renderer.init_resources(false), ui::k_ok);
  ASSERT_EQ(renderer.set_scale(1.0, false), ui::k_ok);
  // The link's rectangle is computed at scale 1.0, so the click lands on it only while the window
  // is drawn at that scale.
  const ui::RectF link = renderer.link_rects()[1];

  const fs::path chosen = dir_.path() / "elsewhere" / "Vexaworks";
  fs::create_directories(chosen);
  launch(real_engine_args());
  const std::string window = find_window();
  ASSERT_FALSE(window.empty()) << launcher_output();
  ASSERT_TRUE(wait_for([&] { return trace_has("view 0 INSTALL enabled"); }, 10000ms));

  // A few pixels in from the link's left edge and halfway down it.
  move_to(window, static_cast<int>(link.left + 3), static_cast<int>((link.top + link.bottom) / 2));
  xdotool({"click", "1"});
  std::string picker;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::vector<std::string> found =
            split_lines(xdotool({"search", "--onlyvisible", "--name", "^Choose where to install Vexaworks$"}).out);
        if (!found.empty()) picker = found.front();
        return !picker.empty();
      },
      10000ms));
  xdotool({"windowactivate", "--sync", picker});
  // Ctrl+L opens the location field of the GTK file chooser, so the path can be typed instead of
  // browsed to.
  xdotool({"key", "ctrl+l"});
  xdotool({"type", "--delay", "5", chosen.string()});
  // The pause lets the chooser take in the typed path before Return confirms it.
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Return"});

  // The question comes as a second window titled "Vexaworks Launcher"; Enter answers OK.
  std::string question;
  ASSERT_TRUE(wait_for(
      [&] {
        // The question shares the main window's title, so any id other than the main window's is
        // taken as the question.
        for (const std::string& id :
             split_lines(xdotool({"search", "--onlyvisible", "--name", "^Vexaworks Launcher$"}).out)) {
          if (id != window) question = id;
        }
        return !question.empty();
      },
      10000ms))
      << read_file(trace_);
  xdotool({"windowactivate", "--sync", question});
  xdotool({"key", "Return"});
  // The trace's "folder" line shows that the launcher took the chosen folder, and it must still be
  // running afterwards.
  EXPECT_TRUE(wait_for([&] { return trace_has("folder " + chosen.string()); }, 10000ms)) << read_file(trace_);
  EXPECT_FALSE(launcher_->exited());
}

TEST_F(WindowX, SecondStartRaisesTheFirstWindowAndExits) {
  launch({k_launcher, "--demo"});
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());
  // With the window minimized, nothing with its title stays visible, which the wait below
  // confirms.
  xdotool({"windowminimize", "--sync", window});
  ASSERT_TRUE(wait_for(
      [&] {
        return xdotool({"search", "--onlyvisible", "--name", "^Vexaworks Launcher$"}).out.empty();
      },
      5000ms));

  testing::ProcessOptions options;
  for (const std::string& entry : environment()) {
    const std::size_t eq = entry.find('=');
    options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  options.timeout = 30000ms;
  const auto started = std::chrono::steady_clock::now();
  // The second launcher runs to its end here, in the same environment as the first.
  const testing::ProcessResult second = testing::run_process({k_launcher, "--demo"}, options);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "it must not wait for the first to end";
  // The first launcher's window, not a new one, must be visible again and then become the active
  // window.
  EXPECT_EQ(find_window(), window) << "the first window is shown again";
  EXPECT_TRUE(wait_for([&] { return xdotool({"getactivewindow"}).out == window + "\n"; }, 20000ms));
  EXPECT_FALSE(launcher_->exited());
}

}  // namespace
}  // namespace vx::app
