// How the previous session on an install folder ended. Data the operating system had accepted but not written
// is lost when the machine goes down, not when only the launcher is killed; so a store that finds a journal
// record decides from three facts how far it may trust what it finds: whether the last record was written by a
// clean pause, whether the install folder is still the same folder, and whether the machine has restarted since
// (told by the boot token, which is new at every boot).
//
// Threads: every function here may be called from any thread; none keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.h"
#include "base/file_system.h"
#include "base/result.h"
#include "format/journal.h"

namespace vx::core::store {

// 16 bytes that name one boot of the machine; all zero stands for "unknown".
using BootToken = std::array<std::uint8_t, 16>;

[[nodiscard]] bool is_unknown(const BootToken& token);

// The 16 bytes of a boot ID in its text form: 32 hex digits (either case) grouped 8-4-4-4-12 by hyphens, with
// nothing around it but one optional final line feed. Nothing for any other text.
[[nodiscard]] std::optional<BootToken> parse_boot_id(std::string_view text);

// The token of the current boot, from the environment's boot ID. A boot ID that cannot be read fails with its
// IoError converted; one that is not a UUID, or is all zero, fails with "VX-APP-099", "The system's boot ID is
// not usable.". The session logs a failure and goes on with an unknown token (all zero), which makes every stop
// that was not a clean pause count as unclean.
[[nodiscard]] format::Result<BootToken> read_boot_token(const IEnvironment& environment);

// The install folder's identity (volume and file ID): a folder restored from a backup or replaced by another
// one at the same path has another. A failure is returned converted.
[[nodiscard]] format::Result<FileId> folder_identity(IFileSystem& fs, const std::filesystem::path& install_folder);

// How the previous session ended.
enum class StopKind : std::uint8_t {
  none = 0,           // no journal record: nothing was in progress
  clean = 1,          // the last record was written by a pause
  process_ended = 2,  // the launcher ended without a clean stop, but the machine did not restart
  unclean = 3,        // a restart or crash may have lost written data, or the folder cannot be trusted
};

// Whether the session saw the install drive go away and come back while it ran.
enum class DriveBack : std::uint8_t { no, yes };

// The stop kind of a store that found `journal` as its newest record; the first rule that applies:
// the drive came back, or the record's flag bit 1 is set, or its folder identity differs from `current_identity`
// -> unclean; written by a pause -> clean; no HEADER section, or either token unknown -> unclean; the same token
// -> process_ended; another token (the machine restarted) -> unclean. A store without a record keeps
// StopKind::none.
[[nodiscard]] StopKind stop_kind(const format::JournalRecord& journal, const BootToken& current_token,
                                 const FileId& current_identity, DriveBack drive_back);

}  // namespace vx::core::store
