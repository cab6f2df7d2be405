// The window's art and colour, embedded in the executable at build time: each resource is a non-loaded ELF
// section ".vx_res_<id>" added by vx_embed_ui_resources() (ui/render/CMakeLists.txt), so a release build can be
// re-targeted with `objcopy --update-section .vx_res_101=<file>` without rebuilding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/render/error.h"

namespace vx::ui {

inline constexpr int k_resource_icon = 1;          // PNG, 256 × 256
inline constexpr int k_resource_icon_48 = 2;       // PNG, 48 × 48
inline constexpr int k_resource_icon_16 = 3;       // PNG, 16 × 16
inline constexpr int k_resource_background = 101;  // JPEG, 2080 × 1008
inline constexpr int k_resource_accent = 102;      // text "#FF6B1A"
inline constexpr int k_resource_logo = 103;        // PNG, optional; not supplied by default

// The bytes of resource `id` of the running executable; k_resource_data_not_found when it has none.
HResult load_resource(int id, std::string& bytes);

// The same from the executable at `executable`.
HResult load_resource_from(const std::string& executable, int id, std::string& bytes);

inline constexpr std::uint32_t k_default_accent = 0xFF6B1A;

// The accent colour (0xRRGGBB) from the accent resource's text: after dropping a UTF-8 byte order mark and
// trimming spaces, tabs, CR and LF at both ends, exactly "#" and six hex digits of either case; anything else
// gives k_default_accent.
std::uint32_t parse_accent_colour(std::string_view text);

}  // namespace vx::ui
