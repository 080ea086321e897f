// The managed network's transmit path: token checks, the frame gathered from the fragments,
// the hand-over to the card, tokens completed when GetStatus gives the buffer back, and the
// queue of frames a busy card cannot take yet. Relies on the service's SNP and boot services.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/mnp_records.h"

namespace {

// Completes the token of a transmit record (if it still has one) and forgets it.
VOID CompleteToken(MNP_TX *Tx, EFI_STATUS Status) {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Tx->Token;
  Tx->Token = nullptr;
  if (Token != nullptr) {
    Token->Status = Status;
    gBS->SignalEvent(Token->Event);
  }
}

// Hands one frame to the card. EFI_SUCCESS: the record is on InFlight. EFI_NOT_READY: the card
// is busy and the record is untouched. Other errors: the card refused the frame.
EFI_STATUS SendToCard(MNP_SERVICE *Service, MNP_TX *Tx) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  EFI_STATUS Status;
  if (Tx->SnpHeaderSize != 0) {
    Status = Snp->Transmit(Snp, Tx->SnpHeaderSize, Tx->FrameLength, MnpTxFrame(Tx), &Tx->Source,
                           &Tx->Destination, &Tx->ProtocolType);
  } else {
    Status = Snp->Transmit(Snp, 0, Tx->FrameLength, MnpTxFrame(Tx), nullptr, nullptr, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    RemoveEntryList(&Tx->Link);
    InsertTailList(&Service->InFlight, &Tx->Link);
  }
  return Status;
}

// Sends the child's queued frames in order while the card takes them. A frame the card
// refuses outright completes with the card's status.
VOID FlushQueue(MNP_CHILD *Child) {
  while (!IsListEmpty(&Child->TxQueue)) {
    MNP_TX *Tx = CR(GetFirstNode(&Child->TxQueue), MNP_TX, Link, MNP_TX_SIGNATURE);
    EFI_STATUS Status = SendToCard(Child->Service, Tx);
    if (Status == EFI_NOT_READY) {
      return;
    }
    if (EFI_ERROR(Status)) {
      RemoveEntryList(&Tx->Link);
      CompleteToken(Tx, Status);
      FreePool(Tx);
    }
  }
}

MNP_TX *FindInFlight(MNP_SERVICE *Service, const VOID *Buffer) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InFlight) {
    MNP_TX *Tx = CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE);
    if (MnpTxFrame(Tx) == Buffer) {
      return Tx;
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS MnpCheckTransmitToken(MNP_SERVICE *Service,
                                 EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  if (TxData->FragmentCount == 0 || TxData->DataLength == 0 ||
      TxData->DataLength > MnpMaxPayload(Mode)) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->HeaderLength == 0) {
    if (TxData->DestinationAddress == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (TxData->HeaderLength != Mode->MediaHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  // 64-bit sum: 65535 fragments of 4 GiB each cannot wrap it.
  UINT64 Total = 0;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Fragment.FragmentLength;
  }
  if (Total != (UINT64)TxData->HeaderLength + TxData->DataLength) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

BOOLEAN MnpTransmitPending(MNP_SERVICE *Service, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InFlight) {
    if (CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE)->Token == Token) {
      return TRUE;
    }
  }
  LIST_ENTRY *ChildEntry;
  LIST_FOR_EACH(ChildEntry, &Service->Children) {
    MNP_CHILD *Child = CR(ChildEntry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
    LIST_FOR_EACH(Entry, &Child->TxQueue) {
      if (CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE)->Token == Token) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

EFI_STATUS MnpTransmitToken(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_SERVICE *Service = Child->Service;
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  UINT32 HeaderRoom = TxData->HeaderLength == 0 ? Mode->MediaHeaderSize : 0;
  UINT32 FrameLength = HeaderRoom + TxData->HeaderLength + TxData->DataLength;

  MNP_TX *Tx = (MNP_TX *)AllocateZeroPool(sizeof(MNP_TX) + FrameLength);
  if (Tx == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Tx->Signature = MNP_TX_SIGNATURE;
  Tx->Child = Child;
  Tx->Token = Token;
  Tx->FrameLength = FrameLength;
  Tx->SnpHeaderSize = HeaderRoom;
  if (HeaderRoom != 0) {
    UINT32 Size = Mode->HwAddressSize;
    CopyMem(Tx->Destination.Addr, TxData->DestinationAddress->Addr, Size);
    CopyMem(
        Tx->Source.Addr,
        (TxData->SourceAddress != nullptr ? TxData->SourceAddress : &Mode->CurrentAddress)->Addr,
        Size);
    Tx->ProtocolType = TxData->ProtocolType;
  }
  UINT8 *Cursor = MnpTxFrame(Tx) + HeaderRoom;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    CopyMem(Cursor, TxData->FragmentTable[Index].FragmentBuffer,
            TxData->FragmentTable[Index].FragmentLength);
    Cursor += TxData->FragmentTable[Index].FragmentLength;
  }
  UINT32 Timeout = Child->Config.TransmitQueueTimeoutValue;
  Tx->Timed = Timeout != 0;
  Tx->TimeLeftUs = Timeout;
  InitializeListHead(&Tx->Link);

  // Buffers the card is done with first: it may have room again.
  MnpCollectTransmitted(Service);
  if (IsListEmpty(&Child->TxQueue)) {
    EFI_STATUS Status = SendToCard(Service, Tx);
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
      // Refused outright: the token stays as the caller left it.
      FreePool(Tx);
      return Status;
    }
    Token->Status = EFI_NOT_READY;
    if (Status == EFI_NOT_READY) {
      InsertTailList(&Child->TxQueue, &Tx->Link);
    }
  } else {
    // Behind frames already waiting, so that the child's frames leave in order.
    Token->Status = EFI_NOT_READY;
    InsertTailList(&Child->TxQueue, &Tx->Link);
    FlushQueue(Child);
  }
  // A card that sends at once gives the buffer back now; the token completes before return.
  MnpCollectTransmitted(Service);
  return EFI_SUCCESS;
}

UINTN MnpCollectTransmitted(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  UINTN Collected = 0;
  if (Snp->Mode->State != EfiSimpleNetworkInitialized) {
    return 0;
  }
  // Each pass collects what the card gives back, then lets the queued frames take the room
  // made; a card that sends at once returns those in the next pass.
  while (Collected < MNP_RECYCLE_LIMIT) {
    UINTN Pass = 0;
    while (Collected < MNP_RECYCLE_LIMIT) {
      UINT32 Interrupts = 0;
      VOID *Buffer = nullptr;
      if (EFI_ERROR(Snp->GetStatus(Snp, &Interrupts, &Buffer)) || Buffer == nullptr) {
        break;
      }
      Collected++;
      Pass++;
      MNP_TX *Tx = FindInFlight(Service, Buffer);
      if (Tx == nullptr) {
        // Not one of ours (the card reports a buffer twice, or someone else used it).
        continue;
      }
      RemoveEntryList(&Tx->Link);
      CompleteToken(Tx, EFI_SUCCESS);
      FreePool(Tx);
    }
    if (Pass == 0) {
      break;
    }
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Service->Children) {
      FlushQueue(CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE));
    }
  }
  return Collected;
}

UINTN MnpAbortTransmits(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token,
                        EFI_STATUS Status) {
  UINTN Found = 0;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Child->TxQueue) {
    MNP_TX *Tx = CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE);
    if (Token == nullptr || Tx->Token == Token) {
      RemoveEntryList(&Tx->Link);
      CompleteToken(Tx, Status);
      FreePool(Tx);
      Found++;
    }
  }
  // Frames the card holds: the token completes now, the record waits for its buffer.
  LIST_FOR_EACH(Entry, &Child->Service->InFlight) {
    MNP_TX *Tx = CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE);
    if (Tx->Child == Child && Tx->Token != nullptr && (Token == nullptr || Tx->Token == Token)) {
      CompleteToken(Tx, Status);
      Found++;
    }
  }
  if (Token == nullptr) {
    // The child may go away before the card gives the buffers back.
    LIST_FOR_EACH(Entry, &Child->Service->InFlight) {
      MNP_TX *Tx = CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE);
      if (Tx->Child == Child) {
        Tx->Child = nullptr;
      }
    }
  }
  return Found;
}

VOID MnpAgeTransmits(MNP_CHILD *Child, UINT32 ElapsedUs) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Child->TxQueue) {
    MNP_TX *Tx = CR(Entry, MNP_TX, Link, MNP_TX_SIGNATURE);
    if (!Tx->Timed) {
      continue;
    }
    if (Tx->TimeLeftUs > ElapsedUs) {
      Tx->TimeLeftUs -= ElapsedUs;
      continue;
    }
    RemoveEntryList(&Tx->Link);
    CompleteToken(Tx, EFI_TIMEOUT);
    FreePool(Tx);
  }
}

VOID MnpFreeInFlight(MNP_SERVICE *Service) {
  while (!IsListEmpty(&Service->InFlight)) {
    MNP_TX *Tx = CR(GetFirstNode(&Service->InFlight), MNP_TX, Link, MNP_TX_SIGNATURE);
    RemoveEntryList(&Tx->Link);
    // The card was shut down with the frame: its fate is unknown, so it is reported lost.
    CompleteToken(Tx, EFI_ABORTED);
    FreePool(Tx);
  }
}
