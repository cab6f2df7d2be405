#include "core/store/install_folder.h"

#include <system_error>

#include "core/text/messages.h"
#include "format/install_paths.h"
#include "platform/error_codes.h"
#include "platform/volume.h"

namespace vx::core::store {
namespace {

// UTF-16 units of UTF-8 text: one per sequence, two for a four-byte sequence.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool exists_no_throw(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

EngineError refusal(const char* code) { return make_engine_error(code); }

}  // namespace

std::filesystem::path plain_folder_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::filesystem::path nearest_existing_folder(const std::filesystem::path& path) {
  std::filesystem::path p = plain_folder_path(path);
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return p;
    if (!p.has_relative_path()) return {};
    p = p.parent_path();
  }
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return format::fold_case(plain_folder_path(a).string()) == format::fold_case(plain_folder_path(b).string());
}

bool has_install(const std::filesystem::path& folder) {
  return exists_no_throw(folder / ".vxupdate" / "installed.json");
}

bool has_install_or_progress(const std::filesystem::path& folder) {
  return has_install(folder) || exists_no_throw(folder / ".vxupdate" / "journal.bin");
}

std::optional<EngineError> check_folder_choice(const std::filesystem::path& folder) {
  const std::filesystem::path plain = plain_folder_path(folder);
  if (utf16_units(plain.string()) > k_max_install_path_units) return refusal("VX-FILE-004");

  const std::filesystem::path existing = nearest_existing_folder(plain);
  if (existing.empty()) return refusal("VX-DISK-005");
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(existing, ec))) {
    return refusal("VX-FILE-003");
  }

  platform::VolumeFacts facts;
  std::uint32_t windows_code = 0;
  if (!platform::volume_facts(existing, facts, windows_code)) return refusal("VX-DISK-005");
  switch (facts.fs_class) {
    case platform::FsClass::network: return refusal("VX-DISK-007");
    case platform::FsClass::other: return refusal("VX-FILE-003");
    case platform::FsClass::journaling:
    case platform::FsClass::fat:
    case platform::FsClass::exfat: break;
  }
  if (facts.read_only) return refusal("VX-FILE-003");
  if (platform::is_system_folder(plain)) return refusal("VX-FILE-003");

  switch (platform::probe_folder(plain, existing)) {
    case 0: return std::nullopt;
    case platform::k_error_not_ready:
    case platform::k_error_device_not_connected: return refusal("VX-DISK-005");
    case platform::k_error_filename_too_long: return refusal("VX-FILE-004");
    default: return refusal("VX-FILE-003");
  }
}

}  // namespace vx::core::store
