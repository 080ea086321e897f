// The platform tables: the HOB list built from the RAM layout and the descriptors a test adds,
// the DXE services table (Dispatch through a test hook, the memory-space queries answered from
// the RAM layout), the performance table over the CPU's counter, and the processor table with
// model-owned mailboxes. Entries reach the live model through FirmwareModel::Current().
#include "platform/core/platform_tables.h"

#include <cstring>

#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

namespace {

// The table entries are plain function pointers with no context argument, so the tables are looked
// up through the current model on every call.
PlatformTables &Tables() {
  return FirmwareModel::Current().Tables();
}

// Describes the RAM in the HOB list only. The memory-space descriptors use kRamCapabilities, which
// names the same four cache types in the EFI_MEMORY_* encoding, so keep the two in step.
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kRamAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
    EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

constexpr UINT64 kRamCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// ---- DXE services entries ----

EFI_STATUS EFIAPI DxeAddMemorySpace(EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                         EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeFreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeRemoveMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}

// The RAM is the one system-memory space the model knows.
void RamDescriptor(EFI_GCD_MEMORY_SPACE_DESCRIPTOR *D) {
  MemoryModel &M = FirmwareModel::Current().Memory();
  // Clearing first leaves every field not assigned below, such as the owner handles, at zero. This
  // matters because the pool buffer passed in by DxeGetMemorySpaceMap is not initialized there.
  std::memset(D, 0, sizeof(*D));
  D->BaseAddress = M.Base();
  D->Length = M.Size();
  D->Capabilities = kRamCapabilities;
  D->Attributes = EFI_MEMORY_WB;
  D->GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
}

EFI_STATUS EFIAPI DxeGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Address,
                                              EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MemoryModel &M = FirmwareModel::Current().Memory();
  // The lower bound is tested first so that the subtraction cannot wrap. Comparing the offset with
  // the size also avoids computing Base + Size, which could overflow. With a base of 0x1000 and a
  // size of 0x2000, address 0x2FFF has offset 0x1FFF and is found, while 0x3000 has offset 0x2000
  // and is not.
  if (Address < M.Base() || Address - M.Base() >= M.Size()) {
    return EFI_NOT_FOUND;
  }
  RamDescriptor(Descriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_UNSUPPORTED;
}

// The map is pool memory the caller frees, as on real firmware.
EFI_STATUS EFIAPI DxeGetMemorySpaceMap(UINTN *NumberOfDescriptors,
                                       EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Buffer = nullptr;
  // This calls the memory model directly rather than through the boot-services table, so
  // EnterBootService is not consulted for the allocation.
  EFI_STATUS Status = FirmwareModel::Current().Memory().AllocatePool(
      EfiBootServicesData, sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &Buffer);
  // Any allocation failure is returned as EFI_OUT_OF_RESOURCES. Both outputs are written only
  // after success, so a failed call leaves the caller's variables unchanged.
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  RamDescriptor(static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Buffer));
  *NumberOfDescriptors = 1;
  *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeAddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64,
                                     EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeFreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeRemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeGetIoSpaceMap(UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DxeDispatch() {
  return Tables().Dispatch();
}

// No firmware volume holds a file the model could schedule or trust.
EFI_STATUS EFIAPI DxeSchedule(EFI_HANDLE, const EFI_GUID *FileName) {
  return FileName == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DxeTrust(EFI_HANDLE, const EFI_GUID *FileName) {
  return FileName == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DxeProcessFirmwareVolume(const VOID *, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

// ---- Performance entries ----

EFI_STATUS EFIAPI PerfStart(const VOID *Handle, const CHAR8 *Token, UINT64 TimeStamp) {
  return Tables().StartMeasurement(Handle, Token, TimeStamp);
}
EFI_STATUS EFIAPI PerfEnd(const VOID *Handle, const CHAR8 *Token, UINT64 TimeStamp) {
  return Tables().EndMeasurement(Handle, Token, TimeStamp);
}
UINTN EFIAPI PerfGet(UINTN Key, const VOID **Handle, const CHAR8 **Token, UINT64 *Start,
                     UINT64 *End) {
  return Tables().GetMeasurement(Key, Handle, Token, Start, End);
}

// Accepts 1 to 31 characters; 32 is refused because no room would remain for the terminator. The
// array is zeroed before the copy, so an accepted token is terminated and padded with zeros. On
// refusal Out is left as it was.
bool CopyToken(const std::string &Token, char (&Out)[PERFORMANCE_TOKEN_LENGTH]) {
  if (Token.empty() || Token.size() >= PERFORMANCE_TOKEN_LENGTH) {
    return false;
  }
  std::memset(Out, 0, sizeof(Out));
  std::memcpy(Out, Token.data(), Token.size());
  return true;
}

}  // namespace

PlatformTables::PlatformTables(FirmwareModel &Model) : Model_(Model) {
  // The constructor already uses the model's memory, devices and configuration tables, so the
  // model must have those ready before it creates this object.
  MemoryModel &M = Model.Memory();
  // RAM has to be in Resources_ before the first RebuildHobs(), which writes one descriptor per
  // element in this order.
  Resources_.push_back({EFI_RESOURCE_SYSTEM_MEMORY, kRamAttributes, M.Base(), M.Size()});
  RebuildHobs();

  std::memset(&Dxe_, 0, sizeof(Dxe_));
  Dxe_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  Dxe_.Hdr.Revision = DXE_SERVICES_REVISION;
  Dxe_.Hdr.HeaderSize = sizeof(Dxe_);
  Dxe_.AddMemorySpace = DxeAddMemorySpace;
  Dxe_.AllocateMemorySpace = DxeAllocateMemorySpace;
  Dxe_.FreeMemorySpace = DxeFreeMemorySpace;
  Dxe_.RemoveMemorySpace = DxeRemoveMemorySpace;
  Dxe_.GetMemorySpaceDescriptor = DxeGetMemorySpaceDescriptor;
  Dxe_.SetMemorySpaceAttributes = DxeSetMemorySpaceAttributes;
  Dxe_.GetMemorySpaceMap = DxeGetMemorySpaceMap;
  Dxe_.AddIoSpace = DxeAddIoSpace;
  Dxe_.AllocateIoSpace = DxeAllocateIoSpace;
  Dxe_.FreeIoSpace = DxeFreeIoSpace;
  Dxe_.RemoveIoSpace = DxeRemoveIoSpace;
  Dxe_.GetIoSpaceDescriptor = DxeGetIoSpaceDescriptor;
  Dxe_.GetIoSpaceMap = DxeGetIoSpaceMap;
  Dxe_.Dispatch = DxeDispatch;
  Dxe_.Schedule = DxeSchedule;
  Dxe_.Trust = DxeTrust;
  Dxe_.ProcessFirmwareVolume = DxeProcessFirmwareVolume;
  Dxe_.SetMemorySpaceCapabilities = DxeSetMemorySpaceCapabilities;
  // The checksum covers the whole table, with its own CRC32 field still zero from the memset. It
  // must therefore come after the last entry is assigned; changing Dxe_ later makes it stale.
  Dxe_.Hdr.CRC32 = ModelCrc32(&Dxe_, sizeof(Dxe_));
  Model.InstallConfigurationTable(DXE_SERVICES_TABLE_GUID, &Dxe_);

  std::memset(&Performance_, 0, sizeof(Performance_));
  Performance_.Signature = PERFORMANCE_TABLE_SIGNATURE;
  Performance_.Revision = PERFORMANCE_TABLE_REVISION;
  // Start below end tells readers that the counter counts up, here over the full 64-bit range.
  Performance_.CounterStartValue = 0;
  Performance_.CounterEndValue = ~UINT64(0);
  Performance_.CounterFrequency = Model.Devices().Cpu().CounterFrequency();
  Performance_.StartMeasurement = PerfStart;
  Performance_.EndMeasurement = PerfEnd;
  Performance_.GetMeasurement = PerfGet;
  Model.InstallConfigurationTable(kPlatformPerformanceTableGuid, &Performance_);
}

PlatformTables::~PlatformTables() = default;

// ---- HOB list ----

void PlatformTables::RebuildHobs() {
  // The list is the hand-off HOB, one descriptor per resource and the end HOB. With RAM alone that
  // is 56 + 48 + 8 = 112 bytes, or 14 UINT64 elements. The division below relies on each HOB size
  // being a multiple of 8.
  size_t Bytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) +
                 Resources_.size() * sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
                 sizeof(EFI_HOB_GENERIC_HEADER);
  // Each rebuild appends new storage instead of reusing the old, and growing a deque at its end
  // does not move existing elements. The zero fill covers the reserved and owner fields that are
  // not written below.
  HobLists_.emplace_back(Bytes / sizeof(UINT64), 0);
  UINT8 *Base = reinterpret_cast<UINT8 *>(HobLists_.back().data());
  UINT8 *At = Base;
  MemoryModel &M = Model_.Memory();

  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(At);
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof(*Phit);
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  Phit->EfiMemoryTop = M.Base() + M.Size();
  Phit->EfiMemoryBottom = M.Base();
  // The free range is given as the whole of RAM; pages already allocated from the memory model are
  // not subtracted.
  Phit->EfiFreeMemoryTop = M.Base() + M.Size();
  Phit->EfiFreeMemoryBottom = M.Base();
  At += sizeof(*Phit);

  for (const Resource &R : Resources_) {
    auto *D = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(At);
    D->Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
    D->Header.HobLength = sizeof(*D);
    D->ResourceType = R.Type;
    D->ResourceAttribute = R.Attributes;
    D->PhysicalStart = R.Start;
    D->ResourceLength = R.Length;
    At += sizeof(*D);
  }

  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(*End);
  // The position of the end HOB is known only after the resource loop, so this hand-off field is
  // filled in last.
  Phit->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(End);
  HobBytes_ = Bytes;
  // Installing under the same GUID makes the newest list the published one. HobListSize() and
  // HobList() both describe this list from here on.
  Model_.InstallConfigurationTable(EFI_HOB_LIST_GUID, Base);
}

void PlatformTables::AddResourceDescriptor(EFI_RESOURCE_TYPE Type,
                                           EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                                           EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  Resources_.push_back({Type, Attributes, Start, Length});
  RebuildHobs();
}

void PlatformTables::ClearResourceDescriptors() {
  // What remains is the hand-off HOB and the end HOB, 64 bytes. The DXE memory-space queries still
  // report the RAM, since they ask the memory model and not Resources_.
  Resources_.clear();
  RebuildHobs();
}

// ---- DXE services ----

EFI_STATUS PlatformTables::Dispatch() {
  // Counted before the hook runs, so calls that fail or find no hook count too, and a hook reading
  // DispatchCalls() sees its own call included.
  ++DispatchCalls_;
  return Dispatch_ ? Dispatch_() : EFI_NOT_FOUND;
}

// ---- Performance ----

UINT64 PlatformTables::CounterNow() const {
  // Converts the model's current time into a CPU counter value, so marks without a time stamp
  // follow model time.
  return Model_.Devices().Cpu().CounterAt(Model_.NowNs());
}

void PlatformTables::SetPerformanceCounter(UINT64 Start, UINT64 End, UINT64 Frequency) {
  // Changes only the values the table advertises. CounterNow() keeps reading the CPU's counter, so
  // marks made with time stamp 0 are unaffected.
  Performance_.CounterStartValue = Start;
  Performance_.CounterEndValue = End;
  Performance_.CounterFrequency = Frequency;
}

void PlatformTables::AddPerformanceRecord(const VOID *Handle, const std::string &Token,
                                          UINT64 Start, UINT64 End) {
  PerformanceRecord R{Handle, {}, Start, End};
  if (!CopyToken(Token, R.Token)) {
    // There is no status to return, so a bad token becomes a run failure and no record is added.
    Model_.ReportRunFailure("AddPerformanceRecord: token \"" + Token +
                            "\" is empty or longer than " +
                            std::to_string(PERFORMANCE_TOKEN_LENGTH - 1) + " characters");
    return;
  }
  Records_.push_back(R);
}

EFI_STATUS PlatformTables::StartMeasurement(const VOID *Handle, const CHAR8 *Token,
                                            UINT64 TimeStamp) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PerformanceRecord R{Handle, {}, TimeStamp == 0 ? CounterNow() : TimeStamp, 0};
  // strnlen reads at most 32 bytes, even if the token has no terminator in that span. A longer
  // token yields length 32, which CopyToken refuses, so tokens are rejected rather than shortened.
  if (!CopyToken(std::string(Token, strnlen(Token, PERFORMANCE_TOKEN_LENGTH)), R.Token)) {
    return EFI_INVALID_PARAMETER;
  }
  Records_.push_back(R);
  return EFI_SUCCESS;
}

EFI_STATUS PlatformTables::EndMeasurement(const VOID *Handle, const CHAR8 *Token,
                                          UINT64 TimeStamp) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Searching from the newest record lets equal marks nest. With two open marks of the same handle
  // and token started at 100 and 200, the first end closes the one from 200 and the next end
  // closes the one from 100.
  for (auto It = Records_.rbegin(); It != Records_.rend(); ++It) {
    // Handles are compared as pointers, so NULL matches only records made with NULL. An End of 0
    // marks a record as open.
    if (It->Handle == Handle && It->End == 0 &&
        std::strncmp(It->Token, Token, PERFORMANCE_TOKEN_LENGTH) == 0) {
      It->End = TimeStamp == 0 ? CounterNow() : TimeStamp;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

UINTN PlatformTables::GetMeasurement(UINTN Key, const VOID **Handle, const CHAR8 **Token,
                                     UINT64 *Start, UINT64 *End) const {
  // Key k (0 first) fetches record k and returns k + 1.
  if (Key >= Records_.size()) {
    // Also ends the iteration on the first call when there are no records. The outputs stay
    // untouched.
    return 0;
  }
  // Taken by reference because the token handed out points into the stored record; a local copy
  // would leave the caller with a dangling pointer. Each output may be null and is then skipped.
  const PerformanceRecord &R = Records_[Key];
  if (Handle != nullptr) {
    *Handle = R.Handle;
  }
  if (Token != nullptr) {
    *Token = R.Token;
  }
  if (Start != nullptr) {
    *Start = R.Start;
  }
  if (End != nullptr) {
    *End = R.End;
  }
  // With two records, key 0 returns 1, key 1 returns 2 and key 2 returns 0, which ends the loop.
  return Key + 1;
}

// ---- Processor table ----

void PlatformTables::PublishCoreTable(const std::vector<CorePlace> &Cores) {
  size_t N = Cores.size();
  auto Table = std::make_unique<MODEL_CORE_TABLE>();
  std::memset(Table.get(), 0, sizeof(MODEL_CORE_TABLE));
  // An empty core list still gets one entry and one mailbox, so the table pointer and the memory
  // window refer to real storage while NumberOfEntries stays 0.
  auto Entries = std::make_unique<MODEL_CORE_ENTRY[]>(N == 0 ? 1 : N);
  auto Boxes = std::make_unique<UINT64[]>(N == 0 ? 1 : N);
  Table->Signature = SIGNATURE_32('C', 'O', 'R', 'E');
  Table->Revision = 1;
  const char16_t Name[] = u"Firmware model";
  // The size includes the terminator: 15 characters of 2 bytes are 30 bytes, within the 72 bytes
  // of PlatformName.
  std::memcpy(Table->PlatformName, Name, sizeof(Name));
  for (size_t I = 0; I < N; ++I) {
    std::memset(&Entries[I], 0, sizeof(MODEL_CORE_ENTRY));
    Entries[I].ClusterId = Cores[I].ClusterId;
    Entries[I].CoreId = Cores[I].CoreId;
    Boxes[I] = 0;
    // The address is that of the model's own storage. The mailbox starts at zero, and Mailbox()
    // shows what was written there later.
    Entries[I].ReleaseAddress = reinterpret_cast<UINT64>(&Boxes[I]);
  }
  Table->NumberOfEntries = N;
  Table->Entries = Entries.get();
  // One window covers all the mailboxes, which are contiguous, so the MMIO accessors can reach
  // every release address.
  Model_.Devices().AddMemoryWindow(reinterpret_cast<UINT64>(Boxes.get()),
                                   (N == 0 ? 1 : N) * sizeof(UINT64));
  Model_.InstallConfigurationTable(kPlatformCoreTableGuid, Table.get());
  // Ownership moves only after the raw pointers have been used, since the local pointers are null
  // afterwards. Moving a unique_ptr does not move its heap object, so the installed addresses stay
  // valid.
  CoreTables_.push_back(std::move(Table));
  CoreEntries_.push_back(std::move(Entries));
  Mailboxes_.push_back(std::move(Boxes));
  // CoreCount_ belongs to the mailbox array just appended, and both accessors below use the pair
  // together.
  CoreCount_ = N;
}

UINT64 PlatformTables::Mailbox(size_t Index) const {
  // Before any table is published CoreCount_ is 0, so the test also keeps back() from being called
  // on an empty vector. A result of 0 can mean an index out of range or a mailbox that still holds
  // zero.
  return Index < CoreCount_ ? Mailboxes_.back()[Index] : 0;
}

UINT64 PlatformTables::MailboxAddress(size_t Index) const {
  // Refers to the newest table only; here 0 means that the index has no mailbox.
  return Index < CoreCount_ ? reinterpret_cast<UINT64>(&Mailboxes_.back()[Index]) : 0;
}
