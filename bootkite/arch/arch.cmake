# The processor-specific hand-off code: the AArch64 assembly in the image; on the host the same
# steps against the firmware model, with the parking stub's bytes taken from the AArch64 object
# (so what the host copies is what the image copies). The host build also keeps the AArch64
# objects for the tests that disassemble or run them:
#   BOOTKITE_AARCH64_HANDOFF_OBJECT, BOOTKITE_AARCH64_STUB_OBJECT (paths),
#   bootkite_aarch64_objects (the target that makes them).
set(_arch ${CMAKE_CURRENT_LIST_DIR})
if(NETRUNE_TARGET)
  target_sources(bootkite PRIVATE ${_arch}/aarch64/cpu_handoff.S ${_arch}/aarch64/core_parking_stub.S)
  return()
endif()

find_program(BOOTKITE_LLVM_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
set(_out ${CMAKE_CURRENT_BINARY_DIR}/aarch64)
file(MAKE_DIRECTORY ${_out})
set(BOOTKITE_AARCH64_HANDOFF_OBJECT ${_out}/cpu_handoff.o CACHE INTERNAL "")
set(BOOTKITE_AARCH64_STUB_OBJECT ${_out}/core_parking_stub.o CACHE INTERNAL "")
foreach(_name cpu_handoff core_parking_stub)
  add_custom_command(
    OUTPUT ${_out}/${_name}.o
    COMMAND ${CMAKE_C_COMPILER} --target=aarch64-linux-gnu -ffreestanding -fPIE -c
            ${_arch}/aarch64/${_name}.S -o ${_out}/${_name}.o
    DEPENDS ${_arch}/aarch64/${_name}.S
    COMMENT "Assembling the AArch64 ${_name}")
endforeach()
add_custom_command(
  OUTPUT ${_out}/core_parking_stub.bin
  COMMAND ${BOOTKITE_LLVM_OBJCOPY} -O binary --only-section=.rodata.core_parking_stub
          ${_out}/core_parking_stub.o ${_out}/core_parking_stub.bin
  DEPENDS ${_out}/core_parking_stub.o)
add_custom_command(
  OUTPUT ${_out}/core_parking_stub_bytes.cpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_out}/core_parking_stub.bin
          -DOUTPUT=${_out}/core_parking_stub_bytes.cpp -DSYMBOL=CoreParkingStub -DSIZE=80
          -P ${_arch}/embed_bytes.cmake
  DEPENDS ${_out}/core_parking_stub.bin ${_arch}/embed_bytes.cmake)
add_custom_target(bootkite_aarch64_objects
                  DEPENDS ${_out}/cpu_handoff.o ${_out}/core_parking_stub.o)
target_sources(bootkite PRIVATE ${_arch}/host/cpu_handoff.cpp ${_out}/core_parking_stub_bytes.cpp)
