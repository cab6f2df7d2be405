// The I/O priority values of the ioprio_set and ioprio_get system calls. The kernel's own header for them is
// not usable from C++ (an inline function there names a parameter `class`), so the few values are named here.
#pragma once

namespace vx::platform {

inline constexpr int k_ioprio_who_process = 1;
inline constexpr int k_ioprio_class_shift = 13;
inline constexpr int k_ioprio_class_none = 0;
inline constexpr int k_ioprio_class_idle = 3;

// A priority value: the class in the top bits, the level within the class below.
constexpr int ioprio_value(int io_class, int level) { return (io_class << k_ioprio_class_shift) | level; }
constexpr int ioprio_class(long value) { return static_cast<int>(value >> k_ioprio_class_shift); }

}  // namespace vx::platform
