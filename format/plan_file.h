// The plan file: the byte layout that persists a Plan ("VXPL", version 1), its 16-byte identity and its file name.
//
// Layout (little-endian, packed): "VXPL", u16 version 1, u8 kind, 32 bytes manifest_b3, 32 bytes reserved,
// u16 L and L bytes of order_id, u8 full, then four counted lists each preceded by a u32 count: selection (u32
// each), sources (u8 kind, u32, u64: 13 bytes each), cuts (u32 each), then u32 core_parts, then the write modes
// (u32 count, u8 each). Nothing may follow. Length: 94 + L + 4n + 13m + 4c + w bytes.
//
// Every function here is pure and may be called from any thread. Reading and writing the file itself is
// core/store/plan_file_store.h.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "format/plan.h"

namespace vx::format {

// The most entries any of the four counted lists may hold.
inline constexpr std::uint32_t k_max_plan_list_entries = 67108864;
// The length of a plan file with an empty order id and empty lists.
inline constexpr std::size_t k_plan_file_fixed_bytes = 94;

// The first 16 bytes of the BLAKE3 hash of a plan file's complete bytes.
struct PlanId {
  static constexpr std::size_t k_size = 16;

  std::array<std::uint8_t, k_size> bytes{};

  friend auto operator<=>(const PlanId&, const PlanId&) = default;
};

// The file bytes of `plan`. The encoding is deterministic, so equal plans give equal bytes and equal identities.
// A plan with `full` set is written without its selection (the count is 0). A plan that decode_plan would refuse
// is not encoded: "VX-APP-099", "The plan cannot be written: <reason>." when the kind is above 2, a source kind
// above 1, a write mode not 0, 1, 2 or 255, the order id longer than 65535 bytes, or a list longer than
// k_max_plan_list_entries. Apart from that case, decode_plan(encode_plan(p)) gives p back.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_plan(const Plan& plan);

// The plan held by `bytes`, checked for structure only (the plan builder validates its meaning against the
// manifest). Failures are "VX-UPD-004", "Plan file: <reason>" with the first reason that applies, in this order:
// "bad magic", "unknown version", "unknown kind", "bad S' flag", "bad positions", "bad sources", "bad cuts",
// "bad write modes", "trailing bytes", "S' is both full and listed". A shortfall inside the fixed fields or the
// order id is reported by the first section that cannot be read. Each list is allocated only after its count has
// been checked against k_max_plan_list_entries and against the bytes that are left, so memory stays within a
// small multiple of the input's length.
[[nodiscard]] Result<Plan> decode_plan(std::span<const std::uint8_t> bytes);

// The identity of the plan file `bytes`.
[[nodiscard]] PlanId plan_id(std::span<const std::uint8_t> bytes);

// "plan-<32 lowercase hex digits of the identity>.bin".
[[nodiscard]] std::string plan_file_name(const PlanId& id);

// The identity named by a plan file name, exactly as plan_file_name writes it; nothing for any other name.
[[nodiscard]] std::optional<PlanId> parse_plan_file_name(std::string_view name);

}  // namespace vx::format
