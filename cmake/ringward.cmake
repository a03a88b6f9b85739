# ringward_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <name> <value>...])
# One GoogleTest binary beside the module it tests, with the tests' toolkit (internal/testing),
# registered with CTest; PROPERTIES are added to each of its tests. Cross-compiled for Windows, the binary runs under the toolchain's emulator
# (Wine), both for test discovery while building and for ctest.
function(ringward_test name)
  if(NOT RINGWARD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testing GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# ringward_module(<dir> [NATIVE_TESTS])
# add_subdirectory for a module. NATIVE_TESTS marks a module whose tests rest on POSIX facilities
# (fork, setenv, shell-script stand-ins) or on host-only libraries: the Windows build leaves its
# tests out and builds the module alone.
function(ringward_module dir)
  cmake_parse_arguments(M "NATIVE_TESTS" "" "" ${ARGN})
  if(M_NATIVE_TESTS AND WIN32)
    set(RINGWARD_TESTS OFF)
  endif()
  add_subdirectory(${dir})
endfunction()
