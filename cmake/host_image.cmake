# Host images: a module linked as a shared object that the firmware model loads with LoadImage.
# Only the entry point (and the subsystem marker) are exported; -Bsymbolic binds the image's
# own references inside it, so two images never share globals.

set(NETRUNE_HOST_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
set(NETRUNE_HOST_IMAGE_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/host_image.map)
file(WRITE ${NETRUNE_HOST_IMAGE_VERSION_SCRIPT}
     "{\n  global:\n    _ModuleEntryPoint;\n    _ModuleSubsystem;\n  local:\n    *;\n};\n")

# add_host_image(NAME [SUBSYSTEM 10|11] LIBS libs...)
#   Builds ${NETRUNE_HOST_IMAGE_DIR}/NAME.so from the module libraries. SUBSYSTEM (default 11,
#   a boot-service driver) tells the model whether the image stays loaded after its entry
#   returns success (driver) or is unloaded (application, 10).
function(add_host_image NAME)
  cmake_parse_arguments(ARG "" "SUBSYSTEM" "LIBS" ${ARGN})
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM 11)
  endif()
  set(marker ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_subsystem.c)
  file(WRITE ${marker}.in
       "/* Generated: the image's subsystem for the firmware model. */\n"
       "const unsigned int _ModuleSubsystem = ${ARG_SUBSYSTEM};\n")
  configure_file(${marker}.in ${marker} COPYONLY)
  add_library(${NAME} SHARED ${marker})
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS})
  # The shared entry (common/lib/image_entry.cpp) calls back into the module (ModuleEntry,
  # kModuleImageName): asking for all three up front pulls them out of the archives whatever
  # order the libraries come in.
  target_link_options(${NAME} PRIVATE -Wl,-Bsymbolic -Wl,--undefined=_ModuleEntryPoint
                      -Wl,--undefined=_Z11ModuleEntryPvP16EFI_SYSTEM_TABLE
                      -Wl,--undefined=kModuleImageName
                      -Wl,--version-script=${NETRUNE_HOST_IMAGE_VERSION_SCRIPT})
  # With the sanitizers the runtime lives in the executable, so an image has undefined symbols.
  if(NOT NETRUNE_SANITIZE)
    target_link_options(${NAME} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${NAME} PROPERTIES PREFIX "" SUFFIX ".so"
                                           LIBRARY_OUTPUT_DIRECTORY ${NETRUNE_HOST_IMAGE_DIR})
endfunction()
