/*
 * Provides two test file systems behind the store's IFileSystem interface: an in-memory one that
 * models what survives a power loss, and a wrapper that counts, records and fails calls.
 * MemoryFileSystem keeps two maps from normalized path keys to shared nodes: entries_ is what
 * callers see, durable_ is what survives. Each namespace change made through the interface
 * (create, rename, remove) waits in pending_ until a file flush, a write-through rename or
 * sync_volume applies the queue up to it, in order, while file bytes become durable separately by
 * being copied into durable_data. cut_power rolls the visible state back to the durable one and
 * bumps a generation counter, so every handle opened earlier fails with not_ready.
 * FaultyFileSystem passes each call, and each call on its handles, through enter, which logs it
 * and may turn it into a chosen error or cut the power of a wrapped MemoryFileSystem before
 * forwarding it.
 */
#include "testing/memory_file_system.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/error_codes.h"

namespace vx::testing {

using core::store::DirEntry;
using core::store::Disposition;
using core::store::FileId;
using core::store::FileInfo;
using core::store::FileTime;
using core::store::IAppendFile;
using core::store::IFile;
using core::store::io_error;
using core::store::IoError;
using core::store::IoOperation;
using core::store::IoResult;
using core::store::OpenOptions;
using core::store::Replace;
using core::store::WriteThrough;

namespace code = core::store;

// Appends through an IFile: a write at the file's current end.
class AppendThroughFile final : public IAppendFile {
 public:
  explicit AppendThroughFile(std::unique_ptr<IFile> file) : file_(std::move(file)) {}
  // Each append costs two calls on the wrapped handle, size and then write_at at that size; a
  // failing size stops it before anything is written, and an empty span still reaches write_at.
  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    const IoResult<std::uint64_t> size = file_->size();
    if (!size) return size.failure();
    return file_->write_at(*size, bytes);
  }

 private:
  std::unique_ptr<IFile> file_;
};

namespace {

// Calls that take a path refuse one containing a NUL byte up front, except stat and list, which
// answer as for a missing path.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Turns any path into the single map key used for it: normalized lexically, without trailing
// slashes, always rooted. For example "a/b/" becomes "/a/b" and an empty path becomes "/", so "x"
// and "/x" name the same entry.
std::string key_of(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key.empty() || key.front() != '/') key.insert(0, "/");
  return key;
}

// The key of the containing folder: "/a/b" gives "/a", while "/a" and "/" both give "/".
std::string parent_key(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : key.substr(0, slash);
}

// The prefix every entry below `folder` starts with.
std::string below(const std::string& folder) { return folder == "/" ? folder : folder + "/"; }

}  // namespace

// One entry, shared by pointer between entries_, durable_ and open handles, so a rename moves and
// a power cut restores the same object, which keeps its id.
struct MemoryFileSystem::Node {
  enum class Kind : std::uint8_t { file, folder, link };
  Kind kind = Kind::file;
  std::uint64_t id = 0;
  // What reads, stat, list and used_bytes see now.
  std::vector<std::uint8_t> data;
  // The bytes a power cut returns to; set by flush and sync_volume, or directly by add_file.
  std::vector<std::uint8_t> durable_data;
  FileTime last_write = 0;
  // Counts of open handles; open refuses a new handle while any exclusive holder exists, and an
  // exclusive one while any shared holder exists.
  int exclusive_holders = 0;
  int shared_holders = 0;
};

namespace {

// `key` and everything below it.
template <class Entries>
void erase_subtree(Entries& entries, const std::string& key) {
  // Keys are ordered, so every key starting with the prefix lies in one run from lower_bound;
  // below adds the slash so that a sibling such as "/a-b" is not taken for a child of "/a". For
  // "/" the prefix is "/" and the whole map is erased.
  entries.erase(key);
  const std::string prefix = below(key);
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix);) {
    it = entries.erase(it);
  }
}

// Moves `from` and everything below it to `to`, replacing what was there.
template <class Entries>
void move_subtree(Entries& entries, const std::string& from, const std::string& to) {
  // A missing source leaves the map unchanged.
  const auto source = entries.find(from);
  if (source == entries.end()) return;
  // The nodes are collected before anything is erased, because erasing invalidates the iterators;
  // the target subtree is erased after the source, so whatever sat at `to` or below it is dropped,
  // not merged. Moving "/a" with child "/a/f" to "/b" collects {"/b", "/b/f"}.
  std::vector<std::pair<std::string, typename Entries::mapped_type>> moved{{to, source->second}};
  const std::string prefix = below(from);
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix); ++it) {
    moved.emplace_back(below(to) + it->first.substr(prefix.size()), it->second);
  }
  erase_subtree(entries, from);
  erase_subtree(entries, to);
  for (auto& [key, node] : moved) entries[key] = std::move(node);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

class MemoryFileSystem::File final : public IFile {
 public:
  // The alignment this handle reports and against which each write is classed as aligned or not in
  // its WriteRecord.
  static constexpr std::uint32_t k_alignment = 4096;

  // Captures the file system's generation at open so that a later cut_power makes this handle
  // dead; folder_ is the parent key whose pending entry the first flush of a created file makes
  // durable.
  File(MemoryFileSystem& fs, std::shared_ptr<Node> node, std::filesystem::path path, const OpenOptions& options,
       bool created)
      : fs_(fs),
        node_(std::move(node)),
        path_(std::move(path)),
        folder_(parent_key(key_of(path_))),
        write_(options.write),
        unbuffered_(options.unbuffered),
        exclusive_(options.exclusive),
        created_(created),
        generation_(fs.generation_) {}

  // Gives back the holder count taken in open, but only in the same generation: cut_power has
  // already zeroed the counts, and decrementing then would push them below zero. It takes the file
  // system's lock, so the handle must not outlive the file system.
  ~File() override {
    std::lock_guard lock(fs_.mutex_);
    if (generation_ != fs_.generation_) return;
    --(exclusive_ ? node_->exclusive_holders : node_->shared_holders);
  }

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  IoResult<std::uint64_t> size() override {
    std::lock_guard lock(fs_.mutex_);
    // A dead handle, one opened before the last cut_power, fails every call with not_ready.
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::size, path_);
    return static_cast<std::uint64_t>(node_->data.size());
  }

  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::write, path_);
    // The local file system's answer to a write through a read-only descriptor (EBADF).
    if (!write_) return io_error(code::k_error_gen_failure, IoOperation::write, path_);
    const bool aligned = offset % k_alignment == 0 && bytes.size() % k_alignment == 0 &&
                         reinterpret_cast<std::uintptr_t>(bytes.data()) % k_alignment == 0;
    // Every write that gets past the handle checks is logged, empty ones included, with whether
    // offset, length and buffer address are all multiples of 4096.
    fs_.writes_.push_back(WriteRecord{path_, offset, bytes.size(), unbuffered_, aligned});
    if (bytes.empty()) return {};
    const std::uint64_t end = offset + bytes.size();
    // Writing past the end zero-fills the gap: with 10 bytes stored, 4 bytes at offset 100 give a
    // 104-byte file whose bytes 10 to 99 are zero. A capacity failure leaves the data unchanged.
    if (!grow_to(end)) return io_error(code::k_error_disk_full, IoOperation::write, path_);
    std::memcpy(node_->data.data() + offset, bytes.data(), bytes.size());
    // Each successful non-empty write advances the clock, so the stamp changes even when the bytes
    // do not.
    node_->last_write = fs_.tick();
    return {};
  }

  IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::read, path_);
    // A read at or past the end returns 0 bytes, not an error; a read crossing the end returns
    // only the bytes up to it.
    if (offset >= node_->data.size()) return std::uint64_t{0};
    const std::size_t count = std::min<std::size_t>(buffer.size(), node_->data.size() - offset);
    std::memcpy(buffer.data(), node_->data.data() + offset, count);
    return static_cast<std::uint64_t>(count);
  }

  IoResult<void> set_size(std::uint64_t size) override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::set_size, path_);
    if (!write_) return io_error(code::k_error_gen_failure, IoOperation::set_size, path_);
    // Growth goes through the same capacity check as a write; shrinking never fails and frees the
    // space for used_bytes at once.
    if (size > node_->data.size()) {
      if (!grow_to(size)) return io_error(code::k_error_disk_full, IoOperation::set_size, path_);
    } else {
      node_->data.resize(static_cast<std::size_t>(size));
    }
    // The stamp moves even when the size stays the same.
    node_->last_write = fs_.tick();
    return {};
  }

  IoResult<void> reserve(std::uint64_t size) override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::reserve, path_);
    if (!write_) return io_error(code::k_error_gen_failure, IoOperation::reserve, path_);
    // set_reserve_supported(false) makes every reserve on a live writable handle fail.
    if (!fs_.reserve_supported_) return io_error(code::k_error_not_supported, IoOperation::reserve, path_);
    // Only answers whether growing to `size` would fit right now; it changes neither the data nor
    // used_bytes, so later writes are checked against the capacity on their own. A size at or
    // below the current length always succeeds.
    if (size > node_->data.size() && fs_.used_bytes() + (size - node_->data.size()) > fs_.capacity_) {
      return io_error(code::k_error_disk_full, IoOperation::reserve, path_);
    }
    return {};
  }

  IoResult<void> flush() override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::flush, path_);
    fs_.flushes_.push_back(path_);
    // Makes the current bytes of this file what a power cut returns to.
    node_->durable_data = node_->data;
    // The first flush of a handle that created its file also makes the creation durable, through
    // sync_folder on its parent, which applies every earlier pending change too; later flushes
    // copy data only.
    if (created_) {
      fs_.sync_folder(folder_);
      created_ = false;
    }
    return {};
  }

  IoResult<FileId> file_id() override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::file_id, path_);
    return id_of(*node_);
  }

  IoResult<FileTime> last_write() override {
    std::lock_guard lock(fs_.mutex_);
    if (dead()) return io_error(code::k_error_not_ready, IoOperation::stat, path_);
    return node_->last_write;
  }

  [[nodiscard]] std::uint32_t alignment() const override { return k_alignment; }

  // Volume 1 and the node's id, little-endian, in the first eight bytes: id 0x0102 gives id.id[0]
  // = 0x02 and id.id[1] = 0x01. Nodes keep their id across renames, so a file reports the same id
  // before and after one.
  static FileId id_of(const Node& node) {
    FileId id;
    id.volume = 1;
    for (std::size_t i = 0; i < 8; ++i) id.id[i] = static_cast<std::uint8_t>(node.id >> (8 * i));
    return id;
  }

 private:
  [[nodiscard]] bool dead() const { return generation_ != fs_.generation_; }

  // Zero-fills up to `end`; false (and nothing changed) when the capacity does not allow it.
  bool grow_to(std::uint64_t end) {
    if (end <= node_->data.size()) return true;
    // used_bytes sums the current data of every entry, so all files share the capacity: with
    // capacity 100, 90 bytes elsewhere and 5 here, growing this file to 16 needs 11 more, 106
    // exceeds 100, and it fails.
    if (fs_.used_bytes() + (end - node_->data.size()) > fs_.capacity_) return false;
    node_->data.resize(static_cast<std::size_t>(end));
    return true;
  }

  MemoryFileSystem& fs_;
  std::shared_ptr<Node> node_;
  std::filesystem::path path_;
  std::string folder_;
  bool write_;
  bool unbuffered_;
  bool exclusive_;
  bool created_;
  std::uint64_t generation_;
};

// ---------------------------------------------------------------------------------------------------------------

MemoryFileSystem::MemoryFileSystem() {
  // The root folder is put into both maps at once, without a pending change.
  auto root = std::make_shared<Node>();
  root->kind = Node::Kind::folder;
  root->id = next_id_++;
  entries_["/"] = root;
  durable_["/"] = root;
}

MemoryFileSystem::~MemoryFileSystem() = default;

std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// Checks each proper ancestor of `key` from the top, not `key` itself: a missing one gives
// file_not_found, a file or link gives path_not_found. For "/a/b/c" it looks at "/a" and then
// "/a/b"; for "/" or "/a" there is nothing to check and it returns 0.
std::uint32_t MemoryFileSystem::parent_problem(const std::string& key) const {
  for (std::size_t slash = key.find('/', 1); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    const std::shared_ptr<Node> level = find(key.substr(0, slash));
    if (!level) return code::k_error_file_not_found;
    if (level->kind != Node::Kind::folder) return code::k_error_path_not_found;
  }
  return 0;
}

// Each Change pairs an action on the durable map with the folders whose sync makes it durable; the
// queue keeps the order in which the changes were made.
void MemoryFileSystem::record_change(Change change) { pending_.push_back(std::move(change)); }

// Finds the newest pending change that touches `folder` and applies the queue up to and including
// it; with none, nothing happens. With pending [create /a/x, create /b/y, rename /a/x to /a/z],
// syncing "/b" applies the first two and leaves the rename queued, so durable changes keep their
// order.
void MemoryFileSystem::sync_folder(const std::string& folder) {
  for (std::size_t i = pending_.size(); i-- > 0;) {
    const std::vector<std::string>& folders = pending_[i].folders;
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) {
      sync_through(i);
      return;
    }
  }
}

// Replays changes 0 to `index` on durable_ in order and drops them from the queue; `index` must be
// a valid position.
void MemoryFileSystem::sync_through(std::size_t index) {
  for (std::size_t i = 0; i <= index; ++i) pending_[i].apply(durable_);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(index + 1));
}

// Current sizes only; durable_data is not counted.
std::uint64_t MemoryFileSystem::used_bytes() const {
  std::uint64_t used = 0;
  for (const auto& [key, node] : entries_) used += node->data.size();
  return used;
}

FileTime MemoryFileSystem::tick() {
  clock_ += 10'000'000;  // one second per change, so that every change shows
  return clock_;
}

// Gives a node created through the interface a fresh id and stamp, makes it visible at once and
// queues its durable insertion behind its parent folder; until that folder is synced, a cut_power
// makes the entry vanish.
void MemoryFileSystem::add_entry(const std::string& key, std::shared_ptr<Node> node) {
  node->id = next_id_++;
  node->last_write = tick();
  entries_[key] = node;
  record_change(Change{[key, node](Entries& durable) { durable[key] = node; }, {parent_key(key)}});
}

IoResult<std::unique_ptr<IFile>> MemoryFileSystem::open(const std::filesystem::path& path, const OpenOptions& options) {
  std::lock_guard lock(mutex_);
  // Every open attempt is logged first, including those that fail.
  opens_.push_back(OpenRecord{path, options});
  if (has_nul(path)) return io_error(code::k_error_invalid_name, IoOperation::open, path);
  const std::string key = key_of(path);
  std::shared_ptr<Node> node = find(key);
  // Ancestors are checked before the entry itself, so a missing or non-folder parent wins over
  // every other answer.
  if (const std::uint32_t problem = parent_problem(key); problem != 0)
    return io_error(problem, IoOperation::open, path);
  // A link is never opened through (O_NOFOLLOW: ELOOP, which the local file system reports as code 31).
  if (node && node->kind == Node::Kind::link) return io_error(code::k_error_gen_failure, IoOperation::open, path);
  // create_new fails on any existing entry and open_existing on a missing one; any other
  // disposition creates a missing file.
  if (node && options.disposition == Disposition::create_new) {
    return io_error(code::k_error_already_exists, IoOperation::open, path);
  }
  if (!node && options.disposition == Disposition::open_existing) {
    return io_error(code::k_error_file_not_found, IoOperation::open, path);
  }
  if (node && node->kind == Node::Kind::folder) return io_error(code::k_error_access_denied, IoOperation::open, path);
  // Any exclusive holder blocks every new open, and an exclusive open is also blocked by any
  // shared holder; shared opens can coexist.
  if (node && (node->exclusive_holders > 0 || (options.exclusive && node->shared_holders > 0))) {
    return io_error(code::k_error_sharing_violation, IoOperation::open, path);
  }
  // A new file is queued through add_entry; its creation becomes durable on the first flush of
  // this handle or on a wider sync.
  const bool created = !node;
  if (created) {
    node = std::make_shared<Node>();
    add_entry(key, node);
  } else if (options.disposition == Disposition::create_always) {
    node->data.clear();
    node->last_write = tick();
  }
  // The holder count taken here is given back by the handle's destructor.
  ++(options.exclusive ? node->exclusive_holders : node->shared_holders);
  return std::unique_ptr<IFile>(std::make_unique<File>(*this, node, path, options, created));
}

// Every failure, including a NUL byte, a broken parent or a missing entry, is answered with a
// default FileInfo, not an error; a size is reported for files only.
IoResult<FileInfo> MemoryFileSystem::stat(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (has_nul(path)) return FileInfo{};
  const std::string key = key_of(path);
  if (parent_problem(key) != 0) return FileInfo{};
  const std::shared_ptr<Node> node = find(key);
  if (!node) return FileInfo{};
  FileInfo info;
  info.exists = true;
  info.is_directory = node->kind == Node::Kind::folder;
  info.is_reparse_point = node->kind == Node::Kind::link;
  info.size = node->kind == Node::Kind::file ? node->data.size() : 0;
  info.last_write = node->last_write;
  return info;
}

// Opens or creates the file for writing with open_always, so the same logging, sharing and
// durability rules as open apply.
IoResult<std::unique_ptr<IAppendFile>> MemoryFileSystem::open_append(const std::filesystem::path& path) {
  OpenOptions options;
  options.disposition = Disposition::open_always;
  options.write = true;
  IoResult<std::unique_ptr<IFile>> file = open(path, options);
  if (!file) return std::move(file).failure();
  return std::unique_ptr<IAppendFile>(std::make_unique<AppendThroughFile>(std::move(file).value()));
}

IoResult<void> MemoryFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        Replace replace, WriteThrough write_through) {
  std::lock_guard lock(mutex_);
  if (has_nul(from) || has_nul(to)) return io_error(code::k_error_invalid_name, IoOperation::rename, from);
  const std::string source_key = key_of(from);
  const std::string target_key = key_of(to);
  const std::shared_ptr<Node> source = find(source_key);
  // A missing source, or one under a broken parent, reports the ancestor problem if there is one
  // and file_not_found otherwise.
  if (!source || parent_problem(source_key) != 0) {
    const std::uint32_t problem = parent_problem(source_key);
    return io_error(problem != 0 ? problem : code::k_error_file_not_found, IoOperation::rename, from);
  }
  if (const std::uint32_t problem = parent_problem(target_key); problem != 0) {
    return io_error(problem, IoOperation::rename, from);
  }
  // Renaming onto itself succeeds with no change and nothing queued.
  if (source_key == target_key) return {};
  if (source->kind == Node::Kind::folder && target_key.starts_with(below(source_key))) {
    return io_error(code::k_error_gen_failure, IoOperation::rename, from);  // EINVAL: into itself
  }
  // For a target of "/" every source matches, so renaming anything onto the root fails here.
  if (source_key.starts_with(below(target_key))) {
    return io_error(code::k_error_dir_not_empty, IoOperation::rename, from);  // ENOTEMPTY: onto its own folder
  }
  // An existing target is replaced only when allowed and the kinds fit: a folder onto an empty
  // folder, or a file or link onto a file or link. A file onto a folder gives access_denied, a
  // folder onto a file path_not_found.
  if (const std::shared_ptr<Node> target = find(target_key)) {
    if (replace == Replace::no) return io_error(code::k_error_already_exists, IoOperation::rename, from);
    if (target->kind == Node::Kind::folder) {
      if (source->kind != Node::Kind::folder) return io_error(code::k_error_access_denied, IoOperation::rename, from);
      const auto child = entries_.lower_bound(below(target_key));
      if (child != entries_.end() && child->first.starts_with(below(target_key))) {
        return io_error(code::k_error_dir_not_empty, IoOperation::rename, from);
      }
    } else if (source->kind == Node::Kind::folder) {
      return io_error(code::k_error_path_not_found, IoOperation::rename, from);
    }
  }
  // The visible move happens at once; the same move is queued for durable_ and tied to both parent
  // folders, so syncing either of them makes it durable.
  move_subtree(entries_, source_key, target_key);
  record_change(Change{[source_key, target_key](Entries& durable) { move_subtree(durable, source_key, target_key); },
                       {parent_key(source_key), parent_key(target_key)}});
  // Write-through makes this rename and everything queued before it durable at once.
  if (write_through == WriteThrough::yes) sync_through(pending_.size() - 1);
  return {};
}

IoResult<void> MemoryFileSystem::remove_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (has_nul(path)) return io_error(code::k_error_invalid_name, IoOperation::remove_file, path);
  const std::string key = key_of(path);
  // A missing entry, or one under a broken parent, counts as already removed.
  const std::shared_ptr<Node> node = parent_problem(key) == 0 ? find(key) : nullptr;
  if (!node) return {};
  // Files and links are removed here; a folder must go through remove_folder.
  if (node->kind == Node::Kind::folder) return io_error(code::k_error_access_denied, IoOperation::remove_file, path);
  // Open handles keep their node, so they can still read and write after the name is gone.
  entries_.erase(key);
  record_change(Change{[key](Entries& durable) { durable.erase(key); }, {parent_key(key)}});
  return {};
}

IoResult<void> MemoryFileSystem::create_folder(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (has_nul(path)) return io_error(code::k_error_invalid_name, IoOperation::create_folder, path);
  const std::string key = key_of(path);
  if (const std::uint32_t problem = parent_problem(key); problem != 0) {
    return io_error(problem, IoOperation::create_folder, path);
  }
  // Creating an existing folder succeeds; only one level is made, so the parent must already
  // exist.
  if (const std::shared_ptr<Node> node = find(key)) {
    if (node->kind == Node::Kind::folder) return {};
    return io_error(code::k_error_already_exists, IoOperation::create_folder, path);
  }
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::folder;
  add_entry(key, node);
  return {};
}

IoResult<void> MemoryFileSystem::remove_folder(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (has_nul(path)) return io_error(code::k_error_invalid_name, IoOperation::remove_folder, path);
  const std::string key = key_of(path);
  // A missing folder, or one under a broken parent, counts as already removed.
  const std::shared_ptr<Node> node = parent_problem(key) == 0 ? find(key) : nullptr;
  if (!node) return {};
  // A file or link gives k_error_directory.
  if (node->kind != Node::Kind::folder) return io_error(code::k_error_directory, IoOperation::remove_folder, path);
  const auto child = entries_.lower_bound(below(key));
  if (child != entries_.end() && child->first.starts_with(below(key))) {
    return io_error(code::k_error_dir_not_empty, IoOperation::remove_folder, path);
  }
  // The root check comes after the emptiness check, so a non-empty root reports dir_not_empty and
  // only an empty one access_denied.
  if (key == "/") return io_error(code::k_error_access_denied, IoOperation::remove_folder, path);
  entries_.erase(key);
  record_change(Change{[key](Entries& durable) { durable.erase(key); }, {parent_key(key)}});
  return {};
}

IoResult<std::vector<DirEntry>> MemoryFileSystem::list(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  // A NUL byte, a broken parent or a missing folder all give an empty listing, not an error.
  if (has_nul(folder)) return std::vector<DirEntry>{};
  const std::string key = key_of(folder);
  const std::shared_ptr<Node> node = parent_problem(key) == 0 ? find(key) : nullptr;
  if (!node) return std::vector<DirEntry>{};
  if (node->kind != Node::Kind::folder) return io_error(code::k_error_directory, IoOperation::list, folder);
  std::vector<DirEntry> entries;
  const std::string prefix = below(key);
  // The scan walks the whole subtree in key order and keeps only names without a further slash,
  // the direct children; for the root, the entry "/" itself yields an empty name and is skipped.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    const std::string name = it->first.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) continue;
    const Node& child = *it->second;
    entries.push_back(DirEntry{name, child.kind == Node::Kind::folder, child.kind == Node::Kind::link,
                               child.kind == Node::Kind::file ? child.data.size() : 0, child.last_write});
  }
  return entries;
}

// The path is only checked for a NUL byte: the whole file system becomes durable, every pending
// change in order and the current bytes of every visible file.
IoResult<void> MemoryFileSystem::sync_volume(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (has_nul(path)) return io_error(code::k_error_invalid_name, IoOperation::flush, path);
  if (!pending_.empty()) sync_through(pending_.size() - 1);
  for (const auto& [key, node] : entries_) node->durable_data = node->data;
  return {};
}

// Works for folders and links too, and reports errors under the open operation.
IoResult<FileId> MemoryFileSystem::file_id(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (has_nul(path)) return io_error(code::k_error_invalid_name, IoOperation::open, path);
  const std::string key = key_of(path);
  if (const std::uint32_t problem = parent_problem(key); problem != 0)
    return io_error(problem, IoOperation::open, path);
  const std::shared_ptr<Node> node = find(key);
  if (!node) return io_error(code::k_error_file_not_found, IoOperation::open, path);
  return File::id_of(*node);
}

// Test setup: puts a file with these bytes in place, creating missing ancestors, durable at once
// with no pending change and no log entry, replacing any entry at that key. add_folder takes the
// lock itself, so it runs before this function takes it.
void MemoryFileSystem::add_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string key = key_of(path);
  add_folder(parent_key(key));
  std::lock_guard lock(mutex_);
  auto node = std::make_shared<Node>();
  node->id = next_id_++;
  node->data.assign(bytes.begin(), bytes.end());
  node->durable_data = node->data;
  node->last_write = tick();
  entries_[key] = node;
  durable_[key] = node;
}

void MemoryFileSystem::add_folder(const std::filesystem::path& path) {
  const std::string key = key_of(path);
  std::lock_guard lock(mutex_);
  // Walks each prefix that ends before a slash and then the whole key: for "/a/b" it visits "/a",
  // then "/a/b" once find returns npos and substr takes the rest. Existing entries of any kind
  // stay as they are; new folders are durable at once.
  for (std::size_t slash = key.find('/', 1);; slash = key.find('/', slash + 1)) {
    const std::string level = key.substr(0, slash);
    if (!entries_.contains(level)) {
      auto node = std::make_shared<Node>();
      node->kind = Node::Kind::folder;
      node->id = next_id_++;
      node->last_write = tick();
      entries_[level] = node;
      durable_[level] = node;
    }
    if (slash == std::string::npos) return;
  }
}

// A link entry with no data, durable at once; open refuses it, and stat and list report it as a
// reparse point.
void MemoryFileSystem::add_link(const std::filesystem::path& path) {
  const std::string key = key_of(path);
  add_folder(parent_key(key));
  std::lock_guard lock(mutex_);
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::link;
  node->id = next_id_++;
  node->last_write = tick();
  entries_[key] = node;
  durable_[key] = node;
}

// Sets the stamp without advancing the clock; a missing path is ignored.
void MemoryFileSystem::set_last_write(const std::filesystem::path& path, FileTime time) {
  std::lock_guard lock(mutex_);
  if (const std::shared_ptr<Node> node = find(key_of(path))) node->last_write = time;
}

// Applies to later growth only; data already stored beyond the new capacity stays.
void MemoryFileSystem::set_capacity(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = bytes;
}

void MemoryFileSystem::set_reserve_supported(bool supported) {
  std::lock_guard lock(mutex_);
  reserve_supported_ = supported;
}

// The visible bytes, not the durable ones; nullopt for folders, links and missing paths.
std::optional<std::string> MemoryFileSystem::file_text(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Node> node = find(key_of(path));
  if (!node || node->kind != Node::Kind::file) return std::nullopt;
  return std::string(node->data.begin(), node->data.end());
}

bool MemoryFileSystem::exists(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return find(key_of(path)) != nullptr;
}

// Every entry but the root, in key order, with folders marked by a trailing slash.
std::vector<std::string> MemoryFileSystem::tree() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [key, node] : entries_) {
    if (key == "/") continue;
    paths.push_back(node->kind == Node::Kind::folder ? key + "/" : key);
  }
  return paths;
}

// Returns copies, so a test can inspect them while calls go on.
std::vector<MemoryFileSystem::OpenRecord> MemoryFileSystem::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<MemoryFileSystem::WriteRecord> MemoryFileSystem::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::filesystem::path> MemoryFileSystem::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

// Clears the logs only; contents and pending changes stay.
void MemoryFileSystem::clear_records() {
  std::lock_guard lock(mutex_);
  opens_.clear();
  writes_.clear();
  flushes_.clear();
}

// Builds a separate file system from what a power cut would leave, without cutting this one: each
// durable node is copied with its durable bytes as its data and no holders, and nothing is
// pending. The id counter and clock carry over, so new entries in the copy never reuse an id or
// stamp.
std::unique_ptr<MemoryFileSystem> MemoryFileSystem::durable_copy() const {
  std::lock_guard lock(mutex_);
  auto copy = std::make_unique<MemoryFileSystem>();
  // The constructor's own root is dropped; the copied durable root takes its place.
  copy->entries_.clear();
  copy->durable_.clear();
  for (const auto& [key, node] : durable_) {
    auto made = std::make_shared<Node>(*node);
    made->data = node->durable_data;
    made->exclusive_holders = 0;
    made->shared_holders = 0;
    copy->entries_[key] = made;
    copy->durable_[key] = made;
  }
  copy->next_id_ = next_id_;
  copy->clock_ = clock_;
  copy->capacity_ = capacity_;
  copy->reserve_supported_ = reserve_supported_;
  return copy;
}

// Drops every queued change, restores the visible tree to durable_ and each node's data to
// durable_data, and zeroes the holders; stamps are not rolled back. Because the maps share nodes,
// entries removed from view but not yet from durable_ come back with their last flushed bytes.
void MemoryFileSystem::cut_power() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  entries_ = durable_;
  for (const auto& [key, node] : entries_) {
    node->data = node->durable_data;
    node->exclusive_holders = 0;
    node->shared_holders = 0;
  }
  ++generation_;
}

// ---------------------------------------------------------------------------------------------------------------

class FaultyFileSystem::File final : public IFile {
 public:
  // Each call first passes through the owner's enter under a file_* kind and the path used to
  // open; a chosen failure returns before the inner handle is touched, so it leaves the inner
  // state as it was.
  File(FaultyFileSystem& owner, std::unique_ptr<IFile> inner, std::filesystem::path path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  IoResult<std::uint64_t> size() override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_size, path_)) return fail(failure, IoOperation::size);
    return inner_->size();
  }
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_write, path_)) return fail(failure, IoOperation::write);
    return inner_->write_at(offset, bytes);
  }
  IoResult<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_read, path_)) return fail(failure, IoOperation::read);
    return inner_->read_at(offset, buffer);
  }
  IoResult<void> set_size(std::uint64_t size) override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_set_size, path_))
      return fail(failure, IoOperation::set_size);
    return inner_->set_size(size);
  }
  IoResult<void> reserve(std::uint64_t size) override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_reserve, path_))
      return fail(failure, IoOperation::reserve);
    return inner_->reserve(size);
  }
  IoResult<void> flush() override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_flush, path_)) return fail(failure, IoOperation::flush);
    return inner_->flush();
  }
  IoResult<FileId> file_id() override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_file_id, path_))
      return fail(failure, IoOperation::file_id);
    return inner_->file_id();
  }
  IoResult<FileTime> last_write() override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_last_write, path_))
      return fail(failure, IoOperation::stat);
    return inner_->last_write();
  }
  // alignment is neither counted nor failed.
  [[nodiscard]] std::uint32_t alignment() const override { return inner_->alignment(); }

 private:
  IoError fail(std::uint32_t failure, IoOperation operation) const { return io_error(failure, operation, path_); }

  FaultyFileSystem& owner_;
  std::unique_ptr<IFile> inner_;
  std::filesystem::path path_;
};

class FaultyFileSystem::AppendFile final : public IAppendFile {
 public:
  AppendFile(FaultyFileSystem& owner, std::unique_ptr<IAppendFile> inner, std::filesystem::path path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  // Appends are counted as file_append and fail with a write error before reaching the inner
  // handle.
  IoResult<void> append(std::span<const std::uint8_t> bytes) override {
    if (const std::uint32_t failure = owner_.enter(FsCall::file_append, path_)) {
      return io_error(failure, IoOperation::write, path_);
    }
    return inner_->append(bytes);
  }

 private:
  FaultyFileSystem& owner_;
  std::unique_ptr<IAppendFile> inner_;
  std::filesystem::path path_;
};

// One counter per FsCall, indexed by its value, up to file_append.
FaultyFileSystem::FaultyFileSystem(core::store::IFileSystem& inner)
    : inner_(inner), counts_(static_cast<std::size_t>(FsCall::file_append) + 1, 0) {}

// The cast picks the general constructor; keeping memory_ lets a cut reached in enter also cut
// this memory file system.
FaultyFileSystem::FaultyFileSystem(MemoryFileSystem& inner)
    : FaultyFileSystem(static_cast<core::store::IFileSystem&>(inner)) {
  memory_ = &inner;
}

// `nth` counts from the calls of that kind already made, and `count` calls in a row fail: after 3
// opens, fail_calls(open, 2, 1, code) fails the 5th open overall, the second from now. A zero nth
// or count adds nothing.
void FaultyFileSystem::fail_calls(FsCall call, std::size_t nth, std::size_t count, std::uint32_t win32_code) {
  std::lock_guard lock(mutex_);
  if (nth == 0 || count == 0) return;
  const std::size_t first = counts_[static_cast<std::size_t>(call)] + nth;
  // A count so large that the range would overflow is clamped, so every call from `first` on
  // fails.
  const std::size_t last = count > std::numeric_limits<std::size_t>::max() - first
                               ? std::numeric_limits<std::size_t>::max()
                               : first + count - 1;
  rules_.push_back(Rule{call, first, last, win32_code});
}

// `nth` counts calls of every kind from now, so 1 cuts on the very next call, which already fails
// itself; 0 disarms a pending cut.
void FaultyFileSystem::cut_power_at(std::size_t nth) {
  std::lock_guard lock(mutex_);
  cut_at_ = nth == 0 ? 0 : total_ + nth;
}

// Lets calls through again, but a wrapped MemoryFileSystem keeps what the cut did, and handles
// opened before it stay dead there.
void FaultyFileSystem::restore_power() {
  std::lock_guard lock(mutex_);
  cut_ = false;
  cut_at_ = 0;
}

bool FaultyFileSystem::power_is_cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

std::size_t FaultyFileSystem::calls() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t FaultyFileSystem::calls(FsCall call) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(call)];
}

// Calls of that kind whose matched path ends with `suffix` go through `pass` times, after which
// the rule fails every later match until clear_rules.
void FaultyFileSystem::fail_path(FsCall call, std::string suffix, std::uint32_t win32_code, std::size_t pass) {
  std::lock_guard lock(mutex_);
  path_rules_.push_back(PathRule{call, std::move(suffix), win32_code, pass});
}

void FaultyFileSystem::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  path_rules_.clear();
}

std::vector<FaultyFileSystem::Record> FaultyFileSystem::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::filesystem::path> FaultyFileSystem::paths(FsCall call) const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const Record& record : records_) {
    if (record.call == call) out.push_back(record.path);
  }
  return out;
}

// Paths of every open that asked for write access, including opens that failed.
std::vector<std::filesystem::path> FaultyFileSystem::written() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const Record& record : records_) {
    if (record.call == FsCall::open && record.write) out.push_back(record.path);
  }
  return out;
}

void FaultyFileSystem::clear_records() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Logs and counts every call before deciding, so failed calls and calls made after a cut still
// show in records and counts and move fail_calls' numbering. Returns 0 to let the call through,
// otherwise the error code.
std::uint32_t FaultyFileSystem::enter(Record record, const std::filesystem::path& match) {
  std::lock_guard lock(mutex_);
  const FsCall call = record.call;
  records_.push_back(std::move(record));
  ++total_;
  const std::size_t count = ++counts_[static_cast<std::size_t>(call)];
  // The cut fires once, on exactly the call whose running total equals cut_at_.
  if (!cut_ && cut_at_ != 0 && total_ == cut_at_) {
    cut_ = true;
    if (memory_ != nullptr) memory_->cut_power();
  }
  // While cut, every call fails with not_ready, ahead of all rules.
  if (cut_) return code::k_error_not_ready;
  // Count rules are checked before path rules and the first match wins; a call failed by a count
  // rule does not use up a path rule's pass.
  for (const Rule& rule : rules_) {
    if (rule.call == call && count >= rule.first && count <= rule.last) return rule.win32_code;
  }
  for (PathRule& rule : path_rules_) {
    if (rule.call != call || !match.native().ends_with(rule.suffix)) continue;
    // A path rule that is still passing lets the call on to the next path rule, which may still
    // fail it.
    if (rule.pass > 0) {
      --rule.pass;
      continue;
    }
    return rule.win32_code;
  }
  return 0;
}

IoResult<std::unique_ptr<IFile>> FaultyFileSystem::open(const std::filesystem::path& path, const OpenOptions& options) {
  // The write request is kept in the record for written(); the check comes before the inner open,
  // so a failed open creates nothing.
  if (const std::uint32_t failure = enter(Record{FsCall::open, path, {}, options.write, false}, path)) {
    return io_error(failure, IoOperation::open, path);
  }
  IoResult<std::unique_ptr<IFile>> opened = inner_.open(path, options);
  // An inner failure is returned as it stands, unwrapped.
  if (!opened.ok()) return opened;
  // The handle is wrapped so its calls are counted and failed under the path used to open it.
  return std::unique_ptr<IFile>(std::make_unique<File>(*this, std::move(opened).value(), path));
}

IoResult<FileInfo> FaultyFileSystem::stat(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::stat, path)) return io_error(failure, IoOperation::stat, path);
  return inner_.stat(path);
}

IoResult<void> FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        Replace replace, WriteThrough write_through) {
  // Matched on the target, worded on the source, as the real call words it.
  const Record record{FsCall::rename, from, to, false, write_through == WriteThrough::yes};
  if (const std::uint32_t failure = enter(record, to)) return io_error(failure, IoOperation::rename, from);
  return inner_.rename(from, to, replace, write_through);
}

IoResult<void> FaultyFileSystem::remove_file(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::remove_file, path))
    return io_error(failure, IoOperation::remove_file, path);
  return inner_.remove_file(path);
}

IoResult<void> FaultyFileSystem::create_folder(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::create_folder, path)) {
    return io_error(failure, IoOperation::create_folder, path);
  }
  return inner_.create_folder(path);
}

IoResult<void> FaultyFileSystem::remove_folder(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::remove_folder, path)) {
    return io_error(failure, IoOperation::remove_folder, path);
  }
  return inner_.remove_folder(path);
}

IoResult<std::vector<DirEntry>> FaultyFileSystem::list(const std::filesystem::path& folder) {
  if (const std::uint32_t failure = enter(FsCall::list, folder)) return io_error(failure, IoOperation::list, folder);
  return inner_.list(folder);
}

IoResult<FileId> FaultyFileSystem::file_id(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::file_id, path)) return io_error(failure, IoOperation::open, path);
  return inner_.file_id(path);
}

IoResult<void> FaultyFileSystem::sync_volume(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::sync_volume, path))
    return io_error(failure, IoOperation::flush, path);
  return inner_.sync_volume(path);
}

// Counted as open_append; the returned handle's appends are counted separately as file_append.
IoResult<std::unique_ptr<IAppendFile>> FaultyFileSystem::open_append(const std::filesystem::path& path) {
  if (const std::uint32_t failure = enter(FsCall::open_append, path)) return io_error(failure, IoOperation::open, path);
  IoResult<std::unique_ptr<IAppendFile>> opened = inner_.open_append(path);
  if (!opened.ok()) return opened;
  return std::unique_ptr<IAppendFile>(std::make_unique<AppendFile>(*this, std::move(opened).value(), path));
}

}  // namespace vx::testing
