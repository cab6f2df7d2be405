include(GoogleTest)

# vx_add_test(NAME SOURCES... LIBS...) builds one GoogleTest executable and registers its cases with CTest.
function(vx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vx_testing GTest::gtest GTest::gmock GTest::gtest_main vx_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# vx_add_fuzzer(NAME SOURCE LIBS...) builds one libFuzzer target (clang only; configure with VX_FUZZ=ON).
function(vx_add_fuzzer name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARGN} vx_warnings)
endfunction()
