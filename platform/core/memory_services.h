// The memory boot services as the boot-services table holds them: thin entries with the exact
// UEFI signatures that forward to FirmwareModel::Current().Memory(). The firmware model puts them
// into its EFI_BOOT_SERVICES table.
#pragma once

#include "uefi/system_table.h"

EFI_STATUS EFIAPI ModelAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI ModelFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI ModelGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                    UINTN *MapKey, UINTN *DescriptorSize,
                                    UINT32 *DescriptorVersion);
EFI_STATUS EFIAPI ModelAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI ModelFreePool(VOID *Buffer);
