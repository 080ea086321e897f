// Bare-metal start of the parking-stub run on QEMU's virt machine: the boot core sets its stack,
// runs park_main and powers the machine off through PSCI. The secondary cores only ever run the
// parking stub and then the landing pads below, which record through which slot each core left
// the stub and whether x0-x3 were zero on the way out.

  .section .text.start, "ax"
  .globl _start
_start:
  ldr x0, =park_stack_top
  mov sp, x0
  bl park_main
  ldr x0, =0x84000008                // PSCI SYSTEM_OFF
  hvc #0
1:
  wfi
  b 1b

// Slot n holds the address of pad n: x5 = n.
.macro PAD n
  .globl park_pad\n
park_pad\n:
  mov x5, #\n
  b park_landed
.endm
  .text
  PAD 0
  PAD 1
  PAD 2
  PAD 3
  PAD 4
  PAD 5
  PAD 6
  PAD 7
  PAD 8
  PAD 9
  PAD 10
  PAD 11
  PAD 12
  PAD 13
  PAD 14
  PAD 15

// results[Aff1 * 16 + Aff0] = {slot + 1, x0 | x1 | x2 | x3}.
park_landed:
  orr x6, x0, x1
  orr x6, x6, x2
  orr x6, x6, x3
  mrs x7, mpidr_el1
  and x8, x7, #0xff
  ubfx x9, x7, #8, #8
  add x8, x8, x9, lsl #4
  ldr x10, =park_results
  add x10, x10, x8, lsl #4
  str x6, [x10, #8]
  add x5, x5, #1
  str x5, [x10]
  dsb sy
2:
  wfi                                // nothing left to do: sleep instead of spinning
  b 2b

  .bss
  .balign 16
park_stack:
  .space 16384
park_stack_top:
