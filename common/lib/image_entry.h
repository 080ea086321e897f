// The image entry every module shares (_ModuleEntryPoint in image_entry.cpp) and the two things
// each module supplies to it: its entry routine and its name for assertion lines.
#pragma once

#include "uefi/system_table.h"

// The module's own entry, run after the library set-up; its status is the image's.
EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// "Netrune", "Bootkite", ...: defined by each module.
extern "C" const CHAR8 kModuleImageName[];

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);
