// The parking stub the secondary cores run on the spin table: the loader copies these 80 bytes
// into a reserved page and stores the mailbox base in the last eight. Each core picks its slot
// from its own MPIDR_EL1 (Aff0 + 4 x Aff1: four cores per cluster), waits for a non-zero entry
// address there and branches to it with x0..x3 = 0, as the arm64 boot protocol asks of a
// spin-table release. Position independent: it only uses PC-relative and register addressing.

  .section .rodata.core_parking_stub, "a"
  .balign 8
  .globl CoreParkingStub
  .type CoreParkingStub, %object
CoreParkingStub:
  mov x0, xzr
  mov x1, xzr
  mov x2, xzr
  mov x3, xzr
  mrs x4, mpidr_el1
  and x5, x4, #0xff            // Aff0
  and x4, x4, #0xff00          // Aff1 << 8
  add x5, x5, x4, lsr #6       // slot = Aff0 + 4 x Aff1
  ldr x6, .Lmailbox_base
  add x6, x6, x5, lsl #3       // 8 bytes per slot
.Lpoll:
  ldr x4, [x6]
  cbnz x4, .Lrelease
  wfe
  b .Lpoll
.Lrelease:
  br x4
  // .org cannot move backwards: code longer than 72 bytes fails to assemble.
  .org CoreParkingStub + 72, 0
.Lmailbox_base:
  .quad 0                      // filled in at copy time
  .size CoreParkingStub, . - CoreParkingStub
