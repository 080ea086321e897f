# The ld.lld options of every AArch64 image, shared by add_efi_image and the elf2pe tests (which
# link their fixtures the same way). No dynamic linker and no dynamic symbols: the only dynamic
# relocations left are R_AARCH64_RELATIVE, which elf2pe turns into base relocations; -ztext keeps
# them out of code.
set(NETRUNE_EFI_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/efi_image.ld)
set(NETRUNE_EFI_LINK_FLAGS
    -pie --no-dynamic-linker -ztext -Bsymbolic --pack-dyn-relocs=none -znorelro
    -zmax-page-size=4096 --build-id=none --gc-sections --no-undefined
    -e _ModuleEntryPoint -T ${NETRUNE_EFI_LINKER_SCRIPT})
