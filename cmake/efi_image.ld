/* Layout of an AArch64 image before tools/elf2pe turns it into PE32+: linked at 0, the first
 * page left for the PE headers, then code (read-only, executable), read-only data and writable
 * data, each group starting on a page of its own so that elf2pe can give each its own
 * permissions, and the dynamic relocations kept after the image for elf2pe. */
ENTRY(_ModuleEntryPoint)

SECTIONS
{
  . = 0x1000;
  .text : ALIGN(0x1000) {
    *(.text.entry)
    *(.text .text.*)
  }

  . = ALIGN(0x1000);
  .rodata : ALIGN(0x1000) {
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  }
  /* Writable from here on: .data.rel.ro too, as -znorelro leaves it, since the loader writes
   * the base relocations of its pointers. */
  . = ALIGN(0x1000);
  .data.rel.ro : { *(.data.rel.ro.local .data.rel.ro.local.*) *(.data.rel.ro .data.rel.ro.*) }
  .init_array : { *(.init_array .init_array.*) }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  .bss : {
    *(.dynbss)
    *(.bss .bss.*)
    *(.sbss .sbss.*)
    *(COMMON)
  }

  /* Read by elf2pe only; outside the PE sections. */
  . = ALIGN(0x1000);
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }

  /DISCARD/ : {
    *(.interp)
    *(.eh_frame) *(.eh_frame_hdr)
    *(.comment)
    *(.note) *(.note.*)
    *(.ARM.exidx*) *(.ARM.extab*)
  }
}
