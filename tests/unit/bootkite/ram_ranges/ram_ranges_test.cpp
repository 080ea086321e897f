// System-memory ranges from HOB lists built in test memory: a table of resource-descriptor
// sequences and the merged list they must give, plus the walk's behaviour on other HOB types
// and on a damaged list. Pool memory and the assertion hook come from the firmware model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bootkite/hob_walk.h"
#include "bootkite/ram_ranges.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"
#include "platform/core/devices.h"
#include "tests/support/static_module.h"

namespace {

constexpr UINT64 MiB = 1ull << 20;

// A HOB list in test memory, 8-byte aligned as the platform lays it out.
class HobBuilder {
 public:
  HobBuilder() {
    EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
    Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
    Handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Append(&Handoff, sizeof(Handoff));
  }
  // HobLength 0 gives the descriptor its own size; a larger one covers zeros after it.
  HobBuilder &Resource(EFI_RESOURCE_TYPE Type, UINT64 Start, UINT64 Length, UINT16 HobLength = 0) {
    EFI_HOB_RESOURCE_DESCRIPTOR Hob{};
    UINT16 Covered = HobLength != 0 ? HobLength : UINT16{sizeof(Hob)};
    Hob.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Covered, 0};
    Hob.ResourceType = Type;
    Hob.ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
    Hob.PhysicalStart = Start;
    Hob.ResourceLength = Length;
    std::vector<UINT8> Bytes(std::max<size_t>(Covered, sizeof(Hob)), 0);
    std::memcpy(Bytes.data(), &Hob, sizeof(Hob));
    Append(Bytes.data(), Bytes.size());
    return *this;
  }
  HobBuilder &Ram(UINT64 Start, UINT64 Length) {
    return Resource(EFI_RESOURCE_SYSTEM_MEMORY, Start, Length);
  }
  HobBuilder &Allocation(UINT64 Start, UINT64 Length) {
    EFI_HOB_MEMORY_ALLOCATION Hob{};
    Hob.Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(Hob), 0};
    Hob.AllocDescriptor.MemoryBaseAddress = Start;
    Hob.AllocDescriptor.MemoryLength = Length;
    Append(&Hob, sizeof(Hob));
    return *this;
  }
  // A GUID extension with DataBytes of data, its length rounded up to 8 as HOBs are laid out.
  HobBuilder &Guid(UINT64 DataBytes) {
    EFI_HOB_GUID_TYPE Hob{};
    UINT64 Length = (sizeof(Hob) + DataBytes + 7) & ~UINT64{7};
    Hob.Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Length), 0};
    std::vector<UINT8> Bytes(Length, 0xA5);
    std::memcpy(Bytes.data(), &Hob, sizeof(Hob));
    Append(Bytes.data(), Bytes.size());
    return *this;
  }
  // A GUID extension of exactly 24 + DataBytes bytes, not rounded up: what follows it starts
  // where its length says, however misaligned that is.
  HobBuilder &UnpaddedGuid(UINT16 DataBytes) {
    EFI_HOB_GUID_TYPE Hob{};
    UINT16 Length = static_cast<UINT16>(sizeof(Hob) + DataBytes);
    Hob.Header = {EFI_HOB_TYPE_GUID_EXTENSION, Length, 0};
    std::vector<UINT8> Bytes(Length, 0xA5);
    std::memcpy(Bytes.data(), &Hob, sizeof(Hob));
    Append(Bytes.data(), Bytes.size(), /*Pad=*/false);
    return *this;
  }
  HobBuilder &Raw(UINT16 Type, UINT16 Length) {
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    Append(&Header, sizeof(Header));
    return *this;
  }
  // Bytes inside the HOB before (a HOB whose length covers more than its header).
  HobBuilder &Zeros(size_t Bytes) {
    std::vector<UINT8> Data(Bytes, 0);
    Append(Data.data(), Data.size());
    return *this;
  }
  // Ends the list and returns its start. The storage ends with the list, so that a read past
  // its end is a fault the address sanitizer reports.
  const VOID *Finish() {
    Raw(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    Words_.shrink_to_fit();
    return Words_.data();
  }

 private:
  void Append(const void *Data, size_t Size, bool Pad = true) {
    size_t Offset = Bytes_;
    Bytes_ += Pad ? (Size + 7) & ~size_t{7} : Size;
    Words_.resize((Bytes_ + 7) / 8, 0);
    std::memcpy(reinterpret_cast<UINT8 *>(Words_.data()) + Offset, Data, Size);
  }
  std::vector<UINT64> Words_;
  size_t Bytes_ = 0;
};

// A named HOB list, for the tables of cases below.
struct ListCase {
  const char *Name;
  HobBuilder Builder;
};

struct Range {
  UINT64 Start;
  UINT64 Length;
  bool operator==(const Range &Other) const {
    return Start == Other.Start && Length == Other.Length;
  }
};

void PrintTo(const Range &R, std::ostream *Out) {
  *Out << std::hex << "[0x" << R.Start << ", +0x" << R.Length << ")";
}

class RamRangesTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(Model_.LeakReport(), ""); }

  // Publishes Hobs as the HOB list of a system table of the test's own and collects the ranges.
  EFI_STATUS Collect(const VOID *Hobs, std::vector<Range> *Out) {
    EFI_CONFIGURATION_TABLE Table = {EFI_HOB_LIST_GUID, const_cast<VOID *>(Hobs)};
    EFI_SYSTEM_TABLE SystemTable{};
    SystemTable.NumberOfTableEntries = 1;
    SystemTable.ConfigurationTable = &Table;
    EXPECT_EQ(HobListInitialize(&SystemTable), EFI_SUCCESS);
    LIST_ENTRY Head;
    EFI_STATUS Status = CollectRamRanges(&Head);
    Out->clear();
    // The loader never frees its list; the test does, so that the leak check stays meaningful.
    while (!IsListEmpty(&Head)) {
      RAM_RANGE *Entry = BASE_CR(Head.ForwardLink, RAM_RANGE, Link);
      Out->push_back({Entry->PhysicalStart, Entry->ResourceLength});
      RemoveEntryList(&Entry->Link);
      FreePool(Entry);
    }
    return Status;
  }

  FirmwareModel Model_;
  StaticModuleBinding Binding_{Model_, "Bootkite"};
};

struct MergeCase {
  const char *Name;
  std::vector<Range> Ram;  // in HOB order
  std::vector<Range> Expected;
};

TEST_F(RamRangesTest, MergesSystemMemory) {
  const UINT64 A = 0x80000000;
  const MergeCase Cases[] = {
      {"Single", {{A, 16 * MiB}}, {{A, 16 * MiB}}},
      {"TouchingAbove", {{A, 16 * MiB}, {A + 16 * MiB, 16 * MiB}}, {{A, 32 * MiB}}},
      {"TouchingBelow", {{A + 16 * MiB, 16 * MiB}, {A, 16 * MiB}}, {{A, 32 * MiB}}},
      {"ClosingAGap",
       {{A, 16 * MiB}, {A + 32 * MiB, 16 * MiB}, {A + 16 * MiB, 16 * MiB}},
       {{A, 48 * MiB}}},
      {"ClosingAGapListedHighFirst",
       {{A + 32 * MiB, 16 * MiB}, {A, 16 * MiB}, {A + 16 * MiB, 16 * MiB}},
       {{A, 48 * MiB}}},
      {"DisjointKeepInsertionOrder",
       {{A + 64 * MiB, MiB}, {A, MiB}},
       {{A + 64 * MiB, MiB}, {A, MiB}}},
      {"GrownEntryMovesToTheTail",
       {{A, 16 * MiB}, {A + 256 * MiB, 16 * MiB}, {A + 16 * MiB, 16 * MiB}},
       {{A + 256 * MiB, 16 * MiB}, {A, 32 * MiB}}},
      {"GapClosedBetweenTwoOfThree",
       {{0x40000000, MiB}, {A, MiB}, {A + 2 * MiB, MiB}, {A + MiB, MiB}},
       {{0x40000000, MiB}, {A, 3 * MiB}}},
      {"ChainGrowingUpwards",
       {{A, MiB}, {A + MiB, MiB}, {A + 2 * MiB, MiB}, {A + 3 * MiB, MiB}},
       {{A, 4 * MiB}}},
      {"EmptyRangeAddsNothing",
       {{A, MiB}, {A + MiB, 0}, {A + 4 * MiB, MiB}},
       {{A, MiB}, {A + 4 * MiB, MiB}}},
      {"RangeEndingAtTheTopOfTheAddressSpace",
       {{~0ull - 2 * MiB + 1, MiB}, {~0ull - MiB + 1, MiB}},
       {{~0ull - 2 * MiB + 1, 2 * MiB}}},
      // The end of the address space does not touch address 0, whichever comes first.
      {"TopAndBottomDoNotWrapAbove",
       {{~0ull - MiB + 1, MiB}, {0, MiB}},
       {{~0ull - MiB + 1, MiB}, {0, MiB}}},
      {"TopAndBottomDoNotWrapBelow",
       {{0, MiB}, {~0ull - MiB + 1, MiB}},
       {{0, MiB}, {~0ull - MiB + 1, MiB}}},
      {"ClosingAGapBelowTheTop",
       {{A, MiB}, {~0ull - MiB + 1, MiB}, {A + MiB, ~0ull - MiB + 1 - (A + MiB)}},
       {{A, 0 - A}}},
      {"ClosingAGapBelowTheTopListedTopFirst",
       {{~0ull - MiB + 1, MiB}, {A, MiB}, {A + MiB, ~0ull - MiB + 1 - (A + MiB)}},
       {{A, 0 - A}}},
  };
  for (const MergeCase &Case : Cases) {
    HobBuilder Builder;
    for (const Range &R : Case.Ram) {
      Builder.Ram(R.Start, R.Length);
    }
    std::vector<Range> Got;
    EXPECT_EQ(Collect(Builder.Finish(), &Got), EFI_SUCCESS) << Case.Name;
    EXPECT_EQ(Got, Case.Expected) << Case.Name;
  }
}

TEST_F(RamRangesTest, OtherResourcesAndHobTypesAreIgnored) {
  HobBuilder Builder;
  Builder.Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000)
      .Resource(EFI_RESOURCE_MEMORY_RESERVED, 0x7F000000, 16 * MiB)
      .Guid(20)
      .Ram(0x80000000, 16 * MiB)
      .Allocation(0x80000000, 4096)
      // Touches the first range from above but is not system memory: no merge.
      .Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x81000000, 16 * MiB)
      .Resource(EFI_RESOURCE_IO, 0x81000000, 0x100)
      .Resource(EFI_RESOURCE_FIRMWARE_DEVICE, 0x7E000000, 16 * MiB)
      .Ram(0x90000000, 16 * MiB);
  std::vector<Range> Got;
  EXPECT_EQ(Collect(Builder.Finish(), &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, (std::vector<Range>{{0x80000000, 16 * MiB}, {0x90000000, 16 * MiB}}));
}

TEST_F(RamRangesTest, NoSystemMemoryIsNotFound) {
  ListCase Cases[2];
  Cases[0].Name = "OnlyOtherResources";
  Cases[0].Builder.Resource(EFI_RESOURCE_MEMORY_RESERVED, 0x80000000, 16 * MiB).Guid(8);
  Cases[1].Name = "OnlyEmptySystemMemory";
  Cases[1].Builder.Ram(0x80000000, 0);
  for (ListCase &C : Cases) {
    std::vector<Range> Got{{1, 1}};
    EXPECT_EQ(Collect(C.Builder.Finish(), &Got), EFI_NOT_FOUND) << C.Name;
    EXPECT_TRUE(Got.empty()) << C.Name;
  }
  std::vector<Range> Got;
  HobBuilder Empty;
  EXPECT_EQ(Collect(Empty.Finish(), &Got), EFI_NOT_FOUND);
}

// A HOB whose length cannot even cover its header ends the walk instead of looping on it.
TEST_F(RamRangesTest, DamagedHobEndsTheWalk) {
  HobBuilder Builder;
  Builder.Ram(0x80000000, 16 * MiB).Raw(EFI_HOB_TYPE_GUID_EXTENSION, 0).Ram(0x90000000, MiB);
  std::vector<Range> Got;
  EXPECT_EQ(Collect(Builder.Finish(), &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, (std::vector<Range>{{0x80000000, 16 * MiB}}));
}

// HOBs are laid out on 8-byte boundaries, so a length that is not a multiple of 8 is damage:
// the walk stops there as at a length too short to step over, and reads nothing at the
// misaligned address that length points to (here a system-memory HOB placed just there).
TEST_F(RamRangesTest, LengthNotAMultipleOfEightEndsTheWalk) {
  ListCase Cases[3];
  Cases[0].Name = "GuidExtensionOf28Bytes";
  Cases[0].Builder.Ram(0x80000000, 16 * MiB).UnpaddedGuid(4).Ram(0x90000000, MiB);
  Cases[1].Name = "GuidExtensionOf26Bytes";
  Cases[1].Builder.Ram(0x80000000, 16 * MiB).UnpaddedGuid(2).Ram(0x90000000, MiB);
  // The damaged HOB is itself system memory: neither it nor what follows is taken.
  Cases[2].Name = "ResourceDescriptorOf52Bytes";
  Cases[2]
      .Builder.Ram(0x80000000, 16 * MiB)
      .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0xA0000000, MiB,
                sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) + 4)
      .Ram(0x90000000, MiB);
  for (ListCase &C : Cases) {
    std::vector<Range> Got;
    EXPECT_EQ(Collect(C.Builder.Finish(), &Got), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Got, (std::vector<Range>{{0x80000000, 16 * MiB}})) << C.Name;
  }
}

// A resource descriptor too short to hold its type, start and length has none to read: its
// fields would be the bytes of the next HOB (here a system-memory one, whose owner GUID reads as
// type 0), or lie past the end of the list. It is passed over; the walk goes on.
TEST_F(RamRangesTest, ShortResourceDescriptorIsNotRead) {
  ListCase Cases[3];
  Cases[0].Name = "HeaderOnlyBeforeRam";
  Cases[0]
      .Builder.Ram(0x80000000, 16 * MiB)
      .Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_GENERIC_HEADER))
      .Ram(0x90000000, MiB);
  Cases[1].Name = "HeaderOnlyLast";
  Cases[1]
      .Builder.Ram(0x80000000, 16 * MiB)
      .Ram(0x90000000, MiB)
      .Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_GENERIC_HEADER));
  Cases[2].Name = "LengthEndingInsideTheRecord";
  Cases[2]
      .Builder.Ram(0x80000000, 16 * MiB)
      .Raw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) - 8)
      .Zeros(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) - 16)  // the rest of its 40 bytes
      .Ram(0x90000000, MiB);
  for (ListCase &C : Cases) {
    std::vector<Range> Got;
    EXPECT_EQ(Collect(C.Builder.Finish(), &Got), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Got, (std::vector<Range>{{0x80000000, 16 * MiB}, {0x90000000, MiB}})) << C.Name;
  }
}

TEST_F(RamRangesTest, NextHobSearchStartsAtTheGivenHob) {
  HobBuilder Builder;
  Builder.Ram(0x80000000, MiB).Allocation(0, 0).Ram(0x90000000, MiB);
  const VOID *Hobs = Builder.Finish();
  EFI_CONFIGURATION_TABLE Table = {EFI_HOB_LIST_GUID, const_cast<VOID *>(Hobs)};
  EFI_SYSTEM_TABLE SystemTable{};
  SystemTable.NumberOfTableEntries = 1;
  SystemTable.ConfigurationTable = &Table;
  ASSERT_EQ(HobListInitialize(&SystemTable), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), Hobs);

  const auto *First = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(
      GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR));
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->PhysicalStart, 0x80000000u);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, First), First);
  const auto *Second = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(
      GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, NextHobOf(First)));
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->PhysicalStart, 0x90000000u);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, NextHobOf(Second)), nullptr);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_CPU, Hobs), nullptr);
}

// Overlapping descriptors break what the platform guarantees: the merge reports it.
// A new range overlapping a listed one at its start, at its end, or all around it.
TEST_F(RamRangesTest, OverlapIsAnAssertion) {
  Model_.Devices().SetAssertionBehaviour(DeviceModels::AssertionBehaviour::Return);
  const struct {
    const char *Name;
    Range First, Second;
  } Cases[] = {
      {"StartsInside", {0x80000000, 16 * MiB}, {0x80800000, 16 * MiB}},
      {"EndsInside", {0x80800000, 16 * MiB}, {0x80000000, 16 * MiB}},
      {"Encloses", {0x80800000, MiB}, {0x80000000, 16 * MiB}},
  };
  for (const auto &Case : Cases) {
    UINT64 Before = Model_.Devices().AssertionCount();
    HobBuilder Builder;
    Builder.Ram(Case.First.Start, Case.First.Length).Ram(Case.Second.Start, Case.Second.Length);
    std::vector<Range> Got;
    Collect(Builder.Finish(), &Got);
    EXPECT_GT(Model_.Devices().AssertionCount(), Before) << Case.Name;
  }
  EXPECT_NE(Model_.Devices().SerialLog().find("ASSERT [Bootkite] ram_ranges.cpp("),
            std::string::npos)
      << Model_.Devices().SerialLog();
}

// The model's own HOB list describes its RAM: the lowest range starts at the RAM base, and the
// ranges stay inside the RAM.
TEST_F(RamRangesTest, ModelRamIsFound) {
  ASSERT_EQ(HobListInitialize(gST), EFI_SUCCESS);
  LIST_ENTRY Head;
  ASSERT_EQ(CollectRamRanges(&Head), EFI_SUCCESS);
  ASSERT_FALSE(IsListEmpty(&Head));
  UINT64 Lowest = ~0ull;
  UINT64 Total = 0;
  while (!IsListEmpty(&Head)) {
    RAM_RANGE *Entry = BASE_CR(Head.ForwardLink, RAM_RANGE, Link);
    Lowest = std::min(Lowest, Entry->PhysicalStart);
    Total += Entry->ResourceLength;
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
  }
  EXPECT_EQ(Lowest, Model_.Config().RamBase);
  EXPECT_LE(Total, Model_.Config().RamSize);
  EXPECT_GT(Total, 0u);
}

}  // namespace
