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

# add_fuzz_harness(NAME SOURCES... LIBS libs... MAX_LEN bytes [SMOKE_ARGS flags...]): a
# libFuzzer executable and a short registered run of it over the seeds beside it (CTest
# NAME_smoke), so that the harness itself stays working; SMOKE_ARGS are further libFuzzer flags
# for that run. libFuzzer writes what it finds into the first corpus directory: a build
# directory, so that the seeds in the source tree stay as committed.
function(add_fuzz_harness NAME)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/boards/${BOARD})
  target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  add_test(NAME ${NAME}_smoke
           COMMAND ${NAME} -runs=5000 -seed=1 -max_len=${ARG_MAX_LEN} ${ARG_SMOKE_ARGS}
                   ${CMAKE_CURRENT_BINARY_DIR}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
  set_tests_properties(${NAME}_smoke PROPERTIES TIMEOUT 300)
endfunction()

# add_listed_subdirectories(DIRS dirs... [UNLISTED_OK regex]): adds each directory of the list,
# and refuses to configure when a directory below this one holds a CMakeLists.txt that the list
# leaves out (and UNLISTED_OK does not match), so that a new or forgotten directory of tests or
# benchmarks fails loudly instead of never being built or run.
function(add_listed_subdirectories)
  cmake_parse_arguments(ARG "" "UNLISTED_OK" "DIRS" ${ARGN})
  foreach(dir ${ARG_DIRS})
    add_subdirectory(${dir})
  endforeach()
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    if(ARG_UNLISTED_OK AND dir MATCHES "${ARG_UNLISTED_OK}")
      continue()
    endif()
    # A listed directory's own subdirectories are its business.
    set(covered FALSE)
    foreach(listed ${ARG_DIRS})
      if(dir STREQUAL listed OR dir MATCHES "^${listed}/")
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} has a CMakeLists.txt but is not "
                          "listed in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
