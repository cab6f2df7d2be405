# VX_SANITIZE=address,undefined or VX_SANITIZE=thread applies to every target of the build.
if(VX_SANITIZE)
  set(_vx_san_flags -fsanitize=${VX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_vx_san_flags})
  add_link_options(${_vx_san_flags})
endif()
