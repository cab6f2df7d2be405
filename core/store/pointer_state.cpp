/*
 * Keeps a per-channel anti-rollback floor for signed release pointers in a state file under the
 * data folder. accept_pointer derives the path and reads the stored state, where any read problem
 * yields an empty state. It verifies the envelope against the higher of the stored and installed
 * seq, then rewrites the state only when it would change. A failed write only fills `warning`, so
 * the verified pointer is still returned.
 */
#include "core/store/pointer_state.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vx::core::store {
namespace {

// Views the text's bytes without copying; the span is valid only while `text` lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes the new state; the outcome is only ever a warning for the caller.
format::Result<void> write_pointer_state(IFileSystem& fs, const std::filesystem::path& path,
                                         const format::PointerState& state) {
  VX_TRY_ASSIGN(const std::string text, format::encode_pointer_state(state));
  const std::filesystem::path folder = path.parent_path();
  if (IoResult<void> created = create_folders(fs, folder.root_path(), folder); !created.ok()) {
    return to_failure(created.failure());
  }
  if (IoResult<void> written = write_file_atomically(fs, path, bytes_of(text)); !written.ok()) {
    return to_failure(written.failure());
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> pointer_state_path(const std::filesystem::path& data_dir,
                                                        std::string_view channel) {
  // An empty or relative data_dir yields no path; accept_pointer then verifies against
  // installed_seq alone and never writes.
  if (data_dir.empty() || !data_dir.is_absolute()) {
    return std::nullopt;
  }
  // An empty channel gives "pointer-.json"; any other name must pass the channel check, so it
  // cannot carry path separators into the file name.
  if (!channel.empty() && !format::is_valid_channel_name(channel)) {
    return std::nullopt;
  }
  return data_dir / ("pointer-" + std::string(channel) + ".json");
}

format::PointerState read_pointer_state(IFileSystem& fs, const std::filesystem::path& path) {
  IoResult<std::vector<std::uint8_t>> bytes = read_whole_file(fs, path, format::k_max_pointer_state_bytes);
  if (!bytes.ok()) {
    return {};
  }
  return format::decode_pointer_state(bytes.value());
}

format::Result<format::Pointer> accept_pointer(IFileSystem& fs, const std::filesystem::path& data_dir,
                                               std::string_view channel, std::span<const std::uint8_t> envelope,
                                               std::span<const format::TrustedKey> trusted_keys,
                                               std::uint64_t installed_seq, std::int64_t now, std::string* warning) {
  if (!channel.empty()) {
    // Rejects an invalid non-empty channel with pointer_path's failure before the state file is
    // read.
    VX_TRY(format::pointer_path(channel));
  }
  const std::optional<std::filesystem::path> path = pointer_state_path(data_dir, channel);
  const format::PointerState state = path ? read_pointer_state(fs, *path) : format::PointerState{};

  // Example: stored min_seq 7 and installed_seq 4 give a floor of 7 for verify_pointer.
  const format::PointerFloor floor{std::max(state.min_seq, installed_seq), now, std::string(channel)};
  VX_TRY_ASSIGN(format::Pointer pointer, format::verify_pointer(envelope, trusted_keys, floor));

  const std::string_view envelope_text(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  // No write when there is no state file, or when the state already holds at least this seq and
  // exactly these envelope bytes, so accepting the same envelope again leaves the disk untouched.
  if (!path || (state.min_seq >= pointer.seq && state.pointer == envelope_text)) {
    return pointer;
  }
  // The max keeps min_seq from ever falling; the stored envelope is always the one just accepted.
  const format::PointerState next{std::max(state.min_seq, pointer.seq), std::string(envelope_text)};
  if (format::Result<void> written = write_pointer_state(fs, *path, next); !written.ok() && warning) {
    *warning = written.failure().text();
  }
  return pointer;
}

}  // namespace vx::core::store
