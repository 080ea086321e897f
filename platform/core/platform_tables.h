// The platform's configuration tables beyond the core UEFI ones: the HOB list (hand-off
// information and resource descriptors from the RAM layout), the DXE services table with a
// test-driven Dispatch, the performance table, and the processor table a test may publish.
// Relies on FirmwareModel::InstallConfigurationTable to publish them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/performance.h"
#include "uefi/pi/dxe_services.h"
#include "uefi/pi/hob.h"
#include "uefi/platform_tables.h"

class FirmwareModel;

// The processor table's layout as the model builds it. The loader reads it at these offsets
// through its own declaration; the names here carry the model's prefix because a test may
// include both.

struct MODEL_CORE_ENTRY {
  UINT32 ClusterId;       // 0
  UINT32 CoreId;          // 4
  UINT64 ReleaseAddress;  // 8: the core's mailbox, rewritten by the loader
  UINT64 Reserved[3];     // 16
};
static_assert(sizeof(MODEL_CORE_ENTRY) == 40, "MODEL_CORE_ENTRY");

struct MODEL_CORE_TABLE {
  UINT32 Signature;           // 0: 'C','O','R','E'
  UINT32 Revision;            // 4
  CHAR16 PlatformName[36];    // 8
  UINT64 NumberOfEntries;     // 80
  MODEL_CORE_ENTRY *Entries;  // 88
};
static_assert(OFFSET_OF(MODEL_CORE_TABLE, NumberOfEntries) == 80, "MODEL_CORE_TABLE entry count");
static_assert(OFFSET_OF(MODEL_CORE_TABLE, Entries) == 88, "MODEL_CORE_TABLE entries");

class PlatformTables {
 public:
  // Builds the HOB list from Model.Memory() and installs it, the DXE services table and the
  // performance table as configuration tables.
  explicit PlatformTables(FirmwareModel &Model);
  ~PlatformTables();
  PlatformTables(const PlatformTables &) = delete;
  PlatformTables &operator=(const PlatformTables &) = delete;

  // ---- HOB list ----
  // Appends a resource descriptor after those of RAM, rebuilds the list and reinstalls it.
  void AddResourceDescriptor(EFI_RESOURCE_TYPE Type, EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                             EFI_PHYSICAL_ADDRESS Start, UINT64 Length);
  // Drops every resource descriptor, those of RAM included (a test that describes the RAM
  // itself), rebuilds and reinstalls.
  void ClearResourceDescriptors();
  const VOID *HobList() const { return HobLists_.back().data(); }
  // Size of the list in bytes, end HOB included.
  UINTN HobListSize() const { return HobBytes_; }

  // ---- DXE services ----
  // What Dispatch does (default: EFI_NOT_FOUND, nothing to dispatch).
  void SetDispatchHook(std::function<EFI_STATUS()> Hook) { Dispatch_ = std::move(Hook); }
  UINT64 DispatchCalls() const { return DispatchCalls_; }
  EFI_DXE_SERVICES *DxeServices() { return &Dxe_; }

  // ---- Performance ----
  void SetPerformanceCounter(UINT64 Start, UINT64 End, UINT64 Frequency);
  // A finished record (what earlier phases measured).
  void AddPerformanceRecord(const VOID *Handle, const std::string &Token, UINT64 Start, UINT64 End);
  struct PerformanceRecord {
    const VOID *Handle;
    char Token[PERFORMANCE_TOKEN_LENGTH];
    UINT64 Start;
    UINT64 End;
  };
  const std::deque<PerformanceRecord> &PerformanceRecords() const { return Records_; }
  PERFORMANCE_TABLE *Performance() { return &Performance_; }

  // ---- Processor table ----
  struct CorePlace {
    UINT32 ClusterId;
    UINT32 CoreId;
  };
  // Publishes a MODEL_CORE_TABLE with one entry per core (replacing an earlier one); each
  // ReleaseAddress points at a 64-bit mailbox of the model's (readable with Mailbox(i)), reachable
  // by the MMIO accessors too.
  void PublishCoreTable(const std::vector<CorePlace> &Cores);
  MODEL_CORE_TABLE *CoreTable() { return CoreTables_.empty() ? nullptr : CoreTables_.back().get(); }
  UINT64 Mailbox(size_t Index) const;
  UINT64 MailboxAddress(size_t Index) const;

  // The table entries call these (through FirmwareModel::Current().Tables()).
  EFI_STATUS Dispatch();
  EFI_STATUS StartMeasurement(const VOID *Handle, const CHAR8 *Token, UINT64 TimeStamp);
  EFI_STATUS EndMeasurement(const VOID *Handle, const CHAR8 *Token, UINT64 TimeStamp);
  UINTN GetMeasurement(UINTN Key, const VOID **Handle, const CHAR8 **Token, UINT64 *Start,
                       UINT64 *End) const;

 private:
  struct Resource {
    EFI_RESOURCE_TYPE Type;
    EFI_RESOURCE_ATTRIBUTE_TYPE Attributes;
    EFI_PHYSICAL_ADDRESS Start;
    UINT64 Length;
  };
  void RebuildHobs();
  UINT64 CounterNow() const;

  FirmwareModel &Model_;
  std::vector<Resource> Resources_;
  // 8-byte aligned storage of the lists built so far; the last is the installed one, the
  // earlier ones stay readable for code that kept their address.
  std::deque<std::vector<UINT64>> HobLists_;
  UINTN HobBytes_ = 0;
  std::function<EFI_STATUS()> Dispatch_;
  UINT64 DispatchCalls_ = 0;
  EFI_DXE_SERVICES Dxe_;
  PERFORMANCE_TABLE Performance_;
  std::deque<PerformanceRecord> Records_;  // a deque: tokens handed out stay put
  // Every table published stays alive until the model goes: a module may still hold a pointer.
  std::vector<std::unique_ptr<MODEL_CORE_TABLE>> CoreTables_;
  std::vector<std::unique_ptr<MODEL_CORE_ENTRY[]>> CoreEntries_;
  std::vector<std::unique_ptr<UINT64[]>> Mailboxes_;
  size_t CoreCount_ = 0;
};
