// The platform tables as module code finds them among the configuration tables: the HOB list
// read at its byte offsets, the DXE services table with Dispatch, the performance table's marks
// and iterator, and the processor table with its mailboxes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"

namespace {

// Checks the platform tables from the side of the code that uses them: a table is found by GUID
// among the configuration tables, then read at byte offsets or called through its function
// pointers. The model's Tables() object is the other side, where tests add descriptors,
// performance records, a dispatch hook or processor entries before looking at the published
// result. The HOB list must be looked up again after a change, because the new list is installed
// at another address and the old one keeps its former content.
void *FindTable(FirmwareModel &Model, const EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = Model.SystemTable();
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    if (std::memcmp(&St->ConfigurationTable[I].VendorGuid, &Guid, sizeof(Guid)) == 0) {
      return St->ConfigurationTable[I].VendorTable;
    }
  }
  return nullptr;
}

// Copying the bytes lets a field be read at any offset, whatever its alignment. T must be
// trivially copyable, and the caller must know that the bytes exist.
template <typename T>
T At(const UINT8 *Base, size_t Offset) {
  T Value;
  std::memcpy(&Value, Base + Offset, sizeof(T));
  return Value;
}

struct Resource {
  UINT32 Type;
  UINT64 Start;
  UINT64 Length;
  bool operator==(const Resource &O) const {
    return Type == O.Type && Start == O.Start && Length == O.Length;
  }
};

// Walks a HOB list the way the loader does: header fields at offsets 0 and 2, resource
// descriptors' fields at 24, 32 and 40, the end at type 0xFFFF.
std::vector<Resource> Resources(const void *List, size_t *HobCount = nullptr) {
  std::vector<Resource> Out;
  const UINT8 *P = static_cast<const UINT8 *>(List);
  size_t Count = 0;
  // The limit of 1000 ends the walk when the end marker is missing. It also stops a list with a
  // zero length, since the checks below record a failure but do not leave the loop.
  for (; At<UINT16>(P, 0) != 0xFFFF && Count < 1000; ++Count) {
    UINT16 Length = At<UINT16>(P, 2);
    EXPECT_GE(Length, 8u);
    EXPECT_EQ(Length % 8, 0u);
    if (At<UINT16>(P, 0) == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      EXPECT_EQ(Length, 48u);
      Out.push_back({At<UINT32>(P, 24), At<UINT64>(P, 32), At<UINT64>(P, 40)});
    }
    P += Length;
  }
  // The loop stops before counting the end marker, so one is added for it.
  if (HobCount != nullptr) {
    *HobCount = Count + 1;
  }
  return Out;
}

TEST(HobListTest, TheListDescribesTheModelsRam) {
  struct Case {
    UINT64 Base;
    UINT64 Size;
  };
  // Two different RAM ranges show that the list follows the configuration. The second one runs
  // from 0x48000000 for 256 MiB, so its top must read 0x58000000.
  const Case Cases[] = {{0x40000000, 1ull << 30}, {0x48000000, 256ull << 20}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Base);
    ModelConfig Config;
    Config.RamBase = C.Base;
    Config.RamSize = C.Size;
    FirmwareModel Model(Config);
    const UINT8 *List = static_cast<const UINT8 *>(FindTable(Model, kEfiHobListGuid));
    ASSERT_NE(List, nullptr);
    EXPECT_EQ(List, Model.Tables().HobList());
    // The hand-off information table comes first.
    EXPECT_EQ(At<UINT16>(List, 0), EFI_HOB_TYPE_HANDOFF);
    EXPECT_EQ(At<UINT16>(List, 2), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    const auto *Phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
    EXPECT_EQ(Phit->EfiMemoryBottom, C.Base);
    EXPECT_EQ(Phit->EfiMemoryTop, C.Base + C.Size);
    size_t Hobs = 0;
    EXPECT_EQ(Resources(List, &Hobs),
              (std::vector<Resource>{{EFI_RESOURCE_SYSTEM_MEMORY, C.Base, C.Size}}));
    // The three are the hand-off table, one resource descriptor and the end marker.
    EXPECT_EQ(Hobs, 3u);
    // The end marker is 8 bytes long, so it starts 8 bytes before the end of the list.
    EXPECT_EQ(Phit->EfiEndOfHobList,
              reinterpret_cast<UINT64>(List) + Model.Tables().HobListSize() - 8);
    EXPECT_EQ(At<UINT16>(reinterpret_cast<const UINT8 *>(Phit->EfiEndOfHobList), 0), 0xFFFF);
  }
}

TEST(HobListTest, AddedDescriptorsFollowInOrderAndTheListIsReinstalled) {
  FirmwareModel Model;
  // Keeps the address from before the additions, to be walked again after the list has been
  // replaced.
  const void *First = FindTable(Model, kEfiHobListGuid);
  Model.Tables().AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, 0x7, 0x100000000ull, 0x10000000);
  Model.Tables().AddResourceDescriptor(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1, 0x09000000, 0x1000);
  const void *Now = FindTable(Model, kEfiHobListGuid);
  EXPECT_EQ(Now, Model.Tables().HobList());
  EXPECT_EQ(Resources(Now), (std::vector<Resource>{
                                {EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 1ull << 30},
                                {EFI_RESOURCE_SYSTEM_MEMORY, 0x100000000ull, 0x10000000},
                                {EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000},
                            }));
  // Code that kept the first list's address still reads a whole list.
  EXPECT_EQ(Resources(First).size(), 1u);

  // Clearing also drops the descriptor for the model's own RAM, so only the one added next
  // remains.
  Model.Tables().ClearResourceDescriptors();
  Model.Tables().AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, 0x7, 0x80000000, 0x1000000);
  EXPECT_EQ(Resources(FindTable(Model, kEfiHobListGuid)),
            (std::vector<Resource>{{EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 0x1000000}}));
}

// ---- DXE services ----

TEST(DxeServicesTest, TheTableIsWellFormedAndDispatchRunsTheHook) {
  FirmwareModel Model;
  auto *Dxe = static_cast<EFI_DXE_SERVICES *>(FindTable(Model, kDxeServicesTableGuid));
  ASSERT_NE(Dxe, nullptr);
  EXPECT_EQ(Dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(Dxe->Hdr.HeaderSize, sizeof(EFI_DXE_SERVICES));
  // The checksum is taken with its own field set to zero. Working on a copy leaves the published
  // table unchanged.
  EFI_DXE_SERVICES Copy = *Dxe;
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ(Dxe->Hdr.CRC32, ModelCrc32(&Copy, sizeof(Copy)));

  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND) << "nothing to dispatch by default";
  int Runs = 0;
  // Succeeds once and then reports nothing left, so both results can be seen passing through
  // Dispatch.
  Model.Tables().SetDispatchHook([&] { return ++Runs == 1 ? EFI_SUCCESS : EFI_NOT_FOUND; });
  EXPECT_EQ(Dxe->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Runs, 2);
  // This counter includes the call made before the hook was set, so it is 3 while Runs is 2.
  EXPECT_EQ(Model.Tables().DispatchCalls(), 3u);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D;
  // The address is 0x1000 bytes into RAM, yet the descriptor must describe the whole range from
  // its base. Address 0x1000 lies outside RAM and has no descriptor.
  ASSERT_EQ(Dxe->GetMemorySpaceDescriptor(0x40001000, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0x40000000u);
  EXPECT_EQ(D.Length, 1ull << 30);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(Dxe->GetMemorySpaceDescriptor(0x1000, &D), EFI_NOT_FOUND);
  EXPECT_EQ(Dxe->GetMemorySpaceDescriptor(0x40001000, nullptr), EFI_INVALID_PARAMETER);

  // The map is the caller's pool memory.
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  ASSERT_EQ(Dxe->GetMemorySpaceMap(&Count, &Map), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Map[0].BaseAddress, 0x40000000u);
  // The map counts as outstanding until the caller frees it. The empty report afterwards shows
  // that it was the only outstanding allocation.
  EXPECT_NE(Model.LeakReport(), "");
  ASSERT_EQ(Model.SystemTable()->BootServices->FreePool(Map), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");

  EFI_GUID File = {};
  EXPECT_EQ(Dxe->Schedule(nullptr, &File), EFI_NOT_FOUND);
  EXPECT_EQ(Dxe->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0, 0x1000, 0), EFI_UNSUPPORTED);
}

// ---- Performance ----

TEST(PerformanceTest, CounterPropertiesAndRecordsAsTheLoaderReadsThem) {
  FirmwareModel Model;
  auto *Perf = static_cast<PERFORMANCE_TABLE *>(FindTable(Model, kPlatformPerformanceTableGuid));
  ASSERT_NE(Perf, nullptr);
  EXPECT_EQ(Perf->Signature, PERFORMANCE_TABLE_SIGNATURE);
  EXPECT_EQ(Perf->CounterStartValue, 0u);
  EXPECT_EQ(Perf->CounterEndValue, ~0ull);
  EXPECT_EQ(Perf->CounterFrequency, Model.Devices().Cpu().CounterFrequency());
  // No records: the first call fills in nothing and returns 0.
  const CHAR8 *Token = nullptr;
  EXPECT_EQ(Perf->GetMeasurement(0, nullptr, &Token, nullptr, nullptr), 0u);
  EXPECT_EQ(Token, nullptr);

  Model.Tables().SetPerformanceCounter(1000, 0, 1200000);
  EXPECT_EQ(Perf->CounterStartValue, 1000u);
  EXPECT_EQ(Perf->CounterFrequency, 1200000u);
  Model.Tables().AddPerformanceRecord(nullptr, "PEI", 100, 200);
  Model.Tables().AddPerformanceRecord(nullptr, "DXE", 200, 2400200);

  // The loader's loop: pass back each returned key until one is 0.
  struct Seen {
    std::string Token;
    UINT64 Start;
    UINT64 End;
  };
  std::vector<Seen> Records;
  UINTN Key = 0;
  do {
    // Reset on every turn, because the call past the last record returns 0 and leaves T alone. A
    // null T therefore separates that call from one that delivered a record.
    const CHAR8 *T = nullptr;
    UINT64 Start = 0;
    UINT64 End = 0;
    Key = Perf->GetMeasurement(Key, nullptr, &T, &Start, &End);
    if (T != nullptr) {
      Records.push_back({T, Start, End});
    }
  } while (Key != 0 && Records.size() < 10);
  ASSERT_EQ(Records.size(), 2u);
  EXPECT_EQ(Records[0].Token, "PEI");
  EXPECT_EQ(Records[1].Token, "DXE");
  // 2400200 - 200 is 2400000 ticks, or two seconds at the 1200000 Hz set above.
  EXPECT_EQ(Records[1].End - Records[1].Start, 2400000u);
  // The other loop shape sees them all too.
  size_t Count = 0;
  // Here a nonzero key is what counts as a record, and the outputs can all be null. Both loop
  // shapes work only if the last record still returns a nonzero key and the following call returns
  // 0.
  for (Key = 0; (Key = Perf->GetMeasurement(Key, nullptr, nullptr, nullptr, nullptr)) != 0;) {
    ++Count;
  }
  EXPECT_EQ(Count, 2u);
}

TEST(PerformanceTest, MarksTakeTheCounterFromTheVirtualClock) {
  FirmwareModel Model;
  auto *Perf = static_cast<PERFORMANCE_TABLE *>(FindTable(Model, kPlatformPerformanceTableGuid));
  ASSERT_NE(Perf, nullptr);
  int Handle = 0;
  // The clock moves only by the requested amount, so the ticks can be compared exactly: 500 ms
  // gives Hz / 2, and 2000 ms more gives 2 * Hz.
  Model.AdvanceTimeMs(500);
  // A time stamp of 0 asks for the current counter value; a nonzero one, such as 77 below, is
  // stored as it is.
  ASSERT_EQ(Perf->StartMeasurement(&Handle, "BDS", 0), EFI_SUCCESS);
  Model.AdvanceTimeMs(2000);
  ASSERT_EQ(Perf->EndMeasurement(&Handle, "BDS", 0), EFI_SUCCESS);
  const auto &R = Model.Tables().PerformanceRecords();
  ASSERT_EQ(R.size(), 1u);
  UINT64 Hz = Model.Devices().Cpu().CounterFrequency();
  EXPECT_EQ(R[0].Start, Hz / 2);
  EXPECT_EQ(R[0].End - R[0].Start, 2 * Hz);
  // The handle serves as an identity, so the address itself is compared.
  EXPECT_EQ(R[0].Handle, &Handle);

  // Ending needs an open record that matches. The only BDS record has been closed, so a second end
  // finds nothing.
  EXPECT_EQ(Perf->EndMeasurement(&Handle, "BDS", 0), EFI_NOT_FOUND) << "already closed";
  EXPECT_EQ(Perf->EndMeasurement(nullptr, "BDS", 0), EFI_NOT_FOUND) << "another handle";
  EXPECT_EQ(Perf->StartMeasurement(nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
  // This token has 45 characters and is refused, not cut short.
  EXPECT_EQ(Perf->StartMeasurement(nullptr, "a token far longer than thirty-one characters", 0),
            EFI_INVALID_PARAMETER);
  // An open record reads with end 0; explicit time stamps are kept as given.
  ASSERT_EQ(Perf->StartMeasurement(nullptr, "Open", 77), EFI_SUCCESS);
  UINT64 Start = 0;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  UINT64 End = 1;
  const CHAR8 *Token = nullptr;
  // Key 1 passes over the closed BDS record and yields the second one; the returned 2 is the key
  // for the next call.
  EXPECT_EQ(Perf->GetMeasurement(1, nullptr, &Token, &Start, &End), 2u);
  EXPECT_STREQ(Token, "Open");
  EXPECT_EQ(Start, 77u);
  EXPECT_EQ(End, 0u);
}

// ---- Processor table ----

TEST(CoreTableTest, PublishedEntriesAndMailboxesAtTheLoadersOffsets) {
  FirmwareModel Model;
  EXPECT_EQ(FindTable(Model, kPlatformCoreTableGuid), nullptr) << "only when a test publishes it";
  Model.Tables().PublishCoreTable({{0, 0}, {0, 1}, {1, 0}});
  const UINT8 *Table = static_cast<const UINT8 *>(FindTable(Model, kPlatformCoreTableGuid));
  ASSERT_NE(Table, nullptr);
  // The entry count is at offset 80 and the address of the entry array at offset 88.
  ASSERT_EQ(At<UINT64>(Table, 80), 3u);
  const UINT8 *Entries = reinterpret_cast<const UINT8 *>(At<UINT64>(Table, 88));
  const UINT32 Expected[3][2] = {{0, 0}, {0, 1}, {1, 0}};
  for (size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    // Entries are 40 bytes apart, so entry 2 starts at byte 80. Each holds its two numbers at
    // offsets 0 and 4 and its mailbox address at 8.
    const UINT8 *E = Entries + 40 * I;
    EXPECT_EQ(At<UINT32>(E, 0), Expected[I][0]);
    EXPECT_EQ(At<UINT32>(E, 4), Expected[I][1]);
    EXPECT_EQ(At<UINT64>(E, 8), Model.Tables().MailboxAddress(I));
  }
  // The loader writes a mailbox through the MMIO accessors; the model shows what it wrote.
  const HOST_ACCESS_OPS &Ops = Model.Devices().Ops();
  // Entries + 40 is entry 1, so the write must show in mailbox 1 and leave mailbox 0 at zero.
  Ops.MmioWrite32(Ops.Context, At<UINT64>(Entries + 40, 8), 0x40000000);
  EXPECT_EQ(Model.Tables().Mailbox(1), 0x40000000u);
  EXPECT_EQ(Model.Tables().Mailbox(0), 0u);
  EXPECT_TRUE(Model.RunFailures().empty());
  // MMIO to RAM reaches memory too; anything else is a run failure.
  Ops.MmioWrite32(Ops.Context, 0x40000000, 0xA5A5A5A5);
  // The model's RAM is mapped at its own address in the test process, so a plain pointer can read
  // back what the accessor wrote.
  EXPECT_EQ(*reinterpret_cast<const UINT32 *>(0x40000000), 0xA5A5A5A5u);
  EXPECT_TRUE(Model.RunFailures().empty());
  // This address is below the RAM at 0x40000000 and belongs to no device. The write is recorded as
  // a run failure and the test carries on.
  Ops.MmioWrite32(Ops.Context, 0x20000000, 1);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("no device"), std::string::npos);
  // The failure was provoked on purpose, so it is removed before the model goes away.
  Model.ClearRunFailures();
}

}  // namespace
