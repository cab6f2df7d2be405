/*
 * Converts a Plan to and from its plan file bytes and names the file by a hash of those bytes.
 * encode_plan first runs check_encodable, which refuses what decode_plan would refuse, then writes
 * every field in declared order through a Writer sized to the exact file length. decode_plan reads
 * the same order through a ByteReader, checking each count with count_fits before allocating and
 * stopping at the first failure. plan_id, plan_file_name and parse_plan_file_name tie the identity
 * to the file name and back.
 */
#include "format/plan_file.h"

#include <algorithm>
#include <limits>

#include "format/byte_reader.h"

namespace vx::format {
namespace {

constexpr std::uint8_t k_magic[] = {'V', 'X', 'P', 'L'};
constexpr std::uint16_t k_version = 1;
// One source entry: u8 kind, u32 index, u64 offset.
constexpr std::size_t k_source_bytes = 13;
constexpr std::string_view k_name_prefix = "plan-";
constexpr std::string_view k_name_suffix = ".bin";

// Kind 1 has no enumerator but is read and written.
constexpr std::uint8_t k_highest_kind = 2;
constexpr std::uint8_t k_highest_source_kind = 1;

bool is_known_write_mode(std::uint8_t mode) { return mode <= 2 || mode == 255; }

Failure bad_file(std::string_view reason) { return make_failure("VX-UPD-004", "Plan file: " + std::string(reason)); }

Failure unwritable(std::string_view reason) {
  return make_failure("VX-APP-099", "The plan cannot be written: " + std::string(reason) + ".");
}

// Appends fixed-width little-endian integers and raw bytes to one growing buffer that take() moves
// out.
class Writer {
 public:
  explicit Writer(std::size_t size) { bytes_.reserve(size); }

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { little_endian(value, 2); }
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  void raw(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // Least significant byte first: u16 0x0102 is written 02 01.
  void little_endian(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }

  std::vector<std::uint8_t> bytes_;
};

using Reader = ByteReader;

// Whether a count just read can be honoured: the reads so far succeeded, the count is within the limit, and the
// entries it announces are all present. Checked before the list is allocated.
bool count_fits(const Reader& reader, std::uint32_t count, std::size_t entry_bytes) {
  // Multiplying in 64 bits keeps count * 13 from overflowing; for example 10 sources need 130
  // bytes, so 100 bytes left fail.
  return reader.ok() && count <= k_max_plan_list_entries &&
         std::uint64_t{count} * entry_bytes <= std::uint64_t{reader.left()};
}

std::optional<Failure> check_encodable(const Plan& plan) {
  if (static_cast<std::uint8_t>(plan.kind) > k_highest_kind) {
    return unwritable("its kind is not 0, 1 or 2");
  }
  if (plan.order_id.size() > std::numeric_limits<std::uint16_t>::max()) {
    return unwritable("its order id is longer than 65535 bytes");
  }
  // A full plan writes a count of 0, so its selection list is not checked.
  const std::size_t selected = plan.full ? 0 : plan.selection.size();
  for (std::size_t count : {selected, plan.sources.size(), plan.cuts.size(), plan.write_modes.size()}) {
    if (count > k_max_plan_list_entries) {
      return unwritable("a list has more than 67108864 entries");
    }
  }
  if (std::any_of(plan.sources.begin(), plan.sources.end(),
                  [](const PlanSource& source) { return source.kind > k_highest_source_kind; })) {
    return unwritable("a source kind is not 0 or 1");
  }
  if (std::any_of(plan.write_modes.begin(), plan.write_modes.end(),
                  [](WriteMode mode) { return !is_known_write_mode(static_cast<std::uint8_t>(mode)); })) {
    return unwritable("a write mode is not 0, 1, 2 or 255");
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_plan(const Plan& plan) {
  if (std::optional<Failure> refusal = check_encodable(plan)) {
    return *std::move(refusal);
  }
  // Empty for a full plan, so its selection is neither counted nor written.
  const std::span<const std::uint32_t> selection =
      plan.full ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(plan.selection);
  // Reserves the exact file length, 94 + L + 4n + 13m + 4c + w bytes.
  Writer out(k_plan_file_fixed_bytes + plan.order_id.size() + 4 * selection.size() +
             k_source_bytes * plan.sources.size() + 4 * plan.cuts.size() + plan.write_modes.size());
  out.raw(k_magic);
  out.u16(k_version);
  out.u8(static_cast<std::uint8_t>(plan.kind));
  out.raw(plan.manifest_b3.bytes);
  out.raw(plan.reserved);
  // The cast cannot truncate: check_encodable refused order ids above 65535 bytes.
  out.u16(static_cast<std::uint16_t>(plan.order_id.size()));
  out.raw(std::span(reinterpret_cast<const std::uint8_t*>(plan.order_id.data()), plan.order_id.size()));
  out.u8(plan.full ? 1 : 0);
  out.u32(static_cast<std::uint32_t>(selection.size()));
  for (std::uint32_t position : selection) {
    out.u32(position);
  }
  out.u32(static_cast<std::uint32_t>(plan.sources.size()));
  for (const PlanSource& source : plan.sources) {
    out.u8(source.kind);
    out.u32(source.index);
    out.u64(source.offset);
  }
  out.u32(static_cast<std::uint32_t>(plan.cuts.size()));
  for (std::uint32_t cut : plan.cuts) {
    out.u32(cut);
  }
  out.u32(plan.core_parts);
  out.u32(static_cast<std::uint32_t>(plan.write_modes.size()));
  for (WriteMode mode : plan.write_modes) {
    out.u8(static_cast<std::uint8_t>(mode));
  }
  return out.take();
}

Result<Plan> decode_plan(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Plan plan;

  std::array<std::uint8_t, sizeof(k_magic)> magic{};
  in.raw(magic);
  // ok() catches an input shorter than the magic.
  if (!in.ok() || !std::equal(magic.begin(), magic.end(), std::begin(k_magic))) {
    return bad_file("bad magic");
  }
  if (in.u16() != k_version || !in.ok()) {
    return bad_file("unknown version");
  }
  // A missing kind byte reads as 0 and is reported by the first section that checks the reads.
  const std::uint8_t kind = in.u8();
  if (kind > k_highest_kind) {
    return bad_file("unknown kind");
  }
  plan.kind = static_cast<PlanKind>(kind);
  in.raw(plan.manifest_b3.bytes);
  in.raw(plan.reserved);
  plan.order_id.resize(in.u16());
  // The length was read from the input, so this never allocates more than 64 KiB.
  in.raw(std::span(reinterpret_cast<std::uint8_t*>(plan.order_id.data()), plan.order_id.size()));
  // After a short read the order id is emptied; the reader's failure is then reported by the first
  // count_fits.
  if (!in.ok()) {
    plan.order_id.clear();
  }
  const std::uint8_t full = in.u8();
  if (full > 1) {
    return bad_file("bad S' flag");
  }
  plan.full = full == 1;

  const std::uint32_t selected = in.u32();
  // count_fits also fails when any earlier read fell short, so this is where a truncated header is
  // reported as bad positions.
  if (!count_fits(in, selected, 4)) {
    return bad_file("bad positions");
  }
  // Allocated only after the count is known to fit in the bytes left, so a large count cannot
  // demand more memory than the input's length supports.
  plan.selection.resize(selected);
  for (std::uint32_t& position : plan.selection) {
    position = in.u32();
  }

  const std::uint32_t source_count = in.u32();
  if (!count_fits(in, source_count, k_source_bytes)) {
    return bad_file("bad sources");
  }
  plan.sources.resize(source_count);
  for (PlanSource& source : plan.sources) {
    source.kind = in.u8();
    source.index = in.u32();
    source.offset = in.u64();
    // The kind is checked after the whole entry is read; the first bad entry ends decoding.
    if (source.kind > k_highest_source_kind) {
      return bad_file("bad sources");
    }
  }

  const std::uint32_t cut_count = in.u32();
  if (!count_fits(in, cut_count, 4)) {
    return bad_file("bad cuts");
  }
  plan.cuts.resize(cut_count);
  for (std::uint32_t& cut : plan.cuts) {
    cut = in.u32();
  }

  // core_parts is taken as read; its meaning is checked by the plan builder, not here.
  plan.core_parts = in.u32();
  const std::uint32_t mode_count = in.u32();
  if (!count_fits(in, mode_count, 1)) {
    return bad_file("bad write modes");
  }
  plan.write_modes.resize(mode_count);
  for (WriteMode& mode : plan.write_modes) {
    const std::uint8_t value = in.u8();
    if (!is_known_write_mode(value)) {
      return bad_file("bad write modes");
    }
    mode = static_cast<WriteMode>(value);
  }

  // Checked before the full-and-listed case, matching the documented order of reasons.
  if (in.left() != 0) {
    return bad_file("trailing bytes");
  }
  // A full plan is written with count 0, so a listed selection under full cannot come from
  // encode_plan.
  if (plan.full && !plan.selection.empty()) {
    return bad_file("S' is both full and listed");
  }
  return plan;
}

PlanId plan_id(std::span<const std::uint8_t> bytes) {
  const ContentKey key = blake3(bytes);
  PlanId id;
  // Keeps the first 16 of the hash's 32 bytes.
  std::copy_n(key.bytes.begin(), PlanId::k_size, id.bytes.begin());
  return id;
}

std::string plan_file_name(const PlanId& id) {
  return std::string(k_name_prefix) + to_hex(id.bytes) + std::string(k_name_suffix);
}

std::optional<PlanId> parse_plan_file_name(std::string_view name) {
  // Only names of exactly 41 characters: "plan-", 32 hex digits, ".bin".
  if (name.size() != k_name_prefix.size() + 2 * PlanId::k_size + k_name_suffix.size() ||
      !name.starts_with(k_name_prefix) || !name.ends_with(k_name_suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(k_name_prefix.size(), 2 * PlanId::k_size);
  // Lowercase digits only, so each identity has exactly one accepted name, the one plan_file_name
  // writes.
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::uint8_t>> decoded = hex_decode(digits);
  // hex_decode is checked too, and must give exactly 16 bytes.
  if (!decoded || decoded->size() != PlanId::k_size) {
    return std::nullopt;
  }
  PlanId id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  return id;
}

}  // namespace vx::format
