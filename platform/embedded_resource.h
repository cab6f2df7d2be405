// Documents embedded in the executable at build time. On Linux each is a non-loaded ELF section, so a release
// build can be re-targeted with `objcopy --update-section <name>=<file>` without rebuilding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::platform {

inline constexpr std::string_view k_settings_section = ".vx_settings";

// The bytes of section `name` of the running executable; nothing when it is missing, larger than `max_bytes`,
// or the executable cannot be read.
std::optional<std::string> read_embedded_resource(std::string_view name, std::size_t max_bytes);

// The same from the ELF file at `executable` (used by tests and the reader above).
std::optional<std::string> read_elf_section(const std::string& executable, std::string_view name,
                                            std::size_t max_bytes);

}  // namespace vx::platform
