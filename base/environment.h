// The environment seam: the process's variables and the user's home folder, for the per-user folders and the
// default install folders. Tests hand in a fixed environment instead of changing the process's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
};

}  // namespace vx::core
