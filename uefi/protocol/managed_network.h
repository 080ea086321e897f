// EFI_MANAGED_NETWORK_PROTOCOL and its service binding: shared, filtered frame access over one
// network controller for several clients, with configuration, tokens and fragment tables.
// Relies on simple_network.h (mode record) and service_binding.h.
#pragma once

#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"

#define EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_INIT(0xf36ff770, 0xa7e1, 0x42cf, 0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c)
inline constexpr EFI_GUID kEfiManagedNetworkServiceBindingProtocolGuid =
    EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID;

#define EFI_MANAGED_NETWORK_PROTOCOL_GUID \
  EFI_GUID_INIT(0x7ab33a91, 0xace5, 0x4326, 0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16)
inline constexpr EFI_GUID kEfiManagedNetworkProtocolGuid = EFI_MANAGED_NETWORK_PROTOCOL_GUID;

struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;  // microseconds; 0: never time out
  UINT32 TransmitQueueTimeoutValue;
  UINT16 ProtocolTypeFilter;  // EtherType to receive; 0: every type
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8, "type filter");
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16,
              "DisableBackgroundPolling");
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20, "EFI_MANAGED_NETWORK_CONFIG_DATA");

// A received frame; the receiver signals RecycleEvent when it is done with the buffers.
struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;
  UINT32 PacketLength;  // media header + data
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16, "RecycleEvent");
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44, "ProtocolType");
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72, "PacketData");
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80, "EFI_MANAGED_NETWORK_RECEIVE_DATA");

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16, "MNP fragment");

// HeaderLength 0: the MNP builds the media header from the addresses and ProtocolType;
// otherwise the first fragments already hold a media header of that length.
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20, "DataLength");
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26, "FragmentCount");
static_assert(OFFSET_OF(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32, "FragmentTable");

struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24, "MNP completion token");

struct EFI_MANAGED_NETWORK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
    EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// Configuration none resets the instance: queues flushed, tokens cancelled.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                                BOOLEAN Ipv6Flag,
                                                                EFI_IP_ADDRESS *IpAddress,
                                                                EFI_MAC_ADDRESS *MacAddress);
// JoinFlag FALSE with MacAddress none leaves every group.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       BOOLEAN JoinFlag,
                                                       EFI_MAC_ADDRESS *MacAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Token none cancels every pending token of the instance.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL *This);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
