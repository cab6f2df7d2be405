#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/system.h"

namespace vx::platform {
namespace {

// The account database's home folder of the current user; empty when it has none.
std::string home_from_account() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  // Directory-service accounts can need more than the hint: grow the buffer until the entry fits.
  for (; size <= (std::size_t{1} << 20U); size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
  return {};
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
    if (const std::optional<std::string> home = variable("HOME"); home && home->front() == '/') {
      return std::filesystem::path(*home);
    }
    // Cron jobs and `env -i` start without HOME; the account database still knows the folder.
    const std::string account = home_from_account();
    if (!account.empty() && account.front() == '/') return std::filesystem::path(account);
    return std::nullopt;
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
