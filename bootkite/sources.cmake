# Loader sources for the shell command line, memory ranges, settings, processor table and the
# timing report; included by bootkite/CMakeLists.txt after its module_library(bootkite ...).
target_sources(bootkite PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hob_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/performance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phase_times.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ram_ranges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_parser.cpp)
