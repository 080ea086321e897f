// EFI_ARP_PROTOCOL and its service binding: address resolution (protocol address to hardware
// address) with a cache of static, dynamic and deny entries. Relies on service_binding.h.
#pragma once

#include "uefi/protocol/service_binding.h"

#define EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_INIT(0xf44c00ee, 0x1f2c, 0x4a00, 0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3)
inline constexpr EFI_GUID kEfiArpServiceBindingProtocolGuid = EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID;

#define EFI_ARP_PROTOCOL_GUID \
  EFI_GUID_INIT(0xf4b427bb, 0xba21, 0x4f16, 0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c)
inline constexpr EFI_GUID kEfiArpProtocolGuid = EFI_ARP_PROTOCOL_GUID;

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;  // EtherType of the protocol: 0x0800 for IPv4
  UINT8 SwAddressLength;
  VOID *StationAddress;  // SwAddressLength bytes, network byte order
  UINT32 EntryTimeOut;   // 100 ns units; 0: the driver's default
  UINT32 RetryCount;
  UINT32 RetryTimeOut;  // 100 ns units
};
static_assert(OFFSET_OF(EFI_ARP_CONFIG_DATA, StationAddress) == 8, "StationAddress");
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32, "EFI_ARP_CONFIG_DATA");

// One cache entry as Find returns it; the hardware and then the protocol address follow.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;  // of the whole entry, addresses included
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12, "EFI_ARP_FIND_DATA");

struct EFI_ARP_PROTOCOL;

// Configuration none clears the instance's station address and its pending requests.
typedef EFI_STATUS(EFIAPI *EFI_ARP_CONFIGURE)(EFI_ARP_PROTOCOL *This,
                                              EFI_ARP_CONFIG_DATA *ConfigData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_ARP_ADD)(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag,
                                        VOID *TargetSwAddress OPTIONAL,
                                        VOID *TargetHwAddress OPTIONAL, UINT32 TimeoutValue,
                                        BOOLEAN Overwrite);
// *Entries is pool memory that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_ARP_FIND)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress,
                                         VOID *AddressBuffer OPTIONAL, UINT32 *EntryLength OPTIONAL,
                                         UINT32 *EntryCount OPTIONAL,
                                         EFI_ARP_FIND_DATA **Entries OPTIONAL, BOOLEAN Refresh);
typedef EFI_STATUS(EFIAPI *EFI_ARP_DELETE)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress,
                                           VOID *AddressBuffer OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_ARP_FLUSH)(EFI_ARP_PROTOCOL *This);
// EFI_SUCCESS: TargetHwAddress filled from the cache at once; EFI_NOT_READY: ResolvedEvent is
// signalled once the reply (or the time-out) arrives.
typedef EFI_STATUS(EFIAPI *EFI_ARP_REQUEST)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress OPTIONAL,
                                            EFI_EVENT ResolvedEvent OPTIONAL,
                                            VOID *TargetHwAddress);
typedef EFI_STATUS(EFIAPI *EFI_ARP_CANCEL)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress OPTIONAL,
                                           EFI_EVENT ResolvedEvent OPTIONAL);

struct EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};
