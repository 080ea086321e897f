// The processor's last steps before the kernel, at the exception level the loader runs at, and
// the branch. Nothing here touches memory (no stack, no literal pool), so the data cache can be
// switched off under it safely. Uses only x0-x17; x18 is the platform's. The host build runs the
// same order of steps against the firmware model (bootkite/arch/host/cpu_handoff.cpp).

#define SCTLR_M (1 << 0)
#define SCTLR_C (1 << 2)
#define SCTLR_I (1 << 12)

// Whole data cache by set/way, every data or unified level below CLIDR_EL1.LoC, sets ascending
// and ways ascending within a set, then DSB SY and ISB. CCSIDR_EL1 is read in its 64-bit layout
// where ID_AA64MMFR2_EL1.CCIDX says so.
.macro DCACHE_ALL op
  dsb sy
  mrs x9, clidr_el1
  ubfx x10, x9, #24, #3              // Level of Coherency
  cbz x10, .Ldone\@
  mrs x8, id_aa64mmfr2_el1
  ubfx x8, x8, #20, #4               // CCIDX
  mov x11, xzr                       // level, 0-based
.Llevel\@:
  add x12, x11, x11, lsl #1
  lsr x13, x9, x12
  and x13, x13, #7                   // Ctype of the level
  cmp x13, #2
  b.lt .Lnext_level\@                // none, or an instruction cache only
  lsl x14, x11, #1                   // level << 1, also the operand's level field
  msr csselr_el1, x14
  isb
  mrs x15, ccsidr_el1
  and x16, x15, #7
  add x16, x16, #4                   // log2(line bytes)
  cbnz x8, .Lwide\@
  ubfx x17, x15, #3, #10             // ways - 1
  ubfx x15, x15, #13, #15            // sets - 1
  b .Lgeometry\@
.Lwide\@:
  ubfx x17, x15, #3, #21
  ubfx x15, x15, #32, #24
.Lgeometry\@:
  clz w12, w17                       // way field position; 32 (no field) when direct mapped
  mov x1, xzr                        // set
.Lset\@:
  mov x2, xzr                        // way
.Lway\@:
  lsl x3, x1, x16
  orr x3, x3, x14
  lsl x4, x2, x12
  orr x3, x3, x4
  dc \op, x3
  add x2, x2, #1
  cmp x2, x17
  b.ls .Lway\@
  add x1, x1, #1
  cmp x1, x15
  b.ls .Lset\@
.Lnext_level\@:
  add x11, x11, #1
  cmp x11, x10
  b.lt .Llevel\@
.Ldone\@:
  dsb sy
  isb
.endm

// Clears Bits in SCTLR_<el>.
.macro SCTLR_CLEAR el, bits
  mrs x0, sctlr_\el
  bic x0, x0, #\bits
  msr sctlr_\el, x0
.endm

// The sequence for one exception level; the barriers after each SCTLR write make the change
// take effect before the next step relies on it.
.macro PREPARE el, tlbi_op
  DCACHE_ALL csw
  SCTLR_CLEAR \el, SCTLR_C
  dsb sy
  isb
  DCACHE_ALL isw
  SCTLR_CLEAR \el, SCTLR_I
  dsb sy
  isb
  ic iallu
  dsb sy
  isb
  SCTLR_CLEAR \el, SCTLR_M
  tlbi \tlbi_op
  dsb sy
  isb
  ret
.endm

  .text
  .balign 4
  .globl PrepareCpuForKernel
  .type PrepareCpuForKernel, %function
PrepareCpuForKernel:
  msr daifset, #3                    // IRQ and FIQ masked for good
  mrs x0, CurrentEL
  ubfx x0, x0, #2, #2
  cmp x0, #3
  b.eq PrepareCpuForKernelEl3
  cmp x0, #2
  b.eq PrepareCpuForKernelEl2
PrepareCpuForKernelEl1:
  PREPARE el1, vmalle1
PrepareCpuForKernelEl2:
  PREPARE el2, alle2
PrepareCpuForKernelEl3:
  PREPARE el3, alle3
  .size PrepareCpuForKernel, . - PrepareCpuForKernel

  .globl EnterKernel
  .type EnterKernel, %function
EnterKernel:
  mov x16, x0
  mov x0, x1                         // the device tree
  mov x1, xzr
  mov x2, xzr
  mov x3, xzr
  blr x16
.Lkernel_returned:
  wfi
  b .Lkernel_returned
  .size EnterKernel, . - EnterKernel
