// EFI_LOAD_OPTION: the data of a Boot#### (or Driver####, SysPrep####) variable in the global
// variable namespace, with its attribute bits. Only the fixed head is a record; the variable
// parts follow it. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

#define LOAD_OPTION_ACTIVE 0x00000001u
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002u
#define LOAD_OPTION_HIDDEN 0x00000008u
#define LOAD_OPTION_CATEGORY 0x00001F00u
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000u
#define LOAD_OPTION_CATEGORY_APP 0x00000100u

#pragma pack(push, 1)
// After the head: Description (null-terminated CHAR16, unaligned), then FilePathList
// (FilePathListLength bytes of device path instances), then OptionalData (to the end of the
// variable, possibly empty). Nothing in the data bounds Description; readers must stop at the
// end of the variable.
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION) == 6, "EFI_LOAD_OPTION head");
static_assert(OFFSET_OF(EFI_LOAD_OPTION, FilePathListLength) == 4, "FilePathListLength");
