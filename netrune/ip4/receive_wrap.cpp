// Handing queued datagrams to receive tokens (delivery.h), for one instance and for every
// instance in the second pass of a delivery: the copy made only for a datagram still shared
// with other instances, the header put back in front of a raw-mode instance's datagram, the
// EFI_IP4_RECEIVE_DATA wrap with its recycle event, and the recycle itself under the instance's
// DeliveryLock. Recycled wraps wait, with their event, in module-wide record caches. Relies on
// netlib's packet and record cache, the header routines and the boot services' events.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/netlib/packet_record_cache.h"

static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == sizeof(NET_PACKET_FRAGMENT),
              "a packet's fragment list is the receive data's fragment table");

namespace {

#define IP4_DELIVERY_HEAD_SPACE 60u

// Wraps come in two cached sizes: one for a datagram of a few ranges (a frame, or a datagram
// an application built), one for a reassembled datagram of up to 64 fragments.
#define IP4_WRAP_SMALL_ROOM 4u
#define IP4_WRAP_LARGE_ROOM 64u

constexpr UINTN WrapSize(UINT32 Room) {
  return sizeof(IP4_RECEIVE_WRAP) + (Room - 1) * sizeof(EFI_IP4_FRAGMENT_DATA);
}

VOID DestroyWrap(VOID *Record, EFI_BOOT_SERVICES *Services) {
  NetRecordDestroyWithEvent(Record, ((IP4_RECEIVE_WRAP *)Record)->RxData.RecycleSignal, Services);
}

// A cached wrap keeps Link, Instance and Packet readable: an application that signals a
// recycle event twice reaches a cached wrap, which its cleared Packet marks as such.
NET_RECORD_CACHE mSmallWraps =
    NET_RECORD_CACHE_INITIALIZER(WrapSize(IP4_WRAP_SMALL_ROOM), OFFSET_OF(IP4_RECEIVE_WRAP, Room),
                                 NET_RECORD_CACHE_DEPTH, DestroyWrap);
NET_RECORD_CACHE mLargeWraps = NET_RECORD_CACHE_INITIALIZER(
    WrapSize(IP4_WRAP_LARGE_ROOM), OFFSET_OF(IP4_RECEIVE_WRAP, Room), 4, DestroyWrap);

// The cache of wraps with Room slots, or none for a size that is not cached. The small size,
// that of nearly every datagram, is tested first.
NET_RECORD_CACHE *WrapCache(UINT32 Room) {
  if (__builtin_expect(Room == IP4_WRAP_SMALL_ROOM, 1)) {
    return &mSmallWraps;
  }
  return Room == IP4_WRAP_LARGE_ROOM ? &mLargeWraps : nullptr;
}

VOID FreeWrap(IP4_RECEIVE_WRAP *Wrap) {
  Wrap->Packet = nullptr;
  Wrap->Instance = nullptr;
  NET_RECORD_CACHE *Cache = WrapCache(Wrap->Room);
  if (Cache == nullptr || !NetRecordCacheGive(Cache, Wrap, gBS)) {
    DestroyWrap(Wrap, gBS);
  }
}

// A new wrap of Room fragment slots with its recycle event; nullptr when memory runs out.
__attribute__((noinline)) IP4_RECEIVE_WRAP *NewReceiveWrap(UINT32 Room) {
  IP4_RECEIVE_WRAP *Wrap = (IP4_RECEIVE_WRAP *)AllocateZeroPool(WrapSize(Room));
  if (Wrap == nullptr) {
    return nullptr;
  }
  Wrap->Room = Room;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ReceiveWrapRecycle, Wrap,
                                 &Wrap->RxData.RecycleSignal))) {
    FreePool(Wrap);
    return nullptr;
  }
  return Wrap;
}

// A wrap with room for the packet's ranges and its recycle event; the receive data is filled
// by FillWrap once the packet is final.
IP4_RECEIVE_WRAP *AllocateWrap(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet) {
  UINT32 Ranges = Packet->BlockOpNum;
  UINT32 Room;
  NET_RECORD_CACHE *Cache;
  if (__builtin_expect(Ranges <= IP4_WRAP_SMALL_ROOM, 1)) {
    Room = IP4_WRAP_SMALL_ROOM;
    Cache = &mSmallWraps;
  } else if (Ranges <= IP4_WRAP_LARGE_ROOM) {
    Room = IP4_WRAP_LARGE_ROOM;
    Cache = &mLargeWraps;
  } else {
    Room = Ranges;
    Cache = nullptr;
  }
  IP4_RECEIVE_WRAP *Wrap =
      Cache != nullptr ? (IP4_RECEIVE_WRAP *)NetRecordCacheTake(Cache, gBS) : nullptr;
  if (Wrap == nullptr) {
    Wrap = NewReceiveWrap(Room);
    if (Wrap == nullptr) {
      return nullptr;
    }
  }
  InitializeListHead(&Wrap->Link);
  Wrap->Instance = Instance;
  Wrap->Packet = Packet;
  return Wrap;
}

VOID FillWrap(IP4_RECEIVE_WRAP *Wrap, BOOLEAN Raw) {
  NET_PACKET *Packet = Wrap->Packet;
  EFI_IP4_RECEIVE_DATA *RxData = &Wrap->RxData;
  // A cached wrap holds what its last datagram left: all but the event is set again.
  __builtin_memset(&RxData->TimeStamp, 0, sizeof(RxData->TimeStamp));
  if (!Raw) {
    EFI_IP4_HEADER *Header = Packet->Ip.Ip4;
    UINT32 HeaderLength = (UINT32)Header->HeaderLength * 4;
    RxData->HeaderLength = HeaderLength;
    RxData->Header = Ip4HeaderToHost(Header);  // back to network order, in place
    RxData->OptionsLength = HeaderLength - IPV4_MIN_HEADER_SIZE;
    RxData->Options =
        HeaderLength != IPV4_MIN_HEADER_SIZE ? (UINT8 *)Header + IPV4_MIN_HEADER_SIZE : nullptr;
  } else {
    RxData->HeaderLength = 0;
    RxData->Header = nullptr;
    RxData->OptionsLength = 0;
    RxData->Options = nullptr;
  }
  RxData->DataLength = Packet->TotalSize;
  UINT32 Count = Wrap->Room;
  EFI_STATUS Status =
      NetPacketToFragments(Packet, (NET_PACKET_FRAGMENT *)RxData->FragmentTable, &Count);
  ASSERT_EFI_ERROR(Status);  // the wrap has a slot for every range
  RxData->FragmentCount = EFI_ERROR(Status) ? 0 : Count;
}

// A raw-mode instance gets the datagram whole: the header with its options in front of the
// payload. For a reassembled datagram that is the header of the whole datagram, not of its
// first fragment. EFI_BAD_BUFFER_SIZE (and nothing changed) without the head room.
EFI_STATUS PutBackHeader(NET_PACKET *Packet, const EFI_IP4_HEADER *Header) {
  EFI_IP4_HEADER Whole;
  CopyMem(&Whole, Header, sizeof(Whole));
  Whole.Fragmentation &= (UINT16) ~(IPV4_FLAG_MORE_FRAGMENTS | IPV4_FRAGMENT_OFFSET_MASK);
  UINT32 OptionsLength = (UINT32)Header->HeaderLength * 4 - IPV4_MIN_HEADER_SIZE;
  return Ip4BuildHeader(Packet, &Whole, (const UINT8 *)Header + IPV4_MIN_HEADER_SIZE,
                        OptionsLength);
}

// A copy of Q that belongs to the instance alone, with Q's header in its head room (or, in raw
// mode, in front of its data); none when memory runs out.
NET_PACKET *PrivateCopy(NET_PACKET *Q, BOOLEAN Raw) {
  NET_PACKET *D = NetPacketDuplicate(Q, nullptr, IP4_DELIVERY_HEAD_SPACE);
  if (D == nullptr) {
    return nullptr;
  }
  if (Raw) {
    EFI_STATUS Status = PutBackHeader(D, Q->Ip.Ip4);
    ASSERT_EFI_ERROR(Status);  // the copy has room for the longest header
    return D;
  }
  UINT32 HeaderLength = (UINT32)Q->Ip.Ip4->HeaderLength * 4;
  UINT8 *Room = NetPacketAllocSpace(D, IP4_DELIVERY_HEAD_SPACE, TRUE);
  ASSERT(Room != nullptr);
  CopyMem(Room, Q->Ip.Ip4, HeaderLength);
  D->Ip.Ip4 = (EFI_IP4_HEADER *)Room;
  NetPacketTrim(D, IP4_DELIVERY_HEAD_SPACE, TRUE);
  return D;
}

// The wrap of Q, the datagram at the head of the instance's queue, unless Q is the instance's
// alone and the instance is not in raw mode: Q itself in raw mode when its head room takes the
// header, else a private copy (Q is freed). Q is unlinked from the queue; nullptr, and Q still
// queued, when memory runs out. Apart from the usual hand-over, which needs none of it.
__attribute__((noinline)) IP4_RECEIVE_WRAP *WrapSharedOrRaw(IP4_PROTOCOL_INSTANCE *Instance,
                                                            NET_PACKET *Q, BOOLEAN Raw) {
  if (Q->RefCnt == 1 && Q->Vector->RefCnt == 1) {
    IP4_RECEIVE_WRAP *Wrap = AllocateWrap(Instance, Q);
    if (Wrap == nullptr) {
      return nullptr;
    }
    // A raw datagram without head room in front of it (a reassembled one) is copied below.
    if (!EFI_ERROR(PutBackHeader(Q, Q->Ip.Ip4))) {
      RemoveEntryList(&Q->List);
      return Wrap;
    }
    FreeWrap(Wrap);
  }
  NET_PACKET *D = PrivateCopy(Q, Raw);
  if (D == nullptr) {
    return nullptr;
  }
  IP4_RECEIVE_WRAP *Wrap = AllocateWrap(Instance, D);
  if (Wrap == nullptr) {
    NetPacketFree(D);
    return nullptr;
  }
  RemoveEntryList(&Q->List);
  NetPacketFree(Q);
  return Wrap;
}

// Ip4InstanceDrainReceived, inline in the second pass of a delivery too.
inline __attribute__((always_inline)) EFI_STATUS DrainInstance(IP4_PROTOCOL_INSTANCE *Instance) {
  BOOLEAN Raw = Instance->ActiveConfig.RawData;
  while (!IsListEmpty(&Instance->ReceivedQueue) && !NetItemMapIsEmpty(&Instance->ReceiveTokens)) {
    NET_PACKET *Q =
        CR(GetFirstNode(&Instance->ReceivedQueue), NET_PACKET, List, NET_PACKET_SIGNATURE);
    IP4_RECEIVE_WRAP *Wrap;
    if (!Raw && Q->RefCnt == 1 && Q->Vector->RefCnt == 1) {
      Wrap = AllocateWrap(Instance, Q);
      if (Wrap == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Q->List);
    } else {
      Wrap = WrapSharedOrRaw(Instance, Q, Raw);
      if (Wrap == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
    FillWrap(Wrap, Raw);

    EfiAcquireLock(&Instance->DeliveryLock);
    InsertHeadList(&Instance->DeliveredQueue, &Wrap->Link);
    EfiReleaseLock(&Instance->DeliveryLock);

    EFI_IP4_COMPLETION_TOKEN *Token =
        (EFI_IP4_COMPLETION_TOKEN *)NetItemMapTakeFirst(&Instance->ReceiveTokens, nullptr);
    Token->Status = Ip4PacketInfo(Wrap->Packet)->Status;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Ip4InstanceDrainReceived(IP4_PROTOCOL_INSTANCE *Instance) {
  ASSERT(Instance != nullptr);
  return DrainInstance(Instance);
}

VOID Ip4DrainInterfaces(IP4_SERVICE_BLOCK *IpSb) {
  ASSERT(IpSb != nullptr);
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface =
        CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE);
    if (!Interface->Configured) {
      continue;
    }
    LIST_ENTRY *InstanceLink;
    LIST_FOR_EACH(InstanceLink, &Interface->IpInstances) {
      DrainInstance(CR(InstanceLink, IP4_PROTOCOL_INSTANCE, InterfaceLink, IP4_PROTOCOL_SIGNATURE));
    }
  }
}

VOID EFIAPI Ip4ReceiveWrapRecycle(EFI_EVENT Event, VOID *Context) {
  IP4_RECEIVE_WRAP *Wrap = (IP4_RECEIVE_WRAP *)Context;
  if (Wrap->Packet == nullptr) {
    // Signalled again after the datagram went back: the wrap waits in the cache.
    DEBUG_MSG(DEBUG_LEVEL_WARNING, "Ip4: a received datagram was recycled twice\n");
    return;
  }
  IP4_PROTOCOL_INSTANCE *Instance = Wrap->Instance;
  EfiAcquireLock(&Instance->DeliveryLock);
  // The level the recycle came at: TPL_NOTIFY when the application signalled the event, lower
  // when the driver takes the datagram back itself (an instance reset). The application may
  // still signal the event of such a datagram later, so that wrap does not go to the cache: its
  // event is closed and the late signal finds no wrap behind it.
  BOOLEAN Signalled = Instance->DeliveryLock.OwnerTpl >= TPL_NOTIFY;
  RemoveEntryList(&Wrap->Link);
  EfiReleaseLock(&Instance->DeliveryLock);
  NET_PACKET *Packet = Wrap->Packet;
  if (!Signalled) {
    NetPacketFree(Packet);
    DestroyWrap(Wrap, gBS);
    return;
  }
  // A cached wrap goes first, so that the packet's release, whose last step gives the frame back
  // to the managed network, ends the notify.
  FreeWrap(Wrap);
  NetPacketFree(Packet);
}
