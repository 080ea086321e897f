# libfdt for Bootkite as the imported target `libfdt`: Debian's arm64 libfdt.a unpacked by
# scripts/fetch_libfdt_arm64.sh for the AArch64 build, the installed amd64 libfdt on the host.
if(TARGET libfdt)
  return()
endif()

if(NETRUNE_TARGET)
  set(NETRUNE_LIBFDT_ARM64_DIR ${CMAKE_SOURCE_DIR}/build/deps/libfdt-arm64
      CACHE PATH "Where scripts/fetch_libfdt_arm64.sh unpacked libfdt-dev:arm64")
  set(_libfdt_archive ${NETRUNE_LIBFDT_ARM64_DIR}/usr/lib/aarch64-linux-gnu/libfdt.a)
  set(_libfdt_include ${NETRUNE_LIBFDT_ARM64_DIR}/usr/include)
  if(NOT EXISTS ${_libfdt_archive} OR NOT EXISTS ${_libfdt_include}/libfdt.h)
    message(FATAL_ERROR
      "libfdt for arm64 is missing (${_libfdt_archive}); run scripts/fetch_libfdt_arm64.sh")
  endif()
  add_library(libfdt STATIC IMPORTED GLOBAL)
  # libfdt's headers include a few C library headers; the AArch64 build has no C library, so
  # cmake/libfdt/include declares what they use (bootkite/libc_support.cpp defines it).
  set_target_properties(libfdt PROPERTIES
    IMPORTED_LOCATION ${_libfdt_archive}
    INTERFACE_INCLUDE_DIRECTORIES "${_libfdt_include};${CMAKE_SOURCE_DIR}/cmake/libfdt/include")
else()
  find_path(LIBFDT_INCLUDE_DIR libfdt.h)
  find_library(LIBFDT_LIBRARY NAMES fdt)
  if(NOT LIBFDT_INCLUDE_DIR OR NOT LIBFDT_LIBRARY)
    message(FATAL_ERROR "libfdt is missing: install libfdt-dev")
  endif()
  add_library(libfdt UNKNOWN IMPORTED GLOBAL)
  set_target_properties(libfdt PROPERTIES IMPORTED_LOCATION ${LIBFDT_LIBRARY}
                                          INTERFACE_INCLUDE_DIRECTORIES ${LIBFDT_INCLUDE_DIR})
endif()
