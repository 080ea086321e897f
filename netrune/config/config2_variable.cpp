// The saved variable of a controller: loading it into the items (after checking every offset,
// size and count in it against its size and its sum), deleting a damaged one, writing the items
// that are saved, and the size check that keeps a variable within its 16-bit offsets. Relies on
// the runtime services' variables, netlib's checksum and config2_variable.h.
#include "netrune/config/config2_variable.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/config/config2_internal.h"
#include "netrune/netlib/checksum.h"

namespace {

// The unit an item's data comes in: the fixed items are exactly one unit, the lists any number.
const UINTN kElementSize[Ip4Config2DataTypeMaximum] = {
    sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO), sizeof(EFI_IP4_CONFIG2_POLICY),
    sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS), sizeof(EFI_IPv4_ADDRESS), sizeof(EFI_IPv4_ADDRESS)};

BOOLEAN Ip4Config2ItemIsSaved(const IP4_CONFIG2_ITEM *Item) {
  return (Item->Flags & IP4_CONFIG2_ITEM_TRANSIENT) == 0 && !EFI_ERROR(Item->Status);
}

IP4_CONFIG2_SAVED_RECORD Ip4Config2RecordAt(const UINT8 *Variable, UINTN Index) {
  IP4_CONFIG2_SAVED_RECORD Record;
  CopyMem(&Record, Variable + sizeof(IP4_CONFIG2_SAVED_HEADER) + Index * sizeof(Record),
          sizeof(Record));
  return Record;
}

// Whether the bytes can be read as a saved variable: a sum of 0xFFFF, a record table inside the
// variable, and every record's data after the table and inside the variable, all of it together
// no more than the space after the table (so that the items loaded from it save again within
// the 16-bit offsets). Anything else is treated as damage.
BOOLEAN Ip4Config2VariableIsSound(const UINT8 *Variable, UINTN Size) {
  if (Size < sizeof(IP4_CONFIG2_SAVED_HEADER) || Size > IP4_CONFIG2_VARIABLE_MAX_SIZE) {
    return FALSE;
  }
  if (NetChecksumBuffer(Variable, (UINT32)Size) != 0xFFFF) {
    return FALSE;
  }
  IP4_CONFIG2_SAVED_HEADER Header;
  CopyMem(&Header, Variable, sizeof(Header));
  UINTN TableEnd = sizeof(Header) + (UINTN)Header.RecordCount * sizeof(IP4_CONFIG2_SAVED_RECORD);
  if (TableEnd > Size) {
    return FALSE;
  }
  UINTN DataTotal = 0;
  for (UINTN I = 0; I < Header.RecordCount; I++) {
    IP4_CONFIG2_SAVED_RECORD Record = Ip4Config2RecordAt(Variable, I);
    if (Record.Offset < TableEnd || Record.Offset > Size ||
        Record.DataSize > Size - Record.Offset) {
      return FALSE;
    }
    DataTotal += Record.DataSize;
    if (DataTotal > Size - TableEnd) {
      return FALSE;
    }
  }
  return TRUE;
}

// Takes one record of a sound variable into the item it names, or skips it (counted) when the
// item cannot take it.
VOID Ip4Config2LoadRecord(IP4_CONFIG2_STATE *Instance, const UINT8 *Variable,
                          const IP4_CONFIG2_SAVED_RECORD &Record) {
  if (Record.DataType >= Ip4Config2DataTypeMaximum) {
    Instance->Drops.RecordUnknownType++;
    DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: saved record of unknown type %u skipped\n",
              Record.DataType);
    return;
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Record.DataType];
  const UINT8 *Bytes = Variable + Record.Offset;
  UINTN Unit = kElementSize[Record.DataType];
  BOOLEAN Fits = (Item->Flags & IP4_CONFIG2_ITEM_TRANSIENT) == 0 && Record.DataSize != 0 &&
                 Record.DataSize % Unit == 0;
  if ((Item->Flags & IP4_CONFIG2_ITEM_FIXED) != 0) {
    Fits = Fits && Record.DataSize == Item->DataSize;
  }
  if (Fits && Record.DataType == Ip4Config2DataTypePolicy) {
    EFI_IP4_CONFIG2_POLICY Policy;
    CopyMem(&Policy, Bytes, sizeof(Policy));
    Fits = Policy < Ip4Config2PolicyMax;
  }
  if (!Fits) {
    Instance->Drops.RecordMisfit++;
    DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: saved record of type %u and %u bytes does not fit\n",
              Record.DataType, Record.DataSize);
    return;
  }

  if ((Item->Flags & IP4_CONFIG2_ITEM_FIXED) != 0) {
    CopyMem(Item->Data, Bytes, Record.DataSize);
  } else {
    VOID *Copy = AllocateCopyPool(Record.DataSize, Bytes);
    if (Copy == nullptr) {
      Instance->Drops.RecordNoMemory++;
      DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: no memory for saved record of type %u\n",
                Record.DataType);
      return;
    }
    FreePool(Item->Data);  // an earlier record of the same type
    Item->Data = Copy;
  }
  Item->DataSize = Record.DataSize;
  Item->Status = EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Ip4Config2LoadVariable(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  UINTN Size = 0;
  EFI_STATUS Status =
      gRT->GetVariable(IpSb->MacAddressText, &kEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  UINT8 *Variable = (UINT8 *)AllocatePool(Size != 0 ? Size : 1);
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status =
      gRT->GetVariable(IpSb->MacAddressText, &kEfiIp4Config2ProtocolGuid, nullptr, &Size, Variable);
  if (!EFI_ERROR(Status) && Ip4Config2VariableIsSound(Variable, Size)) {
    IP4_CONFIG2_SAVED_HEADER Header;
    CopyMem(&Header, Variable, sizeof(Header));
    for (UINTN I = 0; I < Header.RecordCount; I++) {
      Ip4Config2LoadRecord(Instance, Variable, Ip4Config2RecordAt(Variable, I));
    }
    FreePool(Variable);
    return EFI_SUCCESS;
  }

  FreePool(Variable);
  Instance->Drops.VariableDamaged++;
  DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: saved variable unreadable or damaged (%r), deleted\n",
            Status);
  gRT->SetVariable(IpSb->MacAddressText, &kEfiIp4Config2ProtocolGuid,
                   IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0, nullptr);
  return EFI_NOT_FOUND;
}

BOOLEAN Ip4Config2VariableFits(const IP4_CONFIG2_STATE *Instance,
                               EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN NewSize) {
  UINTN Size = sizeof(IP4_CONFIG2_SAVED_HEADER) + sizeof(IP4_CONFIG2_SAVED_RECORD);
  if (NewSize > IP4_CONFIG2_VARIABLE_MAX_SIZE) {
    return FALSE;
  }
  Size += NewSize;
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    const IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Type];
    if (Type != DataType && Ip4Config2ItemIsSaved(Item)) {
      Size += sizeof(IP4_CONFIG2_SAVED_RECORD) + Item->DataSize;
    }
  }
  return Size <= IP4_CONFIG2_VARIABLE_MAX_SIZE;
}

EFI_STATUS Ip4Config2SaveVariable(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  UINTN Size = sizeof(IP4_CONFIG2_SAVED_HEADER);
  for (const IP4_CONFIG2_ITEM &Item : Instance->DataItem) {
    if (Ip4Config2ItemIsSaved(&Item)) {
      Size += sizeof(IP4_CONFIG2_SAVED_RECORD) + Item.DataSize;
    }
  }
  if (Size > IP4_CONFIG2_VARIABLE_MAX_SIZE) {
    // Offsets past 64 KiB would be cut; the stored variable stays as it was.
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Variable = (UINT8 *)AllocateZeroPool(Size);
  if (Variable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  IP4_CONFIG2_SAVED_HEADER Header = {0, 0};
  UINTN Cursor = Size;
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    const IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Type];
    if (!Ip4Config2ItemIsSaved(Item)) {
      continue;
    }
    Cursor -= Item->DataSize;
    if (Item->DataSize != 0) {
      CopyMem(Variable + Cursor, Item->Data, Item->DataSize);
    }
    IP4_CONFIG2_SAVED_RECORD Record = {(UINT16)Cursor, 0, (UINT32)Item->DataSize, (UINT32)Type};
    CopyMem(Variable + sizeof(Header) + Header.RecordCount * sizeof(Record), &Record,
            sizeof(Record));
    Header.RecordCount++;
  }
  CopyMem(Variable, &Header, sizeof(Header));
  Header.Checksum = (UINT16)~NetChecksumBuffer(Variable, (UINT32)Size);
  CopyMem(Variable, &Header, sizeof(Header));

  EFI_STATUS Status = gRT->SetVariable(IpSb->MacAddressText, &kEfiIp4Config2ProtocolGuid,
                                       IP4_CONFIG2_VARIABLE_ATTRIBUTES, Size, Variable);
  FreePool(Variable);
  return Status;
}
