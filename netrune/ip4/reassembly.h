// Putting fragmented IPv4 datagrams back together: the per-service table of incomplete
// datagrams in 31 buckets, their 120-second life, the bounds that keep fragments which never
// complete from exhausting the pool, and the datagram rebuilt over the fragments' own bytes.
// Relies on netlib's packet (NetPacketFromList) and packet_info.h.
#pragma once

#include "common/lib/list.h"
#include "netrune/ip4/packet_info.h"
#include "netrune/netlib/packet.h"

#define IP4_REASSEMBLY_BUCKETS 31
#define IP4_REASSEMBLY_LIFE 120  // seconds an incomplete datagram is kept

// Bounds of what one service holds for reassembly. A fragment is charged its payload plus a
// fixed cost for the frame, header and records it keeps alive, so that a stream of tiny
// fragments is bounded as well as one of large ones. The defaults let five 64 KiB datagrams
// of 1480-byte fragments reassemble at once.
#ifndef IP4_REASSEMBLY_MAX_DATAGRAMS
#define IP4_REASSEMBLY_MAX_DATAGRAMS 32
#endif
#ifndef IP4_REASSEMBLY_MAX_BYTES
#define IP4_REASSEMBLY_MAX_BYTES (512u * 1024u)
#endif
#define IP4_REASSEMBLY_FRAGMENT_COST 512u
static_assert(IP4_REASSEMBLY_MAX_DATAGRAMS >= 1, "room for one datagram");
static_assert(IP4_REASSEMBLY_MAX_BYTES >= 65535u + IP4_REASSEMBLY_FRAGMENT_COST,
              "any single fragment fits the byte bound");

// One datagram being reassembled.
struct IP4_REASSEMBLY_ENTRY {
  LIST_ENTRY Link;  // in its bucket
  UINT32 Destination;
  UINT32 Source;
  UINT16 Identification;
  UINT8 Protocol;
  INTN TotalLength;       // payload length of the whole datagram; 0 until the last fragment came
  INTN CurrentLength;     // payload bytes held
  LIST_ENTRY Fragments;   // NET_PACKET (through List), ascending Start, never overlapping
  EFI_IP4_HEADER *Head;   // host-order header of the fragment at offset 0, or none
  IP4_PACKET_INFO *Info;  // that fragment's information, or none
  INTN Life;              // seconds left
  LIST_ENTRY TableLink;   // in the table's Incomplete list, oldest first
  UINTN Charge;           // what its fragments count against the byte bound
};

struct IP4_REASSEMBLY_TABLE {
  LIST_ENTRY Buckets[IP4_REASSEMBLY_BUCKETS];
  LIST_ENTRY Incomplete;  // every entry of the buckets, in creation order
  UINTN EntryCount;       // entries in the buckets
  UINTN BytesHeld;        // charge of every fragment held
};

// 31 empty buckets and nothing held.
VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table);

// Frees every entry with its fragments.
VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table);

// Takes Fragment (payload only, its IP4_PACKET_INFO filled and Ip.Ip4 the host-order header).
// Returns the complete datagram when this fragment completed one, else none; the fragment
// belongs to the table from now on either way (or has been freed). The table lies in a service
// record, whose counters note what is dropped.
NET_PACKET *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_PACKET *Fragment);

// Trims the fragment to the byte range [Start, End) of its datagram; the caller guarantees the
// two overlap.
VOID Ip4ClipToRange(NET_PACKET *Packet, INTN Start, INTN End);

// One second of life off every entry; those that run out are freed. Returns how many.
UINTN Ip4ReassemblyAge(IP4_REASSEMBLY_TABLE *Table);
