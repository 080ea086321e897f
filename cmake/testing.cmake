# Host tests: GoogleTest executables registered with CTest, one CTest entry per test case.
find_package(GTest REQUIRED)
include(GoogleTest)

# add_host_test(NAME SOURCES... [LIBS libs...])
function(add_host_test NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/boards/${BOARD})
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# add_fuzz_harness(NAME SOURCES... LIBS libs... MAX_LEN bytes): a libFuzzer executable and a
# short registered run of it over the seeds beside it (CTest NAME_smoke), so that the harness
# itself stays working. libFuzzer writes what it finds into the first corpus directory: a build
# directory, so that the seeds in the source tree stay as committed.
function(add_fuzz_harness NAME)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/boards/${BOARD})
  target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  add_test(NAME ${NAME}_smoke
           COMMAND ${NAME} -runs=5000 -seed=1 -max_len=${ARG_MAX_LEN}
                   ${CMAKE_CURRENT_BINARY_DIR}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
  set_tests_properties(${NAME}_smoke PROPERTIES TIMEOUT 300)
endfunction()
