// Partition tables as they lie on a disk: the legacy master boot record with its four partition
// records (also the protective record before a GPT), and the GUID partition table header and
// entries. Byte-packed where the disk format is. Relies on uefi/system_table.h (table header).
#pragma once

#include "uefi/system_table.h"

#define EFI_PART_TYPE_EFI_SYSTEM_PART_GUID \
  EFI_GUID_INIT(0xc12a7328, 0xf81f, 0x11d2, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b)
inline constexpr EFI_GUID kEfiPartTypeSystemPartGuid = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;

// ---- Master boot record (LBA 0) ----

#define MBR_SIGNATURE 0xAA55
#define MAX_MBR_PARTITIONS 4
// The OS type of the one record of a protective MBR: the whole disk belongs to a GPT.
#define PMBR_GPT_PARTITION 0xEE

#pragma pack(push, 1)

struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  UINT8 StartingLBA[4];  // little-endian, unaligned
  UINT8 SizeInLBA[4];
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16, "MBR_PARTITION_RECORD");

struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[MAX_MBR_PARTITIONS];
  UINT16 Signature;
};
static_assert(sizeof(MASTER_BOOT_RECORD) == 512, "MASTER_BOOT_RECORD");
static_assert(OFFSET_OF(MASTER_BOOT_RECORD, Partition) == 446, "MBR partition records");

#pragma pack(pop)

// ---- GUID partition table ----

#define EFI_PTAB_HEADER_ID 0x5452415020494645ull  // "EFI PART"
#define EFI_GPT_REVISION 0x00010000u
#define PRIMARY_PART_HEADER_LBA 1
// The header is 92 bytes; the rest of its block is reserved (zeros).
#define EFI_GPT_HEADER_SIZE 92u

struct EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;  // CRC32 over HeaderSize bytes with the CRC32 field zero
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;  // 128 x 2^n
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(OFFSET_OF(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24, "MyLBA");
static_assert(OFFSET_OF(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56, "DiskGUID");
static_assert(OFFSET_OF(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88,
              "PartitionEntryArrayCRC32");

// The first 128 bytes of an entry; larger entries carry more after them.
struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;  // zero: the entry is unused
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  EFI_LBA EndingLBA;  // inclusive
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128, "EFI_PARTITION_ENTRY");
static_assert(OFFSET_OF(EFI_PARTITION_ENTRY, StartingLBA) == 32, "StartingLBA");
