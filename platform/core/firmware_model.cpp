// The firmware model object: builds the parts in order (devices, memory, variables, events,
// protocols, images, console, platform tables), owns the system table and configuration
// tables, ExitBootServices and the run results, and tears everything down with a leak report.
#include "platform/core/firmware_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/events.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"
#include "platform/core/protocol_db.h"
#include "platform/core/runtime_services.h"
#include "platform/core/variables.h"

namespace {

// Holds the one firmware model a process may have at a time, builds its parts and publishes them
// through the system table. Parts reach one another through the accessors, and code without a
// reference finds the model through Current. A run ends through EndRun or AbortRun, which unwind
// the running image, while ExitBootServices shuts the boot services down for good. Changes to the
// system table must be followed by UpdateTableChecksums, or its CRC no longer matches.
FirmwareModel *gCurrent = nullptr;
UINT64 gLeakingTeardowns = 0;

// Built on first use, so a handler can be set even from another file's static initialiser.
std::function<void(const std::string &)> &TeardownLeakHandler() {
  static std::function<void(const std::string &)> Handler;
  return Handler;
}

const CHAR16 kFirmwareVendor[] = u"Netrune firmware model";
constexpr UINT32 kFirmwareRevision = 0x00010000;

// Hardware would reset the platform; the model ends the run instead.
VOID EFIAPI WatchdogExpired(EFI_EVENT, VOID *Context) {
  // The result is ignored: with no image running, the expiry is only recorded as a run failure.
  static_cast<FirmwareModel *>(Context)->AbortRun("the watchdog timer expired");
}

}  // namespace

FirmwareModel::FirmwareModel(const ModelConfig &Config) : Config_(Config) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "firmware model: a second model was built while one exists\n");
    std::abort();
  }
  // Set before the parts are built so that Current already works in code their constructors run.
  gCurrent = this;
  Devices_ = std::make_unique<DeviceModels>();
  Memory_ = std::make_unique<MemoryModel>(Config.RamBase, Config.RamSize);
  Variables_ = std::make_unique<VariableStore>(Config.VariableFile);

  // Each part from here on receives the model and may use only parts built earlier, because the
  // accessors of later ones still hold null.
  Events_ = std::make_unique<EventSystem>(*this);
  Protocols_ = std::make_unique<ProtocolDatabase>(*this);
  Images_ = std::make_unique<ImageManager>(*this);
  BuildBootServicesTable();
  SystemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable_.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  SystemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SystemTable_.FirmwareVendor = const_cast<CHAR16 *>(kFirmwareVendor);
  SystemTable_.FirmwareRevision = kFirmwareRevision;
  SystemTable_.RuntimeServices = RuntimeServicesTable();
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.NumberOfTableEntries = 0;
  SystemTable_.ConfigurationTable = nullptr;
  FirmwareImage_ = Images_->CreateFirmwareImage();

  {
    // During internal work the event is marked as the model's own and its record comes from the
    // host heap, so it is not counted as open and images cannot close it.
    InternalWork Internal(*this);
    // This is the highest level CreateEvent accepts, so the expiry runs ahead of notifications
    // queued at lower levels.
    Events_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL - 1, WatchdogExpired, this,
                         nullptr, &Watchdog_);
  }

  Console_ = std::make_unique<ConsoleModel>(*this);
  SystemTable_.ConsoleInHandle = Console_->InHandle();
  SystemTable_.ConIn = Console_->In();
  SystemTable_.ConsoleOutHandle = Console_->OutHandle();
  SystemTable_.ConOut = Console_->Out();
  SystemTable_.StandardErrorHandle = Console_->ErrHandle();
  SystemTable_.StdErr = Console_->Err();
  UpdateTableChecksums();

  Tables_ = std::make_unique<PlatformTables>(*this);
  // Images loaded as shared objects find their device access through this table.
  InstallConfigurationTable(kHostAccessTableGuid, const_cast<HOST_ACCESS_OPS *>(&Devices_->Ops()));
}

FirmwareModel::~FirmwareModel() {
  // Taken while the memory model still exists and before the parts give back their own records.
  std::string Leaks = LeakReport();
  if (!Leaks.empty() && !LeaksAcknowledged_) {
    std::fprintf(stderr, "firmware model: torn down with leaks:\n%s", Leaks.c_str());
    gLeakingTeardowns++;
    if (TeardownLeakHandler()) {
      TeardownLeakHandler()(Leaks);
    }
  }
  // Reverse order of construction. Events_, for one, returns its records through FreeRecord, which
  // may need Memory_.
  Tables_.reset();
  Console_.reset();
  Images_.reset();
  Protocols_.reset();
  Events_.reset();
  Variables_.reset();
  Memory_.reset();
  Devices_.reset();
  // Cleared last, so Current keeps working while the parts are destroyed.
  gCurrent = nullptr;
}

FirmwareModel &FirmwareModel::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "firmware model: a service was called with no model built\n");
    std::abort();
  }
  return *gCurrent;
}

bool FirmwareModel::Exists() {
  return gCurrent != nullptr;
}

UINT64 FirmwareModel::LeakingTeardowns() {
  return gLeakingTeardowns;
}

void FirmwareModel::SetTeardownLeakHandler(std::function<void(const std::string &)> Handler) {
  TeardownLeakHandler() = std::move(Handler);
}

// This and the accessors below dereference without a check, so a part can be reached only between
// its construction and its reset.
MemoryModel &FirmwareModel::Memory() {
  return *Memory_;
}
VariableStore &FirmwareModel::Variables() {
  return *Variables_;
}
PlatformTables &FirmwareModel::Tables() {
  return *Tables_;
}
DeviceModels &FirmwareModel::Devices() {
  return *Devices_;
}
EventSystem &FirmwareModel::Events() {
  return *Events_;
}
ProtocolDatabase &FirmwareModel::Protocols() {
  return *Protocols_;
}
ImageManager &FirmwareModel::Images() {
  return *Images_;
}
ConsoleModel &FirmwareModel::Console() {
  return *Console_;
}

UINT64 FirmwareModel::NowNs() const {
  // The parts built before the event system may ask for the time; they get 0 until the clock
  // exists.
  return Events_ ? Events_->NowNs() : 0;
}

void FirmwareModel::AdvanceTime(UINT64 Nanoseconds) {
  Events_->AdvanceTime(Nanoseconds);
}

void FirmwareModel::RunEvents() {
  // Advancing by zero fires timers that are already due; the second call then runs notifications
  // that were left pending earlier.
  Events_->AdvanceTime(0);
  Events_->DispatchPending();
}

bool FirmwareModel::AdvanceUntil(const std::function<bool()> &Done, UINT64 LimitNs, UINT64 StepNs) {
  RunEvents();
  UINT64 Passed = 0;
  while (!Done()) {
    // A zero step would never reach the limit, so it gives up after the first test of Done.
    if (Passed >= LimitNs || StepNs == 0) {
      return false;
    }
    // The last step is cut to fit: a limit of 25 with steps of 10 advances by 10, 10 and 5, and
    // Done is tested once more after the last.
    UINT64 Step = std::min(StepNs, LimitNs - Passed);
    Events_->AdvanceTime(Step);
    Passed += Step;
  }
  return true;
}

// An existing GUID has its pointer replaced, or its entry removed when Table is null; a new GUID
// is appended. Removing an unknown GUID is an error and changes nothing.
EFI_STATUS FirmwareModel::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  size_t Index = 0;
  while (Index < ConfigTables_.size() && !GuidEqual(ConfigTables_[Index].VendorGuid, Guid)) {
    Index++;
  }
  if (Index < ConfigTables_.size()) {
    if (Table == nullptr) {
      ConfigTables_.erase(ConfigTables_.begin() + static_cast<std::ptrdiff_t>(Index));
    } else {
      ConfigTables_[Index].VendorTable = Table;
    }
  } else {
    if (Table == nullptr) {
      return EFI_NOT_FOUND;
    }
    ConfigTables_.push_back({Guid, Table});
  }
  SystemTable_.NumberOfTableEntries = ConfigTables_.size();
  // Published again each time because growing the vector can move its storage and leave the old
  // pointer stale.
  SystemTable_.ConfigurationTable = ConfigTables_.empty() ? nullptr : ConfigTables_.data();
  UpdateTableChecksums();
  // Whoever waits for this table learns of the change through the event group of its GUID.
  if (Events_ && !BootServicesExited_) {
    Events_->SignalGroup(Guid);
  }
  return EFI_SUCCESS;
}

void *FirmwareModel::FindConfigurationTable(const EFI_GUID &Guid) const {
  for (const EFI_CONFIGURATION_TABLE &Entry : ConfigTables_) {
    if (GuidEqual(Entry.VendorGuid, Guid)) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

void FirmwareModel::SetWatchdog(UINTN TimeoutSeconds) {
  WatchdogSeconds_ = TimeoutSeconds;
  if (TimeoutSeconds == 0) {
    Events_->SetTimer(Watchdog_, TimerCancel, 0);
    return;
  }
  UINT64 Ticks;
  // Converts seconds to 100 ns units: 300 seconds become 3,000,000,000. On overflow the largest
  // value is passed, which the event system saturates to a timer that never fires.
  if (__builtin_mul_overflow(static_cast<UINT64>(TimeoutSeconds), 10000000ull, &Ticks)) {
    Ticks = ~0ull;
  }
  // Setting the timer again replaces the running countdown, so each call starts a full new period.
  Events_->SetTimer(Watchdog_, TimerRelative, Ticks);
}

bool FirmwareModel::EnterBootService(const char *Name) {
  if (!BootServicesExited_) {
    return true;
  }
  CalledAfterExit_ = true;
  ReportRunFailure(std::string(Name) + " called after ExitBootServices");
  return false;
}

EFI_STATUS FirmwareModel::ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  if (!Images_->IsImage(ImageHandle)) {
    return EFI_INVALID_PARAMETER;
  }
  // The last chance to use the boot services comes once: what its handlers allocate changes the
  // map, and signalling it on every retry would make the caller's fresh key stale again.
  if (!ExitAttempted_) {
    // Set before signalling, so a handler that calls back into this method does not signal the
    // group again.
    ExitAttempted_ = true;
    Events_->SignalGroup(kEfiEventGroupBeforeExitBootServicesGuid);
  }
  // Compared after the handlers above have run, so a map change they caused is caught here.
  if (MapKey != Memory_->MapKey()) {
    // The caller's view of memory is stale: it must get the map again and retry.
    return EFI_INVALID_PARAMETER;
  }
  // Must come before StopAll, after which RestoreTpl dispatches nothing and these handlers would
  // not run.
  Events_->SignalGroup(kEfiEventGroupExitBootServicesGuid);
  BootServicesExited_ = true;
  Events_->StopAll();
  Memory_->OnExitBootServices();
  // The console and boot services pointers are cleared so that the table no longer offers them,
  // which is why its checksum is computed again below.
  SystemTable_.ConsoleInHandle = nullptr;
  SystemTable_.ConIn = nullptr;
  SystemTable_.ConsoleOutHandle = nullptr;
  SystemTable_.ConOut = nullptr;
  SystemTable_.StandardErrorHandle = nullptr;
  SystemTable_.StdErr = nullptr;
  SystemTable_.BootServices = nullptr;
  UpdateTableChecksums();
  return EFI_SUCCESS;
}

void FirmwareModel::EndRun(const HandOffReport &Report) {
  // Copied first, because unwinding abandons the stack frames the caller's report may live in.
  LastHandOff_ = std::make_unique<HandOffReport>(Report);
  if (!Images_->AnyRunning()) {
    std::fprintf(stderr, "firmware model: the run ended (hand-off) with no image running\n");
    std::abort();
  }
  Images_->UnwindRun(EFI_SUCCESS);
}

// Returns only when there is no run to end, and then always false. Otherwise UnwindRun leaves
// through the running image, so code after the call is not reached.
bool FirmwareModel::AbortRun(const char *Why) {
  ReportRunFailure(Why);
  if (!Images_->AnyRunning()) {
    return false;
  }
  Images_->UnwindRun(EFI_ABORTED);
}

void FirmwareModel::ReportRunFailure(std::string Failure) {
  std::fprintf(stderr, "firmware model: run failure: %s\n", Failure.c_str());
  RunFailures_.push_back(std::move(Failure));
}

std::string FirmwareModel::LeakReport() const {
  return Memory_->LeakReport();
}

void *FirmwareModel::AllocateRecord(size_t Size) {
  // Host memory bypasses the modelled pool, so the model's own records change neither the memory
  // map nor the leak report. After exit the pool is no longer used for new records.
  if (InInternalWork() || BootServicesExited_) {
    void *Record = ::operator new(Size);
    std::memset(Record, 0, Size);
    // Remembered so that FreeRecord can tell which allocator the record came from.
    HostRecords_.insert(Record);
    return Record;
  }
  void *Record = nullptr;
  // Null on failure, which callers must handle; CreateEvent turns it into EFI_OUT_OF_RESOURCES.
  if (EFI_ERROR(Memory_->AllocatePool(EfiBootServicesData, Size, &Record))) {
    return nullptr;
  }
  std::memset(Record, 0, Size);
  return Record;
}

void FirmwareModel::FreeRecord(void *Record) {
  if (Record == nullptr) {
    return;
  }
  // Decided by address and not by the current mode, since a record made during internal work may
  // be freed outside it.
  auto It = HostRecords_.find(Record);
  if (It != HostRecords_.end()) {
    HostRecords_.erase(It);
    ::operator delete(Record);
    return;
  }
  Memory_->FreePool(Record);
}

void FirmwareModel::UpdateTableChecksums() {
  // The checksum covers its own field, which counts as zero, so it is cleared before computing.
  SystemTable_.Hdr.CRC32 = 0;
  SystemTable_.Hdr.CRC32 = ModelCrc32(&SystemTable_, SystemTable_.Hdr.HeaderSize);
  BootServices_.Hdr.CRC32 = 0;
  BootServices_.Hdr.CRC32 = ModelCrc32(&BootServices_, BootServices_.Hdr.HeaderSize);
}

// Standard reflected CRC-32, one table lookup per byte, with the table filled on the first call.
// The text "123456789" gives 0xCBF43926, and empty input gives 0.
UINT32 ModelCrc32(const void *Data, size_t Size) {
  static UINT32 Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (UINT32 N = 0; N < 256; N++) {
      UINT32 C = N;
      for (int K = 0; K < 8; K++) {
        // Each entry is the effect of shifting one byte value through the polynomial bit by bit;
        // entry 1, for instance, becomes 0x77073096.
        C = (C & 1) != 0 ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      }
      Table[N] = C;
    }
    Ready = true;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc = Table[(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) {
  // A bytewise comparison works because the GUID's 4, 2, 2 and 8 byte fields fill its 16 bytes
  // without padding.
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

std::string GuidText(const EFI_GUID &Guid) {
  // Thirty-two hex digits, four dashes and the terminator make 37.
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}
