include(GoogleTest)

# Every test executable that starts a thread (or runs a program that does) is also run under ThreadSanitizer:
# `cmake --build <tsan build> --target vx_threaded_tests` builds them, `ctest -L threads` runs them.
add_custom_target(vx_threaded_tests)

# vx_add_test(NAME SOURCES... LIBS... [THREADED] [LABELS label...] [TIMEOUT s]) builds one GoogleTest executable
# and registers its cases with CTest; THREADED puts it among the ThreadSanitizer runs; LABELS adds CTest labels to
# its cases ("powercut": tests that mount real file systems, which need root and skip without it); TIMEOUT is each
# case's limit in seconds (default 120).
function(vx_add_test name)
  cmake_parse_arguments(ARG "THREADED" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vx_testing GTest::gtest GTest::gmock GTest::gtest_main vx_warnings)
  set(labels ${ARG_LABELS})
  if(ARG_THREADED)
    list(APPEND labels threads)
    add_dependencies(vx_threaded_tests ${name})
  endif()
  if(labels)
    # The discovered tests' properties pass through several script layers that split any list, so a test with two
    # labels would keep only the first. One label that names them all ("wire,threads") is matched by each name:
    # ctest -L takes a regular expression.
    list(JOIN labels "," labels)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vx_add_fuzzer(NAME SOURCE CORPUS <folder> FUZZ_LIBS... TEST_LIBS...) adds one fuzz target. A fuzzing build
# (VX_FUZZ=ON, clang) makes it a libFuzzer binary linked with FUZZ_LIBS (the instrumented copies); every other
# build replays its seed corpus (<folder>, beside the source) through the same entry point as an ordinary test
# "<NAME>_seeds", linked with TEST_LIBS. scripts/test.sh runs the fuzzers briefly, scripts/fuzz.sh at length.
function(vx_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "CORPUS" "FUZZ_LIBS;TEST_LIBS" ${ARGN})
  if(VX_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_FUZZ_LIBS} vx_warnings)
  else()
    add_executable(${name}_seeds ${source} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
    target_link_libraries(${name}_seeds PRIVATE ${ARG_TEST_LIBS} vx_warnings)
    add_test(NAME ${name}_seeds COMMAND ${name}_seeds ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    set_tests_properties(${name}_seeds PROPERTIES TIMEOUT 120)
  endif()
endfunction()
