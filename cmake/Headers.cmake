# Include paths that follow the libraries' dependencies.
#
# Every header is included by its path from the project's root ("format/manifest.h"), but no target sees the
# whole tree: vx_headers(<target> <path>...) gives the target a folder of its own in the build tree with links to
# the listed folders or files, and that folder becomes the target's public include directory. A library sees
# exactly the headers of the libraries it links, so an include against the intended direction (core including
# platform, say) fails to compile instead of slipping in.
function(vx_headers target)
  set(shim "${PROJECT_BINARY_DIR}/include/${target}")
  foreach(item ${ARGN})
    get_filename_component(parent "${shim}/${item}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    if(NOT EXISTS "${shim}/${item}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${item}" "${shim}/${item}" SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${shim}")
  else()
    target_include_directories(${target} PUBLIC "${shim}")
  endif()
endfunction()
