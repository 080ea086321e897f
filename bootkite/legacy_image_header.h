// The legacy 64-byte image header a kernel or RAM disk may start with: recognised by the legacy
// magic stored big-endian followed by four zero bytes, read as one little-endian 64-bit value.
#pragma once

#include "common/lib/memory.h"
#include "uefi/base.h"

inline constexpr UINT64 LEGACY_IMAGE_HEADER_MAGIC = 0x56190527ull;
inline constexpr UINTN LEGACY_IMAGE_HEADER_SIZE = 64;

// Whether the image at Image starts with the legacy header (its first eight bytes are read).
inline BOOLEAN HasLegacyImageHeader(const VOID *Image) {
  UINT64 First = 0;
  CopyMem(&First, Image, sizeof(First));
  return First == LEGACY_IMAGE_HEADER_MAGIC ? TRUE : FALSE;
}
