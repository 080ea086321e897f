// EFI_MANAGED_NETWORK_PROTOCOL members of one child: GetModeData, Configure, McastIpToMac,
// Groups, Transmit, Receive, Cancel and Poll, with their checks in order. Relies on the
// transmit, receive and service routines of the other mnp_* files.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/mnp_records.h"

namespace {

MNP_CHILD *ChildOf(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  return CR(This, MNP_CHILD, Protocol, MNP_CHILD_SIGNATURE);
}

BOOLEAN IsBroadcastMac(const EFI_MAC_ADDRESS *Mac, UINT32 Size) {
  for (UINT32 Index = 0; Index < Size; Index++) {
    if (Mac->Addr[Index] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}

// A group address: the multicast bit set and not the broadcast address.
BOOLEAN IsGroupMac(const EFI_MAC_ADDRESS *Mac, UINT32 Size) {
  return EthernetIsGroupAddress(Mac->Addr) && !IsBroadcastMac(Mac, Size);
}

MNP_GROUP *FindGroup(MNP_CHILD *Child, const EFI_MAC_ADDRESS *Mac, UINT32 Size) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Child->Groups) {
    MNP_GROUP *Group = BASE_CR(Entry, MNP_GROUP, Link);
    if (CompareMem(Group->Address.Addr, Mac->Addr, Size) == 0) {
      return Group;
    }
  }
  return nullptr;
}

VOID LeaveAllGroups(MNP_CHILD *Child) {
  while (!IsListEmpty(&Child->Groups)) {
    MNP_GROUP *Group = BASE_CR(GetFirstNode(&Child->Groups), MNP_GROUP, Link);
    RemoveEntryList(&Group->Link);
    FreePool(Group);
  }
  Child->GroupCount = 0;
}

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  TplGuard Guard(TPL_CALLBACK);
  // The card's mode is reported in every state: consumers read the MAC before configuring.
  if (SnpModeData != nullptr) {
    const EFI_SIMPLE_NETWORK_MODE *Mode = Child->Service->Snp->Mode;
    CopyMem(SnpModeData, Mode, sizeof(EFI_SIMPLE_NETWORK_MODE));
    SnpModeData->MaxPacketSize = MnpMaxPayload(Mode);
    MnpBroadcastAddress(Mode, &SnpModeData->BroadcastAddress);
    // A card that cannot sense the link is taken as connected, so that consumers watching
    // MediaPresent do not wait for a link report that never comes.
    if (!Mode->MediaPresentSupported) {
      SnpModeData->MediaPresent = TRUE;
    }
  }
  if (!Child->Configured) {
    if (MnpConfigData != nullptr) {
      ZeroMem(MnpConfigData, sizeof(*MnpConfigData));
    }
    return EFI_NOT_STARTED;
  }
  if (MnpConfigData != nullptr) {
    CopyMem(MnpConfigData, &Child->Config, sizeof(*MnpConfigData));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This,
                               EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  // Below ETHERNET_MIN_ETHER_TYPE the type field of a frame holds a length: no frame carries
  // such a type (0 itself means every type).
  if (This == nullptr || (MnpConfigData != nullptr && MnpConfigData->ProtocolTypeFilter != 0 &&
                          MnpConfigData->ProtocolTypeFilter < ETHERNET_MIN_ETHER_TYPE)) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  MNP_SERVICE *Service = Child->Service;
  EFI_STATUS Status = EFI_SUCCESS;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (MnpConfigData == nullptr) {
      MnpChildReset(Child);
    } else {
      Status = MnpEnsureSnpReady(Service);
      if (!EFI_ERROR(Status)) {
        EFI_MANAGED_NETWORK_CONFIG_DATA Previous = Child->Config;
        BOOLEAN WasConfigured = Child->Configured;
        // A change drops the frames received under the old settings; the tokens stay posted.
        // Aborting them would end a consumer that, like Netrune, stops receiving on a link
        // error and changes the configuration (promiscuity) while its receive is posted.
        if (WasConfigured && Previous.FlushQueuesOnReset) {
          MnpFlushReceived(Child);
        }
        Child->Config = *MnpConfigData;
        if (!WasConfigured) {
          Child->Configured = TRUE;
          Service->ConfiguredCount++;
        }
        Status = MnpApplyReceiveFilters(Service);
        if (EFI_ERROR(Status)) {
          // The card refused the filters: the child is left as it was.
          Child->Config = Previous;
          if (!WasConfigured) {
            Child->Configured = FALSE;
            Service->ConfiguredCount--;
          }
          MnpApplyReceiveFilters(Service);
          Status = EFI_DEVICE_ERROR;
        } else if (!Child->Config.EnableMulticastReceive) {
          LeaveAllGroups(Child);
          MnpApplyReceiveFilters(Service);
        }
        MnpUpdatePollTimer(Service);
      }
    }
  }
  MnpDispatchDeferred(Service);
  return Status;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                  EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress) {
  if (This == nullptr || IpAddress == nullptr || MacAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  const UINT8 *Ip = Ipv6Flag ? IpAddress->v6.Addr : IpAddress->v4.Addr;
  if (Ipv6Flag ? Ip[0] != 0xFF : (Ip[0] & 0xF0) != 0xE0) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem(MacAddress, sizeof(*MacAddress));
  if (Ipv6Flag) {
    // RFC 2464: 33-33 and the group's last four bytes.
    MacAddress->Addr[0] = ETHERNET_IPV6_MULTICAST_PREFIX;
    MacAddress->Addr[1] = ETHERNET_IPV6_MULTICAST_PREFIX;
    CopyMem(&MacAddress->Addr[2], &Ip[12], 4);
  } else {
    // RFC 1112: 01-00-5E and the group's low 23 bits.
    MacAddress->Addr[0] = ETHERNET_IPV4_MULTICAST_PREFIX0;
    MacAddress->Addr[1] = ETHERNET_IPV4_MULTICAST_PREFIX1;
    MacAddress->Addr[2] = ETHERNET_IPV4_MULTICAST_PREFIX2;
    MacAddress->Addr[3] = Ip[1] & ETHERNET_IPV4_MULTICAST_LOW_MASK;
    MacAddress->Addr[4] = Ip[2];
    MacAddress->Addr[5] = Ip[3];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                            EFI_MAC_ADDRESS *MacAddress) {
  if (This == nullptr || (JoinFlag && MacAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  MNP_SERVICE *Service = Child->Service;
  UINT32 Size = Service->Snp->Mode->HwAddressSize;
  if (MacAddress != nullptr && !IsGroupMac(MacAddress, Size)) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (!Child->Config.EnableMulticastReceive) {
    return EFI_INVALID_PARAMETER;
  }
  if (JoinFlag) {
    if (FindGroup(Child, MacAddress, Size) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
    MNP_GROUP *Group = (MNP_GROUP *)AllocateZeroPool(sizeof(MNP_GROUP));
    if (Group == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Group->Address.Addr, MacAddress->Addr, Size);
    InsertTailList(&Child->Groups, &Group->Link);
    Child->GroupCount++;
    if (EFI_ERROR(MnpApplyReceiveFilters(Service))) {
      RemoveEntryList(&Group->Link);
      Child->GroupCount--;
      FreePool(Group);
      MnpApplyReceiveFilters(Service);
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }
  if (MacAddress == nullptr) {
    LeaveAllGroups(Child);
  } else {
    MNP_GROUP *Group = FindGroup(Child, MacAddress, Size);
    if (Group == nullptr) {
      return EFI_NOT_FOUND;
    }
    RemoveEntryList(&Group->Link);
    Child->GroupCount--;
    FreePool(Group);
  }
  // Fewer groups can always be filtered; a refusal leaves the card receiving more, not less.
  MnpApplyReceiveFilters(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This,
                              EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  EFI_STATUS Status = MnpCheckTransmitToken(Child->Service, Token);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (MnpTransmitPending(Child->Service, Token)) {
    return EFI_ACCESS_DENIED;
  }
  return MnpTransmitToken(Child, Token);
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This,
                             EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (MnpReceivePending(Child, Token)) {
    return EFI_ACCESS_DENIED;
  }
  MNP_TOKEN_ENTRY *Entry = (MNP_TOKEN_ENTRY *)AllocatePool(sizeof(MNP_TOKEN_ENTRY));
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Token = Token;
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  InsertTailList(&Child->RxTokens, &Entry->Link);
  // A frame already waiting completes the token now.
  MnpDeliverReceived(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This,
                            EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  EFI_STATUS Status = EFI_SUCCESS;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    UINTN Found = MnpAbortTransmits(Child, Token, EFI_ABORTED);
    if (Token == nullptr || Found == 0) {
      Found += MnpAbortReceives(Child, Token, EFI_ABORTED);
    }
    if (Token != nullptr && Found == 0) {
      Status = EFI_NOT_FOUND;
    }
  }
  // The cancelled tokens' notify functions have run when the TPL came down; what they queued
  // runs now, so that the caller finds its lists settled when Cancel returns. A token that
  // completed just before (EFI_NOT_FOUND) has its deferred work run here too.
  MnpDispatchDeferred(Child->Service);
  return Status;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = ChildOf(This);
  BOOLEAN Worked;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    Worked = MnpPollService(Child->Service);
  }
  MnpDispatchDeferred(Child->Service);
  return Worked ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace

VOID MnpInitChildProtocol(MNP_CHILD *Child) {
  Child->Protocol.GetModeData = MnpGetModeData;
  Child->Protocol.Configure = MnpConfigure;
  Child->Protocol.McastIpToMac = MnpMcastIpToMac;
  Child->Protocol.Groups = MnpGroups;
  Child->Protocol.Transmit = MnpTransmit;
  Child->Protocol.Receive = MnpReceive;
  Child->Protocol.Cancel = MnpCancel;
  Child->Protocol.Poll = MnpPoll;
}

VOID MnpChildReset(MNP_CHILD *Child) {
  MnpAbortTransmits(Child, nullptr, EFI_ABORTED);
  MnpAbortReceives(Child, nullptr, EFI_ABORTED);
  MnpFlushReceived(Child);
  LeaveAllGroups(Child);
  if (Child->Configured) {
    Child->Configured = FALSE;
    Child->Service->ConfiguredCount--;
    ZeroMem(&Child->Config, sizeof(Child->Config));
    MnpApplyReceiveFilters(Child->Service);
    MnpUpdatePollTimer(Child->Service);
  }
}
