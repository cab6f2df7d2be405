// Acceptance of a signed release pointer against the anti-rollback floor kept in the engine data folder: the
// state file "pointer-<channel>.json" remembers the highest seq accepted on the channel and the envelope that
// raised it, so that a replayed older pointer is refused even after the installed record is gone.
//
// Threads: accept_pointer runs on the engine's command thread; two acceptances on the same data folder must never
// run at once (the state file is read, then replaced). The file is only ever replaced whole and atomically, so a
// crash leaves either the old or the new state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/result.h"
#include "format/pointer.h"

namespace vx::core::store {

// "pointer-<channel>.json" in `data_dir`. Nothing when data_dir is empty or relative (then no state file is kept),
// or when the channel is neither empty nor a valid channel name, so that no channel can name a file outside the
// folder.
[[nodiscard]] std::optional<std::filesystem::path> pointer_state_path(const std::filesystem::path& data_dir,
                                                                      std::string_view channel);

// The state file at `path`, read whole only when it is at most 1 MiB. A missing, unreadable, oversized or
// malformed file reads as {min_seq 0, pointer ""}; this never fails.
[[nodiscard]] format::PointerState read_pointer_state(IFileSystem& fs, const std::filesystem::path& path);

// Verifies `envelope` with the floor max(state file's min_seq, installed_seq), the time `now` (Unix seconds) and
// `channel` (empty accepts any channel), then records the new floor: when the state does not already hold this
// seq and exactly this envelope, the data folder is created if missing and the state file replaced atomically with
// {min_seq = max(old, seq), pointer = envelope}.
//
// `installed_seq` is the pointer seq of the installed record, 0 when nothing is installed. A verification failure
// is returned unchanged and leaves the state file alone. A state file that cannot be written does not refuse the
// pointer: `warning`, when given, receives the failure's text form "<code>: <detail>" (it is left unchanged
// otherwise), and a ".tmp" sibling may remain. A channel that is neither empty nor valid fails with
// ("VX-APP-099", "Invalid channel name (use 1-32 characters: a-z, 0-9 and '-').") before anything is read.
[[nodiscard]] format::Result<format::Pointer> accept_pointer(IFileSystem& fs, const std::filesystem::path& data_dir,
                                                             std::string_view channel,
                                                             std::span<const std::uint8_t> envelope,
                                                             std::span<const format::TrustedKey> trusted_keys,
                                                             std::uint64_t installed_seq, std::int64_t now,
                                                             std::string* warning = nullptr);

}  // namespace vx::core::store
