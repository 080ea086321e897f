// The host firmware model: one object that owns the system table, the boot-services table, the
// configuration tables, the console and the run state, and ties the event, protocol, image,
// memory, variable, table and device parts together. Tests build one per test; module code only
// ever sees it through the tables (gST, gBS, gRT).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "uefi/system_table.h"

class MemoryModel;
class VariableStore;
class PlatformTables;
class DeviceModels;
class EventSystem;
class ProtocolDatabase;
class ImageManager;
class ConsoleModel;
struct HandOffReport;

struct ModelConfig {
  UINT64 RamBase = 0x40000000;
  UINT64 RamSize = 1ull << 30;
  std::string VariableFile;  // empty: volatile store only
};

class FirmwareModel {
 public:
  explicit FirmwareModel(const ModelConfig &Config = {});
  ~FirmwareModel();
  FirmwareModel(const FirmwareModel &) = delete;
  FirmwareModel &operator=(const FirmwareModel &) = delete;

  // The one live model (aborts with a message when there is none).
  static FirmwareModel &Current();
  static bool Exists();

  // ---- The parts ----
  MemoryModel &Memory();
  VariableStore &Variables();
  PlatformTables &Tables();
  DeviceModels &Devices();
  EventSystem &Events();
  ProtocolDatabase &Protocols();
  ImageManager &Images();
  ConsoleModel &Console();
  const ModelConfig &Config() const { return Config_; }

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return SystemTable_.RuntimeServices; }

  // The handle of the firmware itself: the agent of HandleProtocol and the parent of images a
  // test loads without naming one.
  EFI_HANDLE FirmwareImageHandle() const { return FirmwareImage_; }

  // ---- Time (virtual; moves only when advanced) ----
  UINT64 NowNs() const;
  // Moves the clock forward, firing every timer that falls due on the way in due order.
  void AdvanceTime(UINT64 Nanoseconds);
  void AdvanceTimeMs(UINT64 Milliseconds) { AdvanceTime(Milliseconds * 1000000ull); }
  // Dispatches whatever is pending above the current TPL (timers already due included).
  void RunEvents();
  // Moves the clock in steps until Done() holds (checked first and after every step) or Limit
  // nanoseconds have passed; says whether Done() came true. For "wait until the driver has an
  // address" in tests.
  bool AdvanceUntil(const std::function<bool()> &Done, UINT64 LimitNs, UINT64 StepNs = 10000000ull);

  // ---- Configuration tables ----
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, void *Table);
  void *FindConfigurationTable(const EFI_GUID &Guid) const;

  // ---- Boot-services life ----
  bool BootServicesExited() const { return BootServicesExited_; }
  // True once any boot service was called after ExitBootServices succeeded.
  bool BootServicesCalledAfterExit() const { return CalledAfterExit_; }
  // Every boot-service entry of the table checks this first; records a run failure when the
  // boot services are gone. Returns true when the call may go on.
  bool EnterBootService(const char *Name);

  // ---- Run results ----
  // Ends the running image(s) at once: records the report and unwinds to the outermost
  // StartImage or RunStaticImage, which returns EFI_SUCCESS. Nothing with a destructor may be
  // live between that frame and the caller.
  [[noreturn]] void EndRun(const HandOffReport &Report);
  // As EndRun, for runs that cannot go on (a wait that can never end, a reset): records the
  // failure and unwinds with EFI_ABORTED. Without a running image it returns false. The text is
  // a plain C string so that the caller holds nothing the unwinding would leak.
  bool AbortRun(const char *Why);
  const HandOffReport *LastHandOff() const { return LastHandOff_.get(); }
  void ReportRunFailure(std::string Failure);
  const std::vector<std::string> &RunFailures() const { return RunFailures_; }
  void ClearRunFailures() { RunFailures_.clear(); }

  // ---- Leaks ----
  // Outstanding pool/page allocations and events not closed; empty when nothing leaked.
  std::string LeakReport() const;
  // The test has dealt with the leaks: the destructor does not report them again.
  void AcknowledgeLeaks() { LeaksAcknowledged_ = true; }
  // Models torn down with a leak they reported (process-wide; tests may assert on it).
  static UINT64 LeakingTeardowns();
  // Called with the report whenever a model is torn down with unacknowledged leaks (process-wide;
  // tests/support/leak_check.h makes it a test failure).
  static void SetTeardownLeakHandler(std::function<void(const std::string &)> Handler);

  // Records the firmware keeps on a caller's behalf (events, handles, protocol interfaces, open
  // entries, notify registrations) take pool memory as on real firmware, so injected allocation
  // failures reach them and a record nobody released shows in the leak report. The model's own
  // records (made inside an InternalWork scope) use host memory instead.
  void *AllocateRecord(size_t Size);  // null when the allocation fails
  void FreeRecord(void *Record);
  bool InInternalWork() const { return InternalWork_ > 0; }
  class InternalWork {
   public:
    explicit InternalWork(FirmwareModel &Model) : Model_(Model) { Model_.InternalWork_++; }
    ~InternalWork() { Model_.InternalWork_--; }
    InternalWork(const InternalWork &) = delete;
    InternalWork &operator=(const InternalWork &) = delete;

   private:
    FirmwareModel &Model_;
  };

  // Recomputes the CRC32 of the system table and boot-services table headers.
  void UpdateTableChecksums();

  // ---- Misc services (also reachable through the table) ----
  UINT64 NextMonotonicCount() { return MonotonicCount_++; }
  // Arms (or with 0 disarms) the watchdog: when it expires the platform would reset, so the run
  // ends as a failure.
  void SetWatchdog(UINTN TimeoutSeconds);
  UINTN WatchdogSeconds() const { return WatchdogSeconds_; }

  // Called by ExitBootServices through the table.
  EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);

 private:
  friend class ImageManager;
  void BuildBootServicesTable();

  ModelConfig Config_;
  std::unique_ptr<DeviceModels> Devices_;
  std::unique_ptr<MemoryModel> Memory_;
  std::unique_ptr<VariableStore> Variables_;
  std::unique_ptr<EventSystem> Events_;
  std::unique_ptr<ProtocolDatabase> Protocols_;
  std::unique_ptr<ImageManager> Images_;
  std::unique_ptr<ConsoleModel> Console_;
  std::unique_ptr<PlatformTables> Tables_;

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables_;
  EFI_HANDLE FirmwareImage_ = nullptr;

  bool BootServicesExited_ = false;
  bool ExitAttempted_ = false;
  bool CalledAfterExit_ = false;
  UINT64 MonotonicCount_ = 0;
  UINTN WatchdogSeconds_ = 0;
  std::vector<std::string> RunFailures_;
  bool LeaksAcknowledged_ = false;
  int InternalWork_ = 0;
  std::set<void *> HostRecords_;
  std::unique_ptr<HandOffReport> LastHandOff_;
  EFI_EVENT Watchdog_ = nullptr;
};

// CRC-32 (IEEE 802.3, reflected, as CalculateCrc32 computes it).
UINT32 ModelCrc32(const void *Data, size_t Size);

// GUID helpers for host code.
bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B);
std::string GuidText(const EFI_GUID &Guid);
