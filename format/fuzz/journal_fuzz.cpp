// Feeds arbitrary bytes to the journal slot decoder, as they are and again with both checks recomputed (a fuzzer
// cannot guess a BLAKE3 check, and the sections behind it are the interesting part). Whatever the input, decoding
// must come back with a record or a "VX-APP-099" failure that names the journal slot, never crash, hang or leak.
// A record it accepts has a valid header with the same seq, encodes again (unless the longer canonical form no
// longer fits a slot) and decodes from that encoding to the same record; and every saved hasher state in it is
// either refused or restored into a hasher that can go on hashing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "format/journal.h"

namespace {

void check_slot(std::span<const std::uint8_t> slot) {
  using vx::format::JournalRecord;
  using vx::format::Result;

  const Result<JournalRecord> record = vx::format::decode_slot(slot);
  const std::optional<std::uint64_t> header_seq = vx::format::valid_header_seq(slot);
  if (!record.ok()) {
    const vx::format::Failure& failure = record.failure();
    if (failure.code != "VX-APP-099" || !failure.detail.starts_with("Journal slot: ") ||
        (failure.detail == "Journal slot: bad header") == header_seq.has_value()) {
      std::abort();
    }
    return;
  }
  if (header_seq != record.value().seq) {
    std::abort();
  }
  const Result<std::vector<std::uint8_t>> bytes = vx::format::encode_record(record.value());
  if (!bytes.ok()) {
    if (bytes.failure().detail != "Journal slot: the record does not fit in a slot") {
      std::abort();
    }
  } else {
    const Result<JournalRecord> again = vx::format::decode_slot(bytes.value());
    if (!again.ok() || !(again.value() == record.value())) {
      std::abort();
    }
  }
  for (const vx::format::JournalActive& active : record.value().active) {
    vx::format::Hasher hasher;
    if (vx::format::expand_state(active.hasher_state, hasher)) {
      hasher.update(slot.first(std::min<std::size_t>(slot.size(), 4096)));
      (void)hasher.finalize();
    }
  }
}

// The input with its body length cut to the bytes present and both checks recomputed.
std::vector<std::uint8_t> resealed(std::span<const std::uint8_t> input) {
  constexpr std::size_t k_header = vx::format::k_journal_header_bytes;
  std::vector<std::uint8_t> slot(input.begin(), input.end());
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length |= std::uint64_t{slot[16 + i]} << (8 * i);
  length = std::min<std::uint64_t>(length, slot.size() - k_header);
  for (std::size_t i = 0; i < 4; ++i) slot[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const vx::format::ContentKey body =
      vx::format::blake3(std::span<const std::uint8_t>(slot).subspan(k_header, static_cast<std::size_t>(length)));
  std::copy_n(body.bytes.begin(), 16, slot.begin() + 40);
  const vx::format::ContentKey header = vx::format::blake3(std::span<const std::uint8_t>(slot).first(60));
  std::copy_n(header.bytes.begin(), 4, slot.begin() + 60);
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_slot(input);
  if (size >= vx::format::k_journal_header_bytes) {
    check_slot(resealed(input));
  }
  return 0;
}
