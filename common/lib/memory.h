// Byte-range primitives (copy, fill, compare, scan) and GUID helpers. Relies on uefi/base.h;
// the target build also gets the C-linkage memcpy/memmove/memset/memcmp the compiler emits
// calls to (aarch64/compiler_memory.cpp), built on these.
#pragma once

#include "uefi/base.h"

// Copies Length bytes; the ranges may overlap. Returns Destination.
VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);

// Fills Length bytes with Value. Returns Buffer.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
// Fill with a 16-bit or 32-bit pattern; Length is in bytes and must be a multiple of the
// pattern's size (a trailing partial element is left alone). Returns Buffer.
VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);

// Difference of the first differing bytes (as unsigned values), 0 when the ranges are equal.
INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length);

// The first byte equal to Value, or NULL.
const VOID *ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value);

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
BOOLEAN IsZeroGuid(const EFI_GUID *Guid);
