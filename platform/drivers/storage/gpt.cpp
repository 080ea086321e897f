// The GPT reader (gpt.h). A header is only believed after its own CRC and every bound it states
// have been checked against the disk; the entries are only read after the array's place and size
// have been. Relies on gBS (CalculateCrc32), pool.h and memory.h.
#include "platform/drivers/storage/gpt.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

constexpr UINT32 kMinimumEntrySize = sizeof(EFI_PARTITION_ENTRY);

UINT32 Crc32(const VOID *Data, UINTN Size) {
  UINT32 Crc = 0;
  gBS->CalculateCrc32(const_cast<VOID *>(Data), Size, &Crc);
  return Crc;
}

EFI_STATUS ReadBlock(const GPT_DISK *Disk, EFI_LBA Lba, VOID *Buffer) {
  return Disk->Read(Disk->Context, Lba * Disk->BlockSize, Disk->BlockSize, Buffer);
}

BOOLEAN IsProtectiveMbr(const MASTER_BOOT_RECORD *Mbr) {
  if (Mbr->Signature != MBR_SIGNATURE) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < MAX_MBR_PARTITIONS; Index++) {
    if (Mbr->Partition[Index].OSIndicator == PMBR_GPT_PARTITION) {
      return TRUE;
    }
  }
  return FALSE;
}

// The header in Block (one block read at MyLba) with every bound it states checked.
BOOLEAN HeaderHolds(const GPT_DISK *Disk, UINT8 *Block, EFI_LBA MyLba,
                    EFI_PARTITION_TABLE_HEADER *Header) {
  CopyMem(Header, Block, sizeof(*Header));
  if (Header->Header.Signature != EFI_PTAB_HEADER_ID ||
      Header->Header.HeaderSize < EFI_GPT_HEADER_SIZE ||
      Header->Header.HeaderSize > Disk->BlockSize || Header->MyLBA != MyLba) {
    return FALSE;
  }
  UINT32 Stated = Header->Header.CRC32;
  ZeroMem(Block + OFFSET_OF(EFI_PARTITION_TABLE_HEADER, Header.CRC32), sizeof(UINT32));
  if (Crc32(Block, Header->Header.HeaderSize) != Stated) {
    return FALSE;
  }
  // The usable blocks lie inside the disk and leave room for both headers.
  if (Header->FirstUsableLBA > Header->LastUsableLBA || Header->FirstUsableLBA < 2 ||
      Header->LastUsableLBA >= Disk->LastBlock) {
    return FALSE;
  }
  return TRUE;
}

// The entry array of Header, read and checked, as a pool buffer; NULL when it is refused.
UINT8 *ReadEntryArray(const GPT_DISK *Disk, const EFI_PARTITION_TABLE_HEADER *Header,
                      UINT64 *ArrayBytes) {
  UINT64 EntrySize = Header->SizeOfPartitionEntry;
  if (EntrySize < kMinimumEntrySize || (EntrySize & (EntrySize - 1)) != 0 ||
      Header->NumberOfPartitionEntries == 0) {
    return nullptr;
  }
  // Both factors are 32-bit: the product fits in 64 bits.
  UINT64 Bytes = EntrySize * Header->NumberOfPartitionEntries;
  UINT64 Blocks = (Bytes + Disk->BlockSize - 1) / Disk->BlockSize;
  EFI_LBA First = Header->PartitionEntryLBA;
  // The array lies inside the disk, clear of the usable blocks and of the header's own block.
  if (Bytes > GPT_MAX_ENTRY_ARRAY_BYTES || First < 2 || First > Disk->LastBlock ||
      Blocks > Disk->LastBlock - First + 1 ||
      !(First + Blocks <= Header->FirstUsableLBA || First > Header->LastUsableLBA) ||
      (Header->MyLBA >= First && Header->MyLBA < First + Blocks)) {
    return nullptr;
  }
  UINT8 *Array = (UINT8 *)AllocatePool((UINTN)Bytes);
  if (Array == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(Disk->Read(Disk->Context, First * Disk->BlockSize, (UINTN)Bytes, Array)) ||
      Crc32(Array, (UINTN)Bytes) != Header->PartitionEntryArrayCRC32) {
    FreePool(Array);
    return nullptr;
  }
  *ArrayBytes = Bytes;
  return Array;
}

// Reads the header at Lba and its entry array; FALSE (counted) when either is refused.
BOOLEAN ReadTable(const GPT_DISK *Disk, UINT8 *Block, EFI_LBA Lba,
                  EFI_PARTITION_TABLE_HEADER *Header, UINT8 **Array, UINT64 *ArrayBytes,
                  GPT_REFUSALS *Refusals) {
  if (EFI_ERROR(ReadBlock(Disk, Lba, Block)) || !HeaderHolds(Disk, Block, Lba, Header)) {
    Refusals->BadHeader++;
    DEBUG_MSG(DEBUG_LEVEL_INFO, "Gpt: the header at LBA %ld is refused\n", Lba);
    return FALSE;
  }
  *Array = ReadEntryArray(Disk, Header, ArrayBytes);
  if (*Array == nullptr) {
    Refusals->BadEntryArray++;
    DEBUG_MSG(DEBUG_LEVEL_INFO, "Gpt: the entry array of the header at LBA %ld is refused\n", Lba);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

EFI_STATUS GptReadPartitions(const GPT_DISK *Disk, GPT_PARTITION **Partitions, UINTN *Count,
                             GPT_REFUSALS *Refusals) {
  *Partitions = nullptr;
  *Count = 0;
  if (Disk->BlockSize < sizeof(MASTER_BOOT_RECORD) ||
      (Disk->BlockSize & (Disk->BlockSize - 1)) != 0 || Disk->LastBlock < 2) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  EFI_PARTITION_TABLE_HEADER Header;
  UINT8 *Array = nullptr;
  UINT64 ArrayBytes = 0;
  UINTN Used = 0;
  UINT8 *Block = (UINT8 *)AllocatePool(Disk->BlockSize);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ReadBlock(Disk, 0, Block);
  if (EFI_ERROR(Status) || !IsProtectiveMbr((const MASTER_BOOT_RECORD *)Block)) {
    Refusals->NoProtectiveMbr++;
    Status = EFI_NOT_FOUND;
    goto OnFreeBlock;
  }
  // The backup at the last block stands in for a damaged primary.
  if (!ReadTable(Disk, Block, PRIMARY_PART_HEADER_LBA, &Header, &Array, &ArrayBytes, Refusals) &&
      !ReadTable(Disk, Block, Disk->LastBlock, &Header, &Array, &ArrayBytes, Refusals)) {
    Status = EFI_NOT_FOUND;
    goto OnFreeBlock;
  }
  for (UINT64 Offset = 0; Offset < ArrayBytes; Offset += Header.SizeOfPartitionEntry) {
    EFI_PARTITION_ENTRY Entry;
    CopyMem(&Entry, Array + Offset, sizeof(Entry));
    if (!IsZeroGuid(&Entry.PartitionTypeGUID)) {
      Used++;
    }
  }
  *Partitions = (GPT_PARTITION *)AllocateZeroPool((Used == 0 ? 1 : Used) * sizeof(GPT_PARTITION));
  if (*Partitions == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnFreeArray;
  }
  for (UINT64 Offset = 0, Index = 0; Offset < ArrayBytes;
       Offset += Header.SizeOfPartitionEntry, Index++) {
    EFI_PARTITION_ENTRY Entry;
    CopyMem(&Entry, Array + Offset, sizeof(Entry));
    if (IsZeroGuid(&Entry.PartitionTypeGUID)) {
      continue;
    }
    if (Entry.StartingLBA > Entry.EndingLBA || Entry.StartingLBA < Header.FirstUsableLBA ||
        Entry.EndingLBA > Header.LastUsableLBA) {
      Refusals->BadEntry++;
      DEBUG_MSG(DEBUG_LEVEL_INFO, "Gpt: entry %ld lies outside the usable blocks, skipped\n",
                Index + 1);
      continue;
    }
    GPT_PARTITION *Partition = &(*Partitions)[(*Count)++];
    Partition->Number = (UINT32)(Index + 1);
    Partition->Type = Entry.PartitionTypeGUID;
    Partition->Unique = Entry.UniquePartitionGUID;
    Partition->StartingLba = Entry.StartingLBA;
    Partition->EndingLba = Entry.EndingLBA;
  }
  Status = EFI_SUCCESS;

OnFreeArray:
  FreePool(Array);
OnFreeBlock:
  FreePool(Block);
  return Status;
}
