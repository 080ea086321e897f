// Reading a GUID partition table from a disk: the protective MBR, the primary header (or the
// backup at the last block when the primary is damaged), the entry array with its CRC, and the
// used entries that lie inside the usable blocks. Every field read from the disk is checked
// before it sizes a read or an allocation; what was refused is counted by reason. Relies on boot
// services (CalculateCrc32, pool) and uefi/partition_table.h.
#pragma once

#include "uefi/partition_table.h"

// Reads Size bytes at byte Offset of the disk into Buffer.
typedef EFI_STATUS (*GPT_READ_DISK)(VOID *Context, UINT64 Offset, UINTN Size, VOID *Buffer);

struct GPT_DISK {
  GPT_READ_DISK Read;
  VOID *Context;
  UINT32 BlockSize;  // at least 512 and a power of two
  EFI_LBA LastBlock;
};

struct GPT_PARTITION {
  UINT32 Number;  // the entry's index + 1
  EFI_GUID Type;
  EFI_GUID Unique;
  EFI_LBA StartingLba;
  EFI_LBA EndingLba;  // inclusive
};

struct GPT_REFUSALS {
  UINT64 NoProtectiveMbr;  // LBA 0 is no protective MBR: the disk is no GPT disk
  UINT64 BadHeader;        // a header (primary or backup) refused
  UINT64 BadEntryArray;    // an entry array refused (place, size or CRC)
  UINT64 BadEntry;         // a used entry outside the usable blocks (skipped)
};

// The largest entry array read: far beyond the 128 entries of 128 bytes disks carry, and small
// enough that a damaged header cannot ask for an absurd allocation.
inline constexpr UINT64 GPT_MAX_ENTRY_ARRAY_BYTES = 1024 * 1024;

// The used partitions of the disk, as a pool array (*Partitions, freed by the caller) of *Count
// entries in table order. EFI_NOT_FOUND when the disk holds no readable GPT.
EFI_STATUS GptReadPartitions(const GPT_DISK *Disk, GPT_PARTITION **Partitions, UINTN *Count,
                             GPT_REFUSALS *Refusals);
