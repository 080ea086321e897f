// Checks a loaded tree before any libfdt routine walks it: libfdt trusts the header's total size
// and block offsets, so a header that claims more than was read would have it read past the
// buffer. Relies on libfdt's header accessors and check, and the console print.
#include "bootkite/device_tree_header.h"

#include <libfdt.h>

#include "common/print/print.h"

namespace {

// The header as the newest format lays it out; older versions are shorter, but no tree of any
// supported version is smaller than this.
constexpr UINTN kHeaderBytes = sizeof(struct fdt_header);

EFI_STATUS RefuseHeader(INT32 Code) {
  ConsolePrint(u"ERROR: Device Tree header not valid (err:%d)\n", Code);
  return EFI_INVALID_PARAMETER;
}

// Whether [Offset, Offset + Length) lies inside the first Total bytes.
BOOLEAN BlockFits(UINT32 Offset, UINT32 Length, UINT32 Total) {
  return Offset <= Total && Length <= Total - Offset;
}

}  // namespace

EFI_STATUS CheckDeviceTreeBlob(const VOID *Blob, UINTN LoadedSize) {
  if (Blob == nullptr || LoadedSize < sizeof(UINT32)) {
    return RefuseHeader(-FDT_ERR_TRUNCATED);
  }
  if (fdt_magic(Blob) != FDT_MAGIC) {
    return RefuseHeader(-FDT_ERR_BADMAGIC);
  }
  if (LoadedSize < 2 * sizeof(UINT32)) {
    return RefuseHeader(-FDT_ERR_TRUNCATED);
  }
  UINT32 Total = fdt_totalsize(Blob);
  if (LoadedSize < Total) {
    ConsolePrint(u"ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", (INT32)LoadedSize,
                 (INT32)Total);
    return EFI_INVALID_PARAMETER;
  }
  if (LoadedSize < kHeaderBytes || Total < kHeaderBytes) {
    return RefuseHeader(-FDT_ERR_TRUNCATED);
  }
  INT32 Code = fdt_check_header(Blob);
  if (Code != 0) {
    return RefuseHeader(Code);
  }
  // Total fits the bytes read, so every block inside Total does too. The structure block's size
  // is only recorded from version 17 on; before that it runs to the end of the tree.
  UINT32 StructSize = fdt_version(Blob) >= 17 ? fdt_size_dt_struct(Blob) : 0;
  if (!BlockFits(fdt_off_mem_rsvmap(Blob), 0, Total) ||
      !BlockFits(fdt_off_dt_struct(Blob), StructSize, Total) ||
      !BlockFits(fdt_off_dt_strings(Blob), fdt_size_dt_strings(Blob), Total)) {
    return RefuseHeader(-FDT_ERR_TRUNCATED);
  }
  return EFI_SUCCESS;
}
