// The IPv4 protocol instances: the eight EFI_IP4_PROTOCOL members of each child, the instance's
// set-up and reset, token bookkeeping and cancellation, and the two service operations that
// follow the instances (the MNP child's configuration, automatic configuration after the media
// returns). Relies on the service and instance records and the link interface.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"

// Period of the service tick and unit of every time-out kept in seconds, in microseconds.
#define IP4_MICROSECONDS_PER_SECOND 1000000u

// The members in their protocol order; each instance's Ip4Protocol is a copy.
extern const EFI_IP4_PROTOCOL kIp4ProtocolTemplate;

// Fills a freshly allocated instance of Service: UNCONFIGURED, empty lists and maps.
VOID Ip4InstanceInit(IP4_SERVICE_BLOCK *Service, IP4_PROTOCOL_INSTANCE *Instance);

// Back to the unconfigured resources: tokens cancelled, groups left, interface and routes given
// back, snapshots freed, maps emptied. EFI_DEVICE_ERROR when tokens or groups cannot all be let
// go (nothing else is changed then). InstanceState is the caller's to set.
EFI_STATUS Ip4InstanceReset(IP4_PROTOCOL_INSTANCE *Instance);

// Frees what the instance holds of received traffic: datagrams queued for a token and those
// handed out and not yet recycled. For an instance about to be freed.
VOID Ip4InstanceDropReceived(IP4_PROTOCOL_INSTANCE *Instance);

// Cancels the pending token Token, or every pending token: transmit tokens complete with
// EFI_ABORTED through their datagram's release, receive tokens with EFI_ABORTED and no data.
// EFI_SUCCESS, EFI_NOT_FOUND (Token not pending) or EFI_DEVICE_ERROR (tokens left after a
// cancellation of all).
EFI_STATUS Ip4InstanceCancelTokens(IP4_PROTOCOL_INSTANCE *Instance,
                                   EFI_IP4_COMPLETION_TOKEN *Token);

// Whether Token, or another token with the same event, is a key of Map.
BOOLEAN Ip4TokenPending(NET_ITEM_MAP *Map, const EFI_IP4_COMPLETION_TOKEN *Token);

// Whether an instance may own Address under Mask (host order); 0/0 is usable.
BOOLEAN Ip4IsUsableStationAddress(UINT32 Address, UINT32 Mask);

// The checks of a transmit token against the interface it would leave by, first failure first:
// EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE or EFI_SUCCESS. RawData: the data carries its own
// header, so the options and override data are not looked at.
EFI_STATUS Ip4CheckTransmitToken(EFI_IP4_COMPLETION_TOKEN *Token, IP4_LINK_INTERFACE *Interface,
                                 BOOLEAN RawData);

// Joins Group (network order) or leaves it, or every group when Join is FALSE and Group none.
// EFI_ALREADY_STARTED, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR or EFI_SUCCESS.
EFI_STATUS Ip4InstanceGroupChange(IP4_PROTOCOL_INSTANCE *Instance, BOOLEAN Join,
                                  const EFI_IPv4_ADDRESS *Group);

// Brings the MNP child's promiscuous reception in line with the instances (Force: configure the
// MNP with MnpConfig as it stands). The MNP's status; the flag is kept only when it took it.
EFI_STATUS Ip4ServiceApplyMnpConfig(IP4_SERVICE_BLOCK *IpSb, BOOLEAN Force);

// Deferred procedure queued by the service's ReconfigureEvent (Context: the service): the
// service is unconfigured and asks for an address again.
VOID EFIAPI Ip4ServiceRestartAutoConfig(VOID *Context);

// EFI_IP4_PROTOCOL members.
EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData);
EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData);
EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag,
                            EFI_IPv4_ADDRESS *GroupAddress);
EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                            EFI_IPv4_ADDRESS *SubnetAddress, EFI_IPv4_ADDRESS *SubnetMask,
                            EFI_IPv4_ADDRESS *GatewayAddress);
EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This);

// An instance whose state is CONFIGURED with the default address while the service has none
// yet: Transmit, Groups, Routes and Cancel answer EFI_NO_MAPPING.
BOOLEAN Ip4InstanceAddressNotReady(const IP4_PROTOCOL_INSTANCE *Instance);

// What Groups, Routes and Cancel answer before their work: EFI_NOT_STARTED when not
// configured, EFI_NO_MAPPING while the default address is missing, else EFI_SUCCESS.
EFI_STATUS Ip4InstanceReadyStatus(const IP4_PROTOCOL_INSTANCE *Instance);
