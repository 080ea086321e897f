// The first look at a device tree blob as it was loaded: is it a tree at all, and do the sizes
// and offsets of its header fit the bytes that were read. Relies on libfdt's header check.
#pragma once

#include "uefi/base.h"

// EFI_SUCCESS when Blob holds a whole tree that libfdt may walk; otherwise prints why on the
// console and returns EFI_INVALID_PARAMETER. Reads nothing beyond LoadedSize bytes.
EFI_STATUS CheckDeviceTreeBlob(const VOID *Blob, UINTN LoadedSize);
