/*
 * Reads resources embedded in an executable and turns the accent resource's text into a colour.
 * Each resource id maps to an ELF section name, and that section is read with a size cap. The
 * accent text is trimmed and must be a strict "#" plus six hex digits, or the default colour is
 * returned.
 */
#include "ui/render/resources.h"

#include <string>

#include "platform/embedded_resource.h"

namespace vx::ui {
namespace {

// The most bytes read_elf_section may return for one resource: 64 shifted left by 20, which is 64
// MiB.
constexpr std::size_t k_max_resource_bytes = 64U << 20;

// Id 101, for example, gives the section ".vx_res_101".
std::string section_name(int id) { return ".vx_res_" + std::to_string(id); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  // Reached only for 'A' to 'F', because callers check is_hex first.
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

}  // namespace

// On Linux, /proc/self/exe names the running executable.
HResult load_resource(int id, std::string& bytes) { return load_resource_from("/proc/self/exe", id, bytes); }

HResult load_resource_from(const std::string& executable, int id, std::string& bytes) {
  auto section = platform::read_elf_section(executable, section_name(id), k_max_resource_bytes);
  // An empty result from read_elf_section is reported as k_resource_data_not_found, and `bytes` is
  // left as it was.
  if (!section) return k_resource_data_not_found;
  bytes = std::move(*section);
  return k_ok;
}

std::uint32_t parse_accent_colour(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() != 7 || text[0] != '#') return k_default_accent;
  std::uint32_t colour = 0;
  for (char c : text.substr(1)) {
    if (!is_hex(c)) return k_default_accent;
    // Each digit adds four bits, so six digits fill 24 bits: "#0a10ff" gives 0x0A10FF.
    colour = colour << 4 | hex_value(c);
  }
  return colour;
}

}  // namespace vx::ui
