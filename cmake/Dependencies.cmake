# Every dependency comes from Debian's packages; nothing is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(zstd REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Drawing, text and pictures of the launcher window (ui/render).
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-ft)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pangocairo pangoft2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)

if(TARGET zstd::libzstd_shared)
  add_library(vx_zstd ALIAS zstd::libzstd_shared)
else()
  add_library(vx_zstd ALIAS zstd::libzstd_static)
endif()

# BLAKE3: the official C implementation, shipped as sources by librust-blake3-dev.
file(GLOB _vx_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _vx_blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _vx_blake3_dirs 0 VX_BLAKE3_DIR)
if(NOT EXISTS "${VX_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
add_library(vx_blake3 STATIC
  ${VX_BLAKE3_DIR}/blake3.c
  ${VX_BLAKE3_DIR}/blake3_dispatch.c
  ${VX_BLAKE3_DIR}/blake3_portable.c
  ${VX_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VX_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VX_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VX_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vx_blake3 SYSTEM PUBLIC ${VX_BLAKE3_DIR})
set_target_properties(vx_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The launcher window: GTK 3 on X11 (ui/window/linux).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
