/*
 * Starts a program as a child process, wired either to a socket pair that carries line-based
 * control traffic or to /dev/null and an optional output file, and later stops and reaps it.
 * spawn() prepares every descriptor and the argument array before fork(), so the child only
 * rewires descriptors and calls execv. write_line() and read_line() use the parent's end of the
 * socket pair; read_line() keeps bytes past the last newline in buffer_. stop(), called by the
 * destructor before the socket is closed, escalates from a polite request to SIGKILL, and reap()
 * caches the wait status so that waitpid succeeds at most once.
 */
#include "testing/net/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vx::testing {
namespace {

// Reads errno when called, so callers build the error before any cleanup call can change errno.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  int sockets[2] = {-1, -1};
  if (options.control && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    throw system_error("socketpair");
  }
  int output_fd = -1;
  if (!options.output_file.empty()) {
    output_fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output_fd < 0) {
      const auto error = system_error("open " + options.output_file.string());
      if (options.control) {
        close(sockets[0]);
        close(sockets[1]);
      }
      throw error;
    }
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);

  // Everything the child needs is made before fork(): after it, only async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  // The pointers point into the copy `args`, which stays alive in the child until execv copies
  // them.
  for (std::string& s : args) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  const pid_t parent = getpid();
  // The parent's pid is taken before fork so the child can tell whether it has already been
  // reparented.
  const pid_t pid = fork();
  if (pid < 0) {
    const auto error = system_error("fork");
    for (int fd : {sockets[0], sockets[1], output_fd, null_fd}) {
      if (fd >= 0) close(fd);
    }
    throw error;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // A forked child inherits the signal mask, and execv keeps it; clearing it lets the program
    // receive signals such as the stop signal.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would stay ignored across execv, so the child gets the default action
    // back.
    signal(SIGPIPE, SIG_DFL);
    // A child without a control channel would outlive a test process that is killed: it gets SIGKILL instead.
    if (!options.control) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal will ever come; a changed
      // parent pid shows this, and the child exits instead.
      if (getppid() != parent) _exit(127);
    }
    const int in_fd = options.control ? sockets[1] : null_fd;
    const int out_fd = options.control ? sockets[1] : (output_fd >= 0 ? output_fd : null_fd);
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(127);
    if (output_fd >= 0 && dup2(output_fd, 2) < 0) _exit(127);
    // No other descriptor of the test process (another server's control socket, say) may stay open in the child.
    close_range(3, ~0U, 0);
    // execv does not search PATH, so argv[0] must be a path to the program.
    execv(arg_ptrs[0], arg_ptrs.data());
    _exit(127);
  }
  // Closing the parent's copy of the child's socket end is what lets recv return 0 once the child
  // exits or closes its output.
  for (int fd : {sockets[1], output_fd, null_fd}) {
    if (fd >= 0) close(fd);
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->control_fd_ = sockets[0];
  child->stop_signal_ = options.stop_signal;
  return child;
}

ChildProcess::~ChildProcess() {
  // stop runs first because it may shut down control_fd_ to end the child's input.
  stop(std::chrono::milliseconds(5000));
  if (control_fd_ >= 0) close(control_fd_);
}

void ChildProcess::write_line(const std::string& line) {
  if (control_fd_ < 0) throw std::runtime_error("ChildProcess: no control channel");
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of SIGPIPE; a short send
    // continues from `done`.
    const ssize_t n = send(control_fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error("writing to the child process");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  if (control_fd_ < 0) throw std::runtime_error("ChildProcess: no control channel");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // A line already buffered is returned without polling, even with a zero timeout; from "a\nb"
    // it returns "a" and keeps "b".
    const std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // The remaining time is recomputed on each pass, so retries after EINTR and partial chunks
    // never extend the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{control_fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw system_error("poll");
    }
    if (ready == 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = recv(control_fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error("reading from the child process");
    }
    if (n == 0) throw std::runtime_error("the child process closed its output");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::reap(bool block) {
  // Once reaped, the pid may not be waited for again, so the cached status answers every later
  // call.
  if (status_) return true;
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = status;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    // A non-blocking wait on a running child returns 0 and ends up here as "not exited".
    return false;
  }
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0 || reap(false)) return;
  if (stop_signal_ != 0) {
    kill(pid_, stop_signal_);
  } else if (control_fd_ >= 0) {
    shutdown(control_fd_, SHUT_WR);
  }
  // Polls every 10 ms and checks once more after the deadline, so a zero grace still reaps a child
  // that already exited.
  const auto wait_until = [this](std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (reap(false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reap(false);
  };
  if (wait_until(std::chrono::steady_clock::now() + grace)) return;
  // With a stop signal set, no SIGTERM follows and the grace period leads straight to SIGKILL.
  if (stop_signal_ == 0) {
    kill(pid_, SIGTERM);
    if (wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(2000))) return;
  }
  kill(pid_, SIGKILL);
  reap(true);
}

}  // namespace vx::testing
