/*
 * Implements the shared helpers of the file-system seam: the wording of IoError messages;
 * multi-step operations built only from IFileSystem and IFile calls (creating a chain of folders,
 * reading a whole file, replacing a file atomically, renaming with retries, reserving space); and
 * the translation of Windows codes into player-facing failures. None of the helpers keeps state.
 * Each works only through the IFileSystem, IFile or IClock it is handed, so it behaves the same
 * over the platform file system and over the test fakes. Failures travel upward unchanged as
 * IoError through VX_TRY, and to_failure, with windows_error_text, is where an IoError becomes a
 * format::Failure.
 */
#include "base/file_system.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/error_codes.h"
#include "base/text.h"

namespace vx::core::store {
namespace {

// Only these three codes count as a rename blocked by another holder of the file, which is worth
// waiting out. Any other code, such as a missing source or a full disk, ends rename_with_retry at
// its first try.
bool is_retried_rename_failure(std::uint32_t win32_code) {
  return win32_code == k_error_sharing_violation || win32_code == k_error_lock_violation ||
         win32_code == k_error_access_denied;
}

// xorshift64 with the shifts 13, 7 and 17: enough to keep two waiting writers from retrying in step.
class Jitter {
 public:
  // An all-zero xorshift state stays zero forever, so a zero seed is replaced by a fixed nonzero
  // constant.
  explicit Jitter(std::uint64_t seed) : state_(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {}

  std::uint64_t next() {
    state_ ^= state_ << 13U;
    state_ ^= state_ >> 7U;
    state_ ^= state_ << 17U;
    return state_;
  }

  // A number in [low, high].
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    // The size of the range is computed in 64 bits, so low 0 and high UINT32_MAX give 2^32 instead
    // of wrapping to zero. Example: low 5 and high 10 give 5 + next() % 6, a number from 5 to 10.
    return low + static_cast<std::uint32_t>(next() % (static_cast<std::uint64_t>(high - low) + 1));
  }

 private:
  std::uint64_t state_;
};

// Whether `path` lies below `folder` (not the folder itself).
bool is_below(std::string_view folder, std::string_view path) {
  // With folder "/a": "/a/b" is below it; "/ab" is not, because no separator follows the prefix;
  // "/a" itself is not, because it is not longer. A folder that already ends in '/', such as "/",
  // needs no further separator, so "/x" is below "/".
  if (path.size() <= folder.size() || !path.starts_with(folder)) return false;
  return (!folder.empty() && folder.back() == '/') || path[folder.size()] == '/';
}

std::uint64_t jitter_seed(const IClock& clock, const std::filesystem::path& from, const RenameRetry& retry) {
  // A nonzero seed from RenameRetry is used unchanged, which makes the sequence of waits
  // repeatable.
  if (retry.jitter_seed != 0) return retry.jitter_seed;
  // Two writers that wait for one file must not retry in step: mix the time with the call's own address.
  return static_cast<std::uint64_t>(clock.now_monotonic_ms()) ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&from));
}

}  // namespace

// A path that is_utf8 rejects is replaced whole by "?", so no raw path bytes reach a message.
std::string message_path(const std::filesystem::path& path) { return is_utf8(path.native()) ? path.native() : "?"; }

std::string io_message(IoOperation operation, const std::filesystem::path& path) {
  // An operation value outside the listed cases leaves the text empty, and the message then starts
  // with a space.
  const char* text = "";
  switch (operation) {
    case IoOperation::open:
      text = "Cannot open";
      break;
    case IoOperation::stat:
      text = "Cannot read the attributes of";
      break;
    case IoOperation::rename:
      text = "Cannot rename";
      break;
    case IoOperation::remove_file:
      text = "Cannot delete";
      break;
    case IoOperation::create_folder:
      text = "Cannot create the folder";
      break;
    case IoOperation::remove_folder:
      text = "Cannot delete the folder";
      break;
    case IoOperation::list:
      text = "Cannot list the folder";
      break;
    case IoOperation::size:
      text = "Cannot read the size of";
      break;
    case IoOperation::write:
      text = "Cannot write";
      break;
    case IoOperation::short_write:
      text = "Short write to";
      break;
    case IoOperation::read:
      text = "Cannot read";
      break;
    case IoOperation::set_size:
      text = "Cannot set the size of";
      break;
    case IoOperation::reserve:
      text = "Cannot reserve space for";
      break;
    case IoOperation::flush:
      text = "Cannot flush";
      break;
    case IoOperation::file_id:
      text = "Cannot read the file ID of";
      break;
  }
  return std::string(text) + " \"" + message_path(path) + "\"";
}

IoResult<void> create_folders(IFileSystem& fs, const std::filesystem::path& stop_at,
                              const std::filesystem::path& path) {
  // Walk upward to the deepest level that exists, remembering the missing ones; never above `stop_at`.
  std::vector<std::filesystem::path> missing;
  // Example: stop_at "/r", path "/r/a/b", with only "/r" existing. "/r/a/b" and then "/r/a" are
  // stat'ed and found missing. The level then becomes "/r", which is not longer than stop_at, so
  // the walk stops.
  std::filesystem::path level = path;
  // The length test and is_below together keep stop_at itself and everything above it from ever
  // being stat'ed or created.
  while (level.native().size() > stop_at.native().size() && is_below(stop_at.native(), level.native())) {
    VX_TRY_ASSIGN(const FileInfo info, fs.stat(level));
    if (info.exists) {
      if (info.is_directory) break;
      // A file standing where a folder must go fails the whole call before any folder is created.
      return IoError{k_error_already_exists, "\"" + message_path(level) + "\" is not a folder", {}};
    }
    missing.push_back(level);
    const std::size_t slash = level.native().find_last_of('/');
    // A path with no '/' left has no parent to check.
    if (slash == std::string::npos) break;
    level = level.native().substr(0, slash);
  }
  // Folders are created shallowest first, because each one needs its parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    VX_TRY(fs.create_folder(*it));
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> read_whole_file(IFileSystem& fs, const std::filesystem::path& path,
                                                    std::uint64_t limit) {
  OpenOptions options;
  options.disposition = Disposition::open_existing;
  // A whole-file read goes front to back, so the open asks for aggressive read-ahead.
  options.sequential = true;
  VX_TRY_ASSIGN(const std::unique_ptr<IFile> file, fs.open(path, options));
  VX_TRY_ASSIGN(const std::uint64_t size, file->size());
  // The limit is checked before the buffer is allocated, so an oversized file costs no memory.
  // is_too_large recognises exactly this message.
  if (size > limit) return IoError{k_error_file_too_large, "\"" + message_path(path) + "\" is too large", {}};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  VX_TRY_ASSIGN(const std::uint64_t read, file->read_at(0, bytes));
  // read_at stops at the end of the file, so if the file shrank after size() the vector is cut
  // down to the bytes actually read.
  bytes.resize(static_cast<std::size_t>(read));
  return bytes;
}

IoResult<void> write_file_atomically(IFileSystem& fs, const std::filesystem::path& path,
                                     std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = path;
  // ".tmp" is appended to the full name, so "doc.json" is written as "doc.json.tmp".
  temporary += ".tmp";
  {
    // The block closes the temporary file (IFile's destructor closes it) before the rename below
    // runs.
    OpenOptions options;
    // create_always truncates any temporary file left over by an earlier failed attempt.
    options.disposition = Disposition::create_always;
    options.write = true;
    VX_TRY_ASSIGN(const std::unique_ptr<IFile> file, fs.open(temporary, options));
    VX_TRY(file->write_at(0, bytes));
    // The bytes must be on disk before the rename makes them the file: a power cut may not leave a named but
    // empty or partial file.
    VX_TRY(file->flush());
  }
  // Replace::yes lets the new file take the old one's place. WriteThrough::yes makes the entry
  // change durable on return, and together with the flush above this leaves either the old or the
  // new content after a power cut.
  return fs.rename(temporary, path, Replace::yes, WriteThrough::yes);
}

IoResult<void> rename_with_retry(IFileSystem& fs, IClock& clock, const std::filesystem::path& from,
                                 const std::filesystem::path& to, Replace replace, WriteThrough write_through,
                                 const RenameRetry& retry) {
  // A fixed seed from the caller gives repeatable waits; otherwise the seed comes from the clock
  // and the call.
  Jitter jitter(jitter_seed(clock, from, retry));
  // A zero wait would never spend the budget: waits are at least one millisecond.
  std::uint32_t delay_ms = std::max<std::uint32_t>(retry.initial_ms, 1);
  // A max_ms of 0 would stop the doubling below at zero, so the cap is at least 1 ms too.
  const std::uint32_t max_ms = std::max<std::uint32_t>(retry.max_ms, 1);
  std::uint64_t slept_ms = 0;
  for (;;) {
    IoResult<void> result = fs.rename(from, to, replace, write_through);
    // The budget is checked before each sleep, not after, so the total time slept may exceed
    // budget_ms by up to one wait, and a zero budget means a single try. Example: initial 10, max
    // 80, budget 300 give waits in [5,10], [10,20], [20,40], then [40,80] repeatedly until at
    // least 300 ms have been slept.
    if (result.ok() || !is_retried_rename_failure(result.failure().win32_code) || slept_ms >= retry.budget_ms) {
      return result;
    }
    // With a delay of 1, between(0, 1) may draw 0, which is raised to 1.
    const std::uint32_t wait_ms = std::max<std::uint32_t>(jitter.between(delay_ms / 2, delay_ms), 1);
    // A false return from sleep_ms means the caller must give up, so the last failure is returned
    // without another try.
    if (!clock.sleep_ms(wait_ms)) return result;
    slept_ms += wait_ms;
    // Doubling is done in 64 bits and capped at max_ms. Example: initial 10 and max 80 give delays
    // of 10, 20, 40, 80, 80, and so on.
    delay_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{delay_ms} * 2, max_ms));
  }
}

bool is_benign_reservation_failure(const IoError& error) { return error.win32_code == k_error_not_supported; }

IoResult<void> reserve_space(IFile& file, std::uint64_t size) {
  IoResult<void> reserved = file.reserve(size);
  // Any other failure, a full disk included, is passed on unchanged.
  if (!reserved.ok() && is_benign_reservation_failure(reserved.failure())) return {};
  return reserved;
}

bool is_too_large(const IoError& error) {
  // Both the code and the message suffix are checked, so a k_error_file_too_large that the system
  // itself reports, without read_whole_file's wording, is not mistaken for the limit refusal.
  return error.win32_code == k_error_file_too_large && error.message.ends_with("\" is too large");
}

std::string windows_error_text(std::uint32_t win32_code, std::string_view system_text) {
  const char* text = nullptr;
  switch (win32_code) {
    case k_error_file_not_found:
      text = "The system cannot find the file specified.";
      break;
    case k_error_path_not_found:
      text = "The system cannot find the path specified.";
      break;
    case k_error_access_denied:
      text = "Access is denied.";
      break;
    case k_error_not_ready:
      text = "The device is not ready.";
      break;
    case k_error_crc:
      text = "Data error (cyclic redundancy check).";
      break;
    case k_error_sharing_violation:
      text = "The process cannot access the file because it is being used by another process.";
      break;
    case k_error_lock_violation:
      text = "The process cannot access the file because another process has locked a portion of the file.";
      break;
    // Both disk-full codes share one text, and to_failure maps them to the same player code.
    case k_error_handle_disk_full:
    case k_error_disk_full:
      text = "There is not enough space on the disk.";
      break;
    case k_error_filename_too_long:
      text = "The filename or extension is too long.";
      break;
    case k_error_virus_infected:
      text = "Operation did not complete successfully because the file contains a virus.";
      break;
    case k_error_virus_deleted:
      text = "This file contains a virus and was removed by the antivirus software.";
      break;
    case k_error_io_device:
      text = "The request could not be performed because of an I/O device error.";
      break;
    case k_error_device_not_connected:
      text = "The device is not connected.";
      break;
    case k_error_not_supported:
      text = "The request is not supported.";
      break;
    case k_error_dev_not_exist:
      text = "The specified network resource or device is no longer available.";
      break;
    case k_error_invalid_name:
      text = "The filename, directory name, or volume label syntax is incorrect.";
      break;
    case k_error_dir_not_empty:
      text = "The directory is not empty.";
      break;
    case k_error_already_exists:
      text = "Cannot create a file when that file already exists.";
      break;
    case k_error_file_too_large:
      text = "The file size exceeds the limit allowed and cannot be saved.";
      break;
    case k_error_directory:
      text = "The directory name is invalid.";
      break;
    case k_error_invalid_handle_state:
      text = "The volume for a file has been externally altered so that the opened file is no longer valid.";
      break;
    default:
      break;  // k_error_gen_failure among them: the system's own text says more
  }
  // The order is: built-in text first, then system_text, then "Windows error.". Example: code 31
  // with an empty system_text gives "Windows error. (0x0000001F)".
  std::string out = text != nullptr ? text : system_text.empty() ? "Windows error." : std::string(system_text);
  // " (0x", eight hex digits and ")" make 13 characters plus the terminator, within 24. Example:
  // code 32 gives " (0x00000020)".
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, " (0x%08X)", static_cast<unsigned>(win32_code));
  return out + suffix;
}

format::Failure to_failure(const IoError& error) {
  // Any code not listed below, such as 2 (file not found), maps to this code.
  const char* failure_code = "VX-DISK-006";
  switch (error.win32_code) {
    // Code 0, the IoError default, maps to VX-APP-099, and below it gets no Windows text appended.
    case 0:
      failure_code = "VX-APP-099";
      break;
    case k_error_access_denied:
      failure_code = "VX-FILE-003";
      break;
    case k_error_not_ready:
    case k_error_dev_not_exist:
    case k_error_invalid_handle_state:
    case k_error_device_not_connected:
      failure_code = "VX-DISK-005";
      break;
    case k_error_sharing_violation:
    case k_error_lock_violation:
      failure_code = "VX-FILE-001";
      break;
    case k_error_handle_disk_full:
    case k_error_disk_full:
      failure_code = "VX-DISK-002";
      break;
    case k_error_filename_too_long:
      failure_code = "VX-FILE-004";
      break;
    case k_error_virus_infected:
    case k_error_virus_deleted:
      failure_code = "VX-FILE-002";
      break;
    default:
      break;
  }
  std::string detail = error.message;
  // Example: a sharing violation on a rename of "/a" gives "Cannot rename \"/a\": The process
  // cannot access the file because it is being used by another process. (0x00000020)".
  if (error.win32_code != 0) detail += ": " + windows_error_text(error.win32_code, error.system_text);
  return format::make_failure(failure_code, std::move(detail));
}

}  // namespace vx::core::store
