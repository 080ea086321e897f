// What the files of the configuration policy share: the way from a state to its service, the
// item handlers, the saved variable, address application, the primary interface's rebuild, the
// DHCP completion and the four protocol members. Relies on config2.h.
#pragma once

#include "common/lib/containing_record.h"
#include "netrune/config/config2.h"

// The service that embeds the state (signature checked).
#define IP4_SERVICE_FROM_CONFIG2(State) \
  CR(State, IP4_SERVICE_BLOCK, Config2State, IP4_SERVICE_SIGNATURE)

// The state behind its EFI_IP4_CONFIG2_PROTOCOL (signature checked).
#define IP4_CONFIG2_STATE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, IP4_CONFIG2_STATE, Config2Protocol, IP4_CONFIG2_STATE_SIGNATURE)

// ---- Protocol members ----
EFI_STATUS EFIAPI Ip4Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This,
                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize, VOID *Data);
EFI_STATUS EFIAPI Ip4Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This,
                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize,
                                    VOID *Data);
EFI_STATUS EFIAPI Ip4Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                               EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
EFI_STATUS EFIAPI Ip4Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                 EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                 EFI_EVENT Event);

// Signals every watcher of the item, in registration order.
VOID Ip4Config2SignalWatchers(IP4_CONFIG2_ITEM *Item);

// ---- Item handlers ----
EFI_STATUS Ip4Config2SetPolicy(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Ip4Config2SetManualAddress(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Ip4Config2SetGateway(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Ip4Config2SetDnsServer(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Ip4Config2GetInterfaceInfo(IP4_CONFIG2_STATE *Instance, UINTN *DataSize, VOID *Data);

// Under the static policy, adds the default route through each gateway of the Gateway item to
// the primary route table (those there already stay as they are).
VOID Ip4Config2AddGatewayRoutes(IP4_CONFIG2_STATE *Instance);

// Stores a DNS server list (network order) in the DnsServer item; EFI_ABORTED when it holds the
// same servers already (in any order), which is then left as it was.
EFI_STATUS Ip4Config2StoreDnsList(IP4_CONFIG2_STATE *Instance, UINTN DataSize, const VOID *Data);

// ---- The saved variable ----
// Loads the controller's variable into the items: EFI_SUCCESS, EFI_NOT_FOUND when there is none
// or when it was damaged (it is deleted then), EFI_OUT_OF_RESOURCES.
EFI_STATUS Ip4Config2LoadVariable(IP4_CONFIG2_STATE *Instance);

// Writes the items that are saved; SetVariable's status or EFI_OUT_OF_RESOURCES.
EFI_STATUS Ip4Config2SaveVariable(IP4_CONFIG2_STATE *Instance);

// Whether the variable still fits its 16-bit offsets once DataType's item holds NewSize bytes.
BOOLEAN Ip4Config2VariableFits(const IP4_CONFIG2_STATE *Instance,
                               EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN NewSize);

// ---- Addresses and the primary interface (host order) ----
// Whether the link interface and the route table can take this station address and mask: a
// contiguous mask and a class A, B or C address (or 0).
BOOLEAN Ip4Config2AddressUsable(UINT32 StationAddress, UINT32 SubnetMask);

EFI_STATUS Ip4Config2ApplyAddress(IP4_SERVICE_BLOCK *IpSb, UINT32 StationAddress,
                                  UINT32 SubnetMask);
EFI_STATUS Ip4Config2ApplyAddressAndRouter(IP4_CONFIG2_STATE *Instance, UINT32 StationAddress,
                                           UINT32 SubnetMask, UINT32 Router);

// Replaces the primary interface and route table by new, unconfigured ones receiving through
// the service; EFI_OUT_OF_RESOURCES leaves the service without them.
EFI_STATUS Ip4Config2ReplacePrimary(IP4_SERVICE_BLOCK *IpSb);

// Gives the service a fresh primary interface (and drops partial datagrams); under the DHCP
// policy acquisition starts again.
VOID Ip4Config2RebuildPrimary(IP4_CONFIG2_STATE *Instance, EFI_IP4_CONFIG2_POLICY Policy);

// ---- DHCP ----
VOID EFIAPI Ip4Config2DhcpDone(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Ip4Config2DhcpServiceAppeared(EFI_EVENT Event, VOID *Context);
VOID Ip4Config2ReleaseDhcp(IP4_CONFIG2_STATE *Instance);
