// Fakes of the volume and environment seams, and a Services bundle made of fakes: what a test hands the store,
// the settings or the engine instead of the machine's own drives and variables.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/services.h"

namespace vx::testing {

// Volumes by folder: set_volume(folder, facts) makes every path at or below `folder` report `facts` (the deepest
// such folder wins); a path below no volume fails as a missing drive (1167). answers() is true for the mount
// point of any volume set. Identities: the folders added with
// add_folder have one (their text, after the links added with add_link are followed); other paths fail as
// missing. Any thread may call it.
class FakeVolumes final : public core::store::IVolumes {
 public:
  FakeVolumes();

  void set_volume(const std::filesystem::path& folder, core::store::VolumeFacts facts);
  void remove_volume(const std::filesystem::path& folder);
  // Paths that begin with `link` lead to `target` instead.
  void add_link(const std::filesystem::path& link, const std::filesystem::path& target);
  // `folder` and its parents exist.
  void add_folder(const std::filesystem::path& folder);
  void set_system_folders(std::set<std::string> folders);
  // What probe_folder returns from now on (0: the probe succeeds).
  void set_probe_result(std::uint32_t code);
  // facts() of `path` and of every path below it fails with `code` from now on (2 or 3 for a folder that does
  // not exist yet, 1167 for a drive that is gone); the deepest such path wins. Code 0 removes the failure.
  void fail_facts(const std::filesystem::path& path, std::uint32_t code);
  // Every facts() answer from now on describes an internal NVMe SSD (core::store::make_trusted_ssd), so that
  // the store's worker pools run at their full size.
  void force_trusted_ssd();

  // The mount points answers() was asked about, in order.
  [[nodiscard]] std::vector<std::filesystem::path> answer_calls() const;
  void clear_answer_calls();

  core::store::IoResult<core::store::VolumeFacts> facts(const std::filesystem::path& existing_path) override;
  bool answers(const std::filesystem::path& mount_point) override;
  core::store::IoResult<core::store::FileId> folder_identity(const std::filesystem::path& existing_path) override;
  [[nodiscard]] bool is_system_folder(const std::filesystem::path& folder) const override;
  std::uint32_t probe_folder(const std::filesystem::path& folder, const std::filesystem::path& existing) override;

 private:
  [[nodiscard]] std::string resolved(const std::filesystem::path& path) const;

  mutable std::mutex mutex_;
  std::map<std::string, core::store::VolumeFacts> volumes_;
  std::map<std::string, std::string> links_;
  std::set<std::string> folders_{"/"};
  std::set<std::string> system_folders_;
  std::uint32_t probe_result_ = 0;
  std::map<std::string, std::uint32_t> facts_failures_;
  bool trusted_ssd_ = false;
  std::vector<std::filesystem::path> answer_calls_;
};

// A local journaling volume mounted at `mount_point`, writable, with plenty of free space.
core::store::VolumeFacts local_volume(const std::filesystem::path& mount_point, std::uint64_t device = 1);

// Variables by name, a home folder and a boot ID, as set; nothing else is defined. Without a boot ID set, reading
// it fails as a missing file.
class FakeEnvironment final : public core::IEnvironment {
 public:
  void set(const std::string& name, std::string value);
  void unset(const std::string& name);
  void set_home(std::optional<std::filesystem::path> home);
  // What boot_id() gives from now on; nothing: it fails as a missing file (code 2).
  void set_boot_id(std::optional<std::string> text);
  // What machine() gives; a machine of 8 GiB (4 GiB available) and 4 processors unless set.
  void set_machine(core::MachineFacts facts);

  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const override;
  [[nodiscard]] std::optional<std::filesystem::path> home_folder() const override;
  [[nodiscard]] core::store::IoResult<std::string> boot_id() const override;
  [[nodiscard]] core::MachineFacts machine() const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> variables_;
  std::optional<std::filesystem::path> home_;
  std::optional<std::string> boot_id_;
  core::MachineFacts machine_{8589934592ULL, 4294967296ULL, 4};
};

}  // namespace vx::testing
