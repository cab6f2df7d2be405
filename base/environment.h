// The environment seam: the process's variables, the user's home folder (for the per-user folders and the
// default install folders) and the machine's boot ID (for telling a restart from a killed launcher). Tests hand
// in a fixed environment instead of changing the process's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.h"

namespace vx::core {

// The machine's size, from which the download's worker counts and windows are derived.
struct MachineFacts {
  std::uint64_t total_memory = 0;      // bytes
  std::uint64_t available_memory = 0;  // bytes the system could hand out now without swapping
  std::uint32_t processors = 1;        // online
  friend bool operator==(const MachineFacts&, const MachineFacts&) = default;
};

// The largest machine the download adapts to (every limit at its top), which tests on a small machine ask for
// with VX_TEST_MACHINE=largest to run the worker pools at their full size.
inline constexpr MachineFacts k_largest_machine{68719476736ULL, 34359738368ULL, 16};
inline constexpr const char* k_test_machine_variable = "VX_TEST_MACHINE";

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
  // Memory and processors; k_largest_machine when VX_TEST_MACHINE is "largest".
  [[nodiscard]] virtual MachineFacts machine() const = 0;
};

}  // namespace vx::core
