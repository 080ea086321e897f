// EFI_IP4_CONFIG2_PROTOCOL: the per-controller IPv4 configuration (policy, manual address,
// gateways, DNS servers, interface information) with change notification.
// Relies on ip4.h for EFI_IP4_ROUTE_TABLE.
#pragma once

#include "uefi/protocol/ip4.h"

// Lets a client read, change and watch the IPv4 settings of one network controller. The data type
// passed to a call picks the setting, and with it the record or array that the untyped buffer
// holds. Under the DHCP policy the address, gateways and DNS servers come from the lease, so a
// client switches to the static policy before it sets them. Since a change may finish after the
// call returns, the client registers an event beforehand and reads the result back once it is
// signalled.
#define EFI_IP4_CONFIG2_PROTOCOL_GUID \
  EFI_GUID_INIT(0x5b446ed1, 0xe30b, 0x4faa, 0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80)
inline constexpr EFI_GUID kEfiIp4Config2ProtocolGuid = EFI_IP4_CONFIG2_PROTOCOL_GUID;

// Numbered from 0, so the last name equals the number of real types, 5. It is a bound for range
// checks, not a type to pass.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

// Read only (GetData); RouteTable points into the driver's own copy.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  // Bytes of HwAddress in use, 6 of its 32 for Ethernet. IfType ends at 65, so three padding bytes
  // bring this field to 68.
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64, "IfType");
static_assert(OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72, "HwAddress");
static_assert(OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104, "StationAddress");
static_assert(OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120, "RouteTable");
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128, "EFI_IP4_CONFIG2_INTERFACE_INFO");

enum EFI_IP4_CONFIG2_POLICY : UINT32 {
  Ip4Config2PolicyStatic,
  Ip4Config2PolicyDhcp,
  Ip4Config2PolicyMax
};
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4, "policy travels as a 32-bit value");

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8, "EFI_IP4_CONFIG2_MANUAL_ADDRESS");

struct EFI_IP4_CONFIG2_PROTOCOL;

// EFI_NOT_READY: accepted, applied later (the registered events are signalled then).
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN DataSize, VOID *Data);
// EFI_BUFFER_TOO_SMALL with *DataSize set to the size needed.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN *DataSize, VOID *Data OPTIONAL);
// Event stays tied to DataType until the same pair goes to the unregister call; do that before
// closing the event.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_REGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                            EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                            EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                              EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                              EFI_EVENT Event);

struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
