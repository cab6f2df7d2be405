/*
 * Implements the fake volume and environment seams over in-memory maps, each object guarded by its
 * own mutex so any thread may query it. Paths are brought to one text form by plain() and matched
 * by whole-component prefix with at_or_below(). The volume queries first follow the longest
 * matching link with resolved() and then pick the deepest matching entry. Tests configure the
 * fakes through the setters, and the code under test reads them through the overrides.
 */
#include "testing/fake_system.h"

#include "base/error_codes.h"

namespace vx::testing {
namespace {

// Matches whole components: folder "/games" covers "/games" and "/games/x" but not "/gamesx"; the
// root covers every absolute path.
bool at_or_below(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

std::string plain(const std::filesystem::path& path) {
  // Normalizes and strips trailing slashes, so "/a/b/" and "/a/./b" both become "/a/b", while "/"
  // stays as it is.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

FakeVolumes::FakeVolumes() = default;

void FakeVolumes::set_volume(const std::filesystem::path& folder, core::store::VolumeFacts facts) {
  std::lock_guard lock(mutex_);
  volumes_[plain(folder)] = std::move(facts);
}

void FakeVolumes::remove_volume(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  volumes_.erase(plain(folder));
}

void FakeVolumes::add_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::lock_guard lock(mutex_);
  links_[plain(link)] = plain(target);
}

void FakeVolumes::add_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  // Inserts the folder and each parent, stopping before the root: "/a/b" adds "/a/b" and "/a"; "/"
  // is in the set from the start.
  for (std::filesystem::path p = plain(folder); p.has_relative_path(); p = p.parent_path()) folders_.insert(p.string());
}

void FakeVolumes::set_system_folders(std::set<std::string> folders) {
  std::lock_guard lock(mutex_);
  system_folders_ = std::move(folders);
}

void FakeVolumes::set_probe_result(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  probe_result_ = code;
}

void FakeVolumes::fail_facts(const std::filesystem::path& path, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  // Code 0 means no failure, so it removes the entry instead of storing it.
  if (code == 0) {
    facts_failures_.erase(plain(path));
  } else {
    facts_failures_[plain(path)] = code;
  }
}

void FakeVolumes::force_trusted_ssd() {
  std::lock_guard lock(mutex_);
  trusted_ssd_ = true;
}

std::vector<std::filesystem::path> FakeVolumes::answer_calls() const {
  std::lock_guard lock(mutex_);
  return answer_calls_;
}

void FakeVolumes::clear_answer_calls() {
  std::lock_guard lock(mutex_);
  answer_calls_.clear();
}

std::string FakeVolumes::resolved(const std::filesystem::path& path) const {
  const std::string text = plain(path);
  // The longest link on the way decides, as the deepest link is the last one a real lookup meets.
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& entry : links_) {
    if (at_or_below(text, entry.first) && (best == nullptr || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (best == nullptr) return text;
  // Swaps the link prefix for its target, and plain() removes the doubled slash this gives: with
  // link "/mnt/g" to "/data", "/mnt/g/x" becomes "/data//x" and then "/data/x".
  return plain(std::filesystem::path(best->second + "/" + text.substr(best->first.size())));
}

core::store::IoResult<core::store::VolumeFacts> FakeVolumes::facts(const std::filesystem::path& existing_path) {
  std::lock_guard lock(mutex_);
  // Links are followed before both the failure lookup and the volume lookup.
  const std::string path = resolved(existing_path);
  const std::pair<const std::string, std::uint32_t>* failure = nullptr;
  for (const auto& entry : facts_failures_) {
    if (at_or_below(path, entry.first) && (failure == nullptr || entry.first.size() > failure->first.size())) {
      failure = &entry;
    }
  }
  // An injected failure takes precedence over any volume, even one set deeper.
  if (failure != nullptr) return core::store::IoError{failure->second, "Cannot find the drive of \"" + path + "\"", {}};
  const core::store::VolumeFacts* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [folder, facts] : volumes_) {
    // Among the distinct keys that cover one path, the longest is the deepest, so this keeps the
    // deepest volume.
    if (at_or_below(path, folder) && (best == nullptr || folder.size() >= best_length)) {
      best = &facts;
      best_length = folder.size();
    }
  }
  if (best == nullptr) {
    return core::store::IoError{
        core::store::k_error_device_not_connected, "Cannot find the drive of \"" + path + "\"", {}};
  }
  core::store::VolumeFacts facts = *best;
  // The change is made on a copy, so the stored facts stay as set.
  if (trusted_ssd_) core::store::make_trusted_ssd(facts);
  return facts;
}

bool FakeVolumes::answers(const std::filesystem::path& mount_point) {
  std::lock_guard lock(mutex_);
  // Every call is recorded, whether or not it answers.
  answer_calls_.push_back(mount_point);
  for (const auto& [folder, facts] : volumes_) {
    // Compares the exact mount point, without normalizing it or following links.
    if (facts.mount_point == mount_point) return true;
  }
  return false;
}

core::store::IoResult<core::store::FileId> FakeVolumes::folder_identity(const std::filesystem::path& existing_path) {
  std::lock_guard lock(mutex_);
  const std::string path = resolved(existing_path);
  if (!folders_.contains(path)) {
    return core::store::IoError{
        core::store::k_error_file_not_found, core::store::io_message(core::store::IoOperation::file_id, path), {}};
  }
  core::store::FileId id;
  // The identity comes from the resolved text: the volume field takes its length and the id bytes
  // take its hash, lowest byte first. Two paths that resolve to the same text therefore share one
  // identity.
  const std::size_t hash = std::hash<std::string>{}(path);
  id.volume = path.size();
  for (std::size_t i = 0; i < sizeof hash; ++i) id.id[i] = static_cast<std::uint8_t>(hash >> (8 * i));
  return id;
}

bool FakeVolumes::is_system_folder(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  // Uses plain() but not resolved(), so a path reached through a link is judged by its own text.
  const std::string path = plain(folder);
  for (const std::string& system : system_folders_) {
    if (at_or_below(path, system)) return true;
  }
  return false;
}

// Both paths are ignored; only the preset code is returned.
std::uint32_t FakeVolumes::probe_folder(const std::filesystem::path&, const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  return probe_result_;
}

core::store::VolumeFacts local_volume(const std::filesystem::path& mount_point, std::uint64_t device) {
  core::store::VolumeFacts facts;
  facts.mount_point = mount_point;
  facts.device = device;
  facts.fs_type = "ext4";
  facts.fs_class = core::store::FsClass::journaling;
  // 2^40 bytes, that is 1 TiB.
  facts.free_bytes = 1ULL << 40U;
  return facts;
}

void FakeEnvironment::set(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  variables_[name] = std::move(value);
}

void FakeEnvironment::unset(const std::string& name) {
  std::lock_guard lock(mutex_);
  variables_.erase(name);
}

void FakeEnvironment::set_home(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(mutex_);
  home_ = std::move(home);
}

std::optional<std::string> FakeEnvironment::variable(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = variables_.find(name);
  // A variable set to an empty string reads as unset; find takes the string_view directly because
  // the map uses std::less<>.
  if (it == variables_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> FakeEnvironment::home_folder() const {
  std::lock_guard lock(mutex_);
  return home_;
}

void FakeEnvironment::set_boot_id(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  boot_id_ = std::move(text);
}

core::store::IoResult<std::string> FakeEnvironment::boot_id() const {
  std::lock_guard lock(mutex_);
  if (!boot_id_) {
    return core::store::io_error(core::store::k_error_file_not_found, core::store::IoOperation::open,
                                 "/proc/sys/kernel/random/boot_id");
  }
  return *boot_id_;
}

void FakeEnvironment::set_machine(core::MachineFacts facts) {
  std::lock_guard lock(mutex_);
  machine_ = facts;
}

core::MachineFacts FakeEnvironment::machine() const {
  std::lock_guard lock(mutex_);
  return machine_;
}

}  // namespace vx::testing
