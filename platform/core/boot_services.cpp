// The EFI_BOOT_SERVICES table of the firmware model: one entry per service with the exact UEFI
// signature. Every entry first checks that the boot services still exist and that the caller's
// TPL allows the service (a violation is a run failure), then forwards to the part that owns it.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory_services.h"
#include "platform/core/protocol_db.h"

namespace {

// Checks done on entry to every service; false means the call must not go on.
bool Enter(const char *Name, EFI_TPL MaxTpl) {
  FirmwareModel &Model = FirmwareModel::Current();
  // This comes before the TPL check, so a call refused here is not also reported for its TPL.
  if (!Model.EnterBootService(Name)) {
    return false;
  }
  EFI_TPL Tpl = Model.Events().CurrentTpl();
  // A TPL violation is recorded but does not stop the call: the function still returns true and
  // the service runs. For example, AllocatePool called at TPL_HIGH_LEVEL (31) against a limit of
  // TPL_NOTIFY (16) reports "AllocatePool called at TPL 31 (allowed up to 16)" and then allocates
  // as usual. A call exactly at the limit is accepted.
  if (Tpl > MaxTpl) {
    Model.ReportRunFailure(std::string(Name) + " called at TPL " + std::to_string(Tpl) +
                           " (allowed up to " + std::to_string(MaxTpl) + ")");
  }
  return true;
}

// The raw number behind an enumerated argument. Module code may pass any value, and reading an
// out-of-range value through the enumeration type would itself be undefined, so it is copied.
template <typename Enum>
UINT32 Raw(const Enum &Value) {
  // The copy below moves exactly four bytes, so an enumeration of another size would be cut short
  // or read past its end; this stops such a build.
  static_assert(sizeof(Enum) == sizeof(UINT32), "UEFI enumerations are 32-bit");
  UINT32 Number;
  std::memcpy(&Number, &Value, sizeof(Number));
  return Number;
}

// Memory types a caller may allocate: the defined ones and the OEM and OS ranges (the memory
// half refuses the defined ones that are not allocatable).
bool KnownMemoryType(UINT32 Type) {
  // EfiMaxMemoryType itself is refused, being the end marker of the defined types. The number is
  // unsigned, so 0x80000000 counts as large rather than negative: 0x6FFFFFFF is refused, while
  // 0x70000000 and 0x80000000 are both accepted.
  return Type < EfiMaxMemoryType || Type >= 0x70000000u;
}

// This and the two accessors below look up the current model on each call instead of keeping a
// reference. The allocation sweep builds a new model for every run, and a kept reference would
// outlive the model it points to.
EventSystem &Events() {
  return FirmwareModel::Current().Events();
}
ProtocolDatabase &Protocols() {
  return FirmwareModel::Current().Protocols();
}
ImageManager &Images() {
  return FirmwareModel::Current().Images();
}

// ---- Task priority ----

EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  if (!Enter("RaiseTPL", TPL_HIGH_LEVEL)) {
    // RaiseTPL returns a level, not a status, so a refusal cannot be told to the caller as an
    // error. The lowest level is returned because it is a valid value for the caller's later
    // RestoreTPL.
    return TPL_APPLICATION;
  }
  return Events().RaiseTpl(NewTpl);
}

VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  // TPL_HIGH_LEVEL is the top level, so with this limit the service can be used at whatever TPL
  // the caller has reached, which lowering the TPL requires.
  if (!Enter("RestoreTPL", TPL_HIGH_LEVEL)) {
    return;
  }
  Events().RestoreTpl(OldTpl);
}

// ---- Memory (the memory half of the model owns these) ----

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS *Memory) {
  if (!Enter("AllocatePages", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // Both numbers are checked before either is cast back to its enumeration. MaxAllocateType is the
  // end marker, so only the allocation types below it get through; the page count and the Memory
  // pointer are left to ModelAllocatePages.
  if (Raw(Type) >= MaxAllocateType || !KnownMemoryType(Raw(MemoryType))) {
    return EFI_INVALID_PARAMETER;
  }
  return ModelAllocatePages(static_cast<EFI_ALLOCATE_TYPE>(Raw(Type)),
                            static_cast<EFI_MEMORY_TYPE>(Raw(MemoryType)), Pages, Memory);
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (!Enter("FreePages", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return ModelFreePages(Memory, Pages);
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                 UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (!Enter("GetMemoryMap", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The key written to MapKey is what the caller later hands to ExitBootServices.
  return ModelGetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (!Enter("AllocatePool", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // This is the same memory type test as in AllocatePages; the size and the Buffer pointer are
  // passed on unexamined.
  if (!KnownMemoryType(Raw(PoolType))) {
    return EFI_INVALID_PARAMETER;
  }
  return ModelAllocatePool(static_cast<EFI_MEMORY_TYPE>(Raw(PoolType)), Size, Buffer);
}

EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  if (!Enter("FreePool", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return ModelFreePool(Buffer);
}

// ---- Events and timers ----

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                VOID *NotifyContext, EFI_EVENT *Event) {
  if (!Enter("CreateEvent", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // CreateEvent and CreateEventEx end in the same EventSystem call. The null here stands for the
  // event group, which this older service has no parameter for.
  return Events().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                  EFI_EVENT *Event) {
  if (!Enter("CreateEventEx", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Events().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  if (!Enter("SetTimer", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The delay type goes on as a plain number without a range check here, so the event system is
  // the one that sees an out-of-range value and has to judge it.
  return Events().SetTimer(Event, Raw(Type), TriggerTime);
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  // With the limit at the top level, Enter reports no violation for a wait, whatever the caller's
  // TPL.
  if (!Enter("WaitForEvent", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  return Events().WaitForEvent(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  // Signalling is open at every level up to the top, unlike creating, closing or checking an
  // event, which are reported above TPL_NOTIFY.
  if (!Enter("SignalEvent", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  return Events().SignalEvent(Event);
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  if (!Enter("CloseEvent", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Events().CloseEvent(Event);
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  if (!Enter("CheckEvent", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = Events().CheckEvent(Event);
  // Only a poll that found the event not ready is noted; a ready event or another error is not.
  // The status is taken first, so noting the poll cannot change what the caller gets back.
  if (Status == EFI_NOT_READY) {
    Events().NoteUnreadyPoll();
  }
  return Status;
}

// ---- Protocol handlers ----

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (!Enter("InstallProtocolInterface", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The interface type is passed as a raw number, unchecked here, so it is up to the database to
  // refuse a bad one.
  return Protocols().InstallProtocolInterface(Handle, Protocol, Raw(InterfaceType), Interface);
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID *OldInterface, VOID *NewInterface) {
  if (!Enter("ReinstallProtocolInterface", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID *Interface) {
  if (!Enter("UninstallProtocolInterface", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().UninstallProtocolInterface(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (!Enter("HandleProtocol", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // Unlike OpenProtocol, this service names no agent or controller, so the database learns only
  // the handle and the protocol.
  return Protocols().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                           VOID **Registration) {
  if (!Enter("RegisterProtocolNotify", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The value written to Registration is the token a caller later gives to LocateHandle as
  // SearchKey, or to LocateProtocol as Registration, to find newly installed interfaces.
  return Protocols().RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                 VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (!Enter("LocateHandle", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // BufferSize counts bytes, not handles: on a 64-bit build, room for three handles is 24.
  // LocateHandleBuffer below reports a number of handles instead.
  return Protocols().LocateHandle(Raw(SearchType), Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID *Protocol,
                                     EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  if (!Enter("LocateDevicePath", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().LocateDevicePath(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (!Enter("InstallConfigurationTable", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // The GUID is dereferenced in the call below, so null has to be turned away first. A null Table
  // is not refused here and reaches the model as it is.
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FirmwareModel::Current().InstallConfigurationTable(*Guid, Table);
}

// ---- Images ----

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                              EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                              UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  // The image services have a lower limit than the protocol services. At TPL_NOTIFY, for example,
  // OpenProtocol passes without complaint while LoadImage is reported as a run failure.
  if (!Enter("LoadImage", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  return Images().LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize,
                            ImageHandle);
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  if (!Enter("StartImage", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  return Images().StartImage(ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                         CHAR16 *ExitData) {
  if (!Enter("Exit", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  // In UEFI a successful Exit does not come back to its caller, so no work may be placed after
  // this call, and this function keeps no local object that would need cleaning up.
  return Images().Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  if (!Enter("UnloadImage", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  return Images().UnloadImage(ImageHandle);
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  if (!Enter("ExitBootServices", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  // MapKey should come from the caller's latest GetMemoryMap; whether it still matches is decided
  // by the model, not here.
  return FirmwareModel::Current().ExitBootServices(ImageHandle, MapKey);
}

// ---- Miscellaneous ----

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  if (!Enter("GetNextMonotonicCount", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  // The test comes before NextMonotonicCount is called, so a refused request takes no count from
  // the model. Both refusals leave the caller's variable untouched: NetRandomSeed, which ignores
  // the status, then adds the zero it started with.
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = FirmwareModel::Current().NextMonotonicCount();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  if (!Enter("Stall", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  // The virtual clock moves by the stall; timers falling due meanwhile fire (their notify
  // functions run now or stay pending, as the caller's TPL decides).
  UINT64 Ns;
  // Microseconds become nanoseconds, so 5 turns into 5000. The largest stall that fits in 64 bits
  // is 18446744073709551 microseconds; one more would wrap round to 384 nanoseconds. The builtin
  // stores that wrapped product even when it reports overflow, so Ns must be replaced by the
  // maximum, making a huge stall long rather than nearly nothing.
  if (__builtin_mul_overflow(static_cast<UINT64>(Microseconds), 1000ull, &Ns)) {
    Ns = ~0ull;
  }
  Events().AdvanceTime(Ns);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                     CHAR16 *WatchdogData) {
  if (!Enter("SetWatchdogTimer", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  (void)DataSize;
  (void)WatchdogData;
  // Codes up to 0xFFFF belong to the firmware; only 0 may be used by callers.
  if (WatchdogCode != 0 && WatchdogCode <= 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the timeout reaches the model; the code has served its purpose once it is checked.
  FirmwareModel::Current().SetWatchdog(Timeout);
  return EFI_SUCCESS;
}

// ---- Driver model ----

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                      BOOLEAN Recursive) {
  if (!Enter("ConnectController", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  // Connecting runs the drivers' own binding functions, which call back into this table before the
  // outer call returns. The entries therefore have to stay re-entrant: they keep their working
  // values in locals and look up the model afresh.
  return Protocols().ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath,
                                       Recursive);
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                         EFI_HANDLE ChildHandle) {
  if (!Enter("DisconnectController", TPL_CALLBACK)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}

// ---- Open and close protocol ----

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                 EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                 UINT32 Attributes) {
  if (!Enter("OpenProtocol", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // Attributes goes through unchecked, so the database decides which modes are valid.
  // NetOpenServiceBinding arrives here with the controller as both Handle and ControllerHandle,
  // and its image as the agent.
  return Protocols().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle,
                                  Attributes);
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                  EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle) {
  if (!Enter("CloseProtocol", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // UEFI finds the open to end by its agent and controller, so the caller must repeat the pair it
  // gave to OpenProtocol.
  return Protocols().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                            UINTN *EntryCount) {
  if (!Enter("OpenProtocolInformation", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  // By UEFI's rules the entry buffer belongs to the caller, who releases it with FreePool; the
  // same holds for the buffers of ProtocolsPerHandle and LocateHandleBuffer.
  return Protocols().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}

// ---- Library ----

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                       UINTN *ProtocolBufferCount) {
  if (!Enter("ProtocolsPerHandle", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                       VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (!Enter("LocateHandleBuffer", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().LocateHandleBuffer(Raw(SearchType), Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (!Enter("LocateProtocol", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  return Protocols().LocateProtocol(Protocol, Registration, Interface);
}

// The pairs of a variable argument list, up to the null GUID that ends it.
std::vector<std::pair<const EFI_GUID *, void *>> Pairs(va_list Args) {
  // The argument list is read by va_arg in this function, so the caller's copy has no usable
  // position afterwards; both callers do nothing more with it than va_end.
  std::vector<std::pair<const EFI_GUID *, void *>> List;
  for (;;) {
    const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
    // The end is tested before an interface is read because the terminator has none after it.
    // Arguments G1, I1, G2, I2, null give two pairs, and a leading null gives an empty list. The
    // terminator must be passed as a pointer; without one the loop reads beyond the arguments.
    if (Guid == nullptr) {
      break;
    }
    // A null interface is kept as part of its pair; only a null GUID ends the list.
    void *Interface = va_arg(Args, void *);
    List.emplace_back(Guid, Interface);
  }
  return List;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  // The check comes before va_start, so the early return has no argument list to close.
  if (!Enter("InstallMultipleProtocolInterfaces", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  va_list Args;
  va_start(Args, Handle);
  // The whole list is gathered first, so the database receives the full set in one call rather
  // than pair by pair.
  std::vector<std::pair<const EFI_GUID *, void *>> List = Pairs(Args);
  va_end(Args);
  return Protocols().InstallMultiple(Handle, List);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  if (!Enter("UninstallMultipleProtocolInterfaces", TPL_NOTIFY)) {
    return EFI_UNSUPPORTED;
  }
  va_list Args;
  va_start(Args, Handle);
  std::vector<std::pair<const EFI_GUID *, void *>> List = Pairs(Args);
  va_end(Args);
  // Here the handle is passed by value, since removing protocols never has to hand a new handle
  // back; installing takes a pointer because it may create one.
  return Protocols().UninstallMultiple(Handle, List);
}

// ---- CRC and memory helpers ----

EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (!Enter("CalculateCrc32", TPL_HIGH_LEVEL)) {
    return EFI_UNSUPPORTED;
  }
  // An empty range is an error here, not a checksum of nothing, and in each refused case the
  // caller's Crc32 is not written.
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32 = ModelCrc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI BsCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // There is no status to return, so a refused copy simply leaves the destination as it was;
  // SetMem does the same with its buffer.
  if (!Enter("CopyMem", TPL_HIGH_LEVEL)) {
    return;
  }
  // Overlapping ranges are allowed.
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (!Enter("SetMem", TPL_HIGH_LEVEL)) {
    return;
  }
  // UEFI puts the size before the value and memset puts it after, so the last two arguments change
  // places. Passing them straight through would compile and fill the wrong length.
  std::memset(Buffer, Value, Size);
}

}  // namespace

// Fills the model's own table with the functions above. UEFI calls carry no pointer to the table
// they came from, so the entries find their model through FirmwareModel::Current().
void FirmwareModel::BuildBootServicesTable() {
  EFI_BOOT_SERVICES &T = BootServices_;
  // Clearing first makes a field not assigned below null or zero instead of left over. The
  // assignments are by name, so their order does not affect the table's layout.
  T = {};
  T.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  T.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  // The header size covers the whole table, not just the header.
  T.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  T.RaiseTPL = BsRaiseTpl;
  T.RestoreTPL = BsRestoreTpl;
  T.AllocatePages = BsAllocatePages;
  T.FreePages = BsFreePages;
  T.GetMemoryMap = BsGetMemoryMap;
  T.AllocatePool = BsAllocatePool;
  T.FreePool = BsFreePool;
  T.CreateEvent = BsCreateEvent;
  T.SetTimer = BsSetTimer;
  T.WaitForEvent = BsWaitForEvent;
  T.SignalEvent = BsSignalEvent;
  T.CloseEvent = BsCloseEvent;
  T.CheckEvent = BsCheckEvent;
  T.InstallProtocolInterface = BsInstallProtocolInterface;
  T.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  T.UninstallProtocolInterface = BsUninstallProtocolInterface;
  T.HandleProtocol = BsHandleProtocol;
  T.Reserved = nullptr;
  T.RegisterProtocolNotify = BsRegisterProtocolNotify;
  T.LocateHandle = BsLocateHandle;
  T.LocateDevicePath = BsLocateDevicePath;
  T.InstallConfigurationTable = BsInstallConfigurationTable;
  T.LoadImage = BsLoadImage;
  T.StartImage = BsStartImage;
  T.Exit = BsExit;
  T.UnloadImage = BsUnloadImage;
  T.ExitBootServices = BsExitBootServices;
  T.GetNextMonotonicCount = BsGetNextMonotonicCount;
  T.Stall = BsStall;
  T.SetWatchdogTimer = BsSetWatchdogTimer;
  T.ConnectController = BsConnectController;
  T.DisconnectController = BsDisconnectController;
  T.OpenProtocol = BsOpenProtocol;
  T.CloseProtocol = BsCloseProtocol;
  T.OpenProtocolInformation = BsOpenProtocolInformation;
  T.ProtocolsPerHandle = BsProtocolsPerHandle;
  T.LocateHandleBuffer = BsLocateHandleBuffer;
  T.LocateProtocol = BsLocateProtocol;
  T.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  T.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  T.CalculateCrc32 = BsCalculateCrc32;
  T.CopyMem = BsCopyMem;
  T.SetMem = BsSetMem;
  // This field comes at the end of the UEFI table, which is why it is set apart from CreateEvent.
  // A service added to the table needs both a function above and an assignment here, or its
  // pointer stays null.
  T.CreateEventEx = BsCreateEventEx;
}
