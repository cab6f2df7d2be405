// File systems for tests: an in-memory IFileSystem that records what its users did and can lose power, and a
// wrapper over any IFileSystem that fails chosen calls.
//
// Durability model of MemoryFileSystem (what survives cut_power()):
// - File bytes (and the size) as of the file's last IFile::flush.
// - Entry changes (file creation, create_folder, remove_file, remove_folder, rename) are kept in the order they
//   were made, as a journaling file system commits metadata; they become durable when a later event syncs the
//   folder one of them touched, and then together with every earlier change:
//   - the first flush of a file by the opener that created it syncs the file's folder (the local file system
//     does the same: a new file is found after a power cut only if its folder entry was written);
//   - a rename with write_through syncs the folders of its source and its target.
//   Nothing else syncs a folder: a create_folder, remove or plain rename alone is lost by a power cut.
// - A write-through rename does not flush the renamed file's bytes: a caller that renames unflushed bytes into
//   place finds an empty or stale file after the cut, which is the mistake these tests exist to catch.
//
// Paths are absolute ('/'-separated); the root "/" always exists. Links are entries that stat and list report
// as reparse points; nothing follows them (a link on the way to a path makes the path "not found").
//
// Threads: every call may come from any thread (one mutex). Files must be closed before the file system is
// destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.h"

namespace vx::testing {

class MemoryFileSystem final : public core::store::IFileSystem {
 public:
  struct OpenRecord {
    std::filesystem::path path;
    core::store::OpenOptions options;
  };
  struct WriteRecord {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool unbuffered = false;  // through a file opened unbuffered
    bool aligned = false;     // offset, size and memory are multiples of alignment(): it could skip the cache
  };

  MemoryFileSystem();
  ~MemoryFileSystem() override;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  core::store::IoResult<std::unique_ptr<core::store::IFile>> open(const std::filesystem::path& path,
                                                                  const core::store::OpenOptions& options) override;
  core::store::IoResult<core::store::FileInfo> stat(const std::filesystem::path& path) override;
  core::store::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                     core::store::Replace replace, core::store::WriteThrough write_through) override;
  core::store::IoResult<void> remove_file(const std::filesystem::path& path) override;
  core::store::IoResult<void> create_folder(const std::filesystem::path& path) override;
  core::store::IoResult<void> remove_folder(const std::filesystem::path& path) override;
  core::store::IoResult<std::vector<core::store::DirEntry>> list(const std::filesystem::path& folder) override;
  core::store::IoResult<core::store::FileId> file_id(const std::filesystem::path& path) override;
  // Everything becomes durable: every file's bytes and every entry change so far.
  core::store::IoResult<void> sync_volume(const std::filesystem::path& path) override;
  // An append is a write at the end of the file, under the same durability model (bytes count from a flush of
  // the file, which appending files never do: they are lost by a power cut, as logs may be).
  core::store::IoResult<std::unique_ptr<core::store::IAppendFile>> open_append(
      const std::filesystem::path& path) override;

  // Setting up, outside the durability model: what these make is durable at once. Missing folders are made.
  void add_file(const std::filesystem::path& path, std::string_view bytes);
  void add_folder(const std::filesystem::path& path);
  void add_link(const std::filesystem::path& path);
  void set_last_write(const std::filesystem::path& path, core::store::FileTime time);
  // Total bytes all files may hold; a write that would need more fails with code 112 and writes nothing.
  void set_capacity(std::uint64_t bytes);
  // Whether IFile::reserve can allocate; when it cannot, it fails with k_error_not_supported (50), as a file
  // system without allocation does. Supported at first.
  void set_reserve_supported(bool supported);

  // A new file system holding this one's durable state as its current and durable state, with nothing open: the
  // disk as another machine would find it after a power cut.
  [[nodiscard]] std::unique_ptr<MemoryFileSystem> durable_copy() const;

  // Inspecting: the current (not the durable) state.
  [[nodiscard]] std::optional<std::string> file_text(const std::filesystem::path& path) const;
  [[nodiscard]] bool exists(const std::filesystem::path& path) const;
  // Every path in the file system below the root, sorted; folders are listed with a trailing '/'.
  [[nodiscard]] std::vector<std::string> tree() const;

  // What users did, in order.
  [[nodiscard]] std::vector<OpenRecord> opens() const;
  [[nodiscard]] std::vector<WriteRecord> writes() const;
  [[nodiscard]] std::vector<std::filesystem::path> flushes() const;
  void clear_records();

  // The power goes off and comes back: only the durable state remains. Files opened before fail every call with
  // code 21 (the device is not ready) from now on; the file system itself works again at once.
  void cut_power();

 private:
  struct Node;
  class File;
  using Entries = std::map<std::string, std::shared_ptr<Node>>;

  // One entry change, replayed onto the durable entries when a later sync covers it.
  struct Change {
    std::function<void(Entries&)> apply;
    std::vector<std::string> folders;  // the folders whose contents it changed
  };

  [[nodiscard]] std::shared_ptr<Node> find(const std::string& key) const;
  // 0 when the folder that would hold `key` exists, else the code of its absence (2, or 3 when a file or
  // link stands on the way).
  [[nodiscard]] std::uint32_t parent_problem(const std::string& key) const;
  void record_change(Change change);
  // Makes durable every change up to the last one that touched `folder`.
  void sync_folder(const std::string& folder);
  void sync_through(std::size_t index);
  [[nodiscard]] std::uint64_t used_bytes() const;
  core::store::FileTime tick();
  void add_entry(const std::string& key, std::shared_ptr<Node> node);

  mutable std::mutex mutex_;
  Entries entries_;
  Entries durable_;
  std::vector<Change> pending_;
  std::uint64_t generation_ = 0;  // bumped by cut_power: older files are dead
  std::uint64_t next_id_ = 1;
  core::store::FileTime clock_ = 133'000'000'000'000'000ULL;
  std::uint64_t capacity_ = std::numeric_limits<std::uint64_t>::max();
  bool reserve_supported_ = true;
  std::vector<OpenRecord> opens_;
  std::vector<WriteRecord> writes_;
  std::vector<std::filesystem::path> flushes_;
};

// The calls a FaultyFileSystem can fail: those of IFileSystem, then those of IFile.
enum class FsCall : std::uint8_t {
  open,
  stat,
  rename,
  remove_file,
  create_folder,
  remove_folder,
  list,
  file_id,
  open_append,
  sync_volume,
  file_size,
  file_write,
  file_read,
  file_set_size,
  file_reserve,
  file_flush,
  file_file_id,
  file_last_write,
  file_append,
};

// Passes every call to an inner file system unless a rule says it fails, and records every call. A failed call
// never reaches the inner file system and fails with the message the real call would have ("Cannot open
// \"<path>\"", ...). Counting starts when the rule is set: nth = 1 is the next call of that kind. The inner
// file system must outlive this one and its files. Any thread may call it.
class FaultyFileSystem final : public core::store::IFileSystem {
 public:
  explicit FaultyFileSystem(core::store::IFileSystem& inner);
  // Over a memory file system a power cut also drops what was not durable.
  explicit FaultyFileSystem(MemoryFileSystem& inner);

  // Calls nth .. nth + count - 1 of `call` fail with `win32_code`.
  void fail_calls(FsCall call, std::size_t nth, std::size_t count, std::uint32_t win32_code);
  void fail_call(FsCall call, std::size_t nth, std::uint32_t win32_code) { fail_calls(call, nth, 1, win32_code); }

  // Calls of `call` on a path that ends with `suffix` fail with `win32_code`, once `pass` such calls went
  // through. A rename is matched on its target; a file's calls on the path it was opened with.
  void fail_path(FsCall call, std::string suffix, std::uint32_t win32_code, std::size_t pass = 0);

  // Drops every failure rule set so far (a cut power stays cut).
  void clear_rules();

  // One call as it was made, failed ones included.
  struct Record {
    FsCall call = FsCall::open;
    std::filesystem::path path;  // for a rename: the source
    std::filesystem::path to;    // a rename's target
    bool write = false;          // an open for writing
    bool write_through = false;  // a rename with write-through
  };
  [[nodiscard]] std::vector<Record> records() const;
  // The paths of the recorded calls of one kind, in order.
  [[nodiscard]] std::vector<std::filesystem::path> paths(FsCall call) const;
  // The paths opened for writing, in order.
  [[nodiscard]] std::vector<std::filesystem::path> written() const;
  void clear_records();

  // The power goes off as the nth call from now (of any kind, files included) is made: that call and every
  // later one fail with code 21 without reaching the inner file system, and a memory file system below keeps
  // only its durable state (MemoryFileSystem::cut_power). restore_power() lets calls through again.
  void cut_power_at(std::size_t nth);
  void restore_power();
  [[nodiscard]] bool power_is_cut() const;

  // Calls seen (failed ones included).
  [[nodiscard]] std::size_t calls() const;
  [[nodiscard]] std::size_t calls(FsCall call) const;

  core::store::IoResult<std::unique_ptr<core::store::IFile>> open(const std::filesystem::path& path,
                                                                  const core::store::OpenOptions& options) override;
  core::store::IoResult<core::store::FileInfo> stat(const std::filesystem::path& path) override;
  core::store::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                     core::store::Replace replace, core::store::WriteThrough write_through) override;
  core::store::IoResult<void> remove_file(const std::filesystem::path& path) override;
  core::store::IoResult<void> create_folder(const std::filesystem::path& path) override;
  core::store::IoResult<void> remove_folder(const std::filesystem::path& path) override;
  core::store::IoResult<std::vector<core::store::DirEntry>> list(const std::filesystem::path& folder) override;
  core::store::IoResult<core::store::FileId> file_id(const std::filesystem::path& path) override;
  core::store::IoResult<std::unique_ptr<core::store::IAppendFile>> open_append(
      const std::filesystem::path& path) override;
  core::store::IoResult<void> sync_volume(const std::filesystem::path& path) override;

 private:
  class File;
  class AppendFile;
  struct Rule {
    FsCall call;
    std::size_t first;  // in calls(call) numbering
    std::size_t last;
    std::uint32_t win32_code;
  };
  struct PathRule {
    FsCall call;
    std::string suffix;
    std::uint32_t win32_code;
    std::size_t pass;
  };

  // Counts and records the call and returns the code it must fail with, or 0 to pass it on. `match` is the
  // path the path rules look at.
  std::uint32_t enter(Record record, const std::filesystem::path& match);
  std::uint32_t enter(FsCall call, const std::filesystem::path& path) {
    return enter(Record{call, path, {}, false, false}, path);
  }

  core::store::IFileSystem& inner_;
  MemoryFileSystem* memory_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<PathRule> path_rules_;
  std::vector<Record> records_;
  std::vector<std::size_t> counts_;
  std::size_t total_ = 0;
  std::size_t cut_at_ = 0;  // total_ value of the cutting call; 0 when none is set
  bool cut_ = false;
};

}  // namespace vx::testing
