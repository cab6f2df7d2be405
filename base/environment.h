// The environment seam: the process's variables, the user's home folder (for the per-user folders and the
// default install folders) and the machine's boot ID (for telling a restart from a killed launcher). Tests hand
// in a fixed environment instead of changing the process's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.h"

namespace vx::core {

class IEnvironment {
 public:
  virtual ~IEnvironment() = default;

  // The value of the variable `name`; nothing when it is undefined or empty (an empty variable counts as
  // undefined everywhere).
  [[nodiscard]] virtual std::optional<std::string> variable(std::string_view name) const = 0;

  // The user's home folder: HOME when it holds an absolute path, else the user's entry in the account database;
  // nothing when neither gives an absolute path.
  [[nodiscard]] virtual std::optional<std::filesystem::path> home_folder() const = 0;

  // The text the operating system gives as the identity of the current boot (a UUID, new at every start of the
  // machine, the same for every process until the next one), at most 64 bytes of it, as read. A failure says why
  // it cannot be read.
  [[nodiscard]] virtual store::IoResult<std::string> boot_id() const = 0;
};

}  // namespace vx::core
