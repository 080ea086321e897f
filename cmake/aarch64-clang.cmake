# Toolchain of the AArch64 images: clang-14 for a bare AArch64 target, position-independent code
# linked at address 0 by ld.lld (cmake/efi_image.cmake), converted to PE32+ by tools/elf2pe.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_ASM_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_ASM_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "Archiver of the AArch64 build")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "Index builder of the AArch64 build")
set(CMAKE_LINKER ld.lld-14 CACHE FILEPATH "Linker of the AArch64 images")

# Nothing can be linked and run while CMake probes the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -nostdlibinc keeps clang's own freestanding headers but never the host's C library headers.
# x18 is the platform register that firmware may own. Hidden visibility and no PLT leave the
# linker nothing to export or resolve at load time but base relocations. Atomics stay inline:
# the out-of-line helpers live in a run-time library the images do not link. Alignment: UEFI
# runs AArch64 code with the MMU on and normal memory, where unaligned access is allowed, so
# only what may run with the MMU off needs strict alignment (module_library adds it unless a
# library says it runs with the MMU on, as Netrune's does).
set(NETRUNE_AARCH64_STRICT_ALIGN -mstrict-align)
set(NETRUNE_AARCH64_FLAGS
    "-ffreestanding -nostdlibinc -fPIE -ffixed-x18 -fno-stack-protector \
-fno-plt -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-unwind-tables \
-ffunction-sections -fdata-sections -fno-common -mno-outline-atomics")
set(CMAKE_C_FLAGS_INIT "${NETRUNE_AARCH64_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${NETRUNE_AARCH64_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "-ffreestanding -fPIE")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
