// EFI_IP4_PROTOCOL and its service binding: IPv4 datagram service instances with their
// configuration, mode, route table, ICMP type list, header, tokens and fragment tables, and the
// network status codes that ICMP errors map to. Relies on managed_network.h for mode records.
#pragma once

#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"

#define EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_INIT(0xc51711e7, 0xb4bf, 0x404a, 0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4)
inline constexpr EFI_GUID kEfiIp4ServiceBindingProtocolGuid = EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID;

#define EFI_IP4_PROTOCOL_GUID \
  EFI_GUID_INIT(0x41d94cd2, 0x35b6, 0x455a, 0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd)
inline constexpr EFI_GUID kEfiIp4ProtocolGuid = EFI_IP4_PROTOCOL_GUID;

// ---- Network status codes (delivered in tokens when an ICMP error arrives) ----

#define EFI_NETWORK_UNREACHABLE ENCODE_ERROR(100)
#define EFI_HOST_UNREACHABLE ENCODE_ERROR(101)
#define EFI_PROTOCOL_UNREACHABLE ENCODE_ERROR(102)
#define EFI_PORT_UNREACHABLE ENCODE_ERROR(103)
#define EFI_CONNECTION_FIN ENCODE_ERROR(104)
#define EFI_CONNECTION_RESET ENCODE_ERROR(105)
#define EFI_CONNECTION_REFUSED ENCODE_ERROR(106)

// IPv4 protocol numbers most used with EFI_IP4_CONFIG_DATA.DefaultProtocol.
#define EFI_IP_PROTO_ICMP 0x01
#define EFI_IP_PROTO_TCP 0x06
#define EFI_IP_PROTO_UDP 0x11

// ---- Records ----

struct EFI_IP4_ADDRESS_PAIR {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS Ip4Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_ADDRESS_PAIR) == 16, "EFI_IP4_ADDRESS_PAIR");

struct EFI_IP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 AddressCount;
  EFI_IP4_ADDRESS_PAIR AddressPairs[1];
};

struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};
static_assert(OFFSET_OF(EFI_IP4_CONFIG_DATA, StationAddress) == 6, "StationAddress");
static_assert(OFFSET_OF(EFI_IP4_CONFIG_DATA, RawData) == 17, "RawData");
static_assert(OFFSET_OF(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20, "ReceiveTimeout");
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28, "EFI_IP4_CONFIG_DATA");

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;  // 0.0.0.0: the subnet is directly reachable
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12, "EFI_IP4_ROUTE_TABLE");

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2, "EFI_IP4_ICMP_TYPE");

// GroupTable, RouteTable and IcmpTypeList belong to the driver; callers only read them.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};
static_assert(OFFSET_OF(EFI_IP4_MODE_DATA, ConfigData) == 8, "ConfigData");
static_assert(OFFSET_OF(EFI_IP4_MODE_DATA, IsConfigured) == 36, "IsConfigured");
static_assert(OFFSET_OF(EFI_IP4_MODE_DATA, GroupTable) == 48, "GroupTable");
static_assert(OFFSET_OF(EFI_IP4_MODE_DATA, IcmpTypeList) == 80, "IcmpTypeList");
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88, "EFI_IP4_MODE_DATA");

#pragma pack(push, 1)
// The fixed IPv4 header as it lies on the wire (multi-byte fields in network order).
// The bit fields follow the little-endian bit allocation: the low nibble of the first byte is
// HeaderLength, the high nibble Version.
struct EFI_IP4_HEADER {
  UINT8 HeaderLength : 4;  // in 32-bit words
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragmentation;  // flags (reserved, DF, MF) in the top three bits, offset in 8-byte units
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP4_HEADER) == 20, "EFI_IP4_HEADER");
static_assert(OFFSET_OF(EFI_IP4_HEADER, TotalLength) == 2, "TotalLength");
static_assert(OFFSET_OF(EFI_IP4_HEADER, TimeToLive) == 8, "TimeToLive");
static_assert(OFFSET_OF(EFI_IP4_HEADER, SourceAddress) == 12, "SourceAddress");
static_assert(OFFSET_OF(EFI_IP4_HEADER, DestinationAddress) == 16, "DestinationAddress");

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16, "EFI_IP4_FRAGMENT_DATA");

// A received datagram; the receiver signals RecycleSignal when it no longer needs the buffers.
struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(OFFSET_OF(EFI_IP4_RECEIVE_DATA, RecycleSignal) == 16, "RecycleSignal");
static_assert(OFFSET_OF(EFI_IP4_RECEIVE_DATA, Header) == 32, "Header");
static_assert(OFFSET_OF(EFI_IP4_RECEIVE_DATA, DataLength) == 56, "DataLength");
static_assert(OFFSET_OF(EFI_IP4_RECEIVE_DATA, FragmentTable) == 64, "RX FragmentTable");

struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};
static_assert(sizeof(EFI_IP4_OVERRIDE_DATA) == 12, "EFI_IP4_OVERRIDE_DATA");

struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;  // none: the instance's configuration applies
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(OFFSET_OF(EFI_IP4_TRANSMIT_DATA, OverrideData) == 8, "OverrideData");
static_assert(OFFSET_OF(EFI_IP4_TRANSMIT_DATA, TotalDataLength) == 32, "TotalDataLength");
static_assert(OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40, "TX FragmentTable");

struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24, "EFI_IP4_COMPLETION_TOKEN");

// ---- Members ----

struct EFI_IP4_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_IP4_GET_MODE_DATA)(
    EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
    EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
    EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// Configuration none resets the instance: tokens cancelled, groups left, routes removed.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIGURE)(EFI_IP4_PROTOCOL *This,
                                              EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL);
// JoinFlag FALSE with GroupAddress none leaves every group.
typedef EFI_STATUS(EFIAPI *EFI_IP4_GROUPS)(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag,
                                           EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IP4_ROUTES)(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                           EFI_IPv4_ADDRESS *SubnetAddress,
                                           EFI_IPv4_ADDRESS *SubnetMask,
                                           EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_IP4_TRANSMIT)(EFI_IP4_PROTOCOL *This,
                                             EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_RECEIVE)(EFI_IP4_PROTOCOL *This,
                                            EFI_IP4_COMPLETION_TOKEN *Token);
// Token none cancels every pending token of the instance.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CANCEL)(EFI_IP4_PROTOCOL *This,
                                           EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IP4_POLL)(EFI_IP4_PROTOCOL *This);

struct EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA GetModeData;
  EFI_IP4_CONFIGURE Configure;
  EFI_IP4_GROUPS Groups;
  EFI_IP4_ROUTES Routes;
  EFI_IP4_TRANSMIT Transmit;
  EFI_IP4_RECEIVE Receive;
  EFI_IP4_CANCEL Cancel;
  EFI_IP4_POLL Poll;
};
