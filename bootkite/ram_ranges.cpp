// Building the system-memory range list from resource-descriptor HOBs, merging touching ranges
// through a side list of the entries a new range joins. Relies on the HOB walk, common/lib lists
// and pool, and debug assertions for the preconditions the platform guarantees.
#include "bootkite/ram_ranges.h"

#include "bootkite/hob_walk.h"
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"

namespace {

RAM_RANGE *RangeOf(LIST_ENTRY *Link) {
  return BASE_CR(Link, RAM_RANGE, Link);
}

BOOLEAN Contains(const RAM_RANGE *Range, UINT64 Address) {
  return Address >= Range->PhysicalStart && Address - Range->PhysicalStart < Range->ResourceLength;
}

// Inclusive of the end address: a range that merely touches Range counts as inside.
BOOLEAN ContainsOrEnds(const RAM_RANGE *Range, UINT64 Address) {
  return Address >= Range->PhysicalStart && Address - Range->PhysicalStart <= Range->ResourceLength;
}

EFI_STATUS AppendRange(LIST_ENTRY *ListHead, UINT64 Start, UINT64 Length) {
  RAM_RANGE *Range = static_cast<RAM_RANGE *>(AllocatePool(sizeof(RAM_RANGE)));
  // The pool supplying a few small entries is a platform precondition.
  ASSERT(Range != nullptr);
  if (Range == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Range->PhysicalStart = Start;
  Range->ResourceLength = Length;
  InsertTailList(ListHead, &Range->Link);
  return EFI_SUCCESS;
}

// A descriptor too short for its own fields has none: what lies there belongs to the next HOB
// or to no HOB at all, so it is not read.
BOOLEAN IsSystemMemory(const EFI_HOB_RESOURCE_DESCRIPTOR *Resource) {
  return Resource->Header.HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) &&
         Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY;
}

const EFI_HOB_RESOURCE_DESCRIPTOR *NextSystemMemory(const VOID *From) {
  for (const VOID *Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, From); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, NextHobOf(Hob))) {
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource =
        static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob);
    if (IsSystemMemory(Resource)) {
      return Resource;
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS MergeRamRange(LIST_ENTRY *ListHead, const EFI_HOB_RESOURCE_DESCRIPTOR *Resource) {
  UINT64 Start = Resource->PhysicalStart;
  UINT64 Length = Resource->ResourceLength;
  if (Length == 0) {
    return EFI_SUCCESS;
  }
  ASSERT(Start + Length - 1 >= Start);
  if (IsListEmpty(ListHead)) {
    return AppendRange(ListHead, Start, Length);
  }

  LIST_ENTRY Touched;
  InitializeListHead(&Touched);
  for (LIST_ENTRY *Link = ListHead->ForwardLink; Link != ListHead;) {
    RAM_RANGE *Range = RangeOf(Link);
    LIST_ENTRY *Next = Link->ForwardLink;
    ASSERT(!Contains(Range, Start));
    ASSERT(!Contains(Range, Start + Length - 1));
    // A listed range inside the new one overlaps it as well, though neither end shows it.
    ASSERT(Range->PhysicalStart - Start >= Length);
    // An end that wraps to 0 is the top of the address space, which touches nothing above it.
    UINT64 RangeEnd = Range->PhysicalStart + Range->ResourceLength;
    if (RangeEnd != 0 && Start == RangeEnd) {
      Range->ResourceLength += Length;
      RemoveEntryList(Link);
      InsertTailList(&Touched, Link);
    } else if (Start + Length != 0 && Start + Length == Range->PhysicalStart) {
      Range->PhysicalStart = Start;
      Range->ResourceLength += Length;
      RemoveEntryList(Link);
      InsertTailList(&Touched, Link);
    }
    Link = Next;
  }

  if (IsListEmpty(&Touched)) {
    return AppendRange(ListHead, Start, Length);
  }

  // Every touched entry now covers the new range, so each of them meets the first one: folding
  // them into it leaves one entry spanning all of them.
  RAM_RANGE *Merged = RangeOf(Touched.ForwardLink);
  RemoveEntryList(&Merged->Link);
  while (!IsListEmpty(&Touched)) {
    RAM_RANGE *Other = RangeOf(Touched.ForwardLink);
    UINT64 MergedEnd = Merged->PhysicalStart + Merged->ResourceLength;
    UINT64 OtherEnd = Other->PhysicalStart + Other->ResourceLength;
    ASSERT(ContainsOrEnds(Other, Merged->PhysicalStart) || ContainsOrEnds(Other, MergedEnd));
    UINT64 Low =
        Merged->PhysicalStart < Other->PhysicalStart ? Merged->PhysicalStart : Other->PhysicalStart;
    // Compared by their last bytes: an end at the top of the address space wraps to 0.
    UINT64 MergedLast = MergedEnd - 1;
    UINT64 OtherLast = OtherEnd - 1;
    UINT64 HighLast = MergedLast > OtherLast ? MergedLast : OtherLast;
    Merged->PhysicalStart = Low;
    Merged->ResourceLength = HighLast - Low + 1;
    RemoveEntryList(&Other->Link);
    FreePool(Other);
  }
  InsertTailList(ListHead, &Merged->Link);
  return EFI_SUCCESS;
}

EFI_STATUS CollectRamRanges(LIST_ENTRY *ListHead) {
  InitializeListHead(ListHead);
  const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = NextSystemMemory(GetHobList());
  if (Resource == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (; Resource != nullptr; Resource = NextSystemMemory(NextHobOf(Resource))) {
    EFI_STATUS Status = MergeRamRange(ListHead, Resource);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  // Only empty resources: as good as none.
  return IsListEmpty(ListHead) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

VOID FreeRamRanges(LIST_ENTRY *ListHead) {
  while (!IsListEmpty(ListHead)) {
    RAM_RANGE *Range = RangeOf(GetFirstNode(ListHead));
    RemoveEntryList(&Range->Link);
    FreePool(Range);
  }
}
