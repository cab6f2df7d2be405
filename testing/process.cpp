/*
 * Runs a program as a child process for tests and captures its output. run_process sends the
 * child's stdout and stderr into two pipes, reads stdin from /dev/null, and execs with the
 * parent's environment merged with options.env. The parent polls both pipes until each reaches end
 * of file or the timeout passes, and may send a signal once the output shows a marker. It then
 * reaps the child and reports its exit code or terminating signal. in_child runs a function in a
 * forked copy of the test process and returns its exit status.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vx::testing {
namespace {

std::int64_t now_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock does not jump when the wall clock is changed, so deadlines measured with it
  // hold.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  // The map keeps one value per name, so options.env replaces inherited values, and a nullopt
  // value removes the variable. Example: {"HOME", nullopt} leaves HOME out of the child's
  // environment.
  std::map<std::string, std::optional<std::string>> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) merged[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program. dup2 onto 1 and 2 clears the flag
  // on those copies, so only they survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> env_ptrs;
  // The pointer arrays are built before fork, so the child does no allocation before execve.
  for (std::string& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> arg_strings = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& s : arg_strings) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The child starts with no signals blocked, whatever the test process does.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.close_stdout) {
      close(1);
    } else {
      dup2(out_pipe[1], 1);
    }
    if (options.close_stderr) {
      close(2);
    } else {
      dup2(err_pipe[1], 2);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // execve takes argv[0] as a path and does not search PATH. If it fails, the child exits with
    // 127.
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    // _exit skips atexit handlers and stdio flushing, which belong to the test process.
    _exit(127);
  }
  // Without closing the parent's write ends, the reads below would never see end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  const std::int64_t deadline = now_monotonic_ms() + options.timeout.count();
  bool signalled = false;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    // A closed stream's slot gets fd -1, which poll ignores.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const std::int64_t left = deadline - now_monotonic_ms();
    // Past the deadline the child is killed and reading stops; waitpid then reports SIGKILL in
    // term_signal.
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // Waiting at most 100 ms per round means the deadline and the signal conditions are rechecked
    // often; EINTR simply starts another round.
    if (poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left, 100))) < 0 && errno != EINTR) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up with no data left reads 0, which marks that pipe as closed.
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    // The signal is sent at most once: when stdout contains signal_after_output, or when
    // signal_when accepts the stdout gathered so far. stderr is not consulted.
    if (options.signal != 0 && !signalled &&
        ((!options.signal_after_output.empty() && result.out.find(options.signal_after_output) != std::string::npos) ||
         (options.signal_when && options.signal_when(result.out)))) {
      kill(pid, options.signal);
      signalled = true;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Retries while a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit fills exit_code; death by a signal fills term_signal.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

int in_child(const std::function<int()>& body) {
  // Flushing stdio before fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // _exit carries body's return value, so the child never returns into the test runner.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus the signal number, as shells report it; SIGKILL (9) gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vx::testing
