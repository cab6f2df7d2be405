// Feeds arbitrary bytes to the installed record reader. Whatever the input, the reader must come back with a record
// or a "VX-UPD-004" failure that names installed.json, never crash, hang or leak; and a record it accepts must
// be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "format/installed_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vx::format::InstalledRecord;
  using vx::format::Result;

  const Result<InstalledRecord> record = vx::format::parse_installed_record(std::span(data, size));
  if (!record.ok()) {
    const vx::format::Failure& failure = record.failure();
    if (failure.code != "VX-UPD-004" || !failure.detail.starts_with("installed.json: ")) {
      std::abort();
    }
    return 0;
  }
  if (record.value().format != vx::format::k_installed_record_format) {
    std::abort();
  }
  const std::string text = vx::format::serialize_installed_record(record.value());
  const Result<InstalledRecord> again = vx::format::parse_installed_record(text);
  if (!again.ok() || !(again.value() == record.value()) ||
      vx::format::serialize_installed_record(again.value()) != text) {
    std::abort();
  }
  return 0;
}
