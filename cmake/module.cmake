# How module code (uefi/, common/, netrune/, bootkite/, platform/drivers/) is compiled: freestanding
# C++20 without exceptions, RTTI, thread-safe statics or global constructors, the same on the host
# (static libraries, position independent so that images can be shared objects) and on AArch64.

set(MODULE_CXX_FLAGS
    -ffreestanding
    -fno-exceptions
    -fno-rtti
    -fno-threadsafe-statics
    -fno-builtin
    -fno-strict-aliasing
    -Wglobal-constructors
    -Wexit-time-destructors
    -Wshadow
    -Wno-unused-parameter)

option(NETRUNE_MODULE_FRAME_POINTERS
       "Host module code keeps frame pointers (the firmware model names allocation callers by them)"
       ON)

# module_library(NAME SOURCES... [LIBS libs...] [MMU_ON])
#   A static library of module code, compiled with the module flags for the current toolchain.
#   Every module library sees the project root and the board settings on its include path.
#   On AArch64 it is built for strict alignment unless MMU_ON says that none of its code runs
#   with the MMU off (so unaligned loads of normal memory are allowed and the compiler may use
#   them, which the checksum's head and tail do).
function(module_library NAME)
  cmake_parse_arguments(ARG "MMU_ON" "" "SOURCES;LIBS" ${ARGN})
  add_library(${NAME} STATIC ${ARG_SOURCES})
  target_compile_options(${NAME} PRIVATE ${MODULE_CXX_FLAGS})
  if(NETRUNE_TARGET AND NOT ARG_MMU_ON)
    target_compile_options(${NAME} PRIVATE ${NETRUNE_AARCH64_STRICT_ALIGN})
  endif()
  target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR}
                                            ${CMAKE_SOURCE_DIR}/boards/${BOARD})
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(NETRUNE_TARGET)
    target_compile_definitions(${NAME} PUBLIC NETRUNE_TARGET_BUILD=1)
  else()
    target_compile_definitions(${NAME} PUBLIC NETRUNE_HOST_BUILD=1)
    # -ffreestanding drops the unwind tables on x86-64: keep them and the frame pointers so that
    # the firmware model can name the caller of an allocation and debuggers can walk the stack.
    # The benchmarks' build leaves the frame pointers out, as an optimised firmware build does.
    target_compile_options(${NAME} PRIVATE -fasynchronous-unwind-tables)
    if(NETRUNE_MODULE_FRAME_POINTERS)
      target_compile_options(${NAME} PRIVATE -fno-omit-frame-pointer)
    else()
      target_compile_options(${NAME} PRIVATE -fomit-frame-pointer)
    endif()
  endif()
  if(ARG_LIBS)
    target_link_libraries(${NAME} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

if(NETRUNE_TARGET)
  include(${CMAKE_CURRENT_LIST_DIR}/efi_image.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/host_image.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/testing.cmake)
endif()
