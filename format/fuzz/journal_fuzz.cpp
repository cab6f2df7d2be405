// Feeds arbitrary bytes to the journal slot decoder. Whatever the input, decoding must come back with a record or
// a "VX-APP-099" failure that names the journal slot, never crash, hang or leak. A record it accepts has a valid
// header with the same seq, encodes again (unless the longer canonical form no longer fits a slot) and decodes from
// that encoding to the same record; and every saved hasher state in it is either refused or restored into a
// hasher that can go on hashing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "format/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vx::format::JournalRecord;
  using vx::format::Result;

  const std::span<const std::uint8_t> input(data, size);
  const Result<JournalRecord> record = vx::format::decode_slot(input);
  const std::optional<std::uint64_t> header_seq = vx::format::valid_header_seq(input);
  if (!record.ok()) {
    const vx::format::Failure& failure = record.failure();
    if (failure.code != "VX-APP-099" || !failure.detail.starts_with("Journal slot: ") ||
        (failure.detail == "Journal slot: bad header") == header_seq.has_value()) {
      std::abort();
    }
    return 0;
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
      hasher.update(input.first(std::min<std::size_t>(size, 4096)));
      (void)hasher.finalize();
    }
  }
  return 0;
}
