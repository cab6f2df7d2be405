// The file-system seam: everything the engine does to disk goes through IFileSystem and IFile, so that the
// store, the journal and the writers can be tested on a fake file system that fails on demand or loses power.
//
// Threads: a file system object has no state of its own and may be used from any thread. One IFile may be read
// and written at different offsets by several threads at once; size, set_size, reserve and flush are the
// caller's to serialise with writes. Nothing throws across the seam: every failure is an IoError.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace vx::core::store {

// A failed file-system call: the Windows error code the conversion table uses (see base/error_codes.h) and
// "<what failed> \"<path>\"". `system_text` is the operating system's own English description of the error,
// shown where the code has no text of its own.
struct IoError {
  std::uint32_t win32_code = 0;
  std::string message;
  std::string system_text{};

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = format::Expected<T, IoError>;

// What failed, for the message of an IoError: every implementation of the seam words its failures alike.
enum class IoOperation : std::uint8_t {
  open,           // "Cannot open" (also IFileSystem::file_id)
  stat,           // "Cannot read the attributes of"
  rename,         // "Cannot rename" (names the source)
  remove_file,    // "Cannot delete"
  create_folder,  // "Cannot create the folder"
  remove_folder,  // "Cannot delete the folder"
  list,           // "Cannot list the folder"
  size,           // "Cannot read the size of"
  write,          // "Cannot write"
  short_write,    // "Short write to"
  read,           // "Cannot read"
  set_size,       // "Cannot set the size of"
  reserve,        // "Cannot reserve space for"
  flush,          // "Cannot flush"
  file_id,        // "Cannot read the file ID of"
};

// The path as it appears in messages: its UTF-8 text, or "?" when its bytes are not valid UTF-8.
std::string message_path(const std::filesystem::path& path);

// "<operation text> \"<message_path>\"", for example "Cannot open \"/games/vx/a.pak\"".
std::string io_message(IoOperation operation, const std::filesystem::path& path);

inline IoError io_error(std::uint32_t win32_code, IoOperation operation, const std::filesystem::path& path) {
  return IoError{win32_code, io_message(operation, path)};
}

// Reads and writes are split into pieces of at most this many bytes.
inline constexpr std::uint64_t k_max_io_piece_bytes = 64ULL << 20U;

enum class Disposition : std::uint8_t { create_new = 0, create_always = 1, open_existing = 2, open_always = 3 };

struct OpenOptions {
  Disposition disposition = Disposition::open_existing;
  bool write = false;
  bool unbuffered = false;    // bypass the page cache where the file system allows it
  bool exclusive = false;     // no other opener may hold the file at the same time
  bool sequential = false;    // read front to back: read ahead aggressively
  bool low_priority = false;  // idle I/O priority for the calling thread's requests
};

// Windows file time: 100-nanosecond units since 1601-01-01 UTC (the installed record stores these).
using FileTime = std::uint64_t;

struct FileInfo {
  bool exists = false;
  bool is_directory = false;
  bool is_reparse_point = false;  // a symbolic link (never followed)
  std::uint64_t size = 0;
  FileTime last_write = 0;
};

struct DirEntry {
  std::string name;  // no path
  bool is_directory = false;
  bool is_reparse_point = false;
  std::uint64_t size = 0;
  FileTime last_write = 0;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// Two paths name the same file exactly when their FileIds are equal.
struct FileId {
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> id{};

  friend bool operator==(const FileId&, const FileId&) = default;
};

class IFile {
 public:
  virtual ~IFile() = default;  // closes the file
  virtual IoResult<std::uint64_t> size() = 0;
  // Writes every byte, in pieces of at most 64 MiB.
  virtual IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Fills `buffer` unless the end of the file comes first; returns the bytes read.
  virtual IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  virtual IoResult<void> set_size(std::uint64_t size) = 0;
  // Allocates disk space for the first `size` bytes without changing the size. A file system that cannot
  // reserve space fails with k_error_not_supported (is_benign_reservation_failure); a full disk fails as full.
  virtual IoResult<void> reserve(std::uint64_t size) = 0;
  virtual IoResult<void> flush() = 0;
  // Starts writing the range's changed bytes to the disk without waiting for them, so that a later flush() has
  // less left to do. Only a hint: it makes nothing durable, and where it cannot be started nothing happens.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
    (void)offset;
    (void)length;
  }
  virtual IoResult<FileId> file_id() = 0;
  // The open file's last write time, as IFileSystem::stat and list report it for its path.
  virtual IoResult<FileTime> last_write() = 0;
  // Offsets and lengths of unbuffered I/O must be multiples of this.
  [[nodiscard]] virtual std::uint32_t alignment() const = 0;
};

// A file that is only ever appended to (the engine log). Each append lands whole at the end of the file.
class IAppendFile {
 public:
  virtual ~IAppendFile() = default;  // closes the file
  virtual IoResult<void> append(std::span<const std::uint8_t> bytes) = 0;
};

enum class Replace : std::uint8_t { no, yes };       // whether a rename may replace an existing target
enum class WriteThrough : std::uint8_t { no, yes };  // whether a rename is durable when it returns

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  virtual IoResult<std::unique_ptr<IFile>> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  // A missing entry is {exists = false}, not a failure. Links are reported, never followed.
  virtual IoResult<FileInfo> stat(const std::filesystem::path& path) = 0;
  // Replaces an existing target only with Replace::yes; with WriteThrough::yes the rename is durable when this
  // returns.
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace,
                                WriteThrough write_through) = 0;
  // A file that is already gone is success.
  virtual IoResult<void> remove_file(const std::filesystem::path& path) = 0;
  // An existing folder is success.
  virtual IoResult<void> create_folder(const std::filesystem::path& path) = 0;
  // Empty folders only; one that is already gone is success.
  virtual IoResult<void> remove_folder(const std::filesystem::path& path) = 0;
  // A missing folder lists as empty; "." and ".." are not listed.
  virtual IoResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) = 0;
  virtual IoResult<FileId> file_id(const std::filesystem::path& path) = 0;
  // Makes every file's written bytes and every folder entry of the volume that holds `path` durable, in one call:
  // cheaper than flushing many small files one by one before a record names them.
  virtual IoResult<void> sync_volume(const std::filesystem::path& path) = 0;
  // Opens a regular file for appending, creating it when missing. Anything else in its place (a link, a folder,
  // a pipe or a device) is refused without blocking and without being followed.
  virtual IoResult<std::unique_ptr<IAppendFile>> open_append(const std::filesystem::path& path) = 0;
};

// Creates `path` and its missing parents, never going above `stop_at`.
IoResult<void> create_folders(IFileSystem& fs, const std::filesystem::path& stop_at, const std::filesystem::path& path);

// The whole file. A file larger than `limit` bytes is refused with k_error_file_too_large before anything is
// allocated: the caller reports that as its document's own error (is_too_large), never as a drive failure.
IoResult<std::vector<std::uint8_t>> read_whole_file(IFileSystem& fs, const std::filesystem::path& path,
                                                    std::uint64_t limit);

// Writes "<path>.tmp", flushes it, and renames it over `path` with write-through: a power cut leaves either the
// old or the new file, never a mix. On failure a ".tmp" file may remain.
IoResult<void> write_file_atomically(IFileSystem& fs, const std::filesystem::path& path,
                                     std::span<const std::uint8_t> bytes);

struct RenameRetry {
  std::uint32_t initial_ms = 0;
  std::uint32_t max_ms = 0;
  std::uint64_t budget_ms = 0;
  std::uint64_t jitter_seed = 0;  // 0: seeded from the clock and the call; tests pass a fixed seed
};

// Renames, retrying sharing violations and access denials with growing, jittered waits until the budget is
// spent or the clock tells the caller to give up. Returns the last result.
IoResult<void> rename_with_retry(IFileSystem& fs, IClock& clock, const std::filesystem::path& from,
                                 const std::filesystem::path& to, Replace replace, WriteThrough write_through,
                                 const RenameRetry& retry);

// True for a reservation the file system cannot make at all: the write goes on without it. Any other failure of
// IFile::reserve (a full disk above all) is a real failure.
bool is_benign_reservation_failure(const IoError& error);

// IFile::reserve, with a benign failure counted as success.
IoResult<void> reserve_space(IFile& file, std::uint64_t size);

// True for read_whole_file's refusal of a file above its limit.
bool is_too_large(const IoError& error);

// The player-facing failure of an IoError: its code by the conversion table, and the message followed by ": "
// and the error's English text with its code ("Access is denied. (0x00000005)").
format::Failure to_failure(const IoError& error);

// "<text> (0x<8 upper-case hex digits>)": the code's built-in English text, else `system_text`, else
// "Windows error.".
std::string windows_error_text(std::uint32_t code, std::string_view system_text = {});

}  // namespace vx::core::store
