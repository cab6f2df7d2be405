# Warnings for the project's own targets (not for third-party sources such as BLAKE3).
add_library(vx_warnings INTERFACE)
target_compile_options(vx_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  # GCC 12 reports impossible overlaps inside libstdc++'s string concatenation at -O2 and above
  # (a known false positive of that release), which would fail every optimised build with -Werror.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(VX_WARNINGS_AS_ERRORS)
  target_compile_options(vx_warnings INTERFACE -Werror)
endif()
