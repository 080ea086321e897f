// Checks a loaded tree before any libfdt routine walks it: libfdt trusts the header's total size
// and block layout, so a header that claims more than was read would have it read past the
// buffer, and overlapping blocks have its copy move negative lengths. Relies on libfdt's header
// accessors and check, and the console print.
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

// Whether the blocks lie as trees are written: the reservation map after the header and ended by
// its empty entry before the structure block, the structure block before the strings, all inside
// Total. libfdt's copy trusts this layout: overlapping or unterminated blocks have it compute
// negative lengths. The structure block's size is only recorded from version 17 on; before that
// it runs up to the strings.
BOOLEAN BlocksInOrder(const VOID *Blob, UINT32 Total) {
  UINT32 Reservations = fdt_off_mem_rsvmap(Blob);
  UINT32 Structure = fdt_off_dt_struct(Blob);
  UINT32 Strings = fdt_off_dt_strings(Blob);
  if (Reservations < fdt_header_size(Blob) || Reservations % sizeof(UINT64) != 0 ||
      Structure < Reservations || Strings < Structure ||
      !BlockFits(Strings, fdt_size_dt_strings(Blob), Total)) {
    return FALSE;
  }
  if (fdt_version(Blob) >= 17 && !BlockFits(Structure, fdt_size_dt_struct(Blob), Strings)) {
    return FALSE;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Blob);
  for (UINT32 Entry = Reservations; Structure - Entry >= sizeof(struct fdt_reserve_entry);
       Entry += sizeof(struct fdt_reserve_entry)) {
    const struct fdt_reserve_entry *Reserve =
        reinterpret_cast<const struct fdt_reserve_entry *>(Bytes + Entry);
    if (fdt64_ld(&Reserve->size) == 0 && fdt64_ld(&Reserve->address) == 0) {
      return TRUE;
    }
  }
  return FALSE;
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
  if (!BlocksInOrder(Blob, Total)) {
    return RefuseHeader(-FDT_ERR_TRUNCATED);
  }
  return EFI_SUCCESS;
}
