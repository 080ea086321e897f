// Host builds only: the per-image HOST_ACCESS_OPS pointer and the MMIO accessors that go
// through it. Without an installed table every access is a fault of the test set-up: abort.
#include "common/lib/host/host_access.h"

#include "common/lib/mmio.h"

extern "C" [[noreturn]] void abort(void);

namespace {

const HOST_ACCESS_OPS *gHostAccess = nullptr;

const HOST_ACCESS_OPS &Ops() {
  if (gHostAccess == nullptr) {
    abort();
  }
  return *gHostAccess;
}

}  // namespace

const HOST_ACCESS_OPS *HostAccessInstall(const HOST_ACCESS_OPS *NewOps) {
  const HOST_ACCESS_OPS *Previous = gHostAccess;
  gHostAccess = NewOps;
  return Previous;
}

const HOST_ACCESS_OPS *HostAccessCurrent() {
  return gHostAccess;
}

UINT32 MmioRead32(UINTN Address) {
  return Ops().MmioRead32(Ops().Context, Address);
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  Ops().MmioWrite32(Ops().Context, Address, Value);
  return Value;
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  Ops().MmioWrite8(Ops().Context, Address, Value);
  return Value;
}
