// Plan files in the working folder of an install folder I: I/.vxupdate/plan-<32 hex>.bin, named by the identity
// of their own bytes (format/plan_file.h). Plan files are never modified: a new plan is a new file.
//
// Threads: every operation runs on the caller's thread and touches disk only through `fs`.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/file_system.h"
#include "base/result.h"
#include "format/plan.h"
#include "format/plan_file.h"

namespace vx::core::store {

// The largest plan file that is read (512 MiB).
inline constexpr std::uint64_t k_max_plan_file_bytes = 536870912;

// I/.vxupdate/plan-<32 hex>.bin
[[nodiscard]] std::filesystem::path plan_file_path(const std::filesystem::path& install_folder,
                                                   const format::PlanId& id);

// Encodes `plan` and writes it with write_file_atomically under its identity, which it returns. The working
// folder must exist. Writing the same plan twice writes the same name and the same bytes. A plan that cannot be
// encoded (encode_plan's "VX-APP-099" failure), or whose file would be larger than k_max_plan_file_bytes and so
// could never be read back ("VX-APP-099", "The plan cannot be written: its file would be larger than 536870912
// bytes."), writes nothing. A write failure is returned converted and may leave "<name>.tmp" behind.
[[nodiscard]] format::Result<format::PlanId> write_plan_file(IFileSystem& fs,
                                                             const std::filesystem::path& install_folder,
                                                             const format::Plan& plan);

// Reads the plan file of `id` (at most k_max_plan_file_bytes; a read failure is returned converted), checks that
// its bytes hash to `id` ("VX-UPD-004", "Plan file: hash mismatch") before anything is decoded, and decodes it
// (decode_plan's failures).
[[nodiscard]] format::Result<format::Plan> read_plan_file(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                          const format::PlanId& id);

}  // namespace vx::core::store
