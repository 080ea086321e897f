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

# The loader's entry side: arguments in both invocation modes, their paths, the string package
# and the memory base.
target_sources(bootkite PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/loader_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader_strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/option_arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_arguments.cpp)

# Device-tree preparation and the kernel hand-off; the processor-specific part is in arch.cmake.
target_sources(bootkite PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/atag_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree_chosen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree_cpus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree_move.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_tree_reservations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_firmware_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secondary_cores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spin_table.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/arch/arch.cmake)

# Image loading from device paths: FetchImage, path resolution with the short-form connectors,
# and the image sources.
target_sources(bootkite PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connect_all.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dxe_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_system_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware_volume_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_file_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_refusals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_range_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/partition_short_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_nodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_device_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/short_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/short_path_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_short_path.cpp)

# The TFTP download: the source, the size query, the growing buffer and the progress display.
target_sources(bootkite PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tftp_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tftp_progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tftp_refusals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tftp_size.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tftp_source.cpp)
