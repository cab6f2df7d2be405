/*
 * Stores encoded plans in the install folder's working folder, under names derived from a hash of
 * their bytes. write_plan_file encodes, checks the size cap, derives the id and writes atomically.
 * read_plan_file reads under the same cap, recomputes the id from what it read and decodes only on
 * a match, so an altered or truncated file is refused before parsing.
 */
#include "core/store/plan_file_store.h"

#include <vector>

#include "format/manifest.h"

namespace vx::core::store {

std::filesystem::path plan_file_path(const std::filesystem::path& install_folder, const format::PlanId& id) {
  return install_folder / format::k_working_folder_name / format::plan_file_name(id);
}

format::Result<format::PlanId> write_plan_file(IFileSystem& fs, const std::filesystem::path& install_folder,
                                               const format::Plan& plan) {
  VX_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, format::encode_plan(plan));
  // Refused before anything is written, because read_plan_file caps reads at this same limit and a
  // larger file could never be read back.
  if (bytes.size() > k_max_plan_file_bytes) {
    return format::make_failure("VX-APP-099",
                                "The plan cannot be written: its file would be larger than 536870912 bytes.");
  }
  // The id comes from the encoded bytes, so equal plans always map to the same name.
  const format::PlanId id = format::plan_id(bytes);
  if (IoResult<void> written = write_file_atomically(fs, plan_file_path(install_folder, id), bytes); !written.ok()) {
    return to_failure(written.failure());
  }
  return id;
}

format::Result<format::Plan> read_plan_file(IFileSystem& fs, const std::filesystem::path& install_folder,
                                            const format::PlanId& id) {
  IoResult<std::vector<std::uint8_t>> bytes =
      read_whole_file(fs, plan_file_path(install_folder, id), k_max_plan_file_bytes);
  if (!bytes.ok()) {
    // An oversized file is reported with the same plan-file code as a hash mismatch, not as a disk
    // failure.
    if (is_too_large(bytes.failure())) return format::make_failure("VX-UPD-004", "Plan file: it is too large");
    return to_failure(bytes.failure());
  }
  if (format::plan_id(bytes.value()) != id) {
    return format::make_failure("VX-UPD-004", "Plan file: hash mismatch");
  }
  return format::decode_plan(bytes.value());
}

}  // namespace vx::core::store
