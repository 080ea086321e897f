// Fuzzes the HOB walk and CollectRamRanges over a HOB list made of the input bytes. The list is
// followed by 64 KiB of end-of-list HOBs, so that no step a 16-bit length can take leaves the
// buffer: what is checked is the walk's own handling of the records, not the platform's promise
// that the list ends. Every HOB the walk returns must be of the type asked for, 8-byte aligned,
// inside the buffer and long enough to step over; without an assertion (overlapping descriptors
// break what the platform guarantees), the ranges neither overlap nor touch; the pool is left as
// it was found.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootkite/hob_walk.h"
#include "bootkite/ram_ranges.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "tests/support/static_module.h"

namespace {

constexpr size_t kTailBytes = 64 * 1024;

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Bootkite"};
  Platform() { Model.Devices().SetAssertionBehaviour(DeviceModels::AssertionBehaviour::Return); }
};

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

struct Span {
  UINT64 Start;
  UINT64 Length;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  const size_t DataBytes = (Size + 7) & ~size_t{7};
  std::vector<UINT64> Words((DataBytes + kTailBytes) / 8, 0);
  UINT8 *Base = reinterpret_cast<UINT8 *>(Words.data());
  if (Size != 0) {
    std::memcpy(Base, Data, Size);
  }
  const EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  for (size_t Offset = DataBytes; Offset < DataBytes + kTailBytes; Offset += 8) {
    std::memcpy(Base + Offset, &End, sizeof(End));
  }
  const UINT8 *Limit = Base + Words.size() * 8;

  EFI_CONFIGURATION_TABLE Table = {EFI_HOB_LIST_GUID, Base};
  EFI_SYSTEM_TABLE SystemTable{};
  SystemTable.NumberOfTableEntries = 1;
  SystemTable.ConfigurationTable = &Table;
  Check(HobListInitialize(&SystemTable) == EFI_SUCCESS, "the list is found");

  for (UINT16 Type : {EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_MEMORY_ALLOCATION,
                      EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_GUID_EXTENSION}) {
    for (const VOID *Hob = GetFirstHob(Type); Hob != nullptr;
         Hob = GetNextHob(Type, NextHobOf(Hob))) {
      const UINT8 *At = static_cast<const UINT8 *>(Hob);
      Check(At >= Base && At + sizeof(EFI_HOB_GENERIC_HEADER) <= Limit, "HOB inside the buffer");
      Check(reinterpret_cast<uintptr_t>(At) % 8 == 0, "HOB 8-byte aligned");
      const auto *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
      Check(Header->HobType == Type, "HOB of the type asked for");
      Check(Header->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER) && Header->HobLength % 8 == 0,
            "HOB length steps over it to an aligned HOB");
    }
  }

  size_t PoolBefore = Live->Model.Memory().OutstandingPoolAllocations();
  UINT64 AssertionsBefore = Live->Model.Devices().AssertionCount();
  LIST_ENTRY Head;
  EFI_STATUS Status = CollectRamRanges(&Head);
  bool Asserted = Live->Model.Devices().AssertionCount() != AssertionsBefore;
  std::vector<Span> Spans;
  while (!IsListEmpty(&Head)) {
    RAM_RANGE *Entry = BASE_CR(Head.ForwardLink, RAM_RANGE, Link);
    Spans.push_back({Entry->PhysicalStart, Entry->ResourceLength});
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
  }
  Check(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND, "collect succeeds or finds nothing");
  Check((Status == EFI_NOT_FOUND) == Spans.empty(), "not found means no range");
  if (!Asserted) {
    for (size_t A = 0; A < Spans.size(); A++) {
      Check(Spans[A].Length != 0, "no empty range");
      for (size_t B = 0; B < Spans.size(); B++) {
        if (A == B) {
          continue;
        }
        // Distance from B's start: inside A or right at its end (the top of the address space
        // wraps to 0, which touches nothing).
        UINT64 Offset = Spans[B].Start - Spans[A].Start;
        bool EndWraps = Spans[A].Start + Spans[A].Length == 0;
        Check(!(Offset < Spans[A].Length), "ranges do not overlap");
        Check(EndWraps || Offset != Spans[A].Length, "ranges do not touch");
      }
    }
  }
  Check(Live->Model.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  // The assertion lines of overlapping inputs would pile up in the UART model across runs.
  Live->Model.Devices().ClearSerialLog();
  Live->Model.Devices().BoardUart().ClearAccesses();
  return 0;
}
