/*
 * Linux process environment: environment variables, with an empty value counted as unset; the home
 * folder from HOME or the account database; the kernel's boot id; and memory and processor counts
 * from sysconf. A single static ProcessEnvironment serves the whole process, and system_services
 * bundles it with the other platform services.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/errno_codes.h"
#include "platform/system.h"

namespace vx::platform {
namespace {

// The account database's home folder of the current user; empty when it has none.
std::string home_from_account() {
  // sysconf gives -1 when it has no hint, and 16384 bytes are used instead.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  // Directory-service accounts can need more than the hint: grow the buffer until the entry fits.
  for (; size <= (std::size_t{1} << 20U); size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    // A missing entry, a lookup error or an entry without a home folder all give an empty result.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
  return {};
}

// Where the kernel keeps the random UUID it draws at every boot.
constexpr const char* k_boot_id_path = "/proc/sys/kernel/random/boot_id";

core::store::IoError boot_id_error(int error, core::store::IoOperation operation) {
  core::store::IoError io = core::store::io_error(windows_code_from_errno(error), operation, k_boot_id_path);
  io.system_text = system_error_text(error);
  return io;
}

class ProcessEnvironment final : public core::IEnvironment {
 public:
  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const override {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
  }

  [[nodiscard]] std::optional<std::filesystem::path> home_folder() const override {
    // Only an absolute HOME is used; front() is safe because variable() never returns an empty
    // value.
    if (const std::optional<std::string> home = variable("HOME"); home && home->front() == '/') {
      return std::filesystem::path(*home);
    }
    // Cron jobs and `env -i` start without HOME; the account database still knows the folder.
    const std::string account = home_from_account();
    if (!account.empty() && account.front() == '/') return std::filesystem::path(account);
    return std::nullopt;
  }

  [[nodiscard]] core::store::IoResult<std::string> boot_id() const override {
    int fd = -1;
    // open is retried on EINTR; any other errno is mapped to a Windows code together with the file
    // path.
    while ((fd = ::open(k_boot_id_path, O_RDONLY | O_CLOEXEC)) < 0) {
      if (errno != EINTR) return boot_id_error(errno, core::store::IoOperation::open);
    }
    char buffer[64];
    ssize_t got = -1;
    // A single read of up to 64 bytes, returned exactly as read with nothing trimmed; errno is
    // saved before close() can change it.
    while ((got = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    const int error = errno;
    ::close(fd);
    if (got < 0) return boot_id_error(error, core::store::IoOperation::read);
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  [[nodiscard]] core::MachineFacts machine() const override {
    // The test variable set to "largest" replaces the real facts with fixed ones.
    if (variable(core::k_test_machine_variable) == "largest") return core::k_largest_machine;
    core::MachineFacts facts;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long available = ::sysconf(_SC_AVPHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Each fact is set only when sysconf gives positive values and otherwise keeps its
    // MachineFacts default.
    if (pages > 0 && page > 0)
      facts.total_memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    if (available > 0 && page > 0) {
      facts.available_memory = static_cast<std::uint64_t>(available) * static_cast<std::uint64_t>(page);
    }
    if (processors > 0) facts.processors = static_cast<std::uint32_t>(processors);
    return facts;
  }
};

}  // namespace

const core::IEnvironment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

core::Services system_services() {
  return core::Services{local_file_system(), system_volumes(), system_clock(), process_environment()};
}

}  // namespace vx::platform
