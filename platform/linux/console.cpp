/*
 * Linux side of console output and the console event loop. ConsoleOutput escapes control
 * characters and writes each line with retries on interruption and partial writes; StandardError
 * writes raw bytes to descriptor 2 for the engine log's copy. The event loop polls three
 * non-blocking descriptors: an eventfd for wake-ups, a monotonic timerfd and a signalfd for the
 * four console signals. The signalfd only sees those signals if block_console_signals blocked them
 * before any thread started, so that call must come first. Each wait returns a single event and
 * drains the descriptor it reports.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error_codes.h"
#include "base/text.h"

namespace vx::platform {
namespace {

// One builder for the set, so the signals blocked by block_console_signals and the signals read by
// the loop's signalfd are always the same four.
sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// One read resets an eventfd or timerfd counter; only EINTR is retried, and other errors such as
// EAGAIN are ignored because the event is already being reported.
void drain(int fd, void* buffer, std::size_t size) {
  while (::read(fd, buffer, size) < 0 && errno == EINTR) {
  }
}

}  // namespace

// F_GETFD returning -1 means the descriptor is not open, and write_line then writes nothing;
// is_console_ can only be true for an open terminal.
ConsoleOutput::ConsoleOutput(int fd)
    : fd_(fd), usable_(::fcntl(fd, F_GETFD) != -1), is_console_(usable_ && ::isatty(fd) == 1) {}

// Loops on partial writes until the whole line is out; an error or a zero-byte write drops the
// rest of the line without reporting it.
void ConsoleOutput::write_line(std::string_view text) const {
  if (!usable_) return;
  std::string line = core::escape_controls(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With SIGPIPE ignored, a write to a closed pipe returns EPIPE, which write_line and StandardError
// treat as an ordinary failed write.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that fails with EBADF, that is a closed one, is filled.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // A descriptor that landed on another number is closed again, so nothing extra stays open.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

namespace {

class StandardError final : public core::store::IAppendFile {
 public:
  core::store::IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Any failed or zero-byte write gives k_error_io_device with no path.
        return core::store::IoError{core::store::k_error_io_device, "Cannot write to standard error", {}};
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
};

}  // namespace

core::store::IAppendFile& standard_error() {
  static StandardError stream;
  return stream;
}

void block_console_signals() {
  const sigset_t set = console_signals();
  // The mask applies to the calling thread only, but threads created afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Any of the three descriptors may fail to be created; the constructor reports nothing, so callers
// check ok().
ConsoleEventLoop::ConsoleEventLoop(std::int64_t timer_period_ms) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const sigset_t set = console_signals();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (timer_fd_ >= 0) {
    itimerspec period{};
    // The period is split into seconds and nanoseconds, e.g. 1500 ms gives 1 s and 500000000 ns;
    // it_value equal to the interval makes the first tick come after one period, and a period of 0
    // leaves the timer disarmed.
    period.it_interval.tv_sec = static_cast<time_t>(timer_period_ms / 1000);
    period.it_interval.tv_nsec = static_cast<long>((timer_period_ms % 1000) * 1'000'000);
    period.it_value = period.it_interval;
    ::timerfd_settime(timer_fd_, 0, &period, nullptr);
  }
}

ConsoleEventLoop::~ConsoleEventLoop() {
  for (int fd : {wake_fd_, timer_fd_, signal_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ConsoleEventLoop::ok() const { return wake_fd_ >= 0 && timer_fd_ >= 0 && signal_fd_ >= 0; }

void ConsoleEventLoop::wake() {
  // Adds 1 to the eventfd counter; many wake() calls before a wait() become one wake event.
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ConsoleEventLoop::stop_timer() {
  const itimerspec off{};
  ::timerfd_settime(timer_fd_, 0, &off, nullptr);
}

ConsoleEventLoop::Event ConsoleEventLoop::wait() {
  for (;;) {
    // Rebuilt on each turn because poll overwrites revents; the checks below read them in priority
    // order.
    pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Event::failed;
    }
    // Signals first: a Ctrl+C must not wait behind a stream of progress wake-ups.
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      // A short or failed read falls through to the other descriptors, and if none of them is
      // ready the loop polls again.
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGINT || info.ssi_signo == SIGQUIT) return Event::interrupt;
        return Event::session_end;
      }
    }
    // The timer before wake-ups: it fires only every period, while wake-ups may come in a steady stream.
    if ((fds[2].revents & POLLIN) != 0) {
      std::uint64_t expirations = 0;
      // The value read is the number of expirations since the last read, so several missed periods
      // become one timer event.
      drain(timer_fd_, &expirations, sizeof expirations);
      return Event::timer;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      drain(wake_fd_, &count, sizeof count);
      return Event::wake;
    }
  }
}

}  // namespace vx::platform
