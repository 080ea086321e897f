// Reassembly of fragmented datagrams: the bucket table, the overlap and clipping rules, the
// bounds on what incomplete datagrams may hold, the final length check and the datagram rebuilt
// over the fragments without copying. Relies on reassembly.h, netlib's packet and record cache
// and the service record's drop counters.
#include "netrune/ip4/reassembly.h"

#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/ip4_records.h"
#include "netrune/netlib/packet_record_cache.h"

namespace {

VOID DestroyEntry(VOID *Record, EFI_BOOT_SERVICES *Services) {
  Services->FreePool(Record);
}

// Every fragmented datagram takes an entry; a few released ones wait for the next.
NET_RECORD_CACHE mEntries =
    NET_RECORD_CACHE_INITIALIZER(sizeof(IP4_REASSEMBLY_ENTRY), 0, 8, DestroyEntry);

IP4_SERVICE_BLOCK *ServiceOf(IP4_REASSEMBLY_TABLE *Table) {
  return CR(Table, IP4_SERVICE_BLOCK, Reassembly, IP4_SERVICE_SIGNATURE);
}

NET_PACKET *PacketOf(LIST_ENTRY *Link) {
  return CR(Link, NET_PACKET, List, NET_PACKET_SIGNATURE);
}

UINTN ChargeOf(NET_PACKET *Fragment) {
  return (UINTN)Ip4PacketInfo(Fragment)->Length + IP4_REASSEMBLY_FRAGMENT_COST;
}

// Frees the entry and every fragment on it; the entry is off every list of the table.
VOID FreeEntry(IP4_REASSEMBLY_ENTRY *Entry) {
  while (!IsListEmpty(&Entry->Fragments)) {
    LIST_ENTRY *Link = GetFirstNode(&Entry->Fragments);
    RemoveEntryList(Link);
    NetPacketFree(PacketOf(Link));
  }
  if (!NetRecordCacheGive(&mEntries, Entry, gBS)) {
    FreePool(Entry);
  }
}

// Takes the entry out of its bucket and out of the bounds' accounting.
VOID UnlinkEntry(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  RemoveEntryList(&Entry->TableLink);
  Table->EntryCount--;
  Table->BytesHeld -= Entry->Charge;
  Entry->Charge = 0;
}

// Release callback of a rebuilt datagram: its bytes were the fragments'.
VOID EFIAPI ReleaseAssembled(VOID *Context) {
  FreeEntry((IP4_REASSEMBLY_ENTRY *)Context);
}

UINT32 BucketOf(UINT32 Destination, UINT32 Source, UINT16 Identification, UINT8 Protocol) {
  return (Destination + Source + ((UINT32)Identification << 16) + Protocol) %
         IP4_REASSEMBLY_BUCKETS;
}

IP4_REASSEMBLY_ENTRY *FindEntry(LIST_ENTRY *Bucket, const EFI_IP4_HEADER *Header,
                                UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, Bucket) {
    IP4_REASSEMBLY_ENTRY *Entry = BASE_CR(Link, IP4_REASSEMBLY_ENTRY, Link);
    if (Entry->Destination == Destination && Entry->Source == Source &&
        Entry->Identification == Header->Identification && Entry->Protocol == Header->Protocol) {
      return Entry;
    }
  }
  return nullptr;
}

UINT32 HostAddressOf(const EFI_IPv4_ADDRESS &Address) {
  // The header is already in host order: the four bytes hold the value itself.
  UINT32 Value;
  static_assert(sizeof(Value) == sizeof(Address), "an address is 32 bits");
  __builtin_memcpy(&Value, &Address, sizeof(Value));
  return Value;
}

}  // namespace

VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table) {
  for (UINT32 I = 0; I < IP4_REASSEMBLY_BUCKETS; I++) {
    InitializeListHead(&Table->Buckets[I]);
  }
  InitializeListHead(&Table->Incomplete);
  Table->EntryCount = 0;
  Table->BytesHeld = 0;
}

VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table) {
  while (!IsListEmpty(&Table->Incomplete)) {
    IP4_REASSEMBLY_ENTRY *Entry =
        BASE_CR(GetFirstNode(&Table->Incomplete), IP4_REASSEMBLY_ENTRY, TableLink);
    UnlinkEntry(Table, Entry);
    FreeEntry(Entry);
  }
}

VOID Ip4ClipToRange(NET_PACKET *Packet, INTN Start, INTN End) {
  IP4_PACKET_INFO *Info = Ip4PacketInfo(Packet);
  ASSERT(Start < Info->End && Info->Start < End);
  if (Info->Start < Start) {
    INTN Len = Start - Info->Start;
    NetPacketTrim(Packet, (UINT32)Len, TRUE);
    Info->Start = Start;
    Info->Length -= Len;
  }
  if (End < Info->End) {
    INTN Len = Info->End - End;
    NetPacketTrim(Packet, (UINT32)Len, FALSE);
    Info->End = End;
    Info->Length -= Len;
  }
}

UINTN Ip4ReassemblyAge(IP4_REASSEMBLY_TABLE *Table) {
  UINTN Freed = 0;
  for (UINT32 I = 0; I < IP4_REASSEMBLY_BUCKETS; I++) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Link, Next, &Table->Buckets[I]) {
      IP4_REASSEMBLY_ENTRY *Entry = BASE_CR(Link, IP4_REASSEMBLY_ENTRY, Link);
      if (Entry->Life > 0 && --Entry->Life == 0) {
        UnlinkEntry(Table, Entry);
        FreeEntry(Entry);
        Ip4CountDrop(ServiceOf(Table), Ip4DropReassemblyExpired);
        Freed++;
      }
    }
  }
  return Freed;
}

NET_PACKET *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_PACKET *Fragment) {
  ASSERT(Table != nullptr && Fragment != nullptr && Fragment->Ip.Ip4 != nullptr);
  IP4_PACKET_INFO *Info = Ip4PacketInfo(Fragment);
  EFI_IP4_HEADER *Header = Fragment->Ip.Ip4;
  UINT32 Destination = HostAddressOf(Header->DestinationAddress);
  UINT32 Source = HostAddressOf(Header->SourceAddress);
  LIST_ENTRY *Bucket =
      &Table->Buckets[BucketOf(Destination, Source, Header->Identification, Header->Protocol)];
  IP4_REASSEMBLY_ENTRY *Entry = FindEntry(Bucket, Header, Destination, Source);

  // Keep within the bounds by giving up the oldest incomplete datagrams, which may be the one
  // this fragment belongs to (a datagram cut so finely that it alone passes the byte bound).
  UINTN Charge = ChargeOf(Fragment);
  while (!IsListEmpty(&Table->Incomplete) &&
         (Table->BytesHeld + Charge > IP4_REASSEMBLY_MAX_BYTES ||
          (Entry == nullptr && Table->EntryCount >= IP4_REASSEMBLY_MAX_DATAGRAMS))) {
    IP4_REASSEMBLY_ENTRY *Oldest =
        BASE_CR(GetFirstNode(&Table->Incomplete), IP4_REASSEMBLY_ENTRY, TableLink);
    if (Oldest == Entry) {
      Entry = nullptr;
    }
    UnlinkEntry(Table, Oldest);
    FreeEntry(Oldest);
    Ip4CountDrop(ServiceOf(Table), Ip4DropReassemblyBound);
  }

  if (Entry == nullptr) {
    Entry = (IP4_REASSEMBLY_ENTRY *)NetRecordCacheTake(&mEntries, gBS);
    if (Entry == nullptr) {
      Entry = (IP4_REASSEMBLY_ENTRY *)AllocatePool(sizeof(IP4_REASSEMBLY_ENTRY));
    }
    if (Entry == nullptr) {
      NetPacketFree(Fragment);
      Ip4CountDrop(ServiceOf(Table), Ip4DropNoResources);
      return nullptr;
    }
    __builtin_memset(Entry, 0, sizeof(*Entry));
    Entry->Destination = Destination;
    Entry->Source = Source;
    Entry->Identification = Header->Identification;
    Entry->Protocol = Header->Protocol;
    InitializeListHead(&Entry->Fragments);
    Entry->Life = IP4_REASSEMBLY_LIFE;
    InsertHeadList(Bucket, &Entry->Link);
    InsertTailList(&Table->Incomplete, &Entry->TableLink);
    Table->EntryCount++;
  }

  // The first held fragment that starts after this one. Fragments mostly come in order (the
  // new one goes last) or last first (it goes first): both are found without a walk.
  LIST_ENTRY *Position = &Entry->Fragments;
  LIST_ENTRY *Tail = Entry->Fragments.BackLink;
  if (Tail != &Entry->Fragments && Ip4PacketInfo(PacketOf(Tail))->Start > Info->Start) {
    LIST_FOR_EACH(Position, &Entry->Fragments) {
      if (Ip4PacketInfo(PacketOf(Position))->Start > Info->Start) {
        break;
      }
    }
  }

  if (Position->BackLink != &Entry->Fragments) {
    IP4_PACKET_INFO *Before = Ip4PacketInfo(PacketOf(Position->BackLink));
    if (Info->Start < Before->End) {
      if (Info->End <= Before->End) {
        NetPacketFree(Fragment);
        Ip4CountDrop(ServiceOf(Table), Ip4DropFragmentAddsNothing);
        return nullptr;
      }
      Ip4ClipToRange(Fragment, Before->End, Info->End);
    }
  }

  InsertTailList(Position, &Fragment->List);  // in front of Position

  while (Position != &Entry->Fragments) {
    NET_PACKET *After = PacketOf(Position);
    IP4_PACKET_INFO *AfterInfo = Ip4PacketInfo(After);
    if (AfterInfo->End <= Info->End) {
      LIST_ENTRY *Next = Position->ForwardLink;
      RemoveEntryList(Position);
      Entry->CurrentLength -= AfterInfo->Length;
      Entry->Charge -= ChargeOf(After);
      Table->BytesHeld -= ChargeOf(After);
      if (AfterInfo->Start == 0) {
        Entry->Head = nullptr;  // the new fragment covers offset 0 and takes its place below
        Entry->Info = nullptr;
      }
      NetPacketFree(After);
      Position = Next;
      continue;
    }
    if (AfterInfo->Start < Info->End) {
      if (Info->Start == AfterInfo->Start) {
        RemoveEntryList(&Fragment->List);
        NetPacketFree(Fragment);
        Ip4CountDrop(ServiceOf(Table), Ip4DropFragmentAddsNothing);
        return nullptr;
      }
      Ip4ClipToRange(Fragment, Info->Start, AfterInfo->Start);
    }
    break;
  }

  // The fragment may have been clipped since its charge was first worked out.
  Charge = ChargeOf(Fragment);
  Entry->CurrentLength += Info->Length;
  Entry->Charge += Charge;
  Table->BytesHeld += Charge;

  if (Info->Start == 0) {
    Entry->Head = Header;
    Entry->Info = Info;
  }
  if ((Header->Fragmentation & IPV4_FLAG_MORE_FRAGMENTS) == 0 && Entry->TotalLength == 0) {
    Entry->TotalLength = Info->End;
  }
  if (Entry->TotalLength == 0 || Entry->CurrentLength < Entry->TotalLength) {
    return nullptr;
  }

  UnlinkEntry(Table, Entry);
  NET_PACKET *Last = PacketOf(GetPreviousNode(&Entry->Fragments, &Entry->Fragments));
  if (Ip4PacketInfo(Last)->End != Entry->TotalLength || Entry->Head == nullptr) {
    FreeEntry(Entry);
    Ip4CountDrop(ServiceOf(Table), Ip4DropReassemblyFinalLength);
    return nullptr;
  }
  NET_PACKET *Datagram = NetPacketFromList(&Entry->Fragments, 0, 0, ReleaseAssembled, Entry);
  if (Datagram == nullptr) {
    FreeEntry(Entry);
    Ip4CountDrop(ServiceOf(Table), Ip4DropNoResources);
    return nullptr;
  }
  Datagram->Ip.Ip4 = Entry->Head;
  *Ip4PacketInfo(Datagram) = *Entry->Info;
  return Datagram;
}
