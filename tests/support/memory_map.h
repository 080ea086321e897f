// Host tests only: the firmware model's memory map as a list of descriptors, and freeing the
// allocation a given address lies in (for pages whose owner passed them on, such as a tree
// handed to the kernel). Relies on the model's memory part.
#pragma once

#include <vector>

#include "platform/core/firmware_model.h"
#include "uefi/system_table.h"

std::vector<EFI_MEMORY_DESCRIPTOR> ModelMemoryMap(FirmwareModel &Model);

// The descriptor that holds Address, or one of type ~0 when none does.
EFI_MEMORY_DESCRIPTOR DescriptorAt(FirmwareModel &Model, EFI_PHYSICAL_ADDRESS Address);

// Frees the whole range of the descriptor that holds Address when its type is boot-services code
// or data (neighbours of one type share a descriptor: only use this where the pages at Address
// are the only ones of their type around). False when there is no such range.
bool FreeBootServicesPagesAt(FirmwareModel &Model, EFI_PHYSICAL_ADDRESS Address);
