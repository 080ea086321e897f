// EFI_UDP4_PROTOCOL and its service binding: UDP over IPv4 instances with their configuration,
// session, tokens and fragment tables. Relies on ip4.h for the IPv4 mode record.
#pragma once

#include "uefi/protocol/ip4.h"

// Declares the binary interface for sending and receiving UDP datagrams over IPv4. The service
// binding GUID leads to the protocol that creates and destroys instances; the second GUID names
// the protocol on each instance. An instance is set up with Configure, then Transmit and Receive
// queue completion tokens whose events report the end of each request. Both directions describe
// the payload as a table of fragments, so it need not be contiguous.
#define EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_INIT(0x83f01464, 0x99bd, 0x45e5, 0xb3, 0x83, 0xaf, 0x63, 0x05, 0xd8, 0xe9, 0xe6)
inline constexpr EFI_GUID kEfiUdp4ServiceBindingProtocolGuid =
    EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID;

#define EFI_UDP4_PROTOCOL_GUID \
  EFI_GUID_INIT(0x3ad9df29, 0x4501, 0x478d, 0xb1, 0xf8, 0x7f, 0x7f, 0xe7, 0x0e, 0x50, 0xf3)
inline constexpr EFI_GUID kEfiUdp4ProtocolGuid = EFI_UDP4_PROTOCOL_GUID;

struct EFI_UDP4_SERVICE_POINT {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};

// Services runs on for ServiceCount entries. Each entry takes 24 bytes and the array starts at 16,
// so two services need 16 + 2 * 24 = 64 bytes.
struct EFI_UDP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  EFI_UDP4_SERVICE_POINT Services[1];
};

// The settings passed to Configure and returned by GetModeData. EFI_IPv4_ADDRESS has byte
// alignment, so an address can sit at an odd offset, as StationAddress does at 17.
struct EFI_UDP4_CONFIG_DATA {
  // Receiving
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  // I/O parameters
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  // Both timeouts are in microseconds, and zero means no timeout.
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
  // Access point
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;  // 0: the driver picks a free port
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
static_assert(OFFSET_OF(EFI_UDP4_CONFIG_DATA, ReceiveTimeout) == 8, "ReceiveTimeout");
static_assert(OFFSET_OF(EFI_UDP4_CONFIG_DATA, StationAddress) == 17, "StationAddress");
// SubnetMask ends at 25, and one byte of padding brings the 16-bit port to 26.
static_assert(OFFSET_OF(EFI_UDP4_CONFIG_DATA, StationPort) == 26, "StationPort");
static_assert(OFFSET_OF(EFI_UDP4_CONFIG_DATA, RemotePort) == 32, "RemotePort");
static_assert(sizeof(EFI_UDP4_CONFIG_DATA) == 36, "EFI_UDP4_CONFIG_DATA");

struct EFI_UDP4_SESSION_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
};
static_assert(OFFSET_OF(EFI_UDP4_SESSION_DATA, DestinationPort) == 10, "DestinationPort");
static_assert(sizeof(EFI_UDP4_SESSION_DATA) == 12, "EFI_UDP4_SESSION_DATA");

// Four bytes of padding after FragmentLength align the pointer, so table entries are 16 bytes
// apart.
struct EFI_UDP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_UDP4_FRAGMENT_DATA) == 16, "EFI_UDP4_FRAGMENT_DATA");

// Belongs to the driver. The receiver must signal RecycleSignal when done with the data, and must
// not touch the record or its fragments afterwards; without the signal the driver cannot reuse the
// buffers.
struct EFI_UDP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  // Total payload over the fragments: pieces of 100 and 28 bytes give 128.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(OFFSET_OF(EFI_UDP4_RECEIVE_DATA, UdpSession) == 24, "UdpSession");
static_assert(OFFSET_OF(EFI_UDP4_RECEIVE_DATA, DataLength) == 36, "DataLength");
static_assert(OFFSET_OF(EFI_UDP4_RECEIVE_DATA, FragmentTable) == 48, "RX FragmentTable");

// Built by the caller, who allocates room for the whole table: two fragments take 24 + 2 * 16 = 56
// bytes. DataLength must equal the sum of the fragment lengths.
struct EFI_UDP4_TRANSMIT_DATA {
  EFI_UDP4_SESSION_DATA *UdpSessionData;  // none: the configured addresses and ports
  // Overrides the route for this datagram; null leaves the choice to the routing table.
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];  // FragmentCount entries
};
static_assert(OFFSET_OF(EFI_UDP4_TRANSMIT_DATA, FragmentTable) == 24, "TX FragmentTable");

// The token must stay valid until Event is signaled, and Status is meaningful from then on. The
// union member in use follows the call: for Transmit the caller fills TxData, for Receive the
// driver sets RxData.
struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_UDP4_COMPLETION_TOKEN) == 24, "EFI_UDP4_COMPLETION_TOKEN");

struct EFI_UDP4_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_UDP4_GET_MODE_DATA)(
    EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData OPTIONAL,
    EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
    EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
    EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// A null UdpConfigData resets the instance, which drops its settings and aborts pending tokens.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CONFIGURE)(EFI_UDP4_PROTOCOL *This,
                                               EFI_UDP4_CONFIG_DATA *UdpConfigData OPTIONAL);
// With JoinFlag FALSE, a null MulticastAddress leaves every joined group.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GROUPS)(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag,
                                            EFI_IPv4_ADDRESS *MulticastAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_ROUTES)(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                            EFI_IPv4_ADDRESS *SubnetAddress,
                                            EFI_IPv4_ADDRESS *SubnetMask,
                                            EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_TRANSMIT)(EFI_UDP4_PROTOCOL *This,
                                              EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_RECEIVE)(EFI_UDP4_PROTOCOL *This,
                                             EFI_UDP4_COMPLETION_TOKEN *Token);
// A null Token cancels all pending requests; a cancelled token completes with EFI_ABORTED.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CANCEL)(EFI_UDP4_PROTOCOL *This,
                                            EFI_UDP4_COMPLETION_TOKEN *Token OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_POLL)(EFI_UDP4_PROTOCOL *This);

// Carries no revision member, so the slot order alone is the contract with the driver.
struct EFI_UDP4_PROTOCOL {
  EFI_UDP4_GET_MODE_DATA GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  EFI_UDP4_GROUPS Groups;
  EFI_UDP4_ROUTES Routes;
  EFI_UDP4_TRANSMIT Transmit;
  EFI_UDP4_RECEIVE Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
