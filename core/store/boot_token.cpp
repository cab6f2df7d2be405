/*
 * Turns the environment's boot ID text into a 16-byte token and reads the install folder's
 * identity. It then classifies how the previous session ended from a journal record by applying
 * rules in a fixed order.
 */
#include "core/store/boot_token.h"

#include <algorithm>

namespace vx::core::store {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_unknown(const BootToken& token) {
  return std::all_of(token.begin(), token.end(), [](std::uint8_t b) { return b == 0; });
}

std::optional<BootToken> parse_boot_id(std::string_view text) {
  // Only one final line feed is removed; a second one leaves the text too long.
  if (text.ends_with('\n')) text.remove_suffix(1);
  constexpr std::size_t k_uuid_chars = 36;
  if (text.size() != k_uuid_chars) return std::nullopt;
  BootToken token{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The hyphens follow the 8-4-4-4 groups: digits fill 0 to 7, a hyphen sits at 8, digits at 9
    // to 12, a hyphen at 13, and so on up to 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163. The 32 digits fill exactly the 16
    // bytes.
    token[out++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return token;
}

format::Result<BootToken> read_boot_token(const IEnvironment& environment) {
  const IoResult<std::string> text = environment.boot_id();
  if (!text.ok()) return to_failure(text.failure());
  const std::optional<BootToken> token = parse_boot_id(text.value());
  // An all-zero ID is refused, because all zero is how an unknown token is marked.
  if (!token || is_unknown(*token)) {
    return format::make_failure("VX-APP-099", "The system's boot ID is not usable.");
  }
  return *token;
}

format::Result<FileId> folder_identity(IFileSystem& fs, const std::filesystem::path& install_folder) {
  const IoResult<FileId> id = fs.file_id(install_folder);
  if (!id.ok()) return to_failure(id.failure());
  return id.value();
}

StopKind stop_kind(const format::JournalRecord& journal, const BootToken& current_token, const FileId& current_identity,
                   DriveBack drive_back) {
  if (drive_back == DriveBack::yes) return StopKind::unclean;
  if ((journal.flags & format::k_journal_flag_reverify) != 0) return StopKind::unclean;
  const std::optional<format::JournalHeader>& header = journal.header;
  // Compared only when the record has a header, and before the pause flag, so a paused record for
  // another folder is still unclean.
  if (header && (header->volume_serial != current_identity.volume || header->file_id != current_identity.id)) {
    return StopKind::unclean;
  }
  if ((journal.flags & format::k_journal_flag_paused) != 0) return StopKind::clean;
  if (!header) return StopKind::unclean;
  if (is_unknown(header->boot_token) || is_unknown(current_token)) return StopKind::unclean;
  return header->boot_token == current_token ? StopKind::process_ended : StopKind::unclean;
}

}  // namespace vx::core::store
