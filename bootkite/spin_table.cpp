// The spin-table parking of the secondary cores. A slot is emptied before the core's firmware
// mailbox sends it to the stub, so a core can never read a slot that still holds old bytes; the
// slots stay inside the one reserved page. Relies on the processor tables among the
// configuration tables, page allocation, MMIO access to the firmware mailboxes, the console and
// the set/way clean of common/lib.
#include "bootkite/spin_table.h"

#include "bootkite/core_table.h"
#include "common/debug/debug.h"
#include "common/lib/cpu.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/mmio.h"
#include "common/print/print.h"

namespace {

constexpr UINT64 kSlotBytes = sizeof(UINT64);

VOID PointCoresAtSlots(CORE_TABLE *Table, EFI_PHYSICAL_ADDRESS Parking, UINT64 Mailbox) {
  UINT64 SlotsEnd = Parking + EFI_PAGE_SIZE;
  UINTN Count = CoreTableCount(Table);
  for (UINTN Index = 0; Index < Count; Index++) {
    CORE_ENTRY *Entry = CoreTableEntry(Table, Index);
    UINT64 Slot = Mailbox + kSlotBytes * Index;
    if (Slot + kSlotBytes > SlotsEnd) {
      DEBUG_MSG(DEBUG_LEVEL_WARNING, "Warning: no parking slot for core %d: left to the firmware\n",
                (INT32)Index);
      continue;
    }
    *reinterpret_cast<volatile UINT64 *>(Slot) = 0;
    MmioWrite32((UINTN)Entry->ReleaseAddress, (UINT32)Parking);
    Entry->ReleaseAddress = Slot;
  }
}

}  // namespace

BOOLEAN ParkSecondaryCores(EFI_PHYSICAL_ADDRESS KernelAddress) {
  const EFI_PHYSICAL_ADDRESS Wanted = KernelAddress - CORE_PARKING_KERNEL_OFFSET;
  EFI_PHYSICAL_ADDRESS Parking = Wanted;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, 1, &Parking);
  if (EFI_ERROR(Status)) {
    // Whatever owns that page (the firmware's own device tree, say) must not be overwritten.
    ConsolePrint(
        u"Warning: Failed to reserve the memory required for the secondary cores at "
        u"0x%lX, Status = %r\n",
        Wanted, Status);
    return FALSE;
  }
  UINT64 Mailbox = (Parking + CORE_PARKING_STUB_SIZE + kSlotBytes - 1) & ~(kSlotBytes - 1);
  CopyMem(reinterpret_cast<VOID *>(Parking), CoreParkingStub, CORE_PARKING_STUB_SIZE);
  CopyMem(reinterpret_cast<VOID *>(Parking + CORE_PARKING_MAILBOX_OFFSET), &Mailbox,
          sizeof(Mailbox));

  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &gST->ConfigurationTable[Index];
    if (CompareGuid(&Entry->VendorGuid, &kPlatformCoreTableGuid)) {
      PointCoresAtSlots(static_cast<CORE_TABLE *>(Entry->VendorTable), Parking, Mailbox);
    }
  }
  CleanEntireDataCache();
  return TRUE;
}
