// Feeds arbitrary bytes to the plan file reader. Whatever the input, decoding must come back with a plan or a
// "VX-UPD-004" failure that names the plan file, never crash, hang or leak. A plan it accepts must encode back to
// exactly the input bytes (the encoding is deterministic and every byte is carried), and decoding that encoding
// must give the same plan again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "format/plan_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vx::format::Plan;
  using vx::format::Result;

  const std::span<const std::uint8_t> input(data, size);
  const Result<Plan> plan = vx::format::decode_plan(input);
  if (!plan.ok()) {
    const vx::format::Failure& failure = plan.failure();
    if (failure.code != "VX-UPD-004" || !failure.detail.starts_with("Plan file: ")) {
      std::abort();
    }
    return 0;
  }
  const Result<std::vector<std::uint8_t>> bytes = vx::format::encode_plan(plan.value());
  if (!bytes.ok() || !std::equal(bytes.value().begin(), bytes.value().end(), input.begin(), input.end())) {
    std::abort();
  }
  const Result<Plan> again = vx::format::decode_plan(bytes.value());
  if (!again.ok() || !(again.value() == plan.value()) ||
      vx::format::plan_id(bytes.value()) != vx::format::plan_id(input)) {
    std::abort();
  }
  return 0;
}
