// The download plan record: which positions of a manifest's fetch sequence a run downloads, how they are cut into
// parts, and how each file of the release is written. The plan builder fills it and validates its meaning against
// the manifest; the plan file (format/plan_file.h) persists it field for field, in the order declared here.
//
// A plain value: no invariants are enforced by the type itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "format/content_key.h"

namespace vx::format {

// What a plan does. 1 has no name: the plan file reader accepts it, but no plan is built with it.
enum class PlanKind : std::uint8_t {
  install = 0,  // a fresh install
  repair = 2,   // an update or a repair of an existing install
};

// How one file is written. 2 has no name: the plan file reader accepts it and it behaves as `staged` wherever a
// mode is tested; no plan is built with it.
enum class WriteMode : std::uint8_t {
  direct = 0,  // a single-piece file written at its own path, which holds nothing
  staged = 1,  // assembled in "<path>.vxpart", renamed over the path when complete
  skip = 255,  // the plan does not write the file
};

// The order name of every fetch sequence the builder knows.
inline constexpr const char* k_plan_order_id = "group-class-path-v1";

// One optional per-item record. Plans are built without any; the list is carried through unchanged, so the
// meaning of the two numbers belongs to whoever fills it.
struct PlanSource {
  std::uint8_t kind = 0;  // 0 or 1
  std::uint32_t index = 0;
  std::uint64_t offset = 0;

  friend bool operator==(const PlanSource&, const PlanSource&) = default;
};

// Fields in plan-file order. A default-constructed plan is the builder's starting point.
struct Plan {
  PlanKind kind = PlanKind::install;
  ContentKey manifest_b3{};                 // hash of the compressed manifest the plan was built for
  std::array<std::uint8_t, 32> reserved{};  // zero when built; kept as read
  std::string order_id = k_plan_order_id;   // name of the fetch-sequence order
  bool full = true;                         // every position of the fetch sequence is selected
  std::vector<std::uint32_t> selection;     // the selected positions when not `full`; empty when `full`
  std::vector<PlanSource> sources;          // none, or one per selected item
  std::vector<std::uint32_t> cuts;          // item numbers at which parts 2, 3, ... begin
  std::uint32_t core_parts = 0;             // leading parts that hold the core group's files
  std::vector<WriteMode> write_modes;       // one per manifest file

  friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace vx::format
