# Warnings for the project's own targets (not for third-party sources such as BLAKE3).
add_library(vx_warnings INTERFACE)
target_compile_options(vx_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
if(VX_WARNINGS_AS_ERRORS)
  target_compile_options(vx_warnings INTERFACE -Werror)
endif()
