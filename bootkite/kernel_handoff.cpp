// JumpToKernel's order. Once the boot services are gone nothing here allocates, prints on the
// console or returns. Relies on the loader settings, the GIC wake-up, ExitFirmwareServices, the
// CPU hand-off, the performance marks and the timing report.
#include "bootkite/kernel_handoff.h"

#include "bootkite/cpu_handoff.h"
#include "bootkite/exit_firmware_services.h"
#include "bootkite/legacy_image_header.h"
#include "bootkite/loader_settings.h"
#include "bootkite/performance.h"
#include "bootkite/phase_times.h"
#include "bootkite/secondary_cores.h"

EFI_STATUS JumpToKernel(EFI_PHYSICAL_ADDRESS KernelAddress, UINTN KernelSize,
                        EFI_PHYSICAL_ADDRESS TreeAddress, UINTN TreeSize) {
  WakeSecondaryCores(LOADER_GIC_DISTRIBUTOR_BASE, GICD_SGIR_FILTER_ALL_BUT_SELF,
                     SECONDARY_CORES_TARGET_LIST, LOADER_WAKE_UP_SGI);
  EFI_STATUS Status = ExitFirmwareServices();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Entry = KernelAddress;
  if (HasLegacyImageHeader(reinterpret_cast<const VOID *>(KernelAddress))) {
    Entry += LEGACY_IMAGE_HEADER_SIZE;
  }
  PrepareCpuForKernel();
  if (LOADER_PERFORMANCE_REPORT) {
    PerformanceMarkEnd("BDS");
    ReportPhaseTimes();
  }
  EnterKernel(Entry, TreeAddress);
}
