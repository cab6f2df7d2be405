// The publisher's failures: its own refusals, and the file-system seam's errors as failures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_system.h"
#include "base/result.h"

namespace vx::publish {

// A refusal of the publisher's own ("VX-APP-099", `detail`).
inline format::Failure fail(std::string detail) { return format::make_failure("VX-APP-099", std::move(detail)); }

inline format::Failure from_io(const core::store::IoError& error) { return core::store::to_failure(error); }

template <class T>
format::Result<T> from_io_result(core::store::IoResult<T> result) {
  if (!result) return from_io(result.failure());
  return std::move(result).value();
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vx::publish
