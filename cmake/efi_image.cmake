# AArch64 images: add_efi_image() links module libraries with ld.lld into a position-independent
# ELF at address 0 (layout in efi_image.ld) and converts it with tools/elf2pe, which is built here
# for the build machine with the host compiler, since this build's compiler targets AArch64.

include(${CMAKE_CURRENT_LIST_DIR}/efi_link_flags.cmake)

# Module libraries ask for position-independent code; for an image that is -fPIE (code for an
# executable, which binds its own symbols directly), not -fPIC.
set(CMAKE_C_COMPILE_OPTIONS_PIC -fPIE)
set(CMAKE_CXX_COMPILE_OPTIONS_PIC -fPIE)

# Images are the only executables of this build, all linked straight by ld.lld; archives are
# grouped because the module libraries and common refer to each other.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> --start-group <LINK_LIBRARIES> --end-group")
set(CMAKE_C_LINK_EXECUTABLE "${CMAKE_CXX_LINK_EXECUTABLE}")

set(NETRUNE_ELF2PE_HOST_COMPILER clang++-14 CACHE STRING "Host C++ compiler that builds elf2pe")
set(NETRUNE_ELF2PE ${CMAKE_BINARY_DIR}/tools/elf2pe)
set(_elf2pe_dir ${CMAKE_SOURCE_DIR}/tools/elf2pe)
set(_elf2pe_sources ${_elf2pe_dir}/elf_file.cpp ${_elf2pe_dir}/pe_image.cpp
                    ${_elf2pe_dir}/convert.cpp ${_elf2pe_dir}/main.cpp)
set(_elf2pe_headers ${_elf2pe_dir}/elf_file.h ${_elf2pe_dir}/pe_image.h ${_elf2pe_dir}/convert.h)
add_custom_command(
  OUTPUT ${NETRUNE_ELF2PE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${NETRUNE_ELF2PE_HOST_COMPILER} -std=c++20 -O2 -Wall -Wextra -Werror
          -I${CMAKE_SOURCE_DIR} ${_elf2pe_sources} -o ${NETRUNE_ELF2PE}
  DEPENDS ${_elf2pe_sources} ${_elf2pe_headers}
  COMMENT "Building elf2pe for the build machine"
  VERBATIM)
add_custom_target(elf2pe_host DEPENDS ${NETRUNE_ELF2PE})

# An image may consist of libraries only; the executable still needs one source file.
set(_efi_image_anchor ${CMAKE_BINARY_DIR}/efi_image_anchor.cpp)
if(NOT EXISTS ${_efi_image_anchor})
  file(WRITE ${_efi_image_anchor} "// Empty: the image's code comes from its libraries.\n")
endif()

# add_efi_image(NAME SUBSYSTEM 10|11|12 LIBS libs... [SOURCES sources...])
#   Produces ${CMAKE_BINARY_DIR}/NAME.efi (target NAME) from NAME.elf (target NAME.elf). The entry
#   point is _ModuleEntryPoint (common/lib/image_entry.cpp).
function(add_efi_image NAME)
  cmake_parse_arguments(ARG "" "SUBSYSTEM" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SUBSYSTEM MATCHES "^(10|11|12)$")
    message(FATAL_ERROR "add_efi_image(${NAME}): SUBSYSTEM must be 10, 11 or 12")
  endif()
  set(elf ${NAME}.elf)
  if(ARG_SOURCES)
    add_executable(${elf} ${ARG_SOURCES})
    target_compile_options(${elf} PRIVATE ${MODULE_CXX_FLAGS} ${NETRUNE_AARCH64_STRICT_ALIGN})
    target_include_directories(${elf} PRIVATE ${CMAKE_SOURCE_DIR}
                                              ${CMAKE_SOURCE_DIR}/boards/${BOARD})
  else()
    add_executable(${elf} ${_efi_image_anchor})
  endif()
  set_target_properties(${elf} PROPERTIES OUTPUT_NAME ${NAME} SUFFIX ".elf"
                                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/elf
                                          LINK_DEPENDS ${NETRUNE_EFI_LINKER_SCRIPT})
  target_link_libraries(${elf} PRIVATE ${ARG_LIBS})
  target_link_options(${elf} PRIVATE ${NETRUNE_EFI_LINK_FLAGS}
                      -Map=${CMAKE_BINARY_DIR}/elf/${NAME}.map)

  set(efi ${CMAKE_BINARY_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${efi}
    COMMAND ${NETRUNE_ELF2PE} --subsystem ${ARG_SUBSYSTEM} $<TARGET_FILE:${elf}> ${efi}
    DEPENDS ${elf} ${NETRUNE_ELF2PE}
    COMMENT "Converting ${NAME} to PE32+ (subsystem ${ARG_SUBSYSTEM})"
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS ${efi})
  add_dependencies(${NAME} elf2pe_host)
endfunction()
