// The configuration tables this platform publishes beside the UEFI and PI ones: the performance
// counter table and the processor table. Only their GUIDs are shared here; the loader and the
// firmware model each describe the layouts they read or build.
#pragma once

#include "uefi/base.h"

#define PLATFORM_PERFORMANCE_TABLE_GUID \
  EFI_GUID_INIT(0x3c5d8a91, 0x2b6e, 0x4f07, 0x9d, 0x14, 0x6a, 0xe2, 0x5b, 0x70, 0xc8, 0x1f)
inline constexpr EFI_GUID kPlatformPerformanceTableGuid = PLATFORM_PERFORMANCE_TABLE_GUID;

#define PLATFORM_CORE_TABLE_GUID \
  EFI_GUID_INIT(0xa4ee0728, 0xe5d7, 0x4ac5, 0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34)
inline constexpr EFI_GUID kPlatformCoreTableGuid = PLATFORM_CORE_TABLE_GUID;
