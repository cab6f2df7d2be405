// Feeds arbitrary bytes to the strict JSON reader and walks the result with every accessor: whatever the input,
// the reader must come back with a value or a Failure, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "format/strict_json.h"

namespace {

using nlohmann::json;
using vx::format::ReadContext;

// Tries the accessor that fits each value of the tree (the parse bounds its depth).
void visit(const ReadContext& ctx, const json& value) {
  if (value.is_object()) {
    const json& object = vx::format::get_object(ctx, value, "value");
    for (const auto& [name, member] : object.items()) {
      visit(ctx, vx::format::require_member(ctx, object, name, "value"));
    }
    return;
  }
  if (value.is_array()) {
    for (const json& item : vx::format::get_array(ctx, value, "value", 1u << 20)) {
      visit(ctx, item);
    }
    return;
  }
  if (value.is_boolean()) {
    (void)vx::format::get_bool(ctx, value, "value");
  } else if (value.is_string()) {
    (void)vx::format::get_string(ctx, value, "value");
  } else if (value.is_number_unsigned()) {
    (void)vx::format::get_u64(ctx, value, "value");
  } else if (value.is_number_integer()) {
    (void)vx::format::get_i64(ctx, value, "value");
  }
}

// Accessors that may refuse, each in its own reader so that one refusal does not hide the others.
template <class Access>
void try_access(const json& value, Access access) {
  const ReadContext ctx{"VX-UPD-004", "Manifest"};
  const auto result = vx::format::read_document([&] { return access(ctx, value); });
  if (!result.ok() && result.failure().code.empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ReadContext ctx{"VX-UPD-004", "Manifest"};
  auto parsed = vx::format::read_document([&] {
    return vx::format::parse_strict_json(std::span<const std::uint8_t>(data, size), ctx.code, ctx.document, 16);
  });
  if (!parsed.ok()) {
    if (parsed.failure().code != "VX-UPD-004" || parsed.failure().detail.empty()) {
      std::abort();
    }
    return 0;
  }
  const json& value = parsed.value();
  try_access(value, [](const ReadContext& c, const json& v) {
    visit(c, v);
    return 0;
  });
  try_access(value, [](const ReadContext& c, const json& v) { return vx::format::get_u32(c, v, "n"); });
  try_access(value, [](const ReadContext& c, const json& v) { return vx::format::get_range(c, v, "r").end; });
  try_access(value, [](const ReadContext& c, const json& v) { return vx::format::get_hex32(c, v, "h")[0]; });
  try_access(value, [](const ReadContext& c, const json& v) { return vx::format::get_b3_key(c, v, "k").bytes[0]; });
  try_access(value, [](const ReadContext& c, const json& v) {
    return vx::format::get_string(c, vx::format::require_member(c, v, "key", "manifest"), "manifest.key");
  });
  return 0;
}
